// Folder uploads from exFAT through FUSE (fuse-exfat), which numbers a file
// anew whenever the kernel forgets its inode: files left as they are upload
// whatever the kernel forgets between the scan and the open, and a file
// replaced by a twin of the same size and times (which exFAT, keeping no
// change time, cannot tell apart) goes as one whole version. Needs root,
// /dev/fuse, a loop device, mkfs.exfat and mount.exfat-fuse, and a writable
// /proc/sys/vm/drop_caches; without them the test says why and is skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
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

// Makes the kernel forget the inodes it does not use (FUSE then forgets
// their numbers); whether it could.
bool ForgetInodes() {
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "2\n", 2) == 2;
  ::close(fd);
  return ok;
}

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
// whole, none fails as changed.
TEST_F(FuseUploadTest, UnchangedFilesUploadWhileTheKernelForgetsTheirInodes) {
  ExfatMount m;
  if (const std::string why = m.mount(box_.path("exfat")); !why.empty()) GTEST_SKIP() << why;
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
  if (!ForgetInodes()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches";
  if (InodeOf(src + "/d0/f0") == before) GTEST_SKIP() << "this fuse-exfat keeps inode numbers";

  // Each reply is held a little, so that the run outlasts the forgetting.
  const int64_t puts = emu_.AddRule(R"({"method":"PUT","delay_ms":15,"times":-1})");
  std::atomic<int> forgotten{0};
  std::thread forgetter([&] {
    for (const int64_t seen : {1, kFiles / 3, 2 * kFiles / 3}) {
      if (!testsupport::WaitFor([&] { return emu_.RuleSeen(puts) >= seen; },
                                {.within = std::chrono::seconds(60), .every = std::chrono::milliseconds(5)}))
        return;
      if (ForgetInodes()) ++forgotten;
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
