// stat run as a user runs it, against the emulator, on both signing styles
// (the command always talks through the v2 client line).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "styles_e2e.h"

namespace e2e {
namespace {

// Lays out buckets and objects with unsigned requests, runs `stat` on them and compares the text
// it prints, where each label stands on a line of its own with its value indented below.
// Expectations pin either the exact text or a run of neighbouring labels, so the order of the
// labels matters as well as their values. Labels that do not apply have to be absent rather than
// printed empty. The emulator is shared by the whole suite, and the fixture resets it before each
// test.
class StatTest : public StyleE2E {
 protected:
  static std::string NoTime(const std::string& text) {
    static const std::regex kIso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
    return std::regex_replace(text, kIso, "TIME");
  }
};

TEST_P(StatTest, BucketProperties) {
  makeBucket("sbk");
  // 1536 bytes is 1.5 times 1024, so the two size formats can be told apart: 1.50KB when human
  // readable, 1536B when raw.
  put("sbk", "a", std::string(1536, 'x'));
  ASSERT_EQ(emu_->Raw("PUT", "/sbk?quota", {}, "<Quota><StorageQuota>4096</StorageQuota></Quota>").status,
            200);
  ASSERT_EQ(emu_->Raw("PUT", "/sbk?acl", {{"x-amz-acl", "public-read"}, {"Content-Length", "0"}}).status,
            200);
  writeConfig({{"humanReadableFormat", "true"}});
  auto r = zek({"stat", "zek://sbk", "-acl"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string head = "Bucket:\n  zek://sbk\nStorageClass:\n  standard\nLocation:\n  ";
  // A search from the end limited to position 0 matches only at the start, so this is a prefix
  // check. The expected text stops before the location's value, which stays unpinned.
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "BucketType:\n  OBJECT\nObjectNumber:\n  1\nSize:\n  1.50KB\nQuota:\n  4096\nAcl:\n  "
                  "public-read\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "AvailableZone:"));
  r = zek({"stat", "zek://sbk", "-bf=raw"});
  // The switch wins over humanReadableFormat=true, which is still in the configuration.
  EXPECT_TRUE(Has(r.out, "Size:\n  1536B\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "Acl:"));

  // A refused storage query leaves its labels out, and the run is fine.
  emu_->AddRule(
      R"({"method":"GET","bucket":"sbk","query":"storageinfo","status":403,"code":"AccessDenied"})");
  r = zek({"stat", "zek://sbk"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(Has(r.out, "ObjectNumber:") || Has(r.out, "Size:")) << r.out;
  // The rule covers only the storageinfo query, so the quota is still answered and printed.
  EXPECT_TRUE(Has(r.out, "Quota:\n  4096\n")) << r.out;

  // A file-system bucket over several zones.
  ASSERT_EQ(emu_->Raw("PUT", "/fsz",
                      {{"x-zek-fs-file-interface", "Enabled"},
                       {"x-zek-az-redundancy", "3az"},
                       {"Content-Length", "0"}})
                .status,
            200);
  r = zek({"stat", "zek://fsz"});
  EXPECT_TRUE(Has(r.out, "AvailableZone:\n  multi-az\nBucketType:\n  POSIX\n")) << r.out;
}

TEST_P(StatTest, ObjectProperties) {
  makeBucket("sbk");
  ASSERT_EQ(emu_->Raw("PUT", "/sbk/doc.txt",
                      {{"x-amz-meta-md5chksum", "XUFAKrxLKna5cZ2REBfFkg=="},
                       {"x-amz-meta-color", "blue"},
                       {"Content-Type", "text/plain"}},
                      "hello")
                .status,
            200);
  put("sbk", "only-md5", "");
  put("sbk", "dir/", "");
  auto r = zek({"stat", "zek://sbk/doc.txt", "-acl"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The whole output is compared, so an added, missing or moved label fails here. The md5chksum
  // metadata is shown under MD5 and left out of Metadata, where only color remains.
  EXPECT_EQ(NoTime(r.out),
            "Key:\n  zek://sbk/doc.txt\nLastModified:\n  TIME\nSize:\n  5B\nStorageClass:\n  standard\n"
            "MD5:\n  XUFAKrxLKna5cZ2REBfFkg==\nETag:\n  5d41402abc4b2a76b9719d911017c592\nContentType:\n  "
            "text/plain\n"
            "Type:\n  file\nMetadata:\n  color=blue\nAcl:\n  private\n");
  r = zek({"stat", "zek://sbk/dir/"});
  EXPECT_TRUE(Has(r.out, "Type:\n  folder\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "Metadata:") || Has(r.out, "MD5:")) << r.out;

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  // Exit code 6 goes with a 404 from the service, 3 with arguments refused by the tool.
  const std::vector<Case> cases = {
      {{"zek://sbk/missing"}, 6, "Error: Status [404]"},
      {{"zek://nosuch"}, 6, "Error: Status [404]"},
      {{"zek://sbk", "-bf=kb"}, 3, "Error: Invalid bf [kb], possible values are:[human-readable|raw]"},
      {{"zek://sbk", "-payer=me"},
       3,
       "Error: Invalid payer [me], possible values are:[requester]\nError: Invalid args, please refer to "
       "help doc"},
      {{"zek://AB"}, 3, "Error: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"stat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = zek(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
  }
}

// Both objects sit in a bucket made with the file interface enabled, unlike those of
// ObjectProperties.
TEST_P(StatTest, AModeHeaderDecidesTheType) {
  makeBucket("fsb", true);
  put("fsb", "d/", "");
  put("fsb", "f", "x");
  EXPECT_TRUE(Has(zek({"stat", "zek://fsb/d/"}).out, "Type:\n  folder\n"));
  EXPECT_TRUE(Has(zek({"stat", "zek://fsb/f"}).out, "Type:\n  file\n"));
}

// Runs each test above once per entry of kStyles; without it none of them would run.
INSTANTIATE_TEST_SUITE_P(Styles, StatTest, testing::ValuesIn(kStyles), StyleName);

}  // namespace
}  // namespace e2e
