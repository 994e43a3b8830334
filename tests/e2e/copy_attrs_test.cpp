// A copy without -meta keeps every content header and the user metadata of
// its source on each road: a server-side copy in one request and in parts,
// and a copy from a second endpoint in one PUT and in parts.
#include "transfer_e2e.h"

namespace e2e {
namespace {

// One size serves as the emulators' minimum part size, the -threshold and the -ps of the runs in
// parts, so the three must change together.
constexpr int64_t kPart = 20 * 1024;

class CopyAttrsTest : public TransferE2E {};

TEST_F(CopyAttrsTest, CopyWithoutMetaKeepsTheSourceHeadersOnEveryRoad) {
  // The second endpoint has its own key pair, and the Crr settings must be in the configuration
  // before the first -crr run reads them.
  Emulator far(WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
  writeConfig({{"akCrr", "FARAK"}, {"skCrr", "FARSK"}, {"endpointCrr", far.endpoint()}});
  emu_.SetMinPartSize(kPart);
  far.SetMinPartSize(kPart);

  const std::string small = "small body";
  // 5 * 20480 + 77 = 102477 bytes: at 20480 bytes a part, that is five full parts and a last one
  // of 77 bytes.
  const std::string big(5 * kPart + 77, 'b');
  // This list is both what the sources are stored with and what each copy must return, so a pair
  // added here is checked on all four roads.
  const std::vector<std::pair<std::string, std::string>> srcHeaders = {
      {"Cache-Control", "max-age=7"},
      {"Content-Disposition", "attachment; filename=\"s.bin\""},
      {"Content-Encoding", "identity"},
      {"Content-Language", "fr-BE"},
      {"Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
      {"Content-Type", "text/x-src"},
      {"x-amz-meta-owner", "kept"}};
  ASSERT_EQ(emu_.Raw("PUT", "/bkt/src-small", srcHeaders, small).status, 200);
  ASSERT_EQ(emu_.Raw("PUT", "/bkt/src-big", srcHeaders, big).status, 200);
  ASSERT_EQ(far.Raw("PUT", "/far/src-small", srcHeaders, small).status, 200);
  ASSERT_EQ(far.Raw("PUT", "/far/src-big", srcHeaders, big).status, 200);

  const std::string threshold = "-threshold=" + std::to_string(kPart);
  const std::string parts = "-ps=" + std::to_string(kPart);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string key, body;
  } cases[] = {
      {"copy in one request", {"cp", "zek://bkt/src-small", "zek://dst/cp-small"}, "cp-small", small},
      {"copy in parts", {"cp", "zek://bkt/src-big", "zek://dst/cp-big", threshold, parts}, "cp-big", big},
      {"cross-endpoint copy in one PUT",
       {"cp", "zek://far/src-small", "zek://dst/crr-small", "-crr"},
       "crr-small",
       small},
      {"cross-endpoint copy in parts",
       {"cp", "zek://far/src-big", "zek://dst/crr-big", "-crr", threshold, parts},
       "crr-big",
       big},
  };
  for (const auto& c : cases) {
    RunResult r = zek(c.args);
    ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    // The destination is in emu_ for the -crr cases too; only their source is in far.
    auto head = emu_.Raw("HEAD", "/dst/" + c.key);
    ASSERT_EQ(head.status, 200) << c.name;
    for (const auto& [name, value] : srcHeaders) {
      std::string lower = name;
      // The cast matters because std::tolower is undefined for a negative char.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(head.Header(lower), value) << c.name << ": " << name;
    }
    // Kept headers on a truncated object must not pass, so the body is compared as well.
    EXPECT_EQ(get("dst", c.key), c.body) << c.name;
  }
}

}  // namespace
}  // namespace e2e
