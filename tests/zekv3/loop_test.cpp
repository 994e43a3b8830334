// The v3 line's differences around the shared attempt loop, under the
// emulator's fault rules: the retried statuses (5xx, not 408), redirects by
// status that cost no retry and are counted, the first attempt's Date for the
// whole call, the line's own log, and credentials that never follow a
// redirect to another host or off TLS.
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "v3_fixture.h"
#include "zekv3/log.h"

namespace {

using zekv3test::AsZekError;

// The tests share one emulator, started once for the suite. SetUp resets it, makes the bucket
// again and then clears the journal, so the record counts in a test cover only the requests that
// test sends.
class V3Loop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::EmulatorOptions options;
    // Unsigned requests must be served, or the redirect that drops the credentials could not end
    // in a successful listing.
    options.allowAnonymous = true;
    // The first credential is the one client() signs with. The second has a long, distinctive key
    // and token, so that a search of the debug log can't hit them by chance.
    options.extraArgs = {"--cred", "TAK:TSK:TOK", "--cred", "LAK:LongSecretKey99:UniqueToken77"};
    emu_ = new testsupport::Emulator(options);
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    emu_->Reset(true);
    zekv3test::V2Helper(*emu_).Bucket("bkt");
    emu_->ClearJournal();
  }
  // A native client on the host name, with the temporary key and its token.
  zekv3::ZekClient client(int maxRetry, std::vector<std::chrono::nanoseconds>* waits = nullptr) {
    // The sleeper records each wait instead of sleeping, which keeps the retry tests fast. It
    // holds the bare pointer, so the vector must outlive the client's calls; with a null pointer
    // the waits are simply skipped.
    auto c = zekv3::New(
        "TAK", "TSK", host(),
        {zekv3::WithSignature("ZEK"), zekv3::WithSecurityToken("TOK"), zekv3::WithMaxRetryCount(maxRetry),
         zekv3::WithSleeper([waits](std::chrono::nanoseconds d) {
           if (waits) waits->push_back(d);
         })});
    EXPECT_TRUE(c.ok());
    return *c;
  }
  std::string host() const { return "http://zek.localhost:" + std::to_string(emu_->port()); }
  std::string bucketHost() const { return "http://bkt.zek.localhost:" + std::to_string(emu_->port()); }
  zekv3::ListObjectsInput listing() const {
    zekv3::ListObjectsInput in;
    in.Bucket = "bkt";
    return in;
  }

  static inline testsupport::Emulator* emu_ = nullptr;
};

using testsupport::ReadFile;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(V3Loop, ServerErrorsAreRetriedWithTheFirstDateIntoTheLineLog) {
  testsupport::TempDir dir;
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir / "sdk-v3", 0, 0, wire::LEVEL_WARN, false, 50).ok());
  // With times at -1 the rule does not wear off, so the call runs through all its attempts.
  emu_->AddRule(R"({"method":"GET","status":503,"code":"SlowDown","times":-1})");
  std::vector<std::chrono::nanoseconds> waits;
  auto r = client(3, &waits).ListObjects(listing());
  // The close comes before the file is read because up to 50 lines may still be queued.
  zekv3::CloseLog();
  ASSERT_FALSE(r.ok());
  const zekv3::ZekError* err = AsZekError(r.error());
  ASSERT_NE(err, nullptr) << r.error().Text();
  EXPECT_EQ(err->Status, "503 Service Unavailable");
  EXPECT_EQ(err->Code, "SlowDown");
  auto records = emu_->Journal();
  // Three retries mean four requests, with a wait between each two and none after the last.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& rec : records) {
    // The Date is compared with that of the first record: an attempt made after a wait must still
    // carry the time at which the call began.
    EXPECT_EQ(rec.Header("date"), records[0].Header("date"));
    EXPECT_EQ(rec.Header("x-zek-security-token"), "TOK");
    EXPECT_EQ(rec.Header("authorization").rfind("ZEK TAK:", 0), 0u);
  }
  ASSERT_EQ(waits.size(), 3u);
  // The bound grows with the attempt: the three waits must stay under 2, 3 and 4 seconds. Only the
  // upper limit is checked, so the waits may vary below it.
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_LT(waits[i], std::chrono::seconds(i + 2));
  const std::string log = ReadFile(dir / "sdk-v3.log");
  // Each of the three failures that is followed by a retry logs this line. The fourth has no retry
  // left and ends in the single ERROR line instead.
  EXPECT_EQ(Count(log, "Failed to send request with reason:503 Service Unavailable, will try again"), 3u)
      << log;
  EXPECT_EQ(Count(log, "[ERROR]: "), 1u) << log;
  EXPECT_EQ(Count(log, "Do http request with error: "), 1u) << log;
}

// 501 Not Implemented names an operation the server lacks: one request, no retry.
TEST_F(V3Loop, NotImplementedIsNotRetried) {
  emu_->AddRule(R"({"method":"GET","status":501,"code":"NotImplemented","times":-1})");
  std::vector<std::chrono::nanoseconds> waits;
  // Three retries are allowed, so the single request and the empty list of waits show that the
  // status alone ended the call.
  auto r = client(3, &waits).ListObjects(listing());
  ASSERT_FALSE(r.ok());
  const zekv3::ZekError* err = AsZekError(r.error());
  ASSERT_NE(err, nullptr) << r.error().Text();
  EXPECT_EQ(err->Code, "NotImplemented");
  EXPECT_EQ(emu_->Journal().size(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(V3Loop, DebugLogMasksCredentials) {
  testsupport::TempDir dir;
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir / "debug", 0, 0, wire::LEVEL_DEBUG, false, 50).ok());
  auto c = zekv3::New("LAK", "LongSecretKey99", host(),
                      {zekv3::WithSignature("ZEK"), zekv3::WithSecurityToken("UniqueToken77")});
  ASSERT_TRUE(c.ok());
  zekv3::DeleteObjectsInput batch;
  batch.Bucket = "bkt";
  // A batch delete is used because it has a body as well as signed headers, so one call brings the
  // body, the text to sign and the method name into the log.
  batch.Objects = {{"k", ""}};
  auto r = c->DeleteObjects(batch);
  zekv3::CloseLog();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string log = ReadFile(dir / "debug.log");
  EXPECT_NE(log.find("Do http request with string: <Delete>"), std::string::npos) << log;
  // A log line is one line: the line breaks of the text to sign are escaped.
  EXPECT_NE(log.find("The v2 auth stringToSign:\\x0aPOST\\x0a"), std::string::npos) << log;
  EXPECT_NE(log.find("x-zek-security-token:******"), std::string::npos) << log;
  EXPECT_NE(log.find("Enter method DeleteObjects..."), std::string::npos) << log;
  // The token, the secret key and the start of the Authorization value must be absent from the
  // whole file, whichever line might have printed them.
  EXPECT_EQ(log.find("UniqueToken77"), std::string::npos) << log;
  EXPECT_EQ(log.find("LongSecretKey99"), std::string::npos) << log;
  EXPECT_EQ(log.find("ZEK LAK:"), std::string::npos) << log;
}

TEST_F(V3Loop, ClientErrorsAre408IncludedFinal) {
  for (int status : {408, 404, 403}) {
    emu_->ClearJournal();
    // The rule fires only once, so a second attempt would have succeeded. The failed result
    // therefore proves that the status was final, and no used-up rule is left for the next status
    // in the loop.
    emu_->AddRule(R"({"method":"GET","status":)" + std::to_string(status) + R"(,"code":"Nope","times":1})");
    auto r = client(3).ListObjects(listing());
    ASSERT_FALSE(r.ok());
    ASSERT_NE(AsZekError(r.error()), nullptr);
    EXPECT_EQ(AsZekError(r.error())->StatusCode, status);
    EXPECT_EQ(emu_->Journal().size(), 1u) << status;
  }
}

TEST_F(V3Loop, JsonErrorDocuments) {
  // The error document is JSON here, and its code and message must land in the same fields as
  // those of the other error replies.
  emu_->AddRule(R"({"method":"GET","status":400,"code":"BadThing","message":"no way","json_error":true})");
  auto r = client(0).ListObjects(listing());
  ASSERT_FALSE(r.ok());
  const zekv3::ZekError* err = AsZekError(r.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code, "BadThing");
  EXPECT_EQ(err->Message, "no way");
}

TEST_F(V3Loop, RedirectOnAWriteIsSignedAgainAndCostsNoRetry) {
  // The 503 after the redirect needs the call's one retry: the redirect took
  // none of it.
  emu_->AddRule(R"({"method":"PUT","status":503,"attempt":2,"times":1})");
  // The requests run 307, then 503 as the second attempt, then success: three records with one
  // retry allowed. Had the redirect used up that retry, the 503 would have been the final answer.
  emu_->AddRule(R"({"method":"PUT","redirect":")" + bucketHost() + R"(","redirect_status":307,"times":1})");
  zekv3::SetBucketPolicyInput in;
  in.Bucket = "bkt";
  in.Policy = R"({"Statement":[]})";
  auto r = client(1).SetBucketPolicy(in);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto records = emu_->Journal();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back().auth, "header");
  for (const auto& rec : records) {
    EXPECT_EQ(rec.Header("authorization").rfind("ZEK TAK:", 0), 0u);
    EXPECT_EQ(rec.Header("date"), records[0].Header("date"));
    // The body must be sent again from its start each time. A body left at its end after the first
    // request would show up here as fewer bytes.
    EXPECT_EQ(rec.bytesIn, static_cast<int64_t>(in.Policy.size()));
  }
}

TEST_F(V3Loop, RedirectsAreCounted) {
  // The redirect never stops, so the limit has to end the call. With no retries allowed, the last
  // 307 itself becomes the error.
  emu_->AddRule(R"({"method":"GET","redirect":")" + bucketHost() + R"(","redirect_status":307,"times":-1})");
  auto r = client(0).ListObjects(listing());
  ASSERT_FALSE(r.ok());
  ASSERT_NE(AsZekError(r.error()), nullptr);
  EXPECT_EQ(AsZekError(r.error())->StatusCode, 307);
  EXPECT_EQ(emu_->Journal().size(), 4u);  // the call and three redirects

  emu_->ClearRules();
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"GET","status":301,"times":1})");  // no Location
  // Without a Location there is nowhere to go, and a 301 is no server error either, so the three
  // allowed retries stay unused.
  auto bare = client(3).ListObjects(listing());
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(AsZekError(bare.error())->StatusCode, 301);
  EXPECT_EQ(emu_->Journal().size(), 1u);
}

TEST_F(V3Loop, UnsignedRedirectCarriesNoCredentials) {
  // A 302 on a GET goes to the location as it is, unsigned: neither the
  // signature nor the security token travels to the other host.
  const std::string other = "http://127.0.0.1:" + std::to_string(emu_->port()) + "/bkt";
  // The address can't carry the bucket in its host name, so the location names it in the path as
  // /bkt.
  emu_->AddRule(R"({"method":"GET","redirect":")" + other +
                R"(","redirect_status":302,"redirect_keep_target":false,"times":1})");
  auto r = client(0).ListObjects(listing());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto records = emu_->Journal();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Header("x-zek-security-token"), "TOK");
  // The emulator sees a request without a signature, yet the listing succeeds, because the
  // location is followed exactly as given and anonymous access is on.
  EXPECT_EQ(records[1].auth, "anonymous");
  EXPECT_FALSE(records[1].HasHeader("authorization"));
  EXPECT_FALSE(records[1].HasHeader("x-zek-security-token"));
  EXPECT_FALSE(records[1].HasHeader("x-amz-security-token"));
  EXPECT_EQ(records[1].host, "127.0.0.1:" + std::to_string(emu_->port()));

  // A failure at the location is tried again at the location, still unsigned.
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"GET","status":500,"attempt":2,"times":1})");
  // The three records are the signed request answered with 302, the 500 at the new address, and
  // the retry there. Going back to the first host would show in the host of the last record.
  emu_->AddRule(R"({"method":"GET","redirect":")" + other +
                R"(","redirect_status":302,"redirect_keep_target":false,"times":1})");
  auto again = client(1).ListObjects(listing());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  records = emu_->Journal();
  ASSERT_EQ(records.size(), 3u);
  // The loop starts at 1 because record 0 is the original request, which rightly carries the
  // token.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(records[i].host, "127.0.0.1:" + std::to_string(emu_->port()));
    EXPECT_FALSE(records[i].HasHeader("x-zek-security-token"));
  }
}

TEST_F(V3Loop, SignedRedirectToAnotherHostIsRefused) {
  const std::string other = "http://127.0.0.1:" + std::to_string(emu_->port());
  // A 307 keeps the method and body, so following it would mean signing the write for a host
  // outside the service's name. The 307 is returned as the error after one request, although three
  // retries were allowed.
  emu_->AddRule(R"({"method":"PUT","redirect":")" + other + R"(","redirect_status":307,"times":1})");
  zekv3::SetBucketPolicyInput in;
  in.Bucket = "bkt";
  in.Policy = "{}";
  auto r = client(3).SetBucketPolicy(in);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(AsZekError(r.error()), nullptr);
  EXPECT_EQ(AsZekError(r.error())->StatusCode, 307);
  EXPECT_EQ(emu_->Journal().size(), 1u);
}

TEST_F(V3Loop, NetworkErrorsEndInTheTransportError) {
  int port = 0;
  {
    // The emulator lives only in this block. Once it is gone nothing listens on its port, so
    // connecting there fails without any reply.
    testsupport::Emulator gone;
    port = gone.port();
  }
  std::vector<std::chrono::nanoseconds> waits;
  auto c = zekv3::New("AK", "SK", "http://zek.localhost:" + std::to_string(port),
                      {zekv3::WithSignature("ZEK"), zekv3::WithMaxRetryCount(2),
                       zekv3::WithSleeper([&](std::chrono::nanoseconds d) { waits.push_back(d); })});
  ASSERT_TRUE(c.ok());
  auto r = c->ListObjects(listing());
  ASSERT_FALSE(r.ok());
  // With no reply there is no status or code to report, so the error must not be a ZekError. The
  // two waits show that both retries were spent before giving up.
  EXPECT_EQ(AsZekError(r.error()), nullptr);
  EXPECT_EQ(waits.size(), 2u);
}

// This test needs a TLS emulator, so it starts its own and doesn't use the shared one.
TEST(V3LoopTls, RedirectOffTlsIsRefused) {
  testsupport::EmulatorOptions options;
  options.tls = true;
  testsupport::Emulator emu(options);
  // Both the endpoint and the redirect use this same address and port. Only the scheme differs, so
  // the refusal can't be put down to a change of host.
  const std::string address = "127.0.0.1:" + std::to_string(emu.port());
  auto c = zekv3::New("AK", "SK", "https://" + address,
                      {zekv3::WithCaFile(emu.caFile()), zekv3::WithMaxRetryCount(0)});
  ASSERT_TRUE(c.ok());
  zekv3::CreateBucketInput create;
  create.Bucket = "bkt";
  auto made = c->CreateBucket(create);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  // Creating the bucket went through the same emulator; without this clear, the count at the end
  // would include it.
  emu.ClearJournal();
  emu.AddRule(R"({"method":"GET","redirect":"http://)" + address +
              R"(/bkt","redirect_status":302,"redirect_keep_target":false,"times":1})");
  zekv3::ListObjectsInput in;
  in.Bucket = "bkt";
  auto r = c->ListObjects(in);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(AsZekError(r.error()), nullptr) << r.error().Text();
  // The 302 comes back as the call's error, and the single journal record shows that the plain
  // HTTP location was never asked.
  EXPECT_EQ(AsZekError(r.error())->StatusCode, 302);
  EXPECT_EQ(emu.Journal().size(), 1u);
}

}  // namespace
