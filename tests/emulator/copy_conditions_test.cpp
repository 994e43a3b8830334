// The conditions of copies as S3 reads them: x-amz-copy-source-if-match and
// the other source conditions of a copy and of an upload part copy (412
// PreconditionFailed), their precedence, and the ignore_range rule on part
// copies.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/emulator.h"
#include "wire_client.h"

namespace {

using emutest::Headers;
using emutest::XmlText;
using testsupport::EmulatorOptions;
using testsupport::HttpReply;

// Runs copies and part copies against an emulator and checks the status, error code, ETag and
// stored bytes that come back. Each test makes its own bucket, stores its source objects first and
// opens a multipart upload whose id the part copies then carry. The tables send the same
// conditions through both routes, so a rule kept on one and lost on the other shows up. Emulator
// rules are added only after the sources are in place, and the journal then tells which request a
// rule touched.
class CopyConditionsTest : public emutest::EmulatorSuite<CopyConditionsTest> {
 public:
  static EmulatorOptions Options() {
    EmulatorOptions options;
    // S3 refuses to complete an upload when a part other than the last is under 5 MiB; with a
    // minimum of 1 the five-byte parts used below can be completed.
    options.minPartSize = 1;
    return options;
  }

 protected:
  // Formats in UTC, as the literal GMT demands: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29
  // characters, well within the buffer.
  std::string HttpDate(time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }
  // The quoted ETag of an object (or copied part) that holds `data`.
  static std::string Tag(const std::string& data) {
    return std::string("\"").append(emutest::Md5Hex(data)).append("\"");
  }
  std::string Initiate(const std::string& bucket, const std::string& key) {
    HttpReply r = c_.Do("POST", "/" + bucket + "/" + key, "uploads", "?uploads");
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(r.status, 200) << r.body;
    return XmlText(r.body, "UploadId");
  }
};

TEST_F(CopyConditionsTest, SourceConditionsOfCopiesAndPartCopies) {
  Bucket("cc-b");
  const std::string data = "0123456789abcdefghij";
  ASSERT_EQ(Put("/cc-b/src", data).status, 200);
  const std::string etag = Tag(data);
  // An hour either side of now leaves the source's modification time clearly between the two
  // dates, whatever the one-second resolution of HTTP dates.
  const std::string past = HttpDate(time(nullptr) - 3600);
  const std::string future = HttpDate(time(nullptr) + 3600);
  struct Case {
    Headers conditions;
    int status;
  };
  // An if-match holds for the quoted tag, the bare digest, a list with one matching member, or
  // "*". With both dates an hour off, "unmodified since past" and "modified since future" are the
  // ones that fail.
  const Case cases[] = {
      {{{"x-amz-copy-source-if-match", etag}}, 200},
      {{{"x-amz-copy-source-if-match", emutest::Md5Hex(data)}}, 200},
      {{{"x-amz-copy-source-if-match", "\"other\", " + etag}}, 200},
      {{{"x-amz-copy-source-if-match", "*"}}, 200},
      {{{"x-amz-copy-source-if-match", "\"other\""}}, 412},
      // A holding if-match wins over a failing if-unmodified-since.
      {{{"x-amz-copy-source-if-match", etag}, {"x-amz-copy-source-if-unmodified-since", past}}, 200},
      {{{"x-amz-copy-source-if-unmodified-since", past}}, 412},
      {{{"x-amz-copy-source-if-unmodified-since", future}}, 200},
      {{{"x-amz-copy-source-if-none-match", etag}}, 412},
      // A holding if-none-match wins over a failing if-modified-since.
      {{{"x-amz-copy-source-if-none-match", "\"other\""}, {"x-amz-copy-source-if-modified-since", future}},
       200},
      {{{"x-amz-copy-source-if-modified-since", future}}, 412},
      {{{"x-amz-copy-source-if-modified-since", past}}, 200},
  };
  // One upload serves all cases; the case number doubles as part number, so no part overwrites
  // another.
  const std::string id = Initiate("cc-b", "dst");
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    Headers headers = c.conditions;
    headers.emplace_back("x-amz-copy-source", "/cc-b/src");
    HttpReply copied = Put("/cc-b/copy" + std::to_string(n), "", headers);
    EXPECT_EQ(copied.status, c.status) << n << " " << copied.body;
    if (c.status == 412) {
      EXPECT_EQ(XmlText(copied.body, "Code"), "PreconditionFailed") << n;
    }

    // Added only after the whole-object copy has been sent, so that request goes without a range.
    // Both ends are inclusive: 2-5 of the source is "2345".
    headers.emplace_back("x-amz-copy-source-range", "bytes=2-5");
    const std::string q = "partNumber=" + std::to_string(n) + "&uploadId=" + id;
    HttpReply part = c_.Do("PUT", "/cc-b/dst", q, "?" + q, "", headers);
    EXPECT_EQ(part.status, c.status) << n << " " << part.body;
    if (c.status == 200) {
      EXPECT_EQ(XmlText(part.body, "ETag"), Tag("2345")) << n;
    }
    if (c.status == 412) {
      EXPECT_EQ(XmlText(part.body, "Code"), "PreconditionFailed") << n;
    }
  }
}

// ignore_range makes a part copy take the whole source, as a server that
// does not honour x-amz-copy-source-range would.
TEST_F(CopyConditionsTest, IgnoreRangeRuleCopiesTheWholeSource) {
  Bucket("cc-r");
  const std::string data = "0123456789";
  ASSERT_EQ(Put("/cc-r/src", data).status, 200);
  const std::string id = Initiate("cc-r", "dst");
  // Matches part 1 alone, so part 2 sends the same headers and shows the range still honoured.
  emu_->AddRule(R"({"method":"PUT","part":1,"ignore_range":true})");
  const Headers headers = {{"x-amz-copy-source", "/cc-r/src"}, {"x-amz-copy-source-range", "bytes=0-3"}};
  for (int part : {1, 2}) {
    const std::string q = "partNumber=" + std::to_string(part) + "&uploadId=" + id;
    HttpReply r = c_.Do("PUT", "/cc-r/dst", q, "?" + q, "", headers);
    ASSERT_EQ(r.status, 200) << r.body;
    // Part 1 must carry the digest of all ten bytes, part 2 that of bytes 0 to 3.
    EXPECT_EQ(XmlText(r.body, "ETag"), Tag(part == 1 ? data : "0123")) << part;
  }
  auto journal = emu_->Journal();
  // Stops the test before size() - 2 could wrap around on a shorter journal.
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[journal.size() - 2].fault, "ignore_range");
  EXPECT_EQ(journal.back().fault, "");
}

// refuse_copy_if_match: a server that cannot judge a copy-source-if-match
// on a source uploaded in parts refuses it whatever the tag, and judges
// every other copy as usual. replace_source_with: the source is replaced
// before the copy reads it.
TEST_F(CopyConditionsTest, RefuseCopyIfMatchRuleRefusesOnlySourcesMadeOfParts) {
  Bucket("cc-p");
  const std::string single = "0123456789";
  ASSERT_EQ(Put("/cc-p/single", single).status, 200);
  const std::string uploaded = Initiate("cc-p", "parts");
  std::string complete = "<CompleteMultipartUpload>";
  for (int part : {1, 2}) {
    const std::string q = std::string("partNumber=") + std::to_string(part) + "&uploadId=" + uploaded;
    HttpReply r = c_.Do("PUT", "/cc-p/parts", q, "?" + q, part == 1 ? "abcde" : "fghij");
    ASSERT_EQ(r.status, 200) << r.body;
    complete += std::string("<Part><PartNumber>") + std::to_string(part) + "</PartNumber><ETag>" +
                r.Header("etag") + "</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  const std::string q = "uploadId=" + uploaded;
  ASSERT_EQ(c_.Do("POST", "/cc-p/parts", q, "?" + q, complete).status, 200);
  // Read back from the server because the ETag of an object completed from parts is not the MD5 of
  // its bytes, so Tag() cannot predict it.
  const std::string partsTag = c_.Do("HEAD", "/cc-p/parts").Header("etag");
  const std::string singleTag = Tag(single);
  // The first case expects a refusal from both the copy and the part copy, so the rule has to
  // outlast a single use.
  emu_->AddRule(R"({"times":-1,"refuse_copy_if_match":true})");
  // The first row sends the source's own current tag and still gets 412; the last is an ordinary
  // mismatch. An empty ifMatch means the header is left out.
  const struct {
    const char* source;
    std::string ifMatch;
    int status;
  } cases[] = {
      {"parts", partsTag, 412}, {"parts", "", 200},           {"single", singleTag, 200},
      {"single", "", 200},      {"single", "\"other\"", 412},
  };
  const std::string id = Initiate("cc-p", "dst");
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    Headers headers = {{"x-amz-copy-source", std::string("/cc-p/") + c.source}};
    if (!c.ifMatch.empty()) headers.emplace_back("x-amz-copy-source-if-match", c.ifMatch);
    EXPECT_EQ(Put(std::string("/cc-p/copy") + std::to_string(n), "", headers).status, c.status) << n;
    const std::string part = std::string("partNumber=") + std::to_string(n) + "&uploadId=" + id;
    EXPECT_EQ(c_.Do("PUT", "/cc-p/dst", part, "?" + part, "", headers).status, c.status) << n;
  }

  emu_->ClearRules();
  emu_->AddRule(R"({"method":"PUT","key":"copied","replace_source_with":"parts"})");
  HttpReply copied = Put("/cc-p/copied", "", {{"x-amz-copy-source", "/cc-p/single"}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  // Checked before the GETs below, which would add newer journal entries.
  EXPECT_EQ(emu_->Journal().back().fault, "replace_source_with");
  EXPECT_EQ(c_.Do("GET", "/cc-p/copied").body, "abcdefghij");
  // The source itself now holds the other object's bytes instead of "0123456789": the replacement
  // is stored, not just seen by this copy.
  EXPECT_EQ(c_.Do("GET", "/cc-p/single").body, "abcdefghij");
}

}  // namespace
