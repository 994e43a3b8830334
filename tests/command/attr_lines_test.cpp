// restore and abort on the v2 client line (the end-to-end runs take the v3
// line, which the built-in feature table selects): the same recursive runs
// through the v2 client, and the storage classes each line takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "command/abort.h"
#include "command/restore.h"
#include "progress/context.h"
#include "support/emulator.h"
#include "test_util.h"
#include "zek/client.h"
#include "zekv3/client.h"

namespace command {

using assist::Error;
namespace {

// Runs recursive and single restores and aborts against an emulator that holds one bucket, and
// judges them by what the emulator recorded as well as by what the commands report. The small
// command subclasses override the client getter, so a command talks through whatever client the
// test has put in its client member; that member must be set before a command method is called.
// The fixture builds one client for each line with retries off, and the tests copy the one they
// need. Results are read from the request journal, the shared progress counters and the captured
// console text.
class V2Restore : public RestoreCommand {
 public:
  V2Restore() : RestoreCommand(false) {}
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

// The v3 getter returns the client by value where the v2 getter shares a pointer, so the override
// has to match that signature to take effect.
class V3Restore : public RestoreCommand {
 public:
  V3Restore() : RestoreCommand(true) {}
  zekv3::ZekClient getMainClientV3() const override { return client; }
  zekv3::ZekClient client;
};

class V2Abort : public AbortCommand {
 public:
  V2Abort() : AbortCommand(false) {}
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

class AttrLinesTest : public testing::Test {
 protected:
  // options() is static because it runs in the initializer list, before emu_ exists.
  AttrLinesTest() : emu_(options()) {}
  static testsupport::EmulatorOptions options() {
    testsupport::EmulatorOptions o;
    o.allowAnonymous = true;
    o.extraArgs = {"--bucket", "bkt"};
    return o;
  }
  void SetUp() override {
    // The progress counters outlive a single test, so they are reset here and again in TearDown; a
    // leftover success would spoil the GetSucceedCount checks.
    progress::ResetContext();
    setConfigValue("showProgressBar", "false");
    // With retries off a request reaches the journal once; a retried POST would be counted twice
    // by restores().
    auto v2 = zek::New("AK", "SK", emu_.endpoint(), {zek::WithMaxRetryCount(0)});
    ASSERT_TRUE(v2.ok()) << v2.error().Text();
    client_ = std::make_shared<zek::ZekClient>(*v2);
    auto v3 = zekv3::New("AK", "SK", emu_.endpoint(), {zekv3::WithMaxRetryCount(0)});
    ASSERT_TRUE(v3.ok()) << v3.error().Text();
    clientV3_ = *v3;
  }
  void TearDown() override { progress::ResetContext(); }

  // A failed ASSERT leaves this helper but not the test that called it.
  void put(const std::string& objectKey, const std::string& storageClass) {
    ASSERT_EQ(emu_.Raw("PUT", "/bkt/" + objectKey, {{"x-amz-storage-class", storageClass}}, "x").status, 200);
  }
  // Counts by method and by the word "restore" anywhere in the target, so test keys must not
  // contain that word.
  int restores() {
    int n = 0;
    for (const auto& r : emu_.Journal())
      n += r.method == "POST" && r.target.find("restore") != std::string::npos;
    return n;
  }
  // A listing page that names one object in each archive class name.
  void listBothArchiveNames() {
    // Both objects are stored as GLACIER. The class COLD comes from the canned page alone, and
    // p/hot is listed without being stored.
    put("p/glacier", "GLACIER");
    put("p/cold", "GLACIER");
    emu_.AddRule(R"({"method":"GET","key":"","times":-1,"reply_body":"<ListBucketResult><Name>bkt</Name>)"
                 R"(<IsTruncated>false</IsTruncated><Contents><Key>p/cold</Key><Size>1</Size>)"
                 R"(<StorageClass>COLD</StorageClass></Contents><Contents><Key>p/glacier</Key><Size>1</Size>)"
                 R"(<StorageClass>GLACIER</StorageClass></Contents><Contents><Key>p/hot</Key><Size>1</Size>)"
                 R"(<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>"})");
  }

  ConfigGuard guard_;
  testsupport::Emulator emu_;
  std::shared_ptr<zek::ZekClient> client_;
  zekv3::ZekClient clientV3_;
};

TEST_F(AttrLinesTest, V2RestoreTakesGlacierOnly) {
  listBothArchiveNames();
  V2Restore cmd;
  cmd.client = client_;
  cmd.rec_.force = true;
  cmd.rec_.jobs = 1;
  Error err;
  Captured([&] { err = cmd.restoreObjects("bkt", "p/"); });
  EXPECT_FALSE(err) << err.Text();
  // Of the three listed objects only p/glacier is requested; the COLD and STANDARD ones are passed
  // over without counting as successes or failing the run.
  EXPECT_EQ(restores(), 1);
  EXPECT_EQ(progress::GetSucceedCount(), 1);
}

TEST_F(AttrLinesTest, V3RestoreTakesGlacierAndCold) {
  listBothArchiveNames();
  V3Restore cmd;
  cmd.client = clientV3_;
  cmd.rec_.force = true;
  cmd.rec_.jobs = 1;
  Error err;
  Captured([&] { err = cmd.restoreObjects("bkt", "p/"); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(restores(), 2);
  EXPECT_EQ(progress::GetSucceedCount(), 2);
}

TEST_F(AttrLinesTest, V2SingleRestoreAndAbort) {
  put("cold.txt", "GLACIER");
  V2Restore restore;
  restore.client = client_;
  std::string out = Captured(
      [&] { EXPECT_TRUE(restore.restoreObject("bkt", "cold.txt", "", engine::RecordMode::Console)); });
  EXPECT_NE(out.find("Start to restore object [cold.txt] in the bucket [bkt] successfully"),
            std::string::npos)
      << out;
  // Asks the emulator itself, since the console message alone would not show that the restore took
  // effect.
  EXPECT_NE(emu_.Raw("HEAD", "/bkt/cold.txt").Header("x-amz-restore"), "");

  auto initiated = emu_.Raw("POST", "/bkt/p/a?uploads");
  ASSERT_EQ(initiated.status, 200);
  ASSERT_EQ(emu_.Raw("POST", "/bkt/p/b?uploads").status, 200);
  V2Abort abort;
  abort.client = client_;
  abort.rec_.force = true;
  Error err;
  out = Captured([&] { err = abort.abortMultipartUploads("bkt", "p/"); });
  EXPECT_FALSE(err) << err.Text() << out;
  // Both p/a and p/b were open, so the absence of the shared prefix shows that the recursive run
  // reached the two of them.
  EXPECT_EQ(emu_.Uploads().find("p/"), std::string::npos) << emu_.Uploads();
  // An empty upload ID makes the single abort return false and print the reason.
  out = Captured(
      [&] { EXPECT_FALSE(abort.abortMultipartUpload("bkt", "p/a", "", engine::RecordMode::Console)); });
  EXPECT_NE(out.find("UploadId is empty"), std::string::npos) << out;
}

}  // namespace
}  // namespace command
