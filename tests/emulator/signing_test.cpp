// The emulator's signature checker against the documented string-to-sign
// vectors, and its acceptance and refusal rules.
#include <gtest/gtest.h>

#include "auth.h"
#include "util.h"
#include "wire_client.h"

namespace zekemu {
namespace {

const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string S3Sts(const std::string& method, const Pairs& headers, const std::string& resource) {
  return StringToSign(S3Family(), method, headers, kDate, resource);
}

TEST(StringToSign, DocumentedVectors) {
  EXPECT_EQ(S3Sts("PUT", {{"Content-Type", "text/plain"}, {"x-amz-acl", "private"}}, "/b/k"),
            "PUT\n\ntext/plain\n" + kDate + "\nx-amz-acl:private\n/b/k");
  EXPECT_EQ(S3Sts("GET", {}, "/b/"), "GET\n\n\n" + kDate + "\n/b/");
  // Metadata values are trimmed, names lower-cased, repeated values joined.
  EXPECT_EQ(S3Sts("PUT", {{"X-Amz-Meta-Color", " red "}, {"x-amz-meta-color", "blue"}}, "/b/k"),
            "PUT\n\n\n" + kDate + "\nx-amz-meta-color:red,blue\n/b/k");
  // No trimming outside metadata.
  EXPECT_EQ(S3Sts("PUT", {{"x-amz-storage-class", "a "}, {"x-amz-storage-class", "b"}}, "/b/k"),
            "PUT\n\n\n" + kDate + "\nx-amz-storage-class:a ,b\n/b/k");
  // The service's own headers are sent but never signed in the S3 family.
  EXPECT_EQ(S3Sts("PUT", {{"x-zek-fs-file-interface", "Enabled"}}, "/b"), "PUT\n\n\n" + kDate + "\n/b");
  // ... and only they are signed in the native family.
  EXPECT_EQ(StringToSign(NativeFamily(), "PUT", {{"x-zek-acl", "private"}, {"x-amz-acl", "x"}}, kDate, "/b"),
            "PUT\n\n\n" + kDate + "\nx-zek-acl:private\n/b");
}

TEST(StringToSign, CanonicalResourceKeepsSubResourcesOnly) {
  const auto& list = S3Family().subResourceLists.front();
  EXPECT_EQ(CanonicalResource("/b", {{"prefix", "a b"}, {"uploads", ""}}, list, "x-amz-"), "/b?uploads");
  EXPECT_EQ(CanonicalResource("/b/k", {{"uploadId", "x/y"}}, list, "x-amz-"), "/b/k?uploadId=x/y");
  EXPECT_EQ(CanonicalResource("/b/k", {{"uploadId", "u"}, {"partNumber", "3"}}, list, "x-amz-"),
            "/b/k?partNumber=3&uploadId=u");
  EXPECT_EQ(CanonicalResource("/b/k", {{"x-amz-security-token", "t/1"}, {"acl", ""}}, list, "x-amz-"),
            "/b/k?acl&x-amz-security-token=t/1");
  EXPECT_EQ(CanonicalResource("/b", {{"versionId", "v1"}, {"key-marker", "k"}}, list, "x-amz-"), "/b?versionId=v1");
}

TEST(StringToSign, HmacSha1Base64KnownAnswer) {
  // RFC 2202 test case 2.
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

class AuthenticatorTest : public ::testing::Test {
 protected:
  AuthenticatorTest() : auth_({{"AK", "SK", ""}, {"TAK", "TSK", "tok"}}) {
    auth_.AddFamily(S3Family());
    auth_.AddFamily(NativeFamily());
  }
  SignedRequest Get(const std::string& path, Pairs headers, Pairs query = {}) {
    return SignedRequest{"GET", path, std::move(query), std::move(headers), "b", "k"};
  }
  Authenticator auth_;
  const int64_t now_ = 1000000000;
};

TEST_F(AuthenticatorTest, HeaderSignatureAcceptedAndRefused) {
  std::string sts = "GET\n\n\n" + kDate + "\n/b/k";
  struct Case {
    std::string authorization;
    bool ok;
    std::string code;
  } cases[] = {
      {"AWS AK:" + emutest::HmacB64("SK", sts), true, ""},
      {"AWS AK:" + emutest::HmacB64("wrong", sts), false, "SignatureDoesNotMatch"},
      {"AWS NOPE:" + emutest::HmacB64("SK", sts), false, "InvalidAccessKeyId"},
      {"ZEK AK:" + emutest::HmacB64("SK", sts), true, ""},
      {"AWS4-HMAC-SHA256 Credential=x", false, "InvalidArgument"},
      {"AWS AK", false, "InvalidArgument"},
  };
  for (const auto& c : cases) {
    AuthResult r = auth_.Check(Get("/b/k", {{"Date", kDate}, {"Authorization", c.authorization}}), now_);
    EXPECT_EQ(r.ok, c.ok) << c.authorization;
    EXPECT_EQ(r.code, c.code) << c.authorization;
  }
  // The signature covers the method and the resource.
  AuthResult other = auth_.Check(
      Get("/b/other", {{"Date", kDate}, {"Authorization", "AWS AK:" + emutest::HmacB64("SK", sts)}}), now_);
  EXPECT_EQ(other.code, "SignatureDoesNotMatch");
  EXPECT_EQ(other.stringToSign, "GET\n\n\n" + kDate + "\n/b/other");
}

TEST_F(AuthenticatorTest, PrefixedDateHeaderSignedEitherWay) {
  // Common clients sign an empty date line next to x-amz-date; ours copies it into Date.
  std::string amzDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  std::string emptyLine = "GET\n\n\n\nx-amz-date:" + amzDate + "\n/b/k";
  EXPECT_TRUE(auth_.Check(Get("/b/k", {{"x-amz-date", amzDate}, {"Authorization", "AWS AK:" + emutest::HmacB64("SK", emptyLine)}}), now_).ok);
  EXPECT_EQ(auth_.Check(Get("/b/k", {{"Authorization", "AWS AK:x"}}), now_).code, "AccessDenied");
}

TEST_F(AuthenticatorTest, SecurityTokenRequiredForTemporaryKeys) {
  std::string sts = "GET\n\n\n" + kDate + "\nx-amz-security-token:tok\n/b/k";
  Pairs good = {{"Date", kDate}, {"x-amz-security-token", "tok"}, {"Authorization", "AWS TAK:" + emutest::HmacB64("TSK", sts)}};
  EXPECT_TRUE(auth_.Check(Get("/b/k", good), now_).ok);
  std::string bare = "GET\n\n\n" + kDate + "\n/b/k";
  EXPECT_EQ(auth_.Check(Get("/b/k", {{"Date", kDate}, {"Authorization", "AWS TAK:" + emutest::HmacB64("TSK", bare)}}), now_).code,
            "InvalidToken");
}

TEST_F(AuthenticatorTest, PresignedExpiryForm) {
  const int64_t expiry = now_ + 300;
  std::string sts = "GET\n\n\n" + std::to_string(expiry) + "\n/b/k";
  Pairs query = {{"AWSAccessKeyId", "AK"}, {"Expires", std::to_string(expiry)}, {"Signature", emutest::HmacB64("SK", sts)}};
  AuthResult ok = auth_.Check(Get("/b/k", {}, query), now_);
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.kind, AuthKind::kPresigned);
  EXPECT_EQ(auth_.Check(Get("/b/k", {}, query), expiry + 1).message, "Request has expired");
  query[2].second = emutest::HmacB64("SK", sts + "x");
  EXPECT_EQ(auth_.Check(Get("/b/k", {}, query), now_).code, "SignatureDoesNotMatch");
  // With a token and a sub-resource, both enter the canonical resource.
  std::string tsts = "GET\n\n\n" + std::to_string(expiry) + "\n/b/k?acl&x-amz-security-token=tok";
  Pairs tq = {{"acl", ""}, {"x-amz-security-token", "tok"}, {"AWSAccessKeyId", "TAK"},
              {"Expires", std::to_string(expiry)}, {"Signature", emutest::HmacB64("TSK", tsts)}};
  EXPECT_TRUE(auth_.Check(Get("/b/k", {}, tq), now_).ok);
}

TEST_F(AuthenticatorTest, PresignedPolicyForm) {
  auto policyOf = [](const std::string& expiration, const std::string& prefix) {
    std::string doc = "{\"expiration\":\"" + expiration + "\",\"conditions\":[{\"bucket\":\"b\"}";
    if (!prefix.empty()) doc += ",[\"starts-with\", \"$key\", \"" + prefix + "\"]";
    doc += "]}";
    return emutest::B64(reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  };
  auto request = [&](const std::string& policy, const std::string& prefix) {
    // The canonical resource "/b/" loses "/b/": the string ends with P and "\n".
    std::string sts = "GET\n\n\n" + policy + "\n";
    Pairs query = {{"prefix", prefix}, {"AWSAccessKeyId", "AK"}, {"Policy", policy}, {"Signature", emutest::HmacB64("SK", sts)}};
    SignedRequest r{"GET", "/b/", query, {}, "b", ""};
    AuthResult result = auth_.Check(r, now_);
    EXPECT_TRUE(result.ok || result.code != "SignatureDoesNotMatch") << result.stringToSign << " vs " << sts;
    return result;
  };
  std::string future = IsoDate(now_ + 3600), past = IsoDate(now_ - 1);
  EXPECT_TRUE(request(policyOf(future, "logs/"), "logs/2024").ok);
  EXPECT_EQ(request(policyOf(future, "logs/"), "other/").code, "AccessDenied");
  EXPECT_EQ(request(policyOf(past, ""), "").message, "Invalid according to Policy: Policy expired.");
}

TEST_F(AuthenticatorTest, AnonymousWithoutSignature) {
  AuthResult r = auth_.Check(Get("/b/k", {{"Date", kDate}}), now_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.kind, AuthKind::kAnonymous);
}

}  // namespace
}  // namespace zekemu
