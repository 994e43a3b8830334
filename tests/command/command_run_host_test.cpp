// A command that is no transfer command runs the engine through the shared
// host: the run sees the command's abort flag, filters, bucket versions and
// scan context as they stand, not a copy taken when the run was built.
#include "command/command_run_host.h"

#include <gtest/gtest.h>

#include "command/test_util.h"
#include "engine/run.h"

namespace command {
namespace {

// What only a transfer command keeps; a plain command has none of it.
class plainHost final : public CommandRunHost {
 public:
  using CommandRunHost::CommandRunHost;
  std::shared_ptr<zek::ZekClient> sourceClient() const override { return nullptr; }
  void bookWarning(const std::string&, const std::string&) override {}
  Error firstWarning() const override { return Error(); }
  assist::TimePoint recordRunStart(RunKind) override { return assist::TimePoint(); }
  void rememberFolder(const std::string&, const std::string&) override {}
};

TEST(CommandRunHost, TheRunReadsTheCommandAsItStands) {
  testCommand<recursiveCommand> cmd;
  plainHost host(cmd);
  TransferRun run(TransferSettings(), RunOptions(), host);

  EXPECT_FALSE(run.aborted());
  cmd.abort.store(1);
  EXPECT_TRUE(run.aborted());

  cmd.includes.Set("*.txt");
  cmd.excludes.Set("skip*");
  ASSERT_TRUE(cmd.checkInclude());
  ASSERT_TRUE(cmd.checkExclude());
  EXPECT_TRUE(run.host().included("a.txt"));
  EXPECT_FALSE(run.host().included("a.bin"));
  EXPECT_TRUE(run.host().excluded("skip.txt"));
  EXPECT_FALSE(run.host().excluded("a.txt"));

  EXPECT_EQ("", run.host().knownBucketVersion("b"));
  cmd.bucketsVersionMap["b"] = "3";
  EXPECT_EQ("3", run.host().knownBucketVersion("b"));

  EXPECT_EQ(static_cast<scanContext*>(&cmd), &run.host().scan());
  EXPECT_EQ(cmd.succeedLogger, run.host().succeedReport());
  EXPECT_EQ(cmd.failedLogger, run.host().failedReport());
}

}  // namespace
}  // namespace command
