// The signing helpers, encoders and tables that both client lines build
// their requests from, and the check of header text before anything is sent.
#include "wire/consts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assist/timeutil.h"
#include "wire/headers.h"

namespace {

const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Signing keeps a keyed context per thread: switching keys, digests and
// threads must never mix them up. RFC 2202 and RFC 4231 vectors.
TEST(StringToSign, HmacKeysSwitchWithinAndAcrossThreads) {
  // Eighty bytes exceed the 64-byte block of SHA-1 and SHA-256, so HMAC must hash this key before
  // using it.
  const std::string longKey(80, '\xaa');
  const std::string longData = "Test Using Larger Than Block-Size Key - Hash Key First";
  auto check = [&] {
    // Later rounds return to "Jefe" after other keys were used, so a context still holding the
    // previous key would give a wrong digest from the second round on.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(wire::Hex(wire::HmacSha1("Jefe", "what do ya want for nothing?")),
                "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
      EXPECT_EQ(wire::Hex(wire::HmacSha1(longKey, longData)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
      EXPECT_EQ(wire::Hex(wire::HmacSha256("Jefe", "what do ya want for nothing?")),
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
      EXPECT_EQ(wire::Hex(wire::HmacSha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    }
  };
  check();
  std::vector<std::thread> threads;
  // The four threads run the same checks side by side, after the main thread has already used its
  // own context.
  for (int i = 0; i < 4; ++i) threads.emplace_back(check);
  for (auto& t : threads) t.join();
}

TEST(DoAuth, HeaderTextCheck) {
  // A true result means the text is refused. Tabs and non-ASCII letters pass, while CR, LF and NUL
  // are refused in a name as well as in a value, even when an earlier value of that header is
  // fine.
  EXPECT_FALSE(wire::checkHeaderText({{"x-amz-meta-a", {"grüß", "\t"}}}));
  // The NUL needs an explicit length; built from the bare literal, the string would be empty.
  for (const std::string& bad : {std::string("a\rb"), std::string("a\n"), std::string("\0", 1)}) {
    EXPECT_TRUE(wire::checkHeaderText({{"x-amz-meta-a", {"ok", bad}}}));
    EXPECT_TRUE(wire::checkHeaderText({{"x-amz-meta-" + bad, {"ok"}}}));
  }
}

TEST(Encoding, UrlEncodeAndFriends) {
  // With false the text is encoded as a query value: the space becomes "+" and the slash %2F. With
  // true both stay as they are, and the Chinese character is still written as its three UTF-8
  // bytes.
  EXPECT_EQ(wire::UrlEncode("a b/中", false), "a+b%2F%E4%B8%AD");
  EXPECT_EQ(wire::UrlEncode("a b/中", true), "a b/%E4%B8%AD");
  EXPECT_EQ(wire::UrlEncode("-_.~AZaz09!*'()", false), "-_.~AZaz09%21%2A%27%28%29");
  EXPECT_EQ(wire::UrlEncode(std::string("x\xff"
                                        "y"),
                            true),
            "x\xEF\xBF\xBDy");                            // invalid UTF-8 -> U+FFFD
  EXPECT_EQ(wire::UrlEncode("é龥", true), "é%E9%BE%A5");  // U+9FA5 is the last CJK
  EXPECT_EQ(wire::XmlTranscoding("a&b<c>'\""), "a&amp;b&lt;c&gt;&apos;&quot;");
  // Line breaks and tabs become character references, because an XML parser would otherwise turn a
  // bare CR into LF.
  EXPECT_EQ(wire::XmlTranscoding("a\rb\nc\td"), "a&#13;b&#10;c&#9;d");
  // "%" is left alone here, so an escape already present in a header value is not escaped a second
  // time.
  EXPECT_EQ(wire::EncodeHeaderValue("grüß 中 ~%"), "gr%C3%BC%C3%9F %E4%B8%AD ~%");
  // Unlike UrlEncode, which substitutes U+FFFD, this keeps an invalid byte by escaping its own
  // value.
  EXPECT_EQ(wire::EncodeHeaderValue(std::string("\x01\x7f\xff", 3)), "%01%7F%FF");
  EXPECT_EQ(wire::Hex(std::string("\x0a\xff", 2)), "0aff");
  // The Base64 covers the 16 raw digest bytes, not their hex text, hence 24 characters ending in
  // "==".
  EXPECT_EQ(wire::Base64Md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(wire::FormatUtcToRfc1123(assist::FromUnixSeconds(784111777)), kDate);
  int64_t t = 0;
  ASSERT_TRUE(wire::ParseRfc1123(kDate, &t));
  EXPECT_EQ(t, 784111777);
  // Only the zone differs from kDate, so this shows that "UTC" is not accepted in place of "GMT".
  EXPECT_FALSE(wire::ParseRfc1123("Sun, 06 Nov 1994 08:49:37 UTC", &t));
}

TEST(Encoding, IsIP) {
  // Leading zeros are accepted within three digits, so "010" passes and "0001" below does not.
  for (const char* yes : {"192.168.0.1", "010.1.1.1", "0.0.0.0", "255.255.255.255"})
    EXPECT_TRUE(wire::IsIP(yes)) << yes;
  for (const char* no :
       {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.", "a.b.c.d", "1.2.3.4 ", "0001.1.1.1", ""}) {
    EXPECT_FALSE(wire::IsIP(no)) << no;
  }
}

TEST(Tables, SizesAndLookups) {
  // Exact counts make an entry added to or lost from a table fail here, even when no lookup below
  // touches it.
  EXPECT_EQ(wire::AllowedRequestHeaderCount(), 23u);
  EXPECT_EQ(wire::SignedSubResourceCount(), 39u);
  EXPECT_EQ(wire::ContentTypeCount(), 388u);
  // The last extension decides, whatever its case: "a.tar.gz" is looked up as gz. A name without a
  // dot can itself match, as "txt" does.
  const std::vector<std::pair<std::string, std::string>> found = {
      {"photo.JPG", "image/jpeg"},
      {"a.tar.gz", "application/gzip"},
      {"clip.IVF", "video/x-ivf"},
      {"txt", "text/plain"},
      {"x.bmp", "application/x-bmp"},
      {"d.docx",
       "application/vnd.openxmlformats-officedocument."
       "wordprocessingml.document"},
      {"f.woff2", "font/woff2"},
      {"m.yml", "text/yaml"}};
  for (const auto& [key, type] : found) {
    auto [t, ok] = wire::GetContentType(key);
    EXPECT_TRUE(ok) << key;
    EXPECT_EQ(t, type) << key;
  }
  // A dot in a folder name does not give the file a type, and neither does a trailing dot with
  // nothing after it.
  for (const char* key : {"README", "dir.v1/file", "a."})
    EXPECT_FALSE(wire::GetContentType(key).second) << key;
}

// The digests under every signature and Content-MD5: FIPS 180-2 and RFC 1321
// vectors.
TEST(Digests, KnownAnswers) {
  EXPECT_EQ(wire::HexSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(wire::HexSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(wire::Hex(wire::Sha256Hash("abc")), wire::HexSha256("abc"));
  EXPECT_EQ(wire::Hex(wire::Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(wire::Hex(wire::Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(wire::Base64Md5("abc"), "kAFQmDzST7DWlj99KOF/cg==");
}

// Every occurrence of a secret is masked, also one that the mask itself
// holds, and an empty secret masks nothing.
TEST(Masking, EverySecretOccurrence) {
  EXPECT_EQ(wire::maskSecret("sig=S&x=S", "S"), "sig=******&x=******");
  // Each of the two asterisks becomes six, giving twelve. Scanning the inserted mask again would
  // keep finding the secret, so the search has to continue behind it.
  EXPECT_EQ(wire::maskSecret("a**b", "*"), "a************b");
  // An empty string is found at every position, so it needs its own case.
  EXPECT_EQ(wire::maskSecret("token", ""), "token");
  EXPECT_EQ(wire::maskSecret("", "S"), "");
}

}  // namespace
