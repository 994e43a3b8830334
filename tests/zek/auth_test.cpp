// Signing strings, URL forming and header masking of the v2 client (the
// encoders and tables behind them are tested in tests/wire).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "assist/base64.h"
#include "support/sandbox.h"
#include "wire/consts.h"
#include "wire/headers.h"
#include "wire/log.h"
#include "zek/client.h"

namespace {

const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Builds a client and reports the error text if New refuses the configuration. Tests that expect a
// refusal call zek::New directly instead.
zek::ZekClient MakeClient(const std::string& endpoint, const std::string& ak = "AK",
                          const std::string& sk = "SK", std::vector<zek::configurer> extra = {}) {
  auto c = zek::New(ak, sk, endpoint, extra);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

// The signed text is the method, Content-MD5, Content-Type and Date, one per line, then the x-amz
// headers and last the canonical resource. An absent header among the first ones still leaves its
// empty line, so the listing case has two blank lines between GET and the date.
TEST(StringToSign, Vectors) {
  struct Case {
    std::string name, method, canonical;
    wire::HeaderMap headers;
    std::string want;
  };
  // Several values of one header are joined with a comma. Trimming depends on the name: " red "
  // and "blue" under metadata give "red,blue", while "a " and "b" under the storage class keep the
  // space as "a ,b".
  const std::vector<Case> cases = {
      {"put with type and acl",
       "PUT",
       "/b/k",
       {{"Content-Type", {"text/plain"}}, {"Date", {kDate}}, {"x-amz-acl", {"private"}}},
       "PUT\n\ntext/plain\n" + kDate + "\nx-amz-acl:private\n/b/k"},
      {"listing, no headers", "GET", "/b/", {{"Date", {kDate}}}, "GET\n\n\n" + kDate + "\n/b/"},
      {"metadata values trimmed, name lower-cased",
       "PUT",
       "/b/k",
       {{"Date", {kDate}}, {"X-Amz-Meta-Color", {" red ", "blue"}}},
       "PUT\n\n\n" + kDate + "\nx-amz-meta-color:red,blue\n/b/k"},
      {"other x-amz values not trimmed",
       "PUT",
       "/b/k",
       {{"Date", {kDate}}, {"x-amz-storage-class", {"a ", "b"}}},
       "PUT\n\n\n" + kDate + "\nx-amz-storage-class:a ,b\n/b/k"},
      {"x-zek and other headers unsigned",
       "PUT",
       "/b/k",
       {{"Date", {kDate}}, {"x-zek-fs-file-interface", {"Enabled"}}, {"Range", {"bytes=0-1"}}},
       "PUT\n\n\n" + kDate + "\n/b/k"},
      {"md5 first, x-amz sorted",
       "POST",
       "/b/?delete",
       {{"Content-MD5", {"abc=="}}, {"Date", {kDate}}, {"x-amz-z", {"1"}}, {"x-amz-a", {"2"}}},
       "POST\nabc==\n\n" + kDate + "\nx-amz-a:2\nx-amz-z:1\n/b/?delete"},
      {"x-amz-date empties the Date line",
       "GET",
       "/b/",
       {{"Date", {kDate}}, {"x-amz-date", {kDate}}},
       "GET\n\n\n\nx-amz-date:" + kDate + "\n/b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zek::getV2StringToSign(c.method, c.canonical, c.headers), c.want) << c.name;
  }
  // A presigned URL keeps its expiry in the Date line.
  EXPECT_EQ(zek::getV2StringToSign("GET", "/b/k", {{"Date", {"1700000000"}}, {"x-amz-date", {kDate}}}, false),
            "GET\n\n\n1700000000\nx-amz-date:" + kDate + "\n/b/k");
}

TEST(StringToSign, SignatureIsBase64HmacSha1) {
  // RFC 2202 test case 2.
  EXPECT_EQ(wire::Hex(wire::HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // The fixed date makes the signature a constant that can be compared literally.
  const wire::HeaderMap h = {{"Date", {kDate}}};
  // HMAC-SHA1 with "secret" of "GET\n\n\n<kDate>\n/b/k", in Base64.
  EXPECT_EQ(zek::v2Auth("AK", "secret", "GET", "/b/k", h), "fPlnYZITN+RgxOnimsiJK3S3JuJ=");
}

TEST(DoAuth, SetsHostDateAuthorizationAndToken) {
  auto client = MakeClient("http://10.1.2.3:9000", "AK", "SK", {zek::WithSecurityToken("TOK")});
  // The map is seeded with an old signature and date, to show that doAuth replaces such values in
  // place instead of keeping them or adding a second value.
  wire::HeaderMap h = {{"Authorization", {"stale"}}, {"Date", {"old"}}, {"x-amz-meta-name", {"中a"}}};
  auto url = client.doAuth("GET", "b", "k", {{"acl", ""}}, h, "", true, false);
  ASSERT_TRUE(url.ok()) << url.error().Text();
  // The endpoint is an IP address, so the bucket goes into the path. A parameter with an empty
  // value is written without "=".
  EXPECT_EQ(*url, "http://10.1.2.3:9000/b/k?acl");
  EXPECT_EQ(h["Host"], std::vector<std::string>{"10.1.2.3:9000"});
  EXPECT_NE(h["Date"][0], "old");
  EXPECT_EQ(h["x-amz-security-token"], std::vector<std::string>{"TOK"});
  EXPECT_EQ(h["x-amz-meta-name"], std::vector<std::string>{"%E4%B8%ADa"});
  // doAuth sets the current date, so the expected signature has to be computed from the headers it
  // left behind. Passing h whole works because Authorization is not part of the signed text.
  const std::string sts = zek::getV2StringToSign("GET", "/b/k?acl", h);
  EXPECT_EQ(h["Authorization"][0], "AWS AK:" + assist::Base64Encode(wire::HmacSha1("SK", sts)));
  EXPECT_NE(sts.find("x-amz-security-token:TOK"), std::string::npos);

  // A later attempt does not encode again; an unsigned one carries no secret.
  auto again = client.doAuth("GET", "b", "k", {}, h, "other:1", false, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(h["x-amz-meta-name"], std::vector<std::string>{"%E4%B8%ADa"});
  EXPECT_EQ(h.count("Authorization"), 0u);
  EXPECT_EQ(h.count("x-amz-security-token"), 0u);
  EXPECT_EQ(h["Host"], std::vector<std::string>{"other:1"});
}

TEST(DoAuth, XAmzDateRules) {
  auto client = MakeClient("http://10.1.2.3:9000");
  wire::HeaderMap usable = {{"x-amz-date", {kDate}}};
  ASSERT_TRUE(client.doAuth("GET", "b", "", {}, usable, "", true, false).ok());
  // A readable x-amz-date is copied into Date and also stays in the map. The signature below still
  // covers an empty Date line, because x-amz-date is signed in its place.
  EXPECT_EQ(usable["Date"][0], kDate);
  EXPECT_EQ(usable.count("x-amz-date"), 1u);
  EXPECT_EQ(usable["Authorization"][0], "AWS AK:" + assist::Base64Encode(wire::HmacSha1(
                                                        "SK", "GET\n\n\n\nx-amz-date:" + kDate + "\n/b")));
  // This compact ISO form is not the RFC 1123 form used above; the header is dropped and the call
  // still succeeds.
  wire::HeaderMap unusable = {{"x-amz-date", {"20240101T000000Z"}}};
  ASSERT_TRUE(client.doAuth("GET", "b", "", {}, unusable, "", true, false).ok());
  EXPECT_EQ(unusable.count("x-amz-date"), 0u);
}

TEST(DoAuth, NoKeysSignsNothing) {
  // With both keys empty doAuth still succeeds, and the request goes unsigned instead of being
  // refused.
  auto client = MakeClient("http://10.1.2.3:9000", "", "");
  wire::HeaderMap h;
  ASSERT_TRUE(client.doAuth("GET", "b", "k", {}, h, "", true, false).ok());
  EXPECT_EQ(h.count("Authorization"), 0u);
}

TEST(Config, EndpointForms) {
  struct Case {
    std::string endpoint, scheme, host;
    int port;
    bool pathStyle;
  };
  const std::vector<Case> cases = {
      {" https://storage-host:8443/// ", "https", "storage-host", 8443, false},
      {"storage-host", "https", "storage-host", 443, false},
      {"http://storage-host", "http", "storage-host", 80, false},
      {"http://10.1.2.3:9000", "http", "10.1.2.3", 9000, true},
      {"storage-host:abc", "https", "storage-host", 443, false},
      {"storage-host?x=1", "https", "storage-host", 443, false},
      {"HTTP://storage-host", "https", "HTTP", 443, false},  // the scheme test is case-sensitive
  };
  for (const auto& c : cases) {
    auto client = MakeClient(c.endpoint);
    const auto& u = client.conf().urlHolder_;
    EXPECT_EQ(u.scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(u.host, c.host) << c.endpoint;
    EXPECT_EQ(u.port, c.port) << c.endpoint;
    // Path style is on for the IP address only: a bucket name cannot be put in front of an address
    // as it can before a host name.
    EXPECT_EQ(client.conf().pathStyle, c.pathStyle) << c.endpoint;
  }
  // An endpoint of blanks alone is refused when the client is made, not at the first request.
  auto empty = zek::New("AK", "SK", "   ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "endpoint is not set");
}

TEST(Config, Defaults) {
  auto client =
      MakeClient("storage-host", "AK", "SK", {zek::WithSocketTimeout(7), zek::WithConnectTimeout(-1)});
  const auto& c = client.conf();
  // The negative connect timeout passed above is not kept and the default of 60 applies, while the
  // socket timeout of 7 is taken as given.
  EXPECT_EQ(c.connectTimeout, 60);
  EXPECT_EQ(c.socketTimeout, 7);
  EXPECT_EQ(c.finalTimeout, 70);
  EXPECT_EQ(c.headerTimeout, 60);
  EXPECT_EQ(c.maxRetryCount, 3);
  EXPECT_EQ(c.maxConnsPerHost, 1000);
  EXPECT_EQ(c.signature, "v2");
  EXPECT_EQ(c.region, "region");
  EXPECT_TRUE(c.sslVerify);
  // The whole text is compared, line breaks included, so any change to its layout fails here. It
  // contains neither the access key nor the secret key.
  EXPECT_EQ(c.String(),
            "[endpoint:storage-host, signature:v2, pathStyle:false, region:region\nconnectTimeout:60, "
            "socketTimeout:7, headerTimeout:60, idleConnTimeout:0\nmaxRetryCount:3, maxConnsPerHost:1000, "
            "sslVerify:true]");
}

TEST(Config, Proxy) {
  auto client = MakeClient("storage-host", "AK", "SK", {zek::WithProxyUrl(" proxy-host:3128 ")});
  // The blanks are trimmed and a missing scheme becomes http. The transport is checked as well,
  // since a proxy stored only in the configuration would not affect any connection.
  EXPECT_EQ(client.conf().proxyUrl, "http://proxy-host:3128");
  EXPECT_EQ(client.transport()->options().proxyUrl, "http://proxy-host:3128");
  // The unclosed bracket makes New itself fail, so a malformed proxy never reaches a request.
  EXPECT_FALSE(zek::New("AK", "SK", "storage-host", {zek::WithProxyUrl("http://[bad")}).ok());
}

TEST(FormatUrls, Table) {
  struct Case {
    std::string endpoint, bucket, key;
    wire::ParamMap params;
    std::string url, canonical;
  };
  // The two results differ on purpose. The URL carries all parameters with escaped values, while
  // the canonical text keeps only the signed ones and leaves their values raw: "x/y" is x%2Fy in
  // the URL only, and prefix is missing from the canonical text. The key is escaped in both. With
  // no key, the canonical text ends in "/b/" for a bucket in the host name, but in "/b" for path
  // style.
  const std::vector<Case> cases = {
      {"https://storage-host:8443", "b", "k", {}, "https://b.storage-host:8443/k", "/b/k"},
      {"http://10.1.2.3:9000", "b", "k", {}, "http://10.1.2.3:9000/b/k", "/b/k"},
      {"http://10.1.2.3:9000", "b", "", {}, "http://10.1.2.3:9000/b", "/b"},
      {"http://storage-host", "", "", {}, "http://storage-host:80", "/"},
      {"http://10.1.2.3", "b", "a b/c+d", {}, "http://10.1.2.3:80/b/a%20b%2Fc%2Bd", "/b/a%20b%2Fc%2Bd"},
      {"http://storage-host",
       "b",
       "",
       {{"uploads", ""}, {"prefix", "a b"}},
       "http://b.storage-host:80?prefix=a+b&uploads",
       "/b/?uploads"},
      {"http://storage-host",
       "b",
       "k",
       {{"uploadId", "x/y"}},
       "http://b.storage-host:80/k?uploadId=x%2Fy",
       "/b/k?uploadId=x/y"},
      {"http://storage-host",
       "b",
       "k",
       {{"x-amz-security-token", "t/1"}, {"partNumber", "2"}},
       "http://b.storage-host:80/k?partNumber=2&x-amz-security-token=t%2F1",
       "/b/k?partNumber=2&x-amz-security-token=t/1"},
  };
  for (const auto& c : cases) {
    // Each row needs its own client, because the addressing style and the port come from the
    // endpoint.
    auto client = MakeClient(c.endpoint);
    auto [url, canonical] = client.conf().formatUrls(c.bucket, c.key, c.params);
    EXPECT_EQ(url, c.url) << c.endpoint << " " << c.key;
    EXPECT_EQ(canonical, c.canonical) << c.endpoint << " " << c.key;
  }
}

TEST(HeaderFilter, KeepsAllowedAndPrefixedConvertsOthersOnWrite) {
  // Names in this map are case-sensitive, so x-amz-acl and X-Amz-Acl are two entries. The prefix
  // test is case-sensitive too: the capitalized one is treated as an unknown header and becomes
  // x-amz-meta-x-amz-acl. RANGE, in contrast, is recognized in any case and keeps its spelling.
  // Names are trimmed, and a blank one is dropped.
  const wire::HeaderMap in = {{"X-Custom", {"1", "2"}}, {"x-amz-acl", {"private"}},
                              {"X-Amz-Acl", {"p"}},     {" Content-Type ", {"text/plain"}},
                              {"RANGE", {"bytes=0-0"}}, {"x-zek-fs-file-interface", {"Enabled"}},
                              {"  ", {"dropped"}}};
  const wire::HeaderMap put = zek::prepareHeaders(in, true);
  const wire::HeaderMap wantPut = {{"x-amz-meta-x-custom", {"1", "2"}},
                                   {"x-amz-acl", {"private"}},
                                   {"x-amz-meta-x-amz-acl", {"p"}},
                                   {"Content-Type", {"text/plain"}},
                                   {"RANGE", {"bytes=0-0"}},
                                   {"x-zek-fs-file-interface", {"Enabled"}}};
  EXPECT_EQ(put, wantPut);
  // With false, unknown headers are dropped instead of being turned into metadata.
  const wire::HeaderMap get = zek::prepareHeaders(in, false);
  const wire::HeaderMap wantGet = {{"x-amz-acl", {"private"}},
                                   {"Content-Type", {"text/plain"}},
                                   {"RANGE", {"bytes=0-0"}},
                                   {"x-zek-fs-file-interface", {"Enabled"}}};
  EXPECT_EQ(get, wantGet);
}

TEST(Masking, HeadersAndSignedUrls) {
  const wire::HeaderMap h = {{"Authorization", {"AWS AK:sig"}},
                             {"x-amz-security-token", {"TOKEN1"}},
                             {"x-zek-security-token", {"TOKEN2"}},
                             {"x-amz-server-side-encryption-customer-key", {"KEY1"}},
                             {"x-amz-copy-source-server-side-encryption-customer-key", {"KEY2"}},
                             {"Content-Type", {"text/plain"}}};
  const std::string text = wire::maskedHeaderText(h);
  // Every secret has its own text, so a failure tells which header leaked. For Authorization the
  // name must be missing too, not just its value.
  for (const char* secret : {"sig", "TOKEN1", "TOKEN2", "KEY1", "KEY2", "Authorization"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("Content-Type:[text/plain]"), std::string::npos) << text;

  // The secret values contain percent escapes, and the mask must cover them up to the next "&" or
  // the end of the URL. The access key id and the expiry stay readable.
  const std::string url =
      "https://b.h:443/k?x-amz-security-token=T%2B1&AWSAccessKeyId=AK&Expires=5&Signature=S%2Fig";
  const std::string logged = zek::prepareLogSignedURL(url);
  EXPECT_EQ(logged,
            "https://b.h:443/k?x-amz-security-token=******&AWSAccessKeyId=AK&Expires=5&Signature=******");
}

// The debug log of a signed request shows neither the signature nor the token.
TEST(Masking, DebugLogHoldsNoSecret) {
  // The folder is declared first, so it is removed only after everything declared later in this
  // test is gone.
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/sdk";
  ASSERT_FALSE(wire::InitLogWithCacheCnt(path, 0, 0, wire::LEVEL_DEBUG, false, 1));
  auto client = MakeClient("http://10.1.2.3:9000", "AK", "SK", {zek::WithSecurityToken("SECRETTOKEN")});
  wire::HeaderMap h;
  ASSERT_TRUE(client.doAuth("GET", "b", "k", {}, h, "", true, false).ok());
  // The signature depends on the current date, so the text to search for is cut from the header
  // behind "AWS AK:".
  const std::string signature = h["Authorization"][0].substr(std::string("AWS AK:").size());
  wire::DoLog(wire::LEVEL_DEBUG, "Request headers: %v", wire::maskedHeaderText(h));
  // The log is closed before it is read, so that no buffered line is missing from the search.
  wire::CloseLog();
  std::ifstream in(path + ".log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  // These two positive checks give the negative ones below their meaning: an empty log would also
  // hold no secret.
  EXPECT_NE(log.find("The v2 auth stringToSign"), std::string::npos);
  EXPECT_NE(log.find("x-amz-security-token:******"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRETTOKEN"), std::string::npos) << log;
  EXPECT_EQ(log.find(signature), std::string::npos) << log;
}

TEST(SetHeaderPrefix, SetsOrRefuses) {
  wire::HeaderMap h;
  wire::ParamMap p;
  // setHeaderPrefix returns a function that acts on the header and parameter maps. It puts x-amz-
  // before the name, and a false result means success.
  EXPECT_FALSE(zek::setHeaderPrefix("request-payer", "requester")(h, p));
  EXPECT_EQ(h["x-amz-request-payer"], std::vector<std::string>{"requester"});
  // A value of blanks alone counts as empty. The error names the header as the caller gave it,
  // without the prefix.
  auto err = zek::setHeaderPrefix("request-payer", "  ")(h, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "set header request-payer with empty value");
}

}  // namespace
