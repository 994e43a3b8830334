// The rules the attempt loop decides by: which reply statuses are tried
// again, and the parts of a redirect's location (its scheme decides whether
// it is followed, its host whether it is signed afresh).
#include "wire/attempt.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/transport.h"

namespace {

TEST(LinePolicy, RetriedStatuses) {
  wire::LinePolicy listed;
  listed.retryStatuses = {408, 429, 501};
  wire::LinePolicy listedOnly = listed;
  listedOnly.retryServerErrors = false;
  const struct {
    int status;
    bool retried;      // with every server error retried
    bool listedAlone;  // with the listed statuses alone
  } cases[] = {
      {500, true, false},
      {502, true, false},
      {503, true, false},
      {599, true, false},
      // The server lacks the operation: another try cannot help, listed or not.
      {501, false, false},
      {408, true, true},
      {429, true, true},
      {499, false, false},
      {404, false, false},
      {403, false, false},
      {301, false, false},
      {200, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed.retries(c.status), c.retried) << c.status;
    EXPECT_EQ(listedOnly.retries(c.status), c.listedAlone) << c.status;
  }
}

TEST(ParseUrl, SchemeHostWithPortAndQuery) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    const char* query;
  } cases[] = {
      {"http://b.zek.localhost/k", "http", "b.zek.localhost", ""},
      {"HTTPS://b.zek.localhost:8443/dir/k?uploadId=7&partNumber=2", "https", "b.zek.localhost:8443",
       "uploadId=7&partNumber=2"},
      {"http://127.0.0.1:9000/b/k?acl", "http", "127.0.0.1:9000", "acl"},
      {"https://[::1]:443/b", "https", "[::1]:443", ""},
  };
  for (const auto& c : cases) {
    auto parsed = wire::ParseUrl(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->query, c.query) << c.url;
  }
  // A location without a scheme or a host is no place to send a request.
  for (const char* bad : {"b.zek.localhost/k", "/b/k", ""}) {
    EXPECT_FALSE(wire::ParseUrl(bad).ok()) << bad;
  }
}

}  // namespace
