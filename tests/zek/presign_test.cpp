// Presigned URLs: their strings to sign, their form, and the loop that sends
// requests to them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "assist/base64.h"
#include "support/core_fixture.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "wire/consts.h"
#include "wire/log.h"
#include "wire/reply.h"
#include "zek/client.h"

namespace {

// Checks presigned URLs in two ways: against whole URLs written out in the tests, signature
// included, and by sending them to an emulator of the service. The first tests only build URLs.
// The fixture tests store one object with ordinary signed requests, then sign URLs for it and send
// them. A signed URL travels together with the headers returned beside it, as the signature covers
// some of them.
const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// kDate is 784111777 seconds after the epoch.

zek::ZekClient MakeClient(const std::string& ak, const std::string& sk,
                          std::vector<zek::configurer> extra = {},
                          const std::string& endpoint = "http://storage-host") {
  auto c = zek::New(ak, sk, endpoint, extra);
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(Presign, ExpiryForm) {
  // The plus sign must leave as %2B, because a bare plus in a query string is often read as a
  // space.
  auto c = MakeClient("AK+1", "SK");
  zek::CreateSignedUrlInput in;
  in.Method = "GET";
  in.Bucket = "b";
  in.Key = "k";
  // Expiry counts from this date when it is given, not from the clock, which keeps the signature
  // the same on each run.
  in.Headers = {{"x-amz-date", kDate}};
  auto out = c.CreateSignedUrl(in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(in.Expires, 0) << "300 seconds are taken; the input is never changed";
  // Expires 300 s after kDate. Signed: "GET\n\n\n784112077\nx-amz-date:Sun, 06 Nov 1994 08:49:37 GMT\n/b/k".
  EXPECT_EQ(out->SignedUrl,
            "http://b.storage-host:80/k?AWSAccessKeyId=AK%2B1&Expires=784112077"
            "&Signature=qdWFi%2Fg31W0jkh%2BmjorhWEWdGQM%3D");
  const auto& h = out->ActualSignedRequestHeaders;
  // The endpoint names no port, yet 80 is written into both the URL and the Host header.
  EXPECT_EQ(h.at("Host"), std::vector<std::string>{"b.storage-host:80"});
  EXPECT_EQ(h.count("Date"), 0u);
}

TEST(Presign, TokenSubResourceAndEncodedHeaders) {
  auto c = MakeClient("AK", "SK", {zek::WithSecurityToken("t/k")});
  zek::CreateSignedUrlInput in;
  in.Method = "PUT";
  in.Bucket = "b";
  in.Key = "k";
  in.SubResource = "acl";
  in.Expires = 60;
  // The character is three bytes in UTF-8, E4 B8 AD, and is percent-encoded before signing.
  in.Headers = {{"x-amz-date", kDate}, {"x-amz-meta-n", "中"}};
  auto out = c.CreateSignedUrl(in);
  ASSERT_TRUE(out.ok());
  // Signed: "PUT\n\n\n784111837\nx-amz-date:<kDate>\nx-amz-meta-n:%E4%B8%AD\n"
  //         "/b/k?acl&x-amz-security-token=t/k".
  EXPECT_EQ(out->SignedUrl,
            "http://b.storage-host:80/k?acl&x-amz-security-token=t%2Fk&AWSAccessKeyId=AK&Expires=784111837"
            "&Signature=FsdEdp5PylHQia2%2FW47EvPaKNcA%3D");
  // The caller must send the encoded form, since that is what was signed; the raw character would
  // not match the signature.
  EXPECT_EQ(out->ActualSignedRequestHeaders.at("x-amz-meta-n"), std::vector<std::string>{"%E4%B8%AD"});
}

TEST(Presign, PolicyForm) {
  auto c = MakeClient("AK", "SK");
  zek::CreateSignedUrlInput in;
  in.Method = "GET";
  in.Bucket = "b";
  // With a policy the key is dropped: neither the URL nor the signed string holds it.
  in.Key = "ignored";
  in.Policy = R"({"expiration":"2030-01-01T00:00:00Z"})";
  in.QueryParams = {{"prefix", "logs/"}};
  auto out = c.CreateSignedUrl(in);
  ASSERT_TRUE(out.ok());
  // Signed: "GET\n\n\n<the policy in Base64>\n".
  const std::string signature = "&Signature=WrZfqLvtd3bDBTxvQNLXcCBftM8%3D";
  // Policy takes the place of Expires. The two equals signs that pad the Base64 text become %3D%3D
  // in the query.
  EXPECT_EQ(out->SignedUrl,
            "http://b.storage-host:80?prefix=logs%2F&AWSAccessKeyId=AK"
            "&Policy=eyJleHBpcmF0aW9uIjoiMjAzMC0wMS0wMVQwMDowMDowMFoifQ%3D%3D" +
                signature);
  // Path style keeps no bucket in the canonical resource either.
  auto path = MakeClient("AK", "SK", {}, "http://10.0.0.1");
  auto out2 = path.CreateSignedUrl(in);
  ASSERT_TRUE(out2.ok());
  EXPECT_NE(out2->SignedUrl.find(signature), std::string::npos);
}

TEST(Presign, RefusedWithoutCredentials) {
  auto c = MakeClient("", "");
  zek::CreateSignedUrlInput in;
  in.Method = "GET";
  in.Bucket = "b";
  in.QueryParams = {{"prefix", "a"}};
  EXPECT_FALSE(c.CreateSignedUrl(in).ok());
}

class SignedUrlTest : public ::testing::Test {
 protected:
  SignedUrlTest() : emu_(Options()) {}
  static testsupport::EmulatorOptions Options() {
    testsupport::EmulatorOptions o;
    // The value joins secret key and session token with a colon; both must agree with the client
    // made in SetUp.
    o.credentials = {{"AK", "SK:TOKEN/1"}};
    return o;
  }
  void SetUp() override {
    // The sleeper returns at once, so retries cost no waiting time.
    client_ =
        *zek::New("AK", "SK", emu_.endpoint(),
                  {zek::WithSecurityToken("TOKEN/1"), zek::WithSleeper([](std::chrono::nanoseconds) {})});
    zektest::RawInput in;
    wire::IOutput out;
    // An Error converts to true when something failed, so ASSERT_FALSE means success.
    ASSERT_FALSE(client_.doAction("CreateBucket", "PUT", "bkt", "", in, out, true, true));
    in.body = wire::Body::Bytes("signed body");
    ASSERT_FALSE(client_.doAction("PutObject", "PUT", "bkt", "k", in, out, true, true));
    // Drops the entries of the two requests above, so that the counts in the tests cover their own
    // requests only.
    emu_.ClearJournal();
  }
  zek::CreateSignedUrlOutput Url(const std::string& key) {
    zek::CreateSignedUrlInput in;
    in.Method = "GET";
    in.Bucket = "bkt";
    in.Key = key;
    auto out = client_.CreateSignedUrl(in);
    EXPECT_TRUE(out.ok());
    return *out;
  }
  // Declared before the client, so it is destroyed after it.
  testsupport::Emulator emu_;
  zek::ZekClient client_;
};

TEST_F(SignedUrlTest, ServiceAcceptsTheUrl) {
  auto url = Url("k");
  zektest::StreamOutput out;
  ASSERT_FALSE(client_.doHttpWithSignedUrlInternal("GetObject", "GET", url.SignedUrl,
                                                   url.ActualSignedRequestHeaders, wire::Body::None(), &out,
                                                   true, true));
  EXPECT_EQ(out.ReadAll(), "signed body");
  const auto j = emu_.Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].auth, "presigned");
  EXPECT_FALSE(j[0].HasHeader("authorization"));
  EXPECT_EQ(url.ActualSignedRequestHeaders.count("Host"), 0u);  // taken out by the loop
}

TEST_F(SignedUrlTest, RetriesServerErrorsButNeverFollowsRedirects) {
  // Two 503 replies and then the object give 2 + 1 = 3 journal entries.
  emu_.AddRule(R"({"method":"GET","key":"k","status":503,"times":2})");
  auto url = Url("k");
  zektest::StreamOutput out;
  ASSERT_FALSE(client_.doHttpWithSignedUrlInternal("GetObject", "GET", url.SignedUrl,
                                                   url.ActualSignedRequestHeaders, wire::Body::None(), &out,
                                                   true, true));
  EXPECT_EQ(out.ReadAll(), "signed body");
  EXPECT_EQ(emu_.Journal().size(), 3u);

  emu_.ClearJournal();
  // The redirect must end the call with its own status, 302, after one request, without a try at
  // the target.
  emu_.AddRule(
      R"({"method":"GET","key":"k","redirect":"http://localhost:1","redirect_status":302,"times":1})");
  auto url2 = Url("k");
  assist::Error err =
      client_.doHttpWithSignedUrlInternal("GetObject", "GET", url2.SignedUrl, url2.ActualSignedRequestHeaders,
                                          wire::Body::None(), nullptr, true, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<assist::ServiceErrorDetail>()->status(), 302);
  EXPECT_EQ(emu_.Journal().size(), 1u);
}

TEST_F(SignedUrlTest, LogShowsNeitherSignatureNorToken) {
  testsupport::TempDir dir;
  ASSERT_FALSE(wire::InitLogWithCacheCnt(dir.path() + "/sdk.log", 0, 0, wire::LEVEL_DEBUG, false, 1));
  auto url = Url("k");
  const size_t at = url.SignedUrl.find("Signature=");
  // Signature= has 10 characters and is the last parameter, so the rest of the URL is the value.
  const std::string signature = url.SignedUrl.substr(at + 10);
  zektest::StreamOutput out;
  ASSERT_FALSE(client_.doHttpWithSignedUrlInternal("GetObject", "GET", url.SignedUrl,
                                                   url.ActualSignedRequestHeaders, wire::Body::None(), &out,
                                                   true, true));
  out.ReadAll();
  wire::CloseLog();
  std::ifstream in(dir.path() + "/sdk.log");
  std::stringstream ss;
  ss << in.rdbuf();
  // Shows that the request was logged at all; an empty file would pass the two checks after it.
  EXPECT_NE(ss.str().find("with signedUrl"), std::string::npos);
  EXPECT_EQ(ss.str().find(signature), std::string::npos);
  // Searches only the part before the slash, which is the same in the plain token and in its
  // escaped form TOKEN%2F1.
  EXPECT_EQ(ss.str().find("TOKEN"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SignedUrlTest, ListAndGetThroughSignedUrls) {
  auto get = Url("k");
  auto object = client_.GetObjectWithSignedUrl(get.SignedUrl, get.ActualSignedRequestHeaders);
  ASSERT_TRUE(object.ok()) << object.error().Text();
  std::string content;
  char buffer[64];
  for (;;) {
    auto n = object->Body->Read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  object->Body->Close();
  EXPECT_EQ(content, "signed body");
  EXPECT_EQ(object->ContentLength, 11);

  // Without a key the URL addresses the bucket, so the same signing call yields a listing URL.
  zek::CreateSignedUrlInput in;
  in.Method = "GET";
  in.Bucket = "bkt";
  auto list = client_.CreateSignedUrl(in);
  ASSERT_TRUE(list.ok());
  auto listed = client_.ListObjectsWithSignedUrl(list->SignedUrl, list->ActualSignedRequestHeaders);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->Contents.size(), 1u);
  EXPECT_EQ(listed->Contents[0].Key, "k");

  // Signing does not look the object up: the URL is made, and the 404 appears only when it is
  // used.
  auto missing = Url("nosuch");
  auto failed = client_.GetObjectWithSignedUrl(missing.SignedUrl, missing.ActualSignedRequestHeaders);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().As<assist::ServiceErrorDetail>()->status(), 404);
}

}  // namespace
