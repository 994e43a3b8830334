// The v3 line's twins of the recursive helpers against the emulator, through
// a host-name endpoint (virtual-host addressing, native signature).
#include "command/recursive_v3.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "test_util.h"
#include "zekv3/client.h"

namespace command {

using assist::CheckBucketStatusError;
using assist::Error;
using assist::InvalidArgsError;
namespace {

// Runs the recursive listing, bucket probe and abort helpers of a command against an emulator,
// through a zekv3 client bound to a host name. One emulator serves the whole suite; before each
// test it is reset, the command gets a new client and bucket bkt is created. Tests add emulator
// rules to shape the answers, call the helpers in cmd.rec_, then check the returned results, the
// emulator's journal or the abort state. A rule must be added before the request it is meant to
// change.
class RecursiveV3Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::EmulatorOptions options;
    options.allowAnonymous = true;
    options.extraArgs = {"--host-base", "zek.localhost"};
    emu_ = new testsupport::Emulator(options);
  }
  static void TearDownTestSuite() { delete emu_; }

  void SetUp() override {
    emu_->Reset(true);
    progress::ResetContext();
    setConfigValue("showProgressBar", "false");
    // With no retries, a scripted error status reaches the helper at once, and a rule with a
    // limited count is not used up by repeats.
    auto made = zekv3::New("AK", "SK", "http://zek.localhost:" + std::to_string(emu_->port()),
                           {zekv3::WithSignature("ZEK"), zekv3::WithMaxRetryCount(0)});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    cmd.client = *made;
    cmd.key = "rm";
    cmd.rec_.force = true;
    ASSERT_EQ(emu_->Raw("PUT", "/bkt").status, 200);
  }
  void TearDown() override { progress::ResetContext(); }

  // A failed ASSERT leaves only Put, not the test that called it; that test runs on with the
  // failure recorded.
  static void Put(const std::string& key) { ASSERT_EQ(emu_->Raw("PUT", "/bkt/" + key, {}, "x").status, 200); }

  // Lists the bucket through the walk of objects; returns the keys acted on.
  std::vector<std::string> WalkObjects(ListResult* listed) {
    auto pool = concurrent::NewRoutinePool(1, 100);
    std::vector<std::string> keys;
    std::mutex mu;
    *listed = cmd.rec_.submitListObjectsTaskNew(
        "bkt", "", "delete", *pool, nullptr,
        [&](const std::string&, const std::string& k) {
          std::lock_guard<std::mutex> lock(mu);
          keys.push_back(k);
          return true;
        },
        nullptr);
    // The callbacks hold references to keys and mu, so the pool has to be shut down before keys is
    // returned; a late job could otherwise still write to it.
    pool->ShutDown();
    return keys;
  }

  class ClientCommand : public RecursionTestCommand {
   public:
    // Helpers that are given no client, such as chooseActionNew, get the one made in SetUp through
    // this override.
    zekv3::ZekClient getMainClientV3() const override { return client; }
    zekv3::ZekClient client;
  };

  static testsupport::Emulator* emu_;
  ConfigGuard guard_;
  ClientCommand cmd;
};

testsupport::Emulator* RecursiveV3Test::emu_ = nullptr;

TEST_F(RecursiveV3Test, ObjectPagesWithoutNextMarkerGoOnAfterTheLastKey) {
  for (const char* k : {"a", "b", "c", "d", "e"}) Put(k);
  // Two keys a page for two answers gives a,b and then c,d; the third request gets the rest, e.
  // That makes three requests, the later two with marker=b and marker=d.
  emu_->AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":2,"times":2})");
  emu_->ClearJournal();
  cmd.payer = "requester";
  ListResult listed;
  auto keys = WalkObjects(&listed);
  EXPECT_FALSE(listed.err) << listed.err.Text();
  EXPECT_EQ(listed.count, 5);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  std::vector<std::string> targets;
  for (const auto& r : emu_->Journal()) {
    targets.push_back(r.target);
    EXPECT_EQ(r.Header("x-zek-request-payer"), "requester");
    EXPECT_EQ(r.Header("authorization").rfind("ZEK ", 0), 0u);
    EXPECT_EQ(r.host.rfind("bkt.zek.localhost", 0), 0u) << r.host;
  }
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_NE(targets[1].find("marker=b"), std::string::npos) << targets[1];
  EXPECT_NE(targets[2].find("marker=d"), std::string::npos) << targets[2];

  // A truncated page that cannot go on is an error, not an endless walk.
  emu_->AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":true,"times":-1})");
  WalkObjects(&listed);
  EXPECT_TRUE(listed.err);
}

TEST_F(RecursiveV3Test, VersionsAndDeleteMarkers) {
  // Versioning must be on before the PUT, so that the DELETE keeps the version of k and adds a
  // delete marker: two entries, of which the walk without markers acts on one.
  ASSERT_EQ(emu_->Raw("PUT", "/bkt?versioning", {},
                      "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")
                .status,
            200);
  Put("k");
  ASSERT_EQ(emu_->Raw("DELETE", "/bkt/k").status, 204);
  for (bool markers : {false, true}) {
    // Each pass needs its own pool, because the pass ends by shutting it down.
    auto pool = concurrent::NewRoutinePool(1, 100);
    std::atomic<int> acted{0};
    ListResult listed = cmd.rec_.submitListVersionsTaskNew(
        "bkt", "", "delete", *pool, nullptr,
        [&](const std::string&, const std::string&, const std::string& versionId) {
          EXPECT_FALSE(versionId.empty());
          ++acted;
          return true;
        },
        nullptr, nullptr, markers);
    pool->ShutDown();
    EXPECT_FALSE(listed.err);
    EXPECT_EQ(listed.count, markers ? 2 : 1);
    EXPECT_EQ(acted.load(), markers ? 2 : 1);
  }
}

TEST_F(RecursiveV3Test, BucketProbesAndTheAbortRule) {
  EXPECT_FALSE(cmd.rec_.ensureBucketByClientNew("bkt", cmd.client));
  EXPECT_EQ(cmd.rec_.ensureBucketByClientNew("nothere", cmd.client)
                .Text()
                .find("Check the status of bucket [nothere] failed, "),
            0u);
  emu_->AddRule(R"({"bucket":"bkt","query":"quota","status":403,"code":"AccessDenied"})");
  EXPECT_FALSE(cmd.rec_.ensureBucketByClientNew("bkt", cmd.client)) << "a refusal proves the bucket";

  FSStatusResult fs = cmd.rec_.checkBucketFSStatusNew("bkt");
  EXPECT_FALSE(fs.err);
  EXPECT_EQ(fs.status, "disabled");
  // A 405 on the HEAD is no error for this probe: it yields the status "unknown". A missing
  // bucket, as below, does give an error.
  emu_->AddRule(R"({"method":"HEAD","bucket":"bkt","key":"","status":405})");
  fs = cmd.rec_.checkBucketFSStatusNew("bkt");
  EXPECT_FALSE(fs.err);
  EXPECT_EQ(fs.status, "unknown");
  fs = cmd.rec_.checkBucketFSStatusNew("nothere");
  EXPECT_EQ(fs.err.Text().find("Check the fs status of bucket [nothere] failed, "), 0u);

  auto v3 = [](int status) {
    auto e = std::make_shared<zekv3::ZekError>();
    e->StatusCode = status;
    return Error(e);
  };
  auto v2 = [](int status) {
    auto e = std::make_shared<zek::ZekError>();
    e->StatusCode = status;
    return Error(e);
  };
  // A budget of one: the first 403 takes it, the 500 and the v2 error leave the run going, and the
  // second v3 403 finds it spent and aborts.
  cmd.failedCount = 1;
  cmd.rec_.checkAbortNew(v3(403), {401, 405, 403});
  EXPECT_FALSE(cmd.reports_.isAborted()) << "the first failure uses up the budget";
  cmd.rec_.checkAbortNew(v3(500), {401, 405, 403});
  EXPECT_FALSE(cmd.reports_.isAborted()) << "500 is not listed";
  cmd.rec_.checkAbortNew(v2(403), {401, 405, 403});
  EXPECT_FALSE(cmd.reports_.isAborted()) << "the v2 line's error carries no status for this line";
  EXPECT_EQ(cmd.rec_.checkAbortNew(v3(403), {401, 405, 403}).status, 403);
  EXPECT_TRUE(cmd.reports_.isAborted());
}

TEST_F(RecursiveV3Test, ChooseActionProbesThroughTheV3Client) {
  testsupport::TempDir out;
  setConfigValue("ak", "AK");
  cmd.reports_.outDir = out.path();
  cmd.rec_.recursive = true;
  int runs = 0;
  // With recursive set and a key after the bucket name, the choice must end in this callback; the
  // other actions are null.
  auto prefixAction = [&](const std::string&, const std::string&) {
    ++runs;
    return Error();
  };
  cmd.flagSet = std::make_shared<assist::FlagSet>();
  ASSERT_FALSE(cmd.flagSet->Parse({"zek://nothere/p"}));
  Error err;
  std::string printed = Captured(
      [&] { err = cmd.rec_.chooseActionNew(nullptr, nullptr, nullptr, nullptr, prefixAction, nullptr); });
  EXPECT_TRUE(err.Is(CheckBucketStatusError));
  EXPECT_EQ(printed.rfind("Error: Check the status of bucket [nothere] failed, ", 0), 0u) << printed;
  EXPECT_EQ(runs, 0);

  ASSERT_FALSE(cmd.flagSet->Parse({"zek://bkt/p"}));
  EXPECT_FALSE(cmd.rec_.chooseActionNew(nullptr, nullptr, nullptr, nullptr, prefixAction, nullptr));
  EXPECT_EQ(runs, 1);
  bool quota = false;
  for (const auto& r : emu_->Journal()) quota = quota || r.target.find("quota") != std::string::npos;
  EXPECT_TRUE(quota);

  ASSERT_FALSE(cmd.flagSet->Parse({"zek://B_d/p"}));
  printed = Captured(
      [&] { err = cmd.rec_.chooseActionNew(nullptr, nullptr, nullptr, nullptr, prefixAction, nullptr); });
  // The malformed name is refused as an argument, an error kind apart from the failed bucket probe
  // above.
  EXPECT_TRUE(err.Is(InvalidArgsError));
  EXPECT_EQ(printed, "Error: bucket [B_d] in cloud_url [zek://B_d/p] is not in well format\n");
}

}  // namespace
}  // namespace command
