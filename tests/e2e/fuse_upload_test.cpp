// Folder uploads from exFAT through FUSE (fuse-exfat), which numbers a file
// anew whenever the kernel forgets its inode: files left as they are upload
// whatever the kernel forgets between the scan and the open, and a file
// replaced by a twin of the same size and times (which exFAT, keeping no
// change time, cannot tell apart) goes as one whole version. Needs root,
// /dev/fuse, a loop device, mkfs.exfat and mount.exfat-fuse; the kernel is
// made to forget only what the test's own memory cgroup holds, so that test
// also needs a memory controller under which it can make one (cgroup v1's
// memory hierarchy, or v2 with memory enabled below the cgroup it runs in).
// Without them a test says why and is skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "assist/gofmt.h"
#include "e2e/transfer_e2e.h"
#include "support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// An exFAT image mounted through fuse-exfat at `dir` until this goes.
class ExfatMount {
 public:
  // Empty when mounted (an image of `megabytes`), else why not.
  std::string mount(const std::string& under, int megabytes = 48) {
    if (::geteuid() != 0) return "mounting needs root";
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
      if (!ShellSucceeds(std::string("command -v ") + tool)) return std::string(tool) + " is missing";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    const std::string image = under + "/fs.img";
    dir_ = under + "/mnt";
    fs::create_directories(dir_);
    if (!ShellSucceeds("truncate -s " + std::to_string(megabytes) + "M '" + image + "'") ||
        !ShellSucceeds("mkfs.exfat '" + image + "'"))
      return "cannot make an exFAT image";
    if (!ShellSucceeds("losetup -f --show '" + image + "'", &loop_)) {
      const std::string why = "no loop device: " + loop_;
      loop_.clear();
      return why;
    }
    std::string said;
    if (!ShellSucceeds("mount.exfat-fuse '" + loop_ + "' '" + dir_ + "'", &said))
      return "mount.exfat-fuse failed: " + said;
    mounted_ = true;
    return "";
  }

  ~ExfatMount() {
    if (mounted_) (void)ShellSucceeds("umount '" + dir_ + "' || umount -l '" + dir_ + "'");
    if (!loop_.empty()) (void)ShellSucceeds("losetup -d '" + loop_ + "'");
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string loop_;
  bool mounted_ = false;
};

// Writes `text` to a control file; 0 or the errno.
int WriteControl(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  ::close(fd);
  return err;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A memory cgroup of the test's own, made below the one this program is in,
// which the program joins until this goes: page cache, dentries and inodes
// are charged to the cgroup of the process that made them, so what the
// program and the runs it starts meanwhile look up is this cgroup's, and
// forget() makes the kernel give back that and nothing of anyone else's.
// Leaving moves the program back and removes the cgroup.

// Whether a cgroup list of controllers ("cpu io memory") names memory.
// Appended, not a literal plus a new string: GCC 12 at -O3 takes that for an
// overlapping copy.
bool namesMemory(const std::string& list) {
  std::string spaced = " ";
  spaced += Trimmed(list);
  spaced += ' ';
  return spaced.find(" memory ") != std::string::npos;
}
class OwnMemoryCgroup {
 public:
  OwnMemoryCgroup() = default;
  OwnMemoryCgroup(const OwnMemoryCgroup&) = delete;
  OwnMemoryCgroup& operator=(const OwnMemoryCgroup&) = delete;

  // Empty when this program is in the new cgroup, else why not.
  std::string enter() {
    if (::geteuid() != 0) return "making a cgroup needs root";
    std::string v1, v2;  // where this program is in each hierarchy
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
      const size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      // Appended: GCC 12 at -O3 takes a literal plus a new string for an
      // overlapping copy.
      std::string controllers = ",";
      controllers.append(line, a + 1, b - a - 1);
      controllers += ',';
      if (line.compare(0, a, "0") == 0 && controllers == ",,") v2 = line.substr(b + 1);
      if (controllers.find(",memory,") != std::string::npos) v1 = line.substr(b + 1);
    }
    std::string v1Root, v2Root;  // where each hierarchy is mounted
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream in(line);
      std::string id, parent, device, root, point, options, field, type, source, super;
      in >> id >> parent >> device >> root >> point >> options;
      while (in >> field && field != "-") {
      }
      in >> type >> source >> super;
      if (root != "/") continue;  // a part of a hierarchy: where this program is need not be below it
      if (type == "cgroup2" && v2Root.empty()) v2Root = point;
      if (type == "cgroup" && v1Root.empty() && ("," + super + ",").find(",memory,") != std::string::npos)
        v1Root = point;
    }
    std::string parentDir;
    if (!v2.empty() && !v2Root.empty() && namesMemory(ReadFile(v2Root + v2 + "/cgroup.controllers"))) {
      // A cgroup that holds processes (this one) cannot give its children a
      // controller, the root excepted; this test enables nothing itself.
      parentDir = v2Root + v2;
      if (!namesMemory(ReadFile(parentDir + "/cgroup.subtree_control")))
        return "the cgroup v2 this program runs in (" + v2 +
               ") does not give its children the memory controller, and cannot while it holds processes";
      v1_ = false;
    } else if (!v1.empty() && !v1Root.empty()) {
      parentDir = v1Root + v1;
      v1_ = true;
    } else {
      return "no memory cgroup controller on this machine (neither cgroup v2's nor v1's)";
    }
    while (parentDir.size() > 1 && parentDir.back() == '/') parentDir.pop_back();
    for (int n = 0;; ++n) {
      const std::string dir =
          parentDir + "/zektool-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n);
      if (::mkdir(dir.c_str(), 0755) == 0) {
        dir_ = dir;
        break;
      }
      if (errno != EEXIST || n > 100)
        return "cannot make a cgroup in " + parentDir + ": " + std::strerror(errno);
    }
    home_ = parentDir + "/cgroup.procs";
    // Only the file cache and the kernel's objects are to go, never the
    // program's own memory to swap.
    if (v1_) (void)WriteControl(dir_ + "/memory.swappiness", "0");
    if (const int err = WriteControl(dir_ + "/cgroup.procs", std::to_string(::getpid())); err != 0) {
      const std::string why = "cannot join the cgroup " + dir_ + ": " + std::strerror(err);
      leave();
      return why;
    }
    joined_ = true;
    return "";
  }

  // Makes the kernel give back what this cgroup holds that it can (the
  // dentries and inodes nothing holds open among it); whether it could.
  bool forget() const {
    if (dir_.empty()) return false;
    if (v1_) return WriteControl(dir_ + "/memory.force_empty", "0") == 0;
    // More than the cgroup holds: the kernel gives back what it can and
    // answers EAGAIN for the rest.
    const std::string amount = Trimmed(ReadFile(dir_ + "/memory.current"));
    int err = WriteControl(dir_ + "/memory.reclaim", amount + " swappiness=0");
    if (err == EINVAL) err = WriteControl(dir_ + "/memory.reclaim", amount);
    return err == 0 || err == EAGAIN;
  }

  ~OwnMemoryCgroup() { leave(); }

 private:
  void leave() {
    if (joined_) (void)WriteControl(home_, std::to_string(::getpid()));
    joined_ = false;
    if (!dir_.empty()) (void)::rmdir(dir_.c_str());
    dir_.clear();
  }

  std::string dir_;
  std::string home_;  // the cgroup.procs this program came from
  bool v1_ = false;
  bool joined_ = false;
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// `size` bytes of a pattern of its own for each `seed`.
std::string Filled(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + i / 4093) ^ static_cast<size_t>(seed));
  return out;
}

class FuseUploadTest : public TransferE2E {
 protected:
  void SetUp() override { writeConfig({{"maxRetryCount", "0"}, {"showProgressBar", "false"}}); }
};

// 300 files that nothing touches upload from fuse-exfat while the kernel
// forgets their inodes three times during the run: every one is uploaded
// whole, none fails as changed. The files are made and the run looks them up
// from the test's own memory cgroup, whose reclaim is what the kernel forgets.
TEST_F(FuseUploadTest, UnchangedFilesUploadWhileTheKernelForgetsTheirInodes) {
  ExfatMount m;
  if (const std::string why = m.mount(box_.path("exfat")); !why.empty()) GTEST_SKIP() << why;
  // Joined after the mount, so that the daemon stays where it was.
  OwnMemoryCgroup group;
  if (const std::string why = group.enter(); !why.empty()) GTEST_SKIP() << why;
  const std::string src = m.dir() + "/src";
  constexpr int kFiles = 300;
  std::map<std::string, std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = assist::Sprintf("d%d/f%d", i % 3, i);
    const std::string data =
        assist::Sprintf("file %d", i) + std::string(static_cast<size_t>(i % 17) * 61, 'x');
    fs::create_directories(fs::path(src + "/" + name).parent_path());
    WriteFile(src + "/" + name, data);
    want["up/" + name] = data;
  }
  // The mount must number a file anew once the kernel forgot it, or this
  // shows nothing.
  const ino_t before = InodeOf(src + "/d0/f0");
  if (!group.forget()) GTEST_SKIP() << "the test's memory cgroup refuses to reclaim";
  if (InodeOf(src + "/d0/f0") == before)
    GTEST_SKIP()
        << "a file kept its inode number through its cgroup's reclaim: this kernel or fuse-exfat keeps them";

  // Each reply is held a little, so that the run outlasts the forgetting.
  const int64_t puts = emu_.AddRule(R"({"method":"PUT","delay_ms":15,"times":-1})");
  std::atomic<int> forgotten{0};
  std::thread forgetter([&] {
    for (const int64_t seen : {1, kFiles / 3, 2 * kFiles / 3}) {
      if (!testsupport::WaitFor([&] { return emu_.RuleSeen(puts) >= seen; },
                                {.within = std::chrono::seconds(60), .every = std::chrono::milliseconds(5)}))
        return;
      if (group.forget()) ++forgotten;
    }
  });
  const RunResult r = zek({"cp", src, "zek://bkt/up/", "-r", "-f", "-j=4", "-flat"});
  forgetter.join();
  EXPECT_EQ(forgotten.load(), 3);
  EXPECT_EQ(r.exitCode, 0) << r.out << reportText("failed");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Failed count: +0\\b"))) << r.out;
  EXPECT_EQ(reportText("failed").find("changed"), std::string::npos) << reportText("failed");
  int objects = 0;
  for (const std::string& key : keys("bkt", "up/")) objects += key.ends_with('/') ? 0 : 1;
  EXPECT_EQ(objects, kFiles);
  for (const auto& [key, data] : want) EXPECT_EQ(get("bkt", key), data) << key;
}

// A folder upload in parts from fuse-exfat (-j=1 -p=1) whose file "b" is
// replaced by a twin made beforehand on the mount, of the same size and
// times (`touch -r`), renamed over it while the emulator holds a request
// of the run: before b's upload opens it (a part of the file before it),
// after the open and before b's first part (the initiation), between its
// parts, and while its last part is sent. The object of b is one whole
// version of it (the twin where b was opened after the rename, else the old
// file, still read through the descriptor its upload opened), or b fails as
// changed (exit 8) and has no object; never the parts of both.
TEST_F(FuseUploadTest, AFileReplacedByATwinGoesAsOneWholeVersion) {
  ExfatMount m;
  if (const std::string why = m.mount(box_.path("exfat"), 96); !why.empty()) GTEST_SKIP() << why;
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* moment;
    std::string held;  // the rule whose request is held while b is replaced
    bool twin;         // the object is the twin (opened after the rename), else the old file
  };
  const Case cases[] = {
      {"before b's upload opens it",
       R"({"method":"PUT","key_regex":"/a$","part":2,"stall_after":1,"stall_ms":3000})", true},
      {"before b's first part", R"({"method":"POST","key_regex":"/b$","query":"uploads","delay_ms":3000})",
       false},
      {"between b's parts", R"({"method":"PUT","key_regex":"/b$","part":2,"stall_after":1,"stall_ms":3000})",
       false},
      {"while b's last part is sent",
       R"({"method":"PUT","key_regex":"/b$","part":3,"stall_after":1,"stall_ms":3000})", false},
  };
  const std::string a = Filled(6 * kMiB, 'a');
  const std::string oldB = Filled(12 * kMiB, 'b');
  const std::string twinB = Filled(12 * kMiB, 't');
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    const std::string root = m.dir() + "/c" + std::to_string(++n);
    const std::string up = root + "/up";
    fs::create_directories(up);
    fs::create_directories(root + "/twins");
    WriteFile(up + "/a", a);
    WriteFile(up + "/b", oldB);
    const std::string twin = root + "/twins/b";
    WriteFile(twin, twinB);
    ASSERT_TRUE(ShellSucceeds("touch -r '" + up + "/b' '" + twin + "'"));
    struct stat before {
    }, prepared{};
    ASSERT_EQ(::stat((up + "/b").c_str(), &before), 0);
    ASSERT_EQ(::stat(twin.c_str(), &prepared), 0);
    ASSERT_EQ(prepared.st_size, before.st_size);
    ASSERT_EQ(prepared.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(prepared.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(prepared.st_ctim.tv_sec, before.st_ctim.tv_sec) << "this mount keeps change times";
    ASSERT_EQ(prepared.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "this mount keeps change times";

    emu_.ClearRules();
    const int64_t held = emu_.AddRule(c.held);
    std::string prefix = "u";
    prefix += std::to_string(n);
    prefix += '/';
    RunResult r;
    std::thread runner([&] {
      r = zek({"cp", up + "/", "zek://bkt/" + prefix, "-r", "-f", "-flat", "-j=1", "-p=1", "-threshold=1MB",
               "-ps=5MB"});
    });
    const bool seen =
        testsupport::WaitFor([&] { return emu_.RuleSeen(held) >= 1; },
                             {.within = std::chrono::seconds(120), .every = std::chrono::milliseconds(5)});
    if (seen) {
      EXPECT_EQ(::rename(twin.c_str(), (up + "/b").c_str()), 0) << std::strerror(errno);
    }
    runner.join();
    ASSERT_TRUE(seen) << "the held request never came: " << r.out;

    EXPECT_EQ(get("bkt", prefix + "a"), a);
    const std::string failed = reportText("failed");
    if (r.exitCode == 8) {
      EXPECT_NE(failed.find("Source file [" + up + "/b] changed"), std::string::npos) << failed;
      EXPECT_EQ(keys("bkt", prefix).count(prefix + "b"), 0u);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.out << failed;
      const std::string stored = get("bkt", prefix + "b");
      const bool whole = stored == (c.twin ? twinB : oldB);
      EXPECT_TRUE(whole) << "the object of b is not the " << (c.twin ? "twin" : "old file")
                         << " whole: " << stored.size() << " bytes, first "
                         << (stored.compare(0, kMiB, oldB, 0, kMiB) == 0 ? "old" : "other") << ", last "
                         << (stored.size() == oldB.size() && stored.compare(stored.size() - kMiB, kMiB, oldB,
                                                                            oldB.size() - kMiB, kMiB) == 0
                                 ? "old"
                                 : "other");
    }
    // No hidden copy of an open file is left on the mount.
    for (const auto& entry : fs::directory_iterator(up))
      EXPECT_EQ(entry.path().filename().string().rfind(".fuse_hidden", 0), std::string::npos) << entry.path();
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace e2e
