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
  const auto& list = S3Family().subResources;
  EXPECT_EQ(CanonicalResource("/b", {{"prefix", "a b"}, {"uploads", ""}}, list, "x-amz-"), "/b?uploads");
  EXPECT_EQ(CanonicalResource("/b/k", {{"uploadId", "x/y"}}, list, "x-amz-"), "/b/k?uploadId=x/y");
  EXPECT_EQ(CanonicalResource("/b/k", {{"uploadId", "u"}, {"partNumber", "3"}}, list, "x-amz-"),
            "/b/k?partNumber=3&uploadId=u");
  EXPECT_EQ(CanonicalResource("/b/k", {{"x-amz-security-token", "t/1"}, {"acl", ""}}, list, "x-amz-"),
            "/b/k?acl&x-amz-security-token=t/1");
  EXPECT_EQ(CanonicalResource("/b", {{"versionId", "v1"}, {"key-marker", "k"}}, list, "x-amz-"),
            "/b?versionId=v1");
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
  // A GET of /b/k signed with the key AK over `sts`, carrying `headers`.
  AuthResult Signed(const std::string& scheme, const std::string& sts, Pairs headers, Pairs query = {}) {
    headers.emplace_back("Authorization", scheme + " AK:" + emutest::HmacB64("SK", sts));
    return auth_.Check(Get("/b/k", std::move(headers), std::move(query)), now_);
  }
  Authenticator auth_;
  const int64_t now_ = 784111777;  // kDate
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

TEST_F(AuthenticatorTest, PrefixedDateHeaderEmptiesTheDateLine) {
  // The family's own date header is signed as a prefixed header and the date
  // line stays empty, whether or not a Date header comes along.
  std::string emptyLine = "GET\n\n\n\nx-amz-date:" + kDate + "\n/b/k";
  EXPECT_TRUE(Signed("AWS", emptyLine, {{"x-amz-date", kDate}}).ok);
  EXPECT_TRUE(Signed("AWS", emptyLine, {{"x-amz-date", kDate}, {"Date", kDate}}).ok);
  // The date copied into the date line is a different string: refused, and
  // the reply shows the one expected.
  std::string copied = "GET\n\n\n" + kDate + "\nx-amz-date:" + kDate + "\n/b/k";
  AuthResult r = Signed("AWS", copied, {{"x-amz-date", kDate}, {"Date", kDate}});
  EXPECT_EQ(r.code, "SignatureDoesNotMatch");
  EXPECT_EQ(r.stringToSign, emptyLine);
  // The native family has the same rule with its own header; the other
  // family's date header is neither its date nor signed.
  EXPECT_TRUE(Signed("ZEK", "GET\n\n\n\nx-zek-date:" + kDate + "\n/b/k", {{"x-zek-date", kDate}}).ok);
  EXPECT_TRUE(Signed("ZEK", "GET\n\n\n" + kDate + "\n/b/k", {{"x-amz-date", kDate}, {"Date", kDate}}).ok);
  EXPECT_EQ(auth_.Check(Get("/b/k", {{"Authorization", "AWS AK:x"}}), now_).code, "AccessDenied");
}

TEST_F(AuthenticatorTest, RequestDateParsedAndCheckedAgainstTheClock) {
  struct Case {
    Pairs dates;
    std::string code;  // "" when accepted
  } cases[] = {
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, ""},
      {{{"Date", "Sunday, 06-Nov-94 08:49:37 GMT"}}, ""},   // RFC 850
      {{{"Date", "Sun Nov  6 08:49:37 1994"}}, ""},         // asctime
      {{{"Date", "Sun, 06 Nov 1994 09:49:37 +0100"}}, ""},  // numeric zone
      {{{"Date", "Sun, 06 Nov 1994 09:03:37 GMT"}}, ""},    // 14 minutes ahead
      {{{"Date", "Sun, 06 Nov 1994 08:35:37 GMT"}}, ""},    // 14 minutes behind
      {{{"Date", "Sun, 06 Nov 1994 09:05:37 GMT"}}, "RequestTimeTooSkewed"},
      {{{"Date", "Sun, 06 Nov 1994 08:33:37 GMT"}}, "RequestTimeTooSkewed"},
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 +0100"}}, "RequestTimeTooSkewed"},
      {{{"Date", "Mon, 06 Nov 1995 08:49:37 GMT"}}, "RequestTimeTooSkewed"},
      {{{"Date", "19941106T084937Z"}}, "AccessDenied"},
      {{{"Date", "Sun, 06 Nov 1994 08:49:37"}}, "AccessDenied"},  // no zone
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT junk"}}, "AccessDenied"},
      {{{"Date", "784111777"}}, "AccessDenied"},
      {{{"Date", ""}}, "AccessDenied"},
      // The prefixed date header is the request's date, whatever Date says.
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"x-amz-date", "Sun, 06 Nov 1994 10:49:37 GMT"}},
       "RequestTimeTooSkewed"},
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"x-amz-date", "soon"}}, "AccessDenied"},
      {{{"Date", "Mon, 01 Jan 1990 00:00:00 GMT"}, {"x-amz-date", kDate}}, ""},
  };
  for (const auto& c : cases) {
    std::string sts = "GET\n\n\n" + DateLine(S3Family(), c.dates) + "\n";
    for (const auto& [name, value] : c.dates)
      if (name == "x-amz-date") sts += "x-amz-date:" + value + "\n";
    AuthResult r = Signed("AWS", sts + "/b/k", c.dates);
    std::string what = c.dates.back().first + ": " + c.dates.back().second;
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.ok, c.code.empty()) << what;
    if (c.code == "RequestTimeTooSkewed") {
      ASSERT_EQ(r.details.size(), 3u) << what;
      EXPECT_EQ(r.details[0], (std::pair<std::string, std::string>{"RequestTime", c.dates.back().second}));
      EXPECT_EQ(r.details[1],
                (std::pair<std::string, std::string>{"ServerTime", "1994-11-06T08:49:37.000Z"}));
      EXPECT_EQ(r.details[2], (std::pair<std::string, std::string>{"MaxAllowedSkewMilliseconds", "900000"}));
    }
  }
  // Presigned URLs are bound by their expiry, not by a date header.
  std::string expiry = std::to_string(now_ + 60);
  Pairs query = {{"AWSAccessKeyId", "AK"},
                 {"Expires", expiry},
                 {"Signature", emutest::HmacB64("SK", "GET\n\n\n" + expiry + "\n/b/k")}};
  EXPECT_TRUE(auth_.Check(Get("/b/k", {{"Date", "Mon, 01 Jan 1990 00:00:00 GMT"}}, query), now_).ok);
}

TEST_F(AuthenticatorTest, EachFamilySignsItsOwnSubResourcesOnly) {
  // One parameter at a time, with the signature made with and without it in
  // the canonical resource: exactly one of the two is accepted.
  struct Case {
    std::string param;
    bool s3, native;  // signed by the family
  } cases[] = {
      {"uploadId", true, true},
      {"acl", true, true},
      {"rename", true, false},
      {"name", true, false},
      {"encryption", true, true},
      {"modify", true, true},
      {"x-image-save-bucket", true, true},
      {"ignore-sign-in-query", true, true},
      {"prefix", false, false},
      {"max-keys", false, false},
      {"part-number-marker", false, false},
      {"x-amz-foo", true, false},
      {"x-zek-foo", false, true},
  };
  for (const auto& c : cases) {
    for (const std::string scheme : {"AWS", "ZEK"}) {
      bool sign = scheme == "AWS" ? c.s3 : c.native;
      Pairs query = {{c.param, "1"}};
      std::string with = "GET\n\n\n" + kDate + "\n/b/k?" + c.param + "=1";
      std::string without = "GET\n\n\n" + kDate + "\n/b/k";
      EXPECT_EQ(Signed(scheme, with, {{"Date", kDate}}, query).ok, sign) << scheme << " " << c.param;
      EXPECT_EQ(Signed(scheme, without, {{"Date", kDate}}, query).ok, !sign) << scheme << " " << c.param;
    }
  }
}

TEST_F(AuthenticatorTest, SecurityTokenRequiredForTemporaryKeys) {
  std::string sts = "GET\n\n\n" + kDate + "\nx-amz-security-token:tok\n/b/k";
  Pairs good = {{"Date", kDate},
                {"x-amz-security-token", "tok"},
                {"Authorization", "AWS TAK:" + emutest::HmacB64("TSK", sts)}};
  EXPECT_TRUE(auth_.Check(Get("/b/k", good), now_).ok);
  std::string bare = "GET\n\n\n" + kDate + "\n/b/k";
  EXPECT_EQ(auth_
                .Check(Get("/b/k",
                           {{"Date", kDate}, {"Authorization", "AWS TAK:" + emutest::HmacB64("TSK", bare)}}),
                       now_)
                .code,
            "InvalidToken");
}

TEST_F(AuthenticatorTest, PresignedExpiryForm) {
  const int64_t expiry = now_ + 300;
  std::string sts = "GET\n\n\n" + std::to_string(expiry) + "\n/b/k";
  Pairs query = {{"AWSAccessKeyId", "AK"},
                 {"Expires", std::to_string(expiry)},
                 {"Signature", emutest::HmacB64("SK", sts)}};
  AuthResult ok = auth_.Check(Get("/b/k", {}, query), now_);
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.kind, AuthKind::kPresigned);
  EXPECT_EQ(auth_.Check(Get("/b/k", {}, query), expiry + 1).message, "Request has expired");
  query[2].second = emutest::HmacB64("SK", sts + "x");
  EXPECT_EQ(auth_.Check(Get("/b/k", {}, query), now_).code, "SignatureDoesNotMatch");
  // With a token and a sub-resource, both enter the canonical resource.
  std::string tsts = "GET\n\n\n" + std::to_string(expiry) + "\n/b/k?acl&x-amz-security-token=tok";
  Pairs tq = {{"acl", ""},
              {"x-amz-security-token", "tok"},
              {"AWSAccessKeyId", "TAK"},
              {"Expires", std::to_string(expiry)},
              {"Signature", emutest::HmacB64("TSK", tsts)}};
  EXPECT_TRUE(auth_.Check(Get("/b/k", {}, tq), now_).ok);
}

TEST_F(AuthenticatorTest, PresignedNativeForm) {
  // "AccessKeyId" names the native family: its token parameter and its
  // sub-resources are signed, the S3 family's are not.
  const std::string expiry = std::to_string(now_ + 300);
  const std::string sts = "GET\n\n\n" + expiry + "\n/b/k?encryption&x-zek-security-token=tok";
  auto query = [&](const std::string& key, const std::string& tokenParam, const std::string& signed_) {
    return Pairs{{"encryption", ""},
                 {tokenParam, "tok"},
                 {key, "TAK"},
                 {"Expires", expiry},
                 {"Signature", emutest::HmacB64("TSK", signed_)}};
  };
  AuthResult ok = auth_.Check(Get("/b/k", {}, query("AccessKeyId", "x-zek-security-token", sts)), now_);
  EXPECT_TRUE(ok.ok) << ok.message << " " << ok.stringToSign;
  EXPECT_EQ(ok.family, &NativeFamily());
  // The S3 token parameter is not the native family's token.
  EXPECT_EQ(auth_.Check(Get("/b/k", {}, query("AccessKeyId", "x-amz-security-token", sts)), now_).code,
            "InvalidToken");
  // The same URL under the S3 key parameter is checked in the S3 family.
  AuthResult s3 = auth_.Check(Get("/b/k", {}, query("AWSAccessKeyId", "x-zek-security-token", sts)), now_);
  EXPECT_EQ(s3.code, "InvalidToken");
  const std::string s3sts = "GET\n\n\n" + expiry + "\n/b/k?encryption&x-amz-security-token=tok";
  AuthResult s3ok =
      auth_.Check(Get("/b/k", {}, query("AWSAccessKeyId", "x-amz-security-token", s3sts)), now_);
  EXPECT_TRUE(s3ok.ok) << s3ok.stringToSign;
  EXPECT_EQ(s3ok.family, &S3Family());
  EXPECT_EQ(auth_.Check(Get("/b/k", {}, query("AccessKeyId", "x-zek-security-token", s3sts)), now_).code,
            "SignatureDoesNotMatch");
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
    Pairs query = {{"prefix", prefix},
                   {"AWSAccessKeyId", "AK"},
                   {"Policy", policy},
                   {"Signature", emutest::HmacB64("SK", sts)}};
    SignedRequest r{"GET", "/b/", query, {}, "b", ""};
    AuthResult result = auth_.Check(r, now_);
    EXPECT_TRUE(result.ok || result.code != "SignatureDoesNotMatch") << result.stringToSign << " vs " << sts;
    return result;
  };
  std::string future = IsoDate(now_ + 3600), past = IsoDate(now_ - 1);
  EXPECT_TRUE(request(policyOf(future, "logs/"), "logs/2024").ok);
  EXPECT_EQ(request(policyOf(future, "logs/"), "other/").code, "AccessDenied");
  EXPECT_EQ(request(policyOf(past, ""), "").message, "Invalid according to Policy: Policy expired.");

  // The same proof opens each object that the conditions let through: the
  // key is not signed, the policy limits it.
  const std::string policy = policyOf(future, "logs/");
  const Pairs proof = {{"AWSAccessKeyId", "AK"},
                       {"Policy", policy},
                       {"Signature", emutest::HmacB64("SK", "GET\n\n\n" + policy + "\n")}};
  auto object = [&](const std::string& bucket, const std::string& key) {
    return auth_.Check(SignedRequest{"GET", "/" + bucket + "/" + key, proof, {}, bucket, key}, now_);
  };
  EXPECT_TRUE(object("b", "logs/2024/a.txt").ok);
  EXPECT_EQ(object("b", "secret.txt").code, "AccessDenied");
  EXPECT_EQ(object("other", "logs/a.txt").code, "AccessDenied");
  Pairs forged = proof;
  forged[2].second = emutest::HmacB64("SK", "GET\n\n\n" + policy + "\nlogs/a.txt");
  EXPECT_EQ(auth_.Check(SignedRequest{"GET", "/b/logs/a.txt", forged, {}, "b", "logs/a.txt"}, now_).code,
            "SignatureDoesNotMatch");
}

TEST_F(AuthenticatorTest, AnonymousWithoutSignature) {
  AuthResult r = auth_.Check(Get("/b/k", {{"Date", kDate}}), now_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.kind, AuthKind::kAnonymous);
}

}  // namespace
}  // namespace zekemu
