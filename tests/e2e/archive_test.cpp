// archive against the emulator: the log files and their backups are packed
// into a private zip file, named by their folder; the zip file is written
// whole or not at all; an uploaded archive is deleted locally only when the
// upload worked.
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
  // The default place of the zip file: beside the program.
  static std::string besideProgram() {
    return fs::path(ZEKTOOL_BIN).parent_path().string() + "/zektool_log.zip";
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

// Both cloud cases share the zip file beside the program, so they run in one
// test, one after the other.
TEST_F(ArchiveTest, UploadDeletesLocalCopyOnlyAfterSuccess) {
  const ProgramZipLock zipBesideProgram;
  const std::string zip = besideProgram();
  fs::remove(zip);

  RunResult r = zek({"archive", "zek://bkt/logs/"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(status("bkt", "logs/zektool_log.zip"), 200);
  EXPECT_FALSE(fs::exists(zip));
  const std::string uploaded = local("uploaded.zip");
  fs::create_directories(local(""));
  WriteFile(uploaded, get("bkt", "logs/zektool_log.zip"));
  EXPECT_TRUE(entries(uploaded).count("logs/zektool.log.1"));

  // A refused upload keeps the local archive.
  emu_.AddRule(
      "{\"method\":\"PUT\",\"key\":\"kept.zip\",\"times\":-1,\"status\":403,\"code\":\"AccessDenied\"}");
  RunResult refused = zek({"archive", "zek://bkt/kept.zip"});
  EXPECT_EQ(refused.exitCode, 6) << refused.out;
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_EQ(modeOf(zip), 0600u);
  fs::remove(zip);
}

}  // namespace
}  // namespace e2e
