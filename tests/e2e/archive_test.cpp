// archive against the emulator: the log files and their backups are packed
// into a private zip file, named by their folder; the zip file is written
// whole or not at all; an archive for a bucket is staged privately and
// leaves no local file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class ArchiveTest : public TransferE2E {
 protected:
  void SetUp() override {
    fs::create_directories(box_.path("logs/sub"));
    writeConfig({{"sdkLogPath", box_.path("logs/zeksdk.log")},
                 {"utilLogPath", box_.path("logs/zektool.log")},
                 {"utilLogLevel", "DEBUG"},
                 {"showStartTime", "false"},
                 {"maxRetryCount", "0"}});
    WriteFile(box_.path("logs/zektool.log.1"), "an old tool log line\n");
    WriteFile(box_.path("logs/sub/zeksdk.log.3"), "an old library line\n");
    WriteFile(box_.path("logs/other.txt"), "not a log");
  }

  static std::set<std::string> entries(const std::string& zip) {
    std::set<std::string> out;
    for (const auto& line : assist::Split(ShellOutput("unzip -Z1 '" + zip + "'"), "\n")) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }
  static std::string entry(const std::string& zip, const std::string& name) {
    return ShellOutput("unzip -p '" + zip + "' '" + name + "'");
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(ArchiveTest, PacksEveryLogAndBackupIntoPrivateZip) {
  const std::string zip = local("out/zektool_log.zip");
  RunResult r = zek({"archive", local("out/")});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Succeed to archive log files to [" + zip + "]")) << r.out;
  EXPECT_EQ(modeOf(zip), 0600u);
  const std::set<std::string> names = entries(zip);
  for (const std::string name : {"logs/zektool.log", "logs/zektool.log.1", "logs/zeksdk.log",
                                 "logs/zeksdk-v3.log", "logs/sub/zeksdk.log.3"}) {
    EXPECT_TRUE(names.count(name)) << name << "\n" << assist::Join({names.begin(), names.end()}, "\n");
  }
  EXPECT_FALSE(names.count("logs/other.txt"));
  EXPECT_EQ(entry(zip, "logs/zektool.log.1"), "an old tool log line\n");
  EXPECT_EQ(entry(zip, "logs/sub/zeksdk.log.3"), "an old library line\n");
  // The logs were closed before they were packed: what the run wrote is in
  // the archive, and nothing was written after.
  EXPECT_EQ(entry(zip, "logs/zektool.log"), ReadFile(box_.path("logs/zektool.log")));
  EXPECT_EQ(entry(zip, "logs/zeksdk.log"), ReadFile(box_.path("logs/zeksdk.log")));
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(local("out")), fs::directory_iterator()), 1);
}

TEST_F(ArchiveTest, PathRulesAndOverwrite) {
  fs::create_directories(local("folder"));
  WriteFile(local("a.zip"), "an older archive");
  ::chmod(local("a.zip").c_str(), 0644);
  struct Case {
    std::string arg;
    std::string zip;
  } cases[] = {
      {local("folder"), local("folder/zektool_log.zip")},
      {local("a"), local("a.zip")},
      {local("b.zip"), local("b.zip")},
  };
  for (const auto& c : cases) {
    RunResult r = zek({"archive", c.arg});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Succeed to archive log files to [" + c.zip + "]")) << r.out;
    EXPECT_TRUE(entries(c.zip).count("logs/zektool.log.1")) << c.zip;
  }
  EXPECT_EQ(modeOf(local("a.zip")), 0600u);
}

// An archive made inside the log folder under a name the pattern matches is
// never packed into itself.
TEST_F(ArchiveTest, ArchiveInsideTheLogFolder) {
  const std::string zip = box_.path("logs/zektool.log.zip");
  RunResult r = zek({"archive", zip});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(ShellOutput("unzip -tq '" + zip + "'"), "No errors detected"))
      << ShellOutput("unzip -t '" + zip + "'");
  for (const auto& name : entries(zip)) EXPECT_FALSE(Contains(name, ".tmp")) << name;
  EXPECT_TRUE(entries(zip).count("logs/zektool.log.1"));
}

TEST_F(ArchiveTest, NoLogFolderCreatesNothing) {
  writeConfig({{"sdkLogPath", ""}, {"utilLogPath", ""}});
  RunResult r = zek({"archive", local("none.zip")});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "Error: Cannot find any log directory to be archived")) << r.out;
  EXPECT_FALSE(fs::exists(local("none.zip")));

  RunResult empty = zek({"archive", ""});
  EXPECT_EQ(empty.exitCode, 3) << empty.out;
  EXPECT_TRUE(Contains(empty.out, "Error: cloud_url [] is not in well format")) << empty.out;
}

// An archive for a bucket is staged in a private file of the temp folder,
// removed however the run ends: the program's folder, here a read-only
// copy, is never written, and runs side by side never share a file.
TEST_F(ArchiveTest, UploadStagesItsZipPrivatelyAndLeavesNothingBehind) {
  const std::string bin = box_.path("bin");
  const std::string tmp = box_.path("tmp");
  fs::create_directories(bin);
  fs::create_directories(tmp);
  fs::copy_file(ZEKTOOL_BIN, bin + "/zektool");
  RunOptions ro;
  ro.env["BIN"] = bin;
  ro.env["TMPDIR"] = tmp;
  ro.preamble =
      "mount --bind \"$BIN\" \"$BIN\" && mount -o remount,ro,bind \"$BIN\" || exit 72; "
      "touch \"$BIN/probe\" 2>/dev/null && exit 74";
  const auto names = [](const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  const auto nothingLeft = [&](const std::string& when) {
    EXPECT_EQ(names(bin), std::set<std::string>{"zektool"}) << when;
    EXPECT_EQ(names(tmp), std::set<std::string>{}) << when;
  };

  RunResult r = box_.Run(bin + "/zektool", {"archive", "zek://bkt/logs/"}, ro);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Succeed to archive log files to [" + tmp + "/zektool_log-")) << r.out;
  nothingLeft("after an upload");
  const std::string uploaded = local("uploaded.zip");
  fs::create_directories(local(""));
  WriteFile(uploaded, get("bkt", "logs/zektool_log.zip"));
  EXPECT_TRUE(entries(uploaded).count("logs/zektool.log.1"));

  // A refused upload fails the run and leaves nothing either.
  emu_.AddRule(
      "{\"method\":\"PUT\",\"key\":\"kept.zip\",\"times\":-1,\"status\":403,\"code\":\"AccessDenied\"}");
  RunResult refused = box_.Run(bin + "/zektool", {"archive", "zek://bkt/kept.zip"}, ro);
  EXPECT_EQ(refused.exitCode, 6) << refused.out;
  nothingLeft("after a refused upload");

  // Two runs side by side, each with its own file.
  const std::string both =
      "\"$0\" archive zek://bkt/one/ >/dev/null 2>&1 & a=$!; "
      "\"$0\" archive zek://bkt/two/ >/dev/null 2>&1 & b=$!; "
      "wait $a; ea=$?; wait $b; echo \"$ea $?\"";
  RunResult pair = box_.Run("sh", {"-c", both, bin + "/zektool"}, ro);
  EXPECT_EQ(pair.out, "0 0\n") << pair.err;
  EXPECT_EQ(status("bkt", "one/zektool_log.zip"), 200);
  EXPECT_EQ(status("bkt", "two/zektool_log.zip"), 200);
  nothingLeft("after two runs at once");
}

}  // namespace
}  // namespace e2e
