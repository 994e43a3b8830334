// Real file systems mounted for a test: exFAT and NTFS through their FUSE
// daemons, FAT through fusefat, ext4, tmpfs and vfat by the kernel, and
// foldfs (the tests' own FUSE pass-through) over a folder. Mounts are made in a mount
// namespace of this program's own, so that a program that dies leaves none
// behind; the runs it starts see them. Needs root, /dev/fuse and a loop
// device; a mount that cannot be made says why.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Runs a shell command of this program (in its mount namespace, so that
// mounts it makes are the runs'); whether it exited 0. What it printed,
// both streams, trimmed, goes to `output` when asked for.
bool ShellSucceeds(const std::string& command, std::string* output = nullptr);

// Where a tool is, or empty.
std::string ToolPath(const std::string& name);
bool HasTool(const std::string& name);

// Moves this program into a mount namespace of its own (once). Empty when
// done, else why not.
std::string PrivateMounts();

// Starts a FUSE daemon in the foreground, its output in `log`: it gets
// SIGTERM (and so unmounts) when this test program ends, however it ends.
pid_t StartDaemon(const std::vector<std::string>& argv, const std::string& log);

bool IsMountPoint(const std::string& dir);

// One file system, mounted at `dir` until this goes.
class Mount {
 public:
  enum Kind {
    kExfat,
    kNtfsIgnoreCase,
    kExt4,
    kFusefat,
    kFoldAscii,
    kFoldCasefold,
    kNtfs,      // ntfs-3g without ignore_case: names apart by case, yet DOS names reach their files
    kFoldVfat,  // foldfs comparing names as vfat does: A-Z, trailing dots and spaces dropped
    kTmpfs,
    kVfat,  // the kernel's, over a loop device
  };

  Mount() = default;
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount();

  static const char* nameOf(Kind kind);

  // Mounts a new file system of `kind` at `under`/mnt (its image and the
  // daemon's log beside it). Empty when mounted, else why not.
  std::string mount(Kind kind, const std::string& under);

  const std::string& dir() const { return dir_; }

  // Empty while the FUSE daemon serves the folder, else how it ended and
  // the end of what it wrote.
  std::string lost();

  // Makes the kernel forget what it kept of this mount (and of no other):
  // the kernel side of a FUSE mount may answer for a name with what it read
  // under it before another spelling's file was placed, and a test reads
  // what the file system holds now. Most daemons are mounted so that the
  // kernel asks them every time; fuse-exfat takes no such option and is
  // mounted again. Empty when done, else why not.
  std::string forget();

 private:
  std::string daemon(const std::vector<std::string>& argv);
  std::string mountExfat();

  Kind kind_ = kExt4;
  std::string image_;
  std::string dir_;
  std::string log_;
  std::string loop_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace testsupport
