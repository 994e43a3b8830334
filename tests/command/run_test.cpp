// The engine run of a transfer command: what prepareOptions settled, and the
// command's state reached through the run's host.
#include "engine/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "../command/test_util.h"
#include "command/transfer/transfer_command.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"

namespace command {
namespace {

TEST(RunTest, CarriesTheSettledSettingsAndOptions) {
  testsupport::TempDir dir;
  ConfigGuard guard;
  setConfigValue("maxRetryCount", "7");
  ClientTransferCommand cmd;
  cmd.par_.init();
  // Before prepareOptions the run holds the defaults.
  EXPECT_EQ(cmd.par_.run().settings().partSize, 0);
  cmd.par_.checkpointDir = dir / "cp";
  cmd.par_.partSizeStr = "1048576";
  cmd.payer = "requester";
  cmd.rec_.matchFolder = true;
  cmd.core_.link = true;
  cmd.rec_.force = true;
  cmd.rec_.recursive = true;
  cmd.rec_.at = true;
  cmd.rec_.timeRange = "20200101000000-20201231000000";
  cmd.par_.snapshot = dir / "snap";
  ASSERT_TRUE(cmd.par_.prepareOptions());
  const engine::TransferRun& run = cmd.par_.run();
  EXPECT_EQ(run.settings().partSize, 1048576);
  EXPECT_EQ(run.settings().payer, "requester");
  EXPECT_EQ(run.settings().downloadRetries, 7);
  EXPECT_EQ(run.settings().checkpointDir, cmd.par_.settings().checkpointDir);
  EXPECT_TRUE(run.options().matchFolder);
  EXPECT_TRUE(run.options().followLinks);
  EXPECT_TRUE(run.options().force);
  EXPECT_FALSE(run.options().crossEndpoint);
  EXPECT_FALSE(run.options().disableDirObject);
  EXPECT_TRUE(run.options().recursive);
  EXPECT_TRUE(run.options().accessTimeFilter);
  EXPECT_EQ(run.options().timeRange, "20200101000000-20201231000000");
  EXPECT_EQ(run.settings().snapshot, cmd.par_.snapshot);
}

TEST(RunTest, HostIsTheCommand) {
  testsupport::TempDir dir;
  ConfigGuard guard;
  ClientTransferCommand cmd;
  cmd.par_.init();
  cmd.par_.checkpointDir = dir / "cp";
  cmd.client = std::make_shared<zek::ZekClient>();
  cmd.rec_.includes.Set("*.txt");
  cmd.rec_.excludes.Set("skip*");
  ASSERT_TRUE(cmd.par_.prepareOptions());
  engine::TransferRun& run = cmd.par_.run();

  // One abort flag: raised through the run, seen by the command and back.
  EXPECT_FALSE(run.aborted());
  run.abortFlag().store(1);
  EXPECT_TRUE(cmd.reports_.isAborted());
  cmd.reports_.abort.store(0);
  EXPECT_FALSE(run.aborted());

  EXPECT_EQ(run.client(), cmd.client);
  EXPECT_TRUE(run.filters().included("a.txt"));
  EXPECT_FALSE(run.filters().included("a.bin"));
  EXPECT_TRUE(run.filters().excluded("skip.txt"));
  EXPECT_FALSE(run.filters().excluded("a.txt"));

  // The run's warnings are the command's.
  EXPECT_FALSE(run.lines().firstWarning());
  run.lines().bookWarning("log text", "report text");
  EXPECT_EQ(cmd.par_.firstWarning().Text(), "log text");
  EXPECT_EQ(run.lines().firstWarning().Text(), "log text");

  // Report files opened after the run was built are the ones it reaches.
  auto failed = std::make_shared<memoryRecorder>();
  cmd.reports_.failedLogger = failed;
  run.lines().failedLine("late");
  EXPECT_EQ(failed->lines(), std::vector<std::string>{"late"});

  cmd.rec_.bucketsVersionMap["b"] = "3.0";
  EXPECT_EQ(run.service().knownBucketVersion("b"), "3.0");
  EXPECT_EQ(run.service().knownBucketVersion("other"), "");

  run.local().rememberFolder("k/", "/tmp/x/");
  EXPECT_EQ(cmd.core_.folderMap["k/"], "/tmp/x/");
}

}  // namespace
}  // namespace command
