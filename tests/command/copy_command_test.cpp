// The copies of a transfer command on the engine: the location check of a
// server-side copy, the source endpoint's client of -crr and the folder
// copies through the command's walk hooks (its filters, its report start).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "command/client.h"
#include "command/transfer/transfer_command.h"
#include "command/transfer/walk_hooks.h"
#include "engine/checkpoint.h"
#include "engine/copy.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "test_util.h"
#include "transfer_suite.h"
#include "zek/client.h"

namespace command {

using assist::Error;

using engine::CheckpointKind;
using engine::getCheckpointFile;
using engine::Metadata;
using engine::ObjectJob;
using engine::Outcome;
using engine::RecordMode;
namespace {

constexpr int64_t kPart = 16 * 1024;

class CopyTest : public TransferSuite<CopyTest> {
 protected:
  void SetUp() override {
    transferSetUp();
    setConfigValue("showBytesForCopy", "false");
    cmd_ = makeCommand();
  }

  std::unique_ptr<ClientTransferCommand> makeCommand() {
    auto cmd = newCommand(3);
    cmd->core_.parallelContext().parallel = 4;
    cmd->rec_.jobs = 3;
    cmd->rec_.force = true;
    cmd->par_.bigfileThreshold = 4 * kPart;
    cmd->par_.partSize = kPart;
    cmd->par_.checkpointFlushPolicy.everyParts = 1;
    return cmd;
  }

  // The job of a copy within "bkt", its record mode `mode`.
  static ObjectJob copyJob(const std::string& src, const std::string& dst, const Metadata& meta = {},
                           RecordMode mode = RecordMode::Report) {
    return copyJobOf("bkt", src, dst, meta, mode);
  }

  // A copy on the command's run, settled from its members as they stand.
  Outcome copy(ClientTransferCommand& cmd, const std::string& src, const std::string& dst,
               const Metadata& meta = {}, RecordMode mode = RecordMode::Report) {
    cmd.par_.resettle();
    return copyObject(cmd.par_.run(), copyJob(src, dst, meta, mode));
  }

  // The folder copy of a source prefix of "bkt" below a destination prefix.
  Error copyFolder(const std::string& srcPrefix, const std::string& dstPrefix) {
    cmd_->par_.resettle();
    const assist::TimePoint start = cmd_->par_.recordStartFuncForCopy();
    return copyDir(cmd_->par_.run(), copyJob(srcPrefix, dstPrefix),
                   commandWalkHooks(cmd_->core_, "bkt", start));
  }

  std::string checkpointPath(const std::string& key) {
    return getCheckpointFile(cmd_->par_.checkpointDir, "bkt", key, "", CheckpointKind::Copy);
  }
};

// Server-side copies need both buckets in one location; a location that
// cannot be read counts as the same.
TEST_F(CopyTest, CompareLocation) {
  zek::CreateBucketInput other;
  other.Bucket = "bkt2";
  ASSERT_TRUE(client_.CreateBucket(other).ok());
  EXPECT_TRUE(cmd_->core_.compareLocation("bkt", "bkt2"));
  emu_->AddRule(
      R"({"method":"GET","bucket":"bkt2","query":"location","reply_body":"<LocationConstraint>far</LocationConstraint>"})");
  bool same = true;
  const std::string out = Captured([&] { same = cmd_->core_.compareLocation("bkt", "bkt2"); });
  EXPECT_FALSE(same);
  EXPECT_NE(out.find("the location of dest bucket [bkt2] is [far]"), std::string::npos) << out;
  emu_->AddRule(
      R"({"method":"GET","bucket":"bkt2","query":"location","status":500,"code":"InternalError","times":-1})");
  EXPECT_TRUE(cmd_->core_.compareLocation("bkt", "bkt2"));
}

// The folder copy maps keys under the destination prefix, copies folder
// objects whatever -include says, and walks listings whose truncated pages
// carry no next marker.
TEST_F(CopyTest, FolderCopyMapsKeysAndWalksEveryPage) {
  for (const char* key : {"a/b/c/", "a/b/c/d.txt", "a/b/c/e/f.log", "a/b/cx.txt", "a/other.txt"})
    Put(key, key);
  PutWith("a/b/c/big", zektest::Pattern(5 * kPart), {});
  cmd_->rec_.includes.Set("*.txt");
  ASSERT_TRUE(cmd_->rec_.checkInclude());
  // Pages of two entries that name no next marker, then the rest.
  emu_->AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":2,"times":2})");
  EXPECT_FALSE(copyFolder("a/b/c", "x/"));
  EXPECT_EQ(objectData("x/c/d.txt"), "a/b/c/d.txt");
  EXPECT_EQ(objectData("x/cx.txt"), "a/b/cx.txt");
  EXPECT_EQ(objectData("x/c/"), "a/b/c/") << "folder objects pass the filters";
  EXPECT_EQ(objectData("x/c/e/f.log").rfind("<missing", 0), 0u);
  EXPECT_EQ(objectData("x/c/big").rfind("<missing", 0), 0u);
  EXPECT_EQ(progress::GetTotalCount(), 3);

  // -flat drops the source prefix's last name and lists below it only.
  cmd_->rec_.includes.values().clear();
  cmd_->rec_.includeRegexs.clear();
  cmd_->par_.flat = true;
  progress::ResetContext();
  emu_->AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":2,"times":1})");
  EXPECT_FALSE(copyFolder("a/b/c", "y"));
  EXPECT_EQ(objectData("y/d.txt"), "a/b/c/d.txt");
  EXPECT_EQ(objectData("y/e/f.log"), "a/b/c/e/f.log");
  EXPECT_EQ(objectData("y/big"), zektest::Pattern(5 * kPart));
  EXPECT_EQ(objectData("y/cx.txt").rfind("<missing", 0), 0u);
  EXPECT_EQ(progress::GetTotalCount(), 4);  // "y/" for the folder object itself, d.txt, f.log, big
}

class CrrTest : public TransferSuite<CrrTest>, protected zektest::SourceEndpoint {
 protected:
  static void SetUpTestSuite() {
    EmulatorBucketSuite::SetUpTestSuite();
    startSource();
  }
  static void TearDownTestSuite() {
    stopSource();
    EmulatorBucketSuite::TearDownTestSuite();
  }

  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    resetSource();
    if (HasFatalFailure()) return;

    setConfigValue("abortHttpStatusForResumableTasks", "401,403,404,405,409");
    quietConfig();
    setConfigValue("maxRetryCount", "2");
    setConfigValue("akCrr", "AK2");
    setConfigValue("skCrr", "SK2");
    setConfigValue("endpointCrr", source_->endpoint());
    setConfigValue("autoChooseSecurityProvider", "false");
    progress::ResetContext();
    cmd_ = makeCommand();
    ASSERT_TRUE(cmd_->core_.createZekClientCrr());
  }

  std::unique_ptr<ClientTransferCommand> makeCommand() {
    auto cmd = newCommand(2);
    cmd->core_.parallelContext().parallel = 4;
    cmd->rec_.jobs = 3;
    cmd->rec_.force = true;
    cmd->core_.crr = true;
    cmd->par_.bigfileThreshold = 4 * kPart;
    cmd->par_.partSize = kPart;
    cmd->par_.checkpointFlushPolicy.everyParts = 1;
    return cmd;
  }

  // The job of a copy from "src" of the source endpoint into "bkt".
  static ObjectJob copyJob(const std::string& src, const std::string& dst, const Metadata& meta = {},
                           RecordMode mode = RecordMode::Report) {
    return copyJobOf("src", src, dst, meta, mode);
  }

  // A copy on the command's run, settled from its members and the
  // configuration as they stand.
  Outcome copy(ClientTransferCommand& cmd, const std::string& src, const std::string& dst,
               const Metadata& meta = {}) {
    cmd.par_.resettle();
    return copyObjectCrr(cmd.par_.run(), copyJob(src, dst, meta));
  }

  std::string checkpointPath(const std::string& key) {
    return getCheckpointFile(cmd_->par_.checkpointDir, "bkt", key, "", CheckpointKind::Copy);
  }
};

// The source endpoint's client comes from the "Crr" settings; placeholders
// or an empty address refuse with the Warn line.
TEST_F(CrrTest, SourceClientNeedsItsSettings) {
  struct Case {
    const char* key;
    std::string value;
  };
  for (const Case& c : {Case{"akCrr", kAkPlaceholder}, Case{"skCrr", kSkPlaceholder},
                        Case{"endpointCrr", kEndpointPlaceholder}, Case{"endpointCrr", ""}}) {
    ConfigGuard local;
    setConfigValue(c.key, c.value);
    bool ready = true;
    const std::string out = Captured([&] { ready = cmd_->core_.createZekClientCrr(); });
    EXPECT_FALSE(ready) << c.key;
    EXPECT_EQ(out, "Warn: Please set akCrr, skCrr and endpointCrr in the configuration file!\n") << c.key;
  }
  ASSERT_TRUE(cmd_->core_.createZekClientCrr());
  ASSERT_NE(cmd_->core_.getCrrClient(), nullptr);
  EXPECT_EQ(cmd_->core_.getCrrClient()->conf().endpoint, source_->endpoint());
  EXPECT_FALSE(cmd_->core_.ensureBucketCrr("src"));
}

// A folder copy with -crr lists the source endpoint and streams each object.
TEST_F(CrrTest, FolderCopyListsTheSourceEndpoint) {
  PutSource("p/a.txt", "a");
  PutSource("p/sub/b.txt", "bb");
  PutSource("p/big", zektest::Pattern(5 * kPart));
  cmd_->par_.resettle();
  const assist::TimePoint start = cmd_->par_.recordStartFuncForCopy();
  EXPECT_FALSE(copyDir(cmd_->par_.run(), copyJob("p/", "q"), commandWalkHooks(cmd_->core_, "src", start)));
  EXPECT_EQ(objectData("q/p/a.txt"), "a");
  EXPECT_EQ(objectData("q/p/sub/b.txt"), "bb");
  EXPECT_EQ(objectData("q/p/big"), zektest::Pattern(5 * kPart));
  EXPECT_EQ(requests(*emu_, "GET", "?").size(), 2u)
      << "only the key's uploads listing (before initiation) and the part listing read the main endpoint";
  EXPECT_EQ(progress::GetTotalCount(), 3);
  EXPECT_EQ(progress::GetTotalStream(), 3 + 5 * kPart);
}

}  // namespace
}  // namespace command
