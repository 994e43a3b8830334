// A folder upload of a transfer command on the engine: the command's
// filters (-exclude, -at with -timeRange) as the folder scan applies them,
// and the dry run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "assist/timeutil.h"
#include "command/transfer/transfer_command.h"
#include "engine/upload_folder.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "test_util.h"
#include "transfer_suite.h"
#include "zek/client.h"

namespace command {

using assist::Error;
namespace {

namespace fs = std::filesystem;

class FolderUploadTest : public TransferSuite<FolderUploadTest> {
 protected:
  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    quietConfig();
    setConfigValue("memoryEconomicalScanForUpload", "true");
    progress::ResetContext();
    root_ = dir_ / "photos";
    WriteFile(root_ + "/a.jpg", zektest::Pattern(1000));
    WriteFile(root_ + "/sub/b.jpg", zektest::Pattern(70000));  // in parts
    WriteFile(root_ + "/sub/empty.txt", "");
    fs::create_directories(root_ + "/void");
    cmd_ = makeCommand();
  }

  std::unique_ptr<ClientTransferCommand> makeCommand() {
    auto cmd = newCommand(2);
    cmd->core_.parallelContext().parallel = 3;
    cmd->rec_.jobs = 4;
    cmd->rec_.force = true;
    cmd->rec_.recursive = true;
    cmd->par_.bigfileThreshold = 64 * 1024;
    cmd->par_.partSize = 16 * 1024;
    return cmd;
  }

  Error run(ClientTransferCommand& cmd, const std::string& prefix = "backup") {
    progress::ResetContext();
    cmd.par_.resettle();
    return uploadDir(cmd.par_.run(), "bkt", prefix, "", root_, false, {}, "", "");
  }

  // Files older than their objects, as after any real earlier run.
  void ageFiles() {
    const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      ::utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
  }

  std::string root_;
};

// -at with accessTimeAccordingFolders: one file read outside the range
// keeps the whole folder back; inside it, every entry goes.
TEST_F(FolderUploadTest, AccessTimeCheckOfTheWholeFolder) {
  setConfigValue("accessTimeAccordingFolders", "true");
  const time_t now = ::time(nullptr);
  const struct timespec old[2] = {{now - 3600, 0}, {0, UTIME_OMIT}};
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    ::utimensat(AT_FDCWD, e.path().c_str(), old, 0);
  }
  auto stamp = [](time_t t) {
    return assist::FormatTime(assist::FromUnixSeconds(t), assist::kCompactLayout);
  };
  struct Case {
    std::string range;
    size_t keyCount;
  };
  for (const Case& c : {Case{stamp(now - 60) + "-" + stamp(now + 3600), 0},
                        Case{stamp(now - 7200) + "-" + stamp(now + 3600), 6}}) {
    clearBucket();
    auto cmd = makeCommand();
    cmd->rec_.at = true;
    cmd->rec_.timeRange = c.range;
    ASSERT_TRUE(cmd->rec_.checkTimeRange());
    EXPECT_FALSE(run(*cmd)) << c.range;
    EXPECT_EQ(keys().size(), c.keyCount) << c.range;
  }
}

TEST_F(FolderUploadTest, FiltersAndDryRun) {
  cmd_->rec_.excludes.Set("*.jpg");
  ASSERT_TRUE(cmd_->rec_.checkExclude());
  EXPECT_FALSE(run(*cmd_));
  EXPECT_EQ(keys(), (std::set<std::string>{"backup/photos/", "backup/photos/sub/",
                                           "backup/photos/sub/empty.txt", "backup/photos/void/"}));

  clearBucket();
  auto dry = makeCommand();
  dry->par_.dryRun = true;
  EXPECT_FALSE(run(*dry));
  EXPECT_EQ(puts(), 0);  // no folder objects, no parents, no files
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(succeed_->contains("dry run done"));
}

}  // namespace
}  // namespace command
