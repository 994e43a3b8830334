// The content headers of -meta (Cache-Control, Content-Disposition,
// Content-Encoding, Content-Language, Expires, Content-Type) reach the
// object on every road that writes one: uploads in one PUT and in parts,
// server-side copies with REPLACE in one request and in parts, and copies
// from a second endpoint in one PUT and in parts. The other -meta entries
// stay user metadata.
#include "transfer_e2e.h"

namespace e2e {
namespace {

constexpr int64_t kPart = 20 * 1024;

class MetaHeadersTest : public TransferE2E {};

TEST_F(MetaHeadersTest, EveryWriteStoresTheSixContentHeaders) {
  Emulator far(WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
  writeConfig({{"akCrr", "FARAK"}, {"skCrr", "FARSK"}, {"endpointCrr", far.endpoint()}});
  emu_.SetMinPartSize(kPart);
  far.SetMinPartSize(kPart);

  const std::string small = "small body";
  const std::string big(5 * kPart + 77, 'b');
  writeLocal("small.txt", small);
  writeLocal("big.bin", big);
  // Sources with a content type and user metadata of their own.
  const std::vector<std::pair<std::string, std::string>> srcHeaders = {{"Content-Type", "text/x-src"},
                                                                       {"x-amz-meta-src", "kept"}};
  ASSERT_EQ(emu_.Raw("PUT", "/bkt/src-small", srcHeaders, small).status, 200);
  ASSERT_EQ(emu_.Raw("PUT", "/bkt/src-big", srcHeaders, big).status, 200);
  ASSERT_EQ(far.Raw("PUT", "/far/src-small", srcHeaders, small).status, 200);
  ASSERT_EQ(far.Raw("PUT", "/far/src-big", srcHeaders, big).status, 200);

  // The Expires date holds ":" as every HTTP date does.
  const std::string meta =
      "-meta=Cache-Control:no-cache#Content-Disposition:attachment; "
      "filename=\"r.txt\"#Content-Encoding:identity"
      "#Content-Language:de-CH#Expires:Thu, 01 Dec 2033 16:00:00 GMT#Content-Type:text/x-meta#k:v";
  const std::string threshold = "-threshold=" + std::to_string(kPart);
  const std::string parts = "-ps=" + std::to_string(kPart);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string key, body;
    bool fromSource;  // a copy also keeps the source's user metadata
  } cases[] = {
      {"upload in one PUT", {"cp", local("small.txt"), "zek://dst/up-small"}, "up-small", small, false},
      {"upload in parts",
       {"cp", local("big.bin"), "zek://dst/up-big", threshold, parts},
       "up-big",
       big,
       false},
      {"copy in one request", {"cp", "zek://bkt/src-small", "zek://dst/cp-small"}, "cp-small", small, true},
      {"copy in parts",
       {"cp", "zek://bkt/src-big", "zek://dst/cp-big", threshold, parts},
       "cp-big",
       big,
       true},
      {"cross-endpoint copy in one PUT",
       {"cp", "zek://far/src-small", "zek://dst/crr-small", "-crr"},
       "crr-small",
       small,
       true},
      {"cross-endpoint copy in parts",
       {"cp", "zek://far/src-big", "zek://dst/crr-big", "-crr", threshold, parts},
       "crr-big",
       big,
       true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(meta);
    RunResult r = zek(args);
    ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    auto head = emu_.Raw("HEAD", "/dst/" + c.key);
    ASSERT_EQ(head.status, 200) << c.name;
    EXPECT_EQ(head.Header("cache-control"), "no-cache") << c.name;
    EXPECT_EQ(head.Header("content-disposition"), "attachment; filename=\"r.txt\"") << c.name;
    EXPECT_EQ(head.Header("content-encoding"), "identity") << c.name;
    EXPECT_EQ(head.Header("content-language"), "de-CH") << c.name;
    EXPECT_EQ(head.Header("expires"), "Thu, 01 Dec 2033 16:00:00 GMT") << c.name;
    EXPECT_EQ(head.Header("content-type"), "text/x-meta") << c.name;
    EXPECT_EQ(head.Header("x-amz-meta-k"), "v") << c.name;
    EXPECT_EQ(head.Header("x-amz-meta-src"), c.fromSource ? "kept" : "") << c.name;
    // The header entries are not stored again as user metadata.
    for (const auto& [name, value] : head.headers) {
      EXPECT_TRUE(name == "x-amz-meta-k" || name == "x-amz-meta-src" ||
                  !assist::HasPrefix(name, "x-amz-meta-"))
          << c.name << ": " << name;
    }
    EXPECT_EQ(get("dst", c.key), c.body) << c.name;
  }
}

// Without a Content-Type entry a copy with REPLACE keeps the source's type,
// and the other content entries still arrive.
TEST_F(MetaHeadersTest, ReplaceCopyWithoutTypeKeepsTheSourceType) {
  ASSERT_EQ(emu_.Raw("PUT", "/bkt/src", {{"Content-Type", "text/x-src"}}, "body").status, 200);
  RunResult r = zek({"cp", "zek://bkt/src", "zek://dst/copy", "-meta=Cache-Control:max-age=60#k:v"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto head = emu_.Raw("HEAD", "/dst/copy");
  EXPECT_EQ(head.Header("content-type"), "text/x-src");
  EXPECT_EQ(head.Header("cache-control"), "max-age=60");
  EXPECT_EQ(head.Header("x-amz-meta-k"), "v");
}

}  // namespace
}  // namespace e2e
