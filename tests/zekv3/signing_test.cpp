// Construction, URL forming and signing of the v3 line. The expected strings
// to sign and signatures were computed apart from this code (HMAC-SHA1 in
// Base64 over the texts shown).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zekv3/client.h"

namespace {

using wire::HeaderMap;
using wire::ParamMap;

// The date is part of the signed text, so it is fixed to make the signatures repeatable. doAuth
// keeps a Date header that is already there.
constexpr const char* kDate = "Mon, 14 Dec 2026 12:00:00 GMT";

// Makes a client with the given signature setting, which an IPv4 endpoint overrides. Empty keys
// give a client that sends its requests unsigned.
zekv3::ZekClient client(const std::string& endpoint, const std::string& signature,
                        const std::string& token = "", const std::string& ak = "AK",
                        const std::string& sk = "SECRET") {
  auto c = zekv3::New(ak, sk, endpoint, {zekv3::WithSecurityToken(token), zekv3::WithSignature(signature)});
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

std::string first(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? "<absent>" : it->second[0];
}

TEST(ZekV3Config, EndpointParseAndDefaults) {
  struct Case {
    std::string endpoint, signature;
    std::string scheme, host;
    int port;
    bool pathStyle;
    std::string effectiveSignature;
  };
  // A missing scheme means https, and an empty signature means v2. An IPv4 host forces path style
  // and v2 even when ZEK is asked for. The query is cut off, and a port that is no number falls
  // back to the scheme's default. The scheme is matched in lower case only, so in the last row
  // "HTTP" is taken for the host, with https and 443 as defaults.
  const std::vector<Case> cases = {
      {"https://zek.example.com:8443/", "ZEK", "https", "zek.example.com", 8443, false, "ZEK"},
      {"zek.example.com", "", "https", "zek.example.com", 443, false, "v2"},
      {"http://zek.example.com", "ZEK", "http", "zek.example.com", 80, false, "ZEK"},
      {"http://10.1.2.3:9000", "ZEK", "http", "10.1.2.3", 9000, true, "v2"},
      {"  http://zek.example.com/?x=1 ", "v2", "http", "zek.example.com", 80, false, "v2"},
      {"http://zek.example.com:abc", "ZEK", "http", "zek.example.com", 80, false, "ZEK"},
      {"HTTP://zek.example.com", "ZEK", "https", "HTTP", 443, false, "ZEK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto made = zekv3::New("AK", "SK", c.endpoint, {zekv3::WithSignature(c.signature)});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    const zekv3::Config& conf = made->conf();
    EXPECT_EQ(conf.urlHolder_.scheme, c.scheme);
    EXPECT_EQ(conf.urlHolder_.host, c.host);
    EXPECT_EQ(conf.urlHolder_.port, c.port);
    EXPECT_EQ(conf.pathStyle, c.pathStyle);
    EXPECT_EQ(conf.signature, c.effectiveSignature);
  }
  // Spaces and trailing slashes are stripped before the test for an empty endpoint, so "///" is
  // refused like "".
  for (const char* blank : {"", "   ", "///"}) {
    auto made = zekv3::New("AK", "SK", blank);
    ASSERT_FALSE(made.ok()) << blank;
    EXPECT_EQ(made.error().Text(), "endpoint is not set");
  }
}

TEST(ZekV3Config, NumericDefaultsKeepAZeroRetryCount) {
  // A timeout of zero is replaced by the default of 60, but a retry count of zero is a real choice
  // and is kept. Only a negative count, tried below, falls back to 3.
  auto made = zekv3::New("AK", "SK", "http://h", {zekv3::WithSocketTimeout(0), zekv3::WithMaxRetryCount(0)});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->conf().socketTimeout, 60);
  EXPECT_EQ(made->conf().finalTimeout, 600);
  EXPECT_EQ(made->conf().maxRetryCount, 0);
  EXPECT_EQ(made->conf().maxRedirectCount, 3);
  EXPECT_EQ(made->conf().maxConnsPerHost, 1000);
  auto negative = zekv3::New("AK", "SK", "http://h", {zekv3::WithMaxRetryCount(-5)});
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->conf().maxRetryCount, 3);
  EXPECT_EQ(negative->conf().String(),
            "[endpoint:http://h, signature:v2, pathStyle:false, region:region\n"
            "connectTimeout:60, socketTimeout:60, headerTimeout:60, idleConnTimeout:0\n"
            "maxRetryCount:3, maxConnsPerHost:1000, sslVerify:true, maxRedirectCount:3]");
  // A malformed proxy address makes the construction itself fail, so the error doesn't wait for
  // the first request.
  auto badProxy = zekv3::New("AK", "SK", "http://h", {zekv3::WithProxyUrl("http://[bad")});
  EXPECT_FALSE(badProxy.ok());
}

TEST(ZekV3Config, SecurityTokenAndProviders) {
  // The spaces around the access key are trimmed; left in, they would end up in the Authorization
  // header.
  auto made = zekv3::New(" AK ", "SK", "http://h", {zekv3::WithSecurityToken("TOK")});
  ASSERT_TRUE(made.ok());
  const auto sh = made->getSecurity();
  EXPECT_EQ(sh.AK, "AK");
  EXPECT_EQ(sh.SK, "SK");
  EXPECT_EQ(sh.SecurityToken, "TOK");
  // A source with an access key but no secret key is passed over.
  auto partial =
      zekv3::New("AK", "", "http://h",
                 {zekv3::WithSecurityProviders({nullptr, wire::NewBasicSecurityProvider("A2", "S2", "")})});
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->getSecurity().AK, "A2");
  // New was given its own key pair, a null source and A2, yet the list holds two entries.
  EXPECT_EQ(partial->conf().securityProviders.size(), 2u);
}

TEST(ZekV3Urls, ObjectKeys) {
  // Slashes stay, and so do empty segments. Dots are encoded only where a whole segment is "." or
  // "..", since URL handling may fold such segments and so address another object; "..." and
  // "b..c" are left alone. A space becomes %20 here, but + in a query. Other characters are
  // encoded byte by byte from their UTF-8 form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b/c+d", "a%20b/c%2Bd"}, {"dir/file.txt", "dir/file.txt"},
      {"../x", "%2E%2E/x"},       {"a/./b", "a/%2E/b"},
      {"a/..", "a/%2E%2E"},       {"a/.../b..c/.d", "a/.../b..c/.d"},
      {"a//b/", "a//b/"},         {"\xe4\xb8\xad?#%", "%E4%B8%AD%3F%23%25"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(zekv3::prepareObjectKey(key), want) << key;
}

TEST(ZekV3Urls, BaseUrlsAndQueries) {
  auto vhost = client("http://zek.localhost:8080", "ZEK");
  auto path = client("http://127.0.0.1:9000", "ZEK");
  // The pair holds the base URL and the resource to sign. In virtual-host style the bucket moves
  // into the host name, but the signed resource still starts with it and ends in a slash, "/b/".
  // In path style it is "/b" without the slash.
  EXPECT_EQ(vhost.formatUrls("", "", {}),
            std::make_pair(std::string("http://zek.localhost:8080"), std::string("/")));
  EXPECT_EQ(vhost.formatUrls("b", "", {}),
            std::make_pair(std::string("http://b.zek.localhost:8080"), std::string("/b/")));
  EXPECT_EQ(path.formatUrls("b", "", {}),
            std::make_pair(std::string("http://127.0.0.1:9000/b"), std::string("/b")));
  EXPECT_EQ(path.formatUrls("b", "k", {}),
            std::make_pair(std::string("http://127.0.0.1:9000/b/k"), std::string("/b/k")));

  // The query is sorted by name, and an empty value is written without an equals sign. The signed
  // resource takes only some parameters: uploads is in it, prefix is not.
  auto [url, canonical] = vhost.formatUrls("b", "", {{"uploads", ""}, {"prefix", "x y"}});
  EXPECT_EQ(url, "http://b.zek.localhost:8080?prefix=x+y&uploads");
  EXPECT_EQ(canonical, "/b/?uploads");
  // versionId is signed while key-marker is only sent.
  std::tie(url, canonical) = vhost.formatUrls("b", "o", {{"versionId", "v1"}, {"key-marker", "k"}});
  EXPECT_EQ(url, "http://b.zek.localhost:8080/o?key-marker=k&versionId=v1");
  EXPECT_EQ(canonical, "/b/o?versionId=v1");
  // A parameter under the family's prefix is signed in that family only.
  std::tie(url, canonical) = vhost.formatUrls("b", "", {{"x-zek-foo", "1"}, {"x-amz-foo", "2"}});
  EXPECT_EQ(canonical, "/b/?x-zek-foo=1");
  std::tie(url, canonical) = path.formatUrls("b", "", {{"x-zek-foo", "1"}, {"x-amz-foo", "2"}});
  EXPECT_EQ(canonical, "/b?x-amz-foo=2");
}

TEST(ZekV3Signing, HeaderFilter) {
  const HeaderMap in = {{"Color", {"red"}},         {"X-ZEK-Thing", {"1"}},           {"x-amz-meta-a", {"2"}},
                        {"x-zek-acl", {"private"}}, {"Content-Type", {"text/plain"}}, {" ", {"dropped"}}};
  // The first flag turns unknown names into metadata, and the second picks the native prefix. Six
  // headers go in and five come out, because the blank name is dropped.
  const HeaderMap put = zekv3::prepareHeaders(in, true, true);
  EXPECT_EQ(first(put, "x-zek-meta-color"), "red");
  EXPECT_EQ(first(put, "x-zek-meta-x-zek-thing"), "1");  // the prefix test is case-sensitive
  EXPECT_EQ(first(put, "x-amz-meta-a"), "2");
  EXPECT_EQ(first(put, "x-zek-acl"), "private");
  EXPECT_EQ(first(put, "Content-Type"), "text/plain");
  EXPECT_EQ(put.size(), 5u);
  // Without the metadata flag an unknown name is dropped altogether, neither renamed nor passed
  // on.
  const HeaderMap get = zekv3::prepareHeaders(in, false, false);
  EXPECT_EQ(get.count("Color") + get.count("x-amz-meta-color") + get.count("X-ZEK-Thing"), 0u);
  const HeaderMap s3put = zekv3::prepareHeaders(in, true, false);
  EXPECT_EQ(first(s3put, "x-amz-meta-color"), "red");
}

TEST(ZekV3Signing, NativeVectorWithTokenAndMetadata) {
  auto c = client("http://zek.localhost:8080", "ZEK", "TOKEN");
  HeaderMap headers = zekv3::prepareHeaders({{"Content-Type", {"text/plain"}},
                                             {"Color", {"  red "}},
                                             {"x-amz-meta-skip", {"1"}},
                                             {"x-zek-acl", {"private"}},
                                             {"Date", {kDate}}},
                                            true, true);
  // doAuth changes the header map in place, adding the host, the token and the Authorization
  // header, and returns the URL to request.
  auto url = c.doAuth("PUT", "bkt", "a b/c+d", {}, headers, "");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://bkt.zek.localhost:8080/a%20b/c%2Bd");
  EXPECT_EQ(first(headers, "Host"), "bkt.zek.localhost:8080");
  EXPECT_EQ(first(headers, "x-zek-security-token"), "TOKEN");
  EXPECT_EQ(first(headers, "Date"), kDate);
  // The lines are the method, an empty Content-MD5, the type, the date, the family's headers
  // sorted by name and the resource with its key encoded. The value "  red " is signed trimmed.
  // x-amz-meta-skip belongs to the other family and is left out, while the token is included, so
  // it must be set before signing.
  EXPECT_EQ(zekv3::getV2StringToSign("PUT", "/bkt/a%20b/c%2Bd", headers, true),
            "PUT\n\ntext/plain\nMon, 14 Dec 2026 12:00:00 GMT\nx-zek-acl:private\nx-zek-meta-color:red\n"
            "x-zek-security-token:TOKEN\n/bkt/a%20b/c%2Bd");
  EXPECT_EQ(first(headers, "Authorization"), "ZEK AK:dpQ3IBwWW+AsolbI/lkePnMQlik=");
}

TEST(ZekV3Signing, S3VectorOnAnAddressEndpoint) {
  auto c = client("http://127.0.0.1:9000", "ZEK");  // an IPv4 endpoint signs in the S3 V2 style
  HeaderMap headers = {{"Date", {kDate}}, {"x-zek-meta-a", {"sent, not signed"}}};
  auto url = c.doAuth("GET", "bkt", "",
                      {{"versionId", "v1"}, {"key-marker", "k"}, {"x-amz-foo", "bar"}, {"x-zek-foo", "baz"}},
                      headers, "");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://127.0.0.1:9000/bkt?key-marker=k&versionId=v1&x-amz-foo=bar&x-zek-foo=baz");
  EXPECT_EQ(first(headers, "Authorization"), "AWS AK:5XBVOEcgvWFdXyl/9ik3c6W1wyA=");
  EXPECT_EQ(first(headers, "Host"), "127.0.0.1:9000");
}

TEST(ZekV3Signing, NativeVectorWithDotSegmentsAndQuery) {
  auto c = client("http://zek.localhost:8080", "ZEK");
  HeaderMap headers = {{"Date", {kDate}}, {"Content-MD5", {"MD5=="}}};
  // The last argument replaces the Host header only; the URL still leads to the bucket's own host.
  // When it is empty, the header is taken from the URL, as in the tests above.
  auto url = c.doAuth("POST", "bkt", "../x", {{"uploads", ""}, {"x-zek-foo", "b r"}}, headers, "other:1");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://bkt.zek.localhost:8080/%2E%2E/x?uploads&x-zek-foo=b+r");
  EXPECT_EQ(first(headers, "Host"), "other:1");
  EXPECT_EQ(first(headers, "Authorization"), "ZEK AK:wMN7+Qn+kf89bZezGQM8azfh0k8=");
}

TEST(ZekV3Signing, NoCredentialsNoAuthorizationAndEncodedValues) {
  auto c = client("http://zek.localhost:8080", "ZEK", "", "", "");
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, "cd"
  // would be read as part of \xad.
  HeaderMap headers = {{"x-zek-meta-name",
                        {"ab\xe4\xb8\xad"
                         "cd"}}};
  auto url = c.doAuth("GET", "bkt", "k", {}, headers, "");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(headers.count("x-zek-security-token"), 0u);
  EXPECT_EQ(first(headers, "Host"), "bkt.zek.localhost:8080");
  // Without keys the request still gets a host and a date; only the signature and the token are
  // left out.
  EXPECT_NE(first(headers, "Date"), "<absent>");
  // Only the bytes outside ASCII are percent-encoded, and the letters around them stay readable.
  EXPECT_EQ(first(headers, "x-zek-meta-name"), "ab%E4%B8%ADcd");
}

TEST(ZekV3Signing, TheFirstDateServesLaterAttempts) {
  auto c = client("http://zek.localhost:8080", "ZEK");
  HeaderMap headers;
  ASSERT_TRUE(c.doAuth("GET", "bkt", "", {}, headers, "").ok());
  // Both values are copied out first because the second call works on the same map. The date of
  // the first call is kept, and the Authorization header already there doesn't enter the signed
  // text, so the signature comes out the same.
  const std::string date = first(headers, "Date");
  const std::string auth = first(headers, "Authorization");
  ASSERT_TRUE(c.doAuth("GET", "bkt", "", {}, headers, "").ok());
  EXPECT_EQ(first(headers, "Date"), date);
  EXPECT_EQ(first(headers, "Authorization"), auth);
}

}  // namespace
