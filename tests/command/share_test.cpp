// Share codes: the token format, the code forms, the policy and the
// validity period.
#include "command/share.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "assist/base64.h"
#include "command/test_util.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace command {

using assist::Error;
namespace {

// Follows a share code from its encrypted token to the URLs and the download run made from it. The
// token tests use a fixed prefix, IV and access code, so encoding is repeatable and can be
// compared with a stored result. Further tests take the token out of the surrounding text, build
// the policy and read validity periods. The URL tests parse an access URL and derive request and
// display forms from it, and the last test checks that parsed download options reach the engine's
// run.
const std::string kPrefix = "0123456789abcdefghijklmnop";  // 26 bytes
// 16 bytes, the AES block size, as CBC requires of its IV.
const std::string kIv = "fedcba9876543210";
// These 6 characters complete the 26-byte prefix to the 32 bytes of an AES-256 key, so changing
// the length of either one breaks the token tests.
const std::string kAccess = "Ab3$x9";
// The bucket is in the host here, and the query values contain percent escapes that must survive
// encoding and decoding unchanged.
const std::string kUrl =
    "https://bkt.zek.example.com:443?prefix=dir%2F&AWSAccessKeyId=AK&Policy="
    "eyJleHBpcmF0aW9uIjoiMjAzMC0wMS0wMVQwMDowMDowMFoifQ%3D%3D&Signature=s1g%2B%2F%3D";
// Made outside the program: base64 of the URL, AES-256-CBC with PKCS#7
// padding under prefix + access code and the IV, base64.
const std::string kToken =
    "7Wk9ntgdnJwZ52qptp8CmwzPG07mHwyaRbNsKBNhTmZ5jbUfr1Aw+"
    "1wxvoC8WwaXzw8RDCv5XC2Ehv1xdJtmNWslLyA4xRctNldJPImprp0F"
    "7T9saf0rKQzX8pxq+"
    "c1v9fYUEKB5DJEqyNKk6y2S5jdY6QK3n44D5cycVrGcH4RWIGp8M6Uqn1KyOBzLIbiYZq85avTCic3h013XGOWixdae"
    "Hsjxntf8GZH2sMYlKTHc41TeVrg9sWwFU6uVQPVx1Hq6Kvq0Niwq6BpgLkio6g==";

TEST(ShareToken, KnownAnswerBothWays) {
  auto token = encodeShareToken(kUrl, kAccess, kPrefix, kIv);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  // Both directions are compared with the stored token. A round trip alone would still pass if
  // encoding and decoding shared the same mistake.
  EXPECT_EQ(*token, kToken);
  auto url = decodeShareToken(kToken, kAccess, kPrefix, kIv);
  ASSERT_TRUE(url.ok()) << url.error().Text();
  EXPECT_EQ(*url, kUrl);
}

TEST(ShareToken, EveryBadCodeIsTheOneInvalidCodeError) {
  // Encrypts the text with the right key, so these rows get through decryption and fail only on
  // what the plain text holds.
  const auto tokenOf = [](const std::string& plain) {
    return *encodeShareToken(plain, kAccess, kPrefix, kIv);
  };
  // The rows fail at different stages. Twenty base64 characters decode to 15 bytes, less than one
  // 16-byte block, so the cut token cannot be decrypted. Dropping 16 whole bytes keeps the block
  // length valid but breaks the CBC chain at the new first block.
  const struct {
    const char* name;
    std::string token;
    std::string access;
  } cases[] = {
      {"wrong access code", kToken, "Ab3$x8"},
      {"not base64", "!!!not-base64!!!", kAccess},
      {"empty", "", kAccess},
      {"cut to a part block", kToken.substr(0, 20), kAccess},
      {"one block dropped", assist::Base64Encode(assist::Base64Decode(kToken)->substr(16)), kAccess},
      {"plain text not a url", tokenOf("hello"), kAccess},
      {"ftp url", tokenOf("ftp://h/b?Signature=s"), kAccess},
      {"no host", tokenOf("http:///b?Signature=s"), kAccess},
      {"no signature", tokenOf("http://h/b?AWSAccessKeyId=a&Policy=p"), kAccess},
  };
  for (const auto& c : cases) {
    auto url = decodeShareToken(c.token, c.access, kPrefix, kIv);
    ASSERT_FALSE(url.ok()) << c.name;
    EXPECT_EQ(url.error().Text(), kInvalidShareCode) << c.name;
  }
}

TEST(ShareToken, EveryFormOfTheCodeGivesTheToken) {
  const std::string resultFile =
      "Authorization Code:\nhttps://share.example.com/?token=" + kToken +
      "\n\nAccess Code:\nAb3$x9\n\nValid Until:\nMon, 14 Dec 2026 17:00:00 GMT +0000";
  // With no server address the code starts directly at ?token=, so extraction must not depend on
  // finding a URL.
  const std::string emptyServer =
      "Authorization Code:\n?token=" + kToken + "\n\nAccess Code:\nAb3$x9\n\nValid Until:\nx";
  for (const std::string& code : {"https://share.example.com/?token=" + kToken, kToken, "token=" + kToken,
                                  "?token=" + kToken, resultFile, emptyServer}) {
    // The token contains + and ends in ==, so extraction must neither turn + into a space nor cut
    // the value at a later equals sign.
    EXPECT_EQ(extractShareToken(code), kToken) << code;
  }
}

TEST(SharePolicy, OrdinaryNamesAsTheyAreSpecialOnesEscaped) {
  // An empty prefix leaves out the starts-with condition altogether, so the bucket is the only
  // restriction.
  EXPECT_EQ(sharePolicy("2026-12-14T17:00:00Z", "bkt", ""),
            R"({"expiration":"2026-12-14T17:00:00Z","conditions":[{"bucket":"bkt"}]})");
  EXPECT_EQ(
      sharePolicy("2026-12-14T17:00:00Z", "bkt", "dir/a b"),
      R"({"expiration":"2026-12-14T17:00:00Z","conditions":[{"bucket":"bkt"},["starts-with", "$key", "dir/a b"]]})");
  // A quote or backslash in the prefix stays inside the condition's value.
  const std::string prefix = "x\"]},{\"bucket\":\"other\\";
  // Parsing the policy back shows what a reader of the JSON sees. Unescaped, the quote would end
  // the string early and the rest would be read as structure.
  auto doc = nlohmann::json::parse(sharePolicy("2026-12-14T17:00:00Z", "bkt", prefix));
  // Checked before indexing: the bucket and the prefix make two conditions, and the bucket name
  // inside the prefix must not add a third.
  ASSERT_EQ(doc["conditions"].size(), 2u);
  EXPECT_EQ(doc["conditions"][0]["bucket"], "bkt");
  EXPECT_EQ(doc["conditions"][1][2], prefix);
}

TEST(ShareValidity, UnitsAndRefusals) {
  // A bare number is seconds and units ignore case. Note that m is a month of 30 days, 30 * 86400
  // = 2592000, while minutes are written min, so 30min is 30 * 60 = 1800.
  const struct {
    const char* text;
    int64_t seconds;  // 0: refused
    const char* message;
  } cases[] = {
      {"30min", 1800, ""},
      {"1m", 2592000, ""},
      {"90", 90, ""},
      {"2H", 7200, ""},
      {"1w", 604800, ""},
      {"1d", 86400, ""},
      {"10s", 10, ""},
      {"0d", 0, "Invalid validity period [0d], the value must greater than 0"},
      {"-1d", 0, "Invalid validity period [-1d], the value must greater than 0"},
      {"", 0, "Invalid validity period [], "},
      {"d", 0, "Invalid validity period [d], "},
      {"1.5h", 0, "Invalid validity period [1.5h], "},
      {"9223372036854775807m", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseValidityPeriod(c.text);
    if (c.seconds > 0) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      // A substring match, because some rows give only the start of the message or a part of it.
      // The largest int64 with a month unit must be refused as out of range and not wrap round in
      // the multiplication.
      EXPECT_NE(got.error().Text().find(c.message), std::string::npos) << got.error().Text();
    }
  }
}

TEST(ShareUrls, ShownWithoutCredentialsAndKeysEscapedForThePath) {
  for (const std::string& url :
       {std::string(
            "http://127.0.0.1:9000/bkt?prefix=d&AWSAccessKeyId=AK&x-amz-security-token=T0K&Policy=P0L&"
            "Signature=S1G"),
        std::string(
            "https://u:pw@host:443/bkt?AccessKeyId=AK&x-zek-security-token=T0K&Policy=P0L&Signature=S1G")}) {
    // Both functions are held to the same rule, so a change to one must keep the other in step.
    for (const std::string& shown : {plainUrlText(url), zek::plainSignedUrl(url)}) {
      // The "?" in the list demands that the whole query is gone, and "pw" covers the password in
      // front of the host.
      for (const char* secret : {"AK", "T0K", "P0L", "S1G", "pw", "?"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
      }
      // The bucket path must remain, otherwise an empty string would pass the checks above.
      EXPECT_NE(shown.find("/bkt"), std::string::npos) << shown;
    }
  }
  auto access =
      parseAccessUrl("http://127.0.0.1:9/bkt?prefix=d%2F&AWSAccessKeyId=AK&Policy=P%3D&Signature=S%2B");
  ASSERT_TRUE(access.ok());
  // The key is escaped as a single path segment: / becomes %2F, the space %20 and + %2B. The
  // listing's prefix parameter is dropped, while the signing parameters keep their escapes and are
  // not escaped twice.
  EXPECT_EQ(objectRequestUrl(*access, "d/a b+c.txt"),
            "http://127.0.0.1:9/bkt/d%2Fa%20b%2Bc.txt?AWSAccessKeyId=AK&Policy=P%3D&Signature=S%2B");
  // The display form shows the key as typed and has no query, so it is for reading and not for
  // sending.
  EXPECT_EQ(objectDisplayUrl(*access, "d/a b+c.txt"), "http://127.0.0.1:9/bkt/d/a b+c.txt");
}

// The shown URLs name the bucket: in the path on a path-style endpoint, in
// the host on a virtual host.
TEST(ShareUrls, DisplayUrlsNameTheBucket) {
  auto pathStyle =
      parseAccessUrl("http://127.0.0.1:9/bkt?prefix=d%2F&AWSAccessKeyId=AK&Policy=P&Signature=S");
  auto virtualHost = parseAccessUrl(kUrl);
  ASSERT_TRUE(pathStyle.ok() && virtualHost.ok());
  EXPECT_EQ(objectDisplayUrl(*pathStyle, "d/a.txt"), "http://127.0.0.1:9/bkt/d/a.txt");
  EXPECT_EQ(listingDisplayUrl(*pathStyle, "d/"), "http://127.0.0.1:9/bkt/?prefix=d/");
  // An empty prefix removes the query together with the slash before it.
  EXPECT_EQ(listingDisplayUrl(*pathStyle, ""), "http://127.0.0.1:9/bkt");
  EXPECT_EQ(objectDisplayUrl(*virtualHost, "d/a.txt"), "https://bkt.zek.example.com:443/d/a.txt");
  EXPECT_EQ(listingDisplayUrl(*virtualHost, "d/"), "https://bkt.zek.example.com:443/?prefix=d/");
  EXPECT_EQ(listingDisplayUrl(*virtualHost, ""), "https://bkt.zek.example.com:443");
}

// share-cp and download take the download options and hand every object to
// the engine on a run of their own, settled from those options, whose host
// is the command.
class ShareRunCommand : public DefaultCommand {
 public:
  // Does nothing, because the test drives the parts directly and never needs the command to run.
  Error action() override { return Error(); }
  // The order of these members matters: C++ constructs them as declared, and each one takes
  // references to those above it.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
  ShareDownload share_{*this, reports_, rec_, par_};
};

TEST(ShareCommandRun, TheRunCarriesTheSettledOptionsAndReachesTheCommand) {
  testsupport::TempDir dir;
  ConfigGuard guard;
  ShareRunCommand cmd;
  // The flag set is created before the two calls that define options, and Parse comes last, since
  // it accepts only options known by then.
  cmd.flagSet = std::make_shared<assist::FlagSet>();
  cmd.share_.initShare();
  cmd.share_.defineDownloadOptions();
  // The / binds tighter than +, so dir / "cp" is joined to a path first and then appended to the
  // option text.
  ASSERT_FALSE(cmd.flagSet->Parse({"-ac=Ab3$x9", "-p=3", "-ps=1048576", "-threshold=2097152", "-u", "-vmd5",
                                   "-cpd=" + dir / "cp", "-tempFileDir=" + dir / "tmp"}));
  EXPECT_EQ(0, cmd.par_.run().settings().partSize) << "the defaults until the options are settled";
  ASSERT_TRUE(cmd.par_.prepareOptions());

  const engine::TransferSettings& settings = cmd.par_.run().settings();
  EXPECT_EQ("Ab3$x9", cmd.share_.accessCode);
  EXPECT_EQ(3, settings.parallel);
  EXPECT_EQ(1048576, settings.partSize);
  EXPECT_EQ(2097152, settings.bigfileThreshold);
  EXPECT_TRUE(settings.update);
  EXPECT_TRUE(settings.verifyMd5);
  EXPECT_FALSE(settings.verifyLength);
  EXPECT_EQ(dir / "cp", settings.checkpointDir);
  EXPECT_EQ(dir / "tmp", settings.tempFileDir);

  engine::TransferRun& run = cmd.par_.run();
  EXPECT_EQ(nullptr, run.sourceClient());
  // Set on the command's side and read through the run, which shows that both look at one flag and
  // that an abort reaches a run already built.
  cmd.reports_.abort.store(1);
  EXPECT_TRUE(run.aborted());
  // The other direction: a warning booked through the run must be found on the command.
  run.lines().bookWarning("late", "late");
  EXPECT_EQ("late", cmd.par_.firstWarning().Text());
}

}  // namespace
}  // namespace command
