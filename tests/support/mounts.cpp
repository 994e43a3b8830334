#include "support/mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "support/sandbox.h"
#include "support/wait.h"

namespace testsupport {
namespace fs = std::filesystem;

bool ShellSucceeds(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
  const bool ok = ::pclose(p) == 0;
  if (output) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    *output = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  }
  return ok;
}

std::string ToolPath(const std::string& name) {
  std::string path;
  return ShellSucceeds("command -v " + name, &path) ? path : "";
}

bool HasTool(const std::string& name) {
  return !ToolPath(name).empty();
}

std::string PrivateMounts() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("private mounts: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

pid_t StartDaemon(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execv(cargv[0], cargv.data());
  ::_exit(127);
}

bool IsMountPoint(const std::string& dir) {
  struct stat here = {};
  struct stat above = {};
  return ::stat(dir.c_str(), &here) == 0 && ::stat((dir + "/..").c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

const char* Mount::nameOf(Kind kind) {
  switch (kind) {
    case kExfat:
      return "exfat-fuse";
    case kNtfsIgnoreCase:
      return "lowntfs-3g ignore_case";
    case kExt4:
      return "ext4";
    case kFusefat:
      return "fusefat";
    case kFoldAscii:
      return "foldfs A-Z";
    case kFoldCasefold:
      return "foldfs casefold";
    case kNtfs:
      return "ntfs-3g";
    case kFoldVfat:
      return "foldfs vfat";
    case kTmpfs:
      return "tmpfs";
    case kVfat:
      return "vfat";
  }
  return "";
}

std::string Mount::mount(Kind kind, const std::string& under) {
  if (::geteuid() != 0) return "mounting needs root";
  std::vector<std::string> tools;
  switch (kind) {
    case kExfat:
      tools = {"mkfs.exfat", "mount.exfat-fuse", "losetup"};
      break;
    case kNtfsIgnoreCase:
      tools = {"mkntfs", "lowntfs-3g"};
      break;
    case kNtfs:
      tools = {"mkntfs", "ntfs-3g"};
      break;
    case kTmpfs:
      tools = {"mount"};
      break;
    case kVfat:
      tools = {"mkfs.vfat", "mount"};
      break;
    case kExt4:
      tools = {"mkfs.ext4", "mount"};
      break;
    case kFusefat:
      tools = {"mkfs.vfat", "fusefat"};
      break;
    case kFoldAscii:
    case kFoldCasefold:
    case kFoldVfat:
#ifndef ZEKTOOL_FOLDFS_BIN
      return "foldfs was not built (libfuse3-dev is missing; scripts/setup installs it)";
#endif
      break;
  }
  for (const std::string& tool : tools) {
    if (!HasTool(tool)) return tool + " is missing (scripts/setup installs it)";
  }
  const bool kernel = kind == kExt4 || kind == kTmpfs || kind == kVfat;
  const bool foldfs = kind == kFoldAscii || kind == kFoldCasefold || kind == kFoldVfat;
  if (!kernel && ::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (std::string why = PrivateMounts(); !why.empty()) return why;
  kind_ = kind;
  image_ = under + "/fs.img";
  dir_ = under + "/mnt";
  log_ = under + "/daemon.log";
  fs::create_directories(dir_);
  if (!foldfs && kind != kTmpfs && !ShellSucceeds("truncate -s 48M '" + image_ + "'")) {
    return "cannot make an image";
  }
  switch (kind) {
    case kExfat:
      if (!ShellSucceeds("mkfs.exfat '" + image_ + "'")) return "mkfs.exfat failed";
      if (std::string why = mountExfat(); !why.empty()) return why;
      break;
    // The NTFS daemons set the kernel's timeouts themselves, over any
    // given: lowntfs-3g none for names and attributes, ntfs-3g none for
    // attributes, and its requests go by path, so a name the kernel kept
    // reaches what the volume holds now.
    case kNtfsIgnoreCase:
      if (!ShellSucceeds("mkntfs -F -Q -q '" + image_ + "'")) return "mkntfs failed";
      if (std::string why = daemon({ToolPath("lowntfs-3g"), "-o", "ignore_case,no_detach", image_, dir_});
          !why.empty()) {
        return why;
      }
      break;
    case kNtfs:
      if (!ShellSucceeds("mkntfs -F -Q -q '" + image_ + "'")) return "mkntfs failed";
      if (std::string why = daemon({ToolPath("ntfs-3g"), "-o", "no_detach", image_, dir_}); !why.empty())
        return why;
      break;
    case kFusefat:
      if (!ShellSucceeds("mkfs.vfat '" + image_ + "'")) return "mkfs.vfat failed";
      // No cached names or sizes: the kernel would keep a name that the
      // run's rename of another spelling put a new file under on the old
      // file's size, and the test would read the new bytes cut short.
      if (std::string why = daemon({ToolPath("fusefat"), "-f", "-o",
                                    "rw+,entry_timeout=0,attr_timeout=0,negative_timeout=0", image_, dir_});
          !why.empty()) {
        return why;
      }
      break;
    case kFoldAscii:
    case kFoldCasefold:
    case kFoldVfat: {
#ifdef ZEKTOOL_FOLDFS_BIN
      const std::string backing = under + "/backing";
      fs::create_directories(backing);
      const char* fold = kind == kFoldAscii      ? "--fold=ascii"
                         : kind == kFoldCasefold ? "--fold=casefold"
                                                 : "--fold=vfat";
      if (std::string why = daemon({ZEKTOOL_FOLDFS_BIN, fold, backing, dir_}); !why.empty()) return why;
#endif
      break;
    }
    case kExt4:
      if (!ShellSucceeds("mkfs.ext4 -q -F '" + image_ + "'")) return "mkfs.ext4 failed";
      if (!ShellSucceeds("mount -o loop '" + image_ + "' '" + dir_ + "'")) return "no loop device";
      mounted_ = true;
      break;
    case kTmpfs:
      if (!ShellSucceeds("mount -t tmpfs -o size=48m tmpfs '" + dir_ + "'")) return "tmpfs did not mount";
      mounted_ = true;
      break;
    case kVfat: {
      if (!ShellSucceeds("mkfs.vfat '" + image_ + "'")) return "mkfs.vfat failed";
      // utf8 over the default single-byte character set: A-Z fold only.
      std::string out;
      if (!ShellSucceeds("mount -t vfat -o loop,utf8 '" + image_ + "' '" + dir_ + "'", &out)) return out;
      mounted_ = true;
      break;
    }
  }
  return "";
}

Mount::~Mount() {
  if (mounted_ && !ShellSucceeds("umount '" + dir_ + "'")) (void)ShellSucceeds("umount -l '" + dir_ + "'");
  if (daemon_ > 0) {
    // Unmounted, a FUSE daemon ends by itself; one that does not is ended.
    int status = 0;
    const auto gone = [&] { return ::waitpid(daemon_, &status, WNOHANG) == daemon_; };
    if (!WaitFor(gone, {.within = std::chrono::seconds(10)})) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, &status, 0);
    }
  }
  if (!loop_.empty()) (void)ShellSucceeds("losetup -d '" + loop_ + "'");
}

std::string Mount::lost() {
  int status = 0;
  if (daemon_ <= 0 || ::waitpid(daemon_, &status, WNOHANG) != daemon_) return "";
  daemon_ = -1;
  std::string text = ReadFile(log_);
  size_t from = text.size();
  for (int lines = 0; from > 0 && lines <= 30; --from) lines += text[from - 1] == '\n' ? 1 : 0;
  return std::string("the daemon ended (") +
         (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status))) +
         "); its log ends:\n" + text.substr(from);
}

std::string Mount::forget() {
  // The kernel's own file systems keep one cache, which is what they hold;
  // foldfs, fusefat and the NTFS daemons are asked every time (see mount).
  if (kind_ != kExfat || !mounted_) return "";
  if (std::string why = lost(); !why.empty()) return why;
  // Unmounted, the daemon writes what it holds and ends; mounted again,
  // the kernel knows nothing of the volume.
  std::string out;
  if (!ShellSucceeds("umount '" + dir_ + "'", &out)) return "cannot unmount " + dir_ + ": " + out;
  mounted_ = false;
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(daemon_, &status, WNOHANG) == daemon_; },
               {.within = std::chrono::seconds(30)})) {
    return "the exFAT daemon did not end once unmounted";
  }
  daemon_ = -1;
  return mountExfat();
}

// fuse-exfat over a loop device of the image: it passes none of the
// kernel's timeouts on (forget mounts it again).
std::string Mount::mountExfat() {
  if (!ShellSucceeds("losetup -f --show '" + image_ + "'", &loop_)) return "no loop device: " + loop_;
  // -d keeps it in the foreground (and logs each request).
  if (std::string why = daemon({ToolPath("mount.exfat-fuse"), "-d", loop_, dir_}); !why.empty()) return why;
  // Detached now, the loop device goes when the daemon closes it.
  (void)ShellSucceeds("losetup -d '" + loop_ + "'");
  loop_.clear();
  return "";
}

// Starts the daemon of a FUSE mount and waits until the folder is its.
std::string Mount::daemon(const std::vector<std::string>& argv) {
  daemon_ = StartDaemon(argv, log_);
  if (daemon_ < 0) return "fork failed";
  int status = 0;
  bool ended = false;
  WaitFor(
      [&] {
        ended = ::waitpid(daemon_, &status, WNOHANG) == daemon_;
        return ended || IsMountPoint(dir_);
      },
      {.within = std::chrono::seconds(30)});
  mounted_ = IsMountPoint(dir_);
  if (ended) daemon_ = -1;
  if (mounted_) return "";
  return argv[0] + " did not mount: " + (FileExists(log_) ? ReadFile(log_) : "");
}

}  // namespace testsupport
