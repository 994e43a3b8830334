// A command that is no transfer command runs the engine through the shared
// host: the run sees the command's abort flag, filters, bucket versions and
// scan context as they stand, not a copy taken when the run was built.
#include "command/command_run_host.h"

#include <gtest/gtest.h>

#include "command/test_util.h"
#include "command/transfer/transfer_command.h"
#include "command/transfer/transfer_run_host.h"
#include "engine/run.h"
#include "support/transfer_fixture.h"

namespace command {

using assist::Error;

using engine::RunKind;
using engine::RunOptions;
using engine::ScanContext;
using engine::TransferRun;
using engine::TransferSettings;
namespace {

// What only a transfer command keeps; a plain command has none of it.
class PlainHost final : public CommandRunHost {
 public:
  using CommandRunHost::CommandRunHost;
  std::shared_ptr<zek::ZekClient> sourceClient() const override { return nullptr; }
  void bookWarning(const std::string&, const std::string&) override {}
  Error firstWarning() const override { return Error(); }
  assist::TimePoint recordRunStart(RunKind) override { return assist::TimePoint(); }
  void rememberFolder(const std::string&, const std::string&) override {}
};

TEST(CommandRunHost, TheRunReadsTheCommandAsItStands) {
  RecursionTestCommand cmd;
  PlainHost host(cmd.rec_);
  TransferRun run(TransferSettings(), RunOptions(), host);

  EXPECT_FALSE(run.aborted());
  cmd.reports_.abort.store(1);
  EXPECT_TRUE(run.aborted());

  cmd.rec_.includes.Set("*.txt");
  cmd.rec_.excludes.Set("skip*");
  ASSERT_TRUE(cmd.rec_.checkInclude());
  ASSERT_TRUE(cmd.rec_.checkExclude());
  EXPECT_TRUE(run.filters().included("a.txt"));
  EXPECT_FALSE(run.filters().included("a.bin"));
  EXPECT_TRUE(run.filters().excluded("skip.txt"));
  EXPECT_FALSE(run.filters().excluded("a.txt"));

  EXPECT_EQ("", run.service().knownBucketVersion("b"));
  cmd.rec_.bucketsVersionMap["b"] = "3";
  EXPECT_EQ("3", run.service().knownBucketVersion("b"));

  EXPECT_EQ(&cmd.rec_.scan, &run.local().scan());
  // The report lines go to the report files the command has open when they
  // come.
  auto succeed = std::make_shared<memoryRecorder>();
  auto failed = std::make_shared<memoryRecorder>();
  cmd.reports_.succeedLogger = succeed;
  cmd.reports_.failedLogger = failed;
  run.lines().succeedLine("s");
  run.lines().failedLine("f");
  EXPECT_EQ((std::vector<std::string>{"s"}), succeed->lines());
  EXPECT_EQ((std::vector<std::string>{"f"}), failed->lines());
}

// A command with the transfer options that is no transfer command (archive,
// share-cp, download) hosts its run with ParallelRunHost: the warnings and
// the report start lines are the command's.
TEST(ParallelRunHost, WarningsAndStartLinesAreTheCommands) {
  ParallelTestCommand cmd;
  cmd.par_.init();
  ParallelRunHost host(cmd.par_);
  TransferRun run(TransferSettings(), RunOptions(), host);
  auto succeed = std::make_shared<memoryRecorder>();
  auto failed = std::make_shared<memoryRecorder>();
  auto warning = std::make_shared<memoryRecorder>();
  cmd.reports_.succeedLogger = succeed;
  cmd.reports_.failedLogger = failed;
  cmd.reports_.warningLogger = warning;

  EXPECT_EQ(nullptr, run.sourceClient());
  EXPECT_FALSE(run.lines().firstWarning());
  run.lines().bookWarning("first", "a\nb");
  run.lines().bookWarning("second", "c");
  EXPECT_EQ("first", cmd.par_.firstWarning().Text());
  EXPECT_EQ("first", run.lines().firstWarning().Text());
  EXPECT_EQ((std::vector<std::string>{"a\\x0ab", "c"}), warning->lines()) << "escaped, one line each";

  // A download's reports have a copy's columns; an upload's name a file.
  const struct {
    RunKind kind;
    const char* size;
  } kinds[] = {
      {RunKind::Upload, "file size"}, {RunKind::Copy, "object size"}, {RunKind::Download, "object size"}};
  for (const auto& k : kinds) {
    const size_t before = succeed->lines().size();
    run.lines().recordRunStart(k.kind);
    const std::vector<std::string> lines = succeed->lines();
    ASSERT_EQ(before + 2, lines.size());
    EXPECT_NE(std::string::npos, lines[before].find("Start at ")) << lines[before];
    EXPECT_EQ(std::string("[") + k.size +
                  ", md5 value, src --> dst, cost(ms), status code, success message, request id]",
              lines[before + 1]);
    EXPECT_EQ(std::string("[") + k.size + ", src --> dst, warn message]", warning->lines().back());
  }
}

}  // namespace
}  // namespace command
