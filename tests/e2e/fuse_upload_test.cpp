// Folder uploads from exFAT through FUSE (fuse-exfat), which numbers a file
// anew whenever the kernel forgets its inode: files left as they are upload
// whatever the kernel forgets between the scan and the open. Needs root,
// /dev/fuse, a loop device, mkfs.exfat and mount.exfat-fuse, and a writable
// /proc/sys/vm/drop_caches; without them the test says why and is skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
  // Empty when mounted, else why not.
  std::string mount(const std::string& under) {
    if (::geteuid() != 0) return "mounting needs root";
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
      if (!ShellSucceeds(std::string("command -v ") + tool)) return std::string(tool) + " is missing";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    const std::string image = under + "/fs.img";
    dir_ = under + "/mnt";
    fs::create_directories(dir_);
    if (!ShellSucceeds("truncate -s 48M '" + image + "'") || !ShellSucceeds("mkfs.exfat '" + image + "'"))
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

}  // namespace
}  // namespace e2e
