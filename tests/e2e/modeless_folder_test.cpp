// Downloads onto a file system that holds no modes: a FAT image through
// FUSE (fusefat), which has no mode change at all. Every download finishes
// with the mode the file system gives its files, and the tool log says so
// once a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::Shell;

constexpr long kFuseMagic = 0x65735546;

class ModelessFolderTest : public TransferE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a FUSE file system";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
    for (const char* tool : {"fusefat", "mkfs.vfat", "fusermount"}) {
      if (Shell(std::string("command -v ") + tool + " >/dev/null") != 0)
        GTEST_SKIP() << tool << " is not installed (Debian packages fusefat, dosfstools)";
    }
    const std::string image = box_.path("fat.img");
    mount_ = box_.path("fat");
    fs::create_directories(mount_);
    ASSERT_EQ(Shell("truncate -s 32M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null"), 0);
    if (Shell("fusefat -o rw+ '" + image + "' '" + mount_ + "' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "fusefat cannot mount here";
    }
    mounted_ = true;
    struct statfs sf {};
    ASSERT_EQ(::statfs(mount_.c_str(), &sf), 0);
    ASSERT_EQ(sf.f_type, kFuseMagic) << "not mounted";
    writeConfig({{"maxRetryCount", "0"},
                 {"showStartTime", "false"},
                 {"utilLogPath", box_.path("logs/zektool.log")},
                 {"utilLogLevel", "INFO"}});
  }
  void TearDown() override {
    if (mounted_) Shell("fusermount -u '" + mount_ + "'");
  }

  std::string log() const { return ReadFile(box_.path("logs/zektool.log")); }
  static int warnings(const std::string& text) {
    int n = 0;
    for (const auto& line : assist::Split(text, "\n")) {
      n += Contains(line, "[WARN]") && Contains(line, "cannot hold the mode") ? 1 : 0;
    }
    return n;
  }

  std::string mount_;
  bool mounted_ = false;
};

// A new file, a folder, and a file replaced: each run ends 0 with the bytes
// in place, no temporary file left, and one warning.
TEST_F(ModelessFolderTest, DownloadsFinishWithTheModeTheFileSystemGives) {
  // The file system answers the mode change as the case assumes.
  WriteFile(mount_ + "/probe", "x");
  ASSERT_NE(::chmod((mount_ + "/probe").c_str(), 0600), 0);
  ASSERT_EQ(errno, ENOSYS);
  fs::remove(mount_ + "/probe");

  const std::string big = pattern(6 * 16384);
  put("bkt", "one.txt", "one");
  put("bkt", "big", big);
  put("bkt", "dir/a.txt", "AA");
  put("bkt", "dir/sub/b.txt", "BBB");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } const cases[] = {
      {"a new file", {"cp", "zek://bkt/one.txt", mount_ + "/one.txt"}},
      {"a folder", {"cp", "zek://bkt/dir/", mount_ + "/d/", "-r", "-f", "-flat"}},
      {"a file replaced", {"cp", "zek://bkt/big", mount_ + "/one.txt", "-f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = warnings(log());
    RunResult r = zek(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(warnings(log()), before + 1) << log();
  }
  EXPECT_TRUE(ReadFile(mount_ + "/one.txt") == big);
  EXPECT_EQ(ReadFile(mount_ + "/d/a.txt"), "AA");
  EXPECT_EQ(ReadFile(mount_ + "/d/sub/b.txt"), "BBB");
  EXPECT_TRUE(filesEndingWith(mount_, ".zek.temp").empty());
}

// A download in parts: the file system refuses to grow the temporary file by
// ftruncate or fallocate, so its room is written instead; the download
// finishes with the exact bytes, new or replacing a file, and leaves no
// temporary file.
TEST_F(ModelessFolderTest, ADownloadInPartsFinishesWhereAFileGrowsOnlyByWriting) {
  // The file system answers as the case assumes.
  const std::string probe = mount_ + "/probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::ftruncate(fd, 1 << 20), 0);
  EXPECT_NE(::fallocate(fd, 0, 0, 1 << 20), 0);
  ::close(fd);
  fs::remove(probe);

  const std::string big = pattern((3 << 20) + 4321);
  put("bkt", "big", big);
  const std::vector<std::string> inParts = {"-f", "-threshold=1048576", "-ps=1048576", "-p=4"};
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
    if (replacing) WriteFile(mount_ + "/big", "old");
    std::vector<std::string> args = {"cp", "zek://bkt/big", mount_ + "/big"};
    args.insert(args.end(), inParts.begin(), inParts.end());
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(ReadFile(mount_ + "/big") == big);
    EXPECT_TRUE(filesEndingWith(mount_, ".zek.temp").empty());
  }
}

}  // namespace
}  // namespace e2e
