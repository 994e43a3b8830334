// Object sizes that no object can have, served in a listing or a HEAD
// reply: each is a failed item with the documented exit code, never a crash,
// a part plan sized by it or a run that claims there was nothing to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class ServerSizesTest : public TransferE2E {};

const char* const kImpossibleSizes[] = {"-1", "9223372036854775807", "4611686018427387904", "53687091200001"};

std::string listingWithSize(const std::string& size) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>bkt</Name><Prefix>p/</Prefix>)"
         R"(<Marker></Marker><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated><Contents><Key>p/a</Key>)"
         R"(<LastModified>2026-01-01T00:00:00.000Z</LastModified><ETag>"5d41402abc4b2a76b9719d911017c592"</ETag>)"
         "<Size>" +
         size + "</Size><StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
}

TEST_F(ServerSizesTest, ImpossibleListedSizeIsAFailedItem) {
  put("bkt", "p/a", "hello");
  for (const char* size : kImpossibleSizes) {
    SCOPED_TRACE(size);
    emu_.ClearRules();
    nlohmann::json rule = {{"method", "GET"},   {"bucket", "bkt"}, {"key", ""},
                           {"query", "prefix"}, {"times", -1},     {"reply_body", listingWithSize(size)}};
    emu_.AddRule(rule.dump());
    const std::string out = local(std::string("out") + size);
    RunResult r = zek({"cp", "zek://bkt/p/", out, "-r", "-f"});
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Failed count:       1")) << r.out;
    EXPECT_FALSE(Contains(r.out, "No task to run")) << r.out;
    EXPECT_TRUE(Contains(reportText("failed"),
                         "The listed size of key [p/a] in the bucket [bkt] is not a possible object size"))
        << reportText("failed");
    EXPECT_FALSE(std::filesystem::exists(out + "/p/a"));
    EXPECT_EQ(objectReads(), 0);
  }
}

TEST_F(ServerSizesTest, ImpossibleHeadLengthFailsTheDownload) {
  put("bkt", "p/a", "hello");
  for (const char* size : kImpossibleSizes) {
    SCOPED_TRACE(size);
    emu_.ClearRules();
    emu_.ClearJournal();
    nlohmann::json rule = {
        {"method", "HEAD"}, {"key", "p/a"}, {"times", -1}, {"headers", {{"Content-Length", size}}}};
    emu_.AddRule(rule.dump());
    const std::string out = local(std::string("one") + size);
    RunResult r = zek({"cp", "zek://bkt/p/a", out});
    // The one operation asked for failed.
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Download failed")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(objectReads(), 0);
  }
}

}  // namespace
}  // namespace e2e
