// abort against the emulator: one upload with its prompt and report files,
// every upload under a prefix, failures and the abort rule. The built-in
// feature table runs abort on the v3 line.
#include <gtest/gtest.h>

#include "attr_fixture.h"

namespace {

using attr::AttrE2E;
using attr::Contains;
using attr::CountLines;
using attr::RunResult;

// The checks come in three kinds: what the tool prints and returns, what its report texts say, and
// what the emulator recorded or still holds.
class AbortTest : public AttrE2E {
 protected:
  // Looks the id up in the emulator's own upload list, so a test judges an abort by the state of
  // the service and not by the tool's success message.
  bool open(const std::string& upload) { return Contains(emu_.Uploads(), upload); }
};

TEST_P(AbortTest, OneUploadAfterTheQuestion) {
  const std::string upload = initiate("big.bin");
  ASSERT_FALSE(upload.empty());
  // Declined: nothing is sent and the run succeeds.
  RunResult r = zek({"abort", "zek://bkt/big.bin", "-u=" + upload}, "n\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Do you want abort multipart upload [big.bin] in the bucket [bkt] ? Please input "
                       "(y/n) to confirm:"));
  // Exit code 0 alone cannot tell a declined abort from one carried out; the missing DELETE and
  // the upload still being listed can.
  EXPECT_EQ(requests("DELETE", "uploadId="), 0);
  EXPECT_TRUE(open(upload));

  // Without -f the question comes again, and this time the input answers y.
  r = zek({"abort", "zek://bkt/big.bin", "-u=" + upload, "-fr"}, "y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Cost and request id differ from run to run, so a pattern stands in for them while the rest of
  // the line is fixed.
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("Abort multipart upload \\[big.bin\\] in the bucket \\[bkt\\] "
                                          "successfully, cost \\[\\d+\\], request id \\[[^\\]]+\\]\n")))
      << r.out;
  EXPECT_FALSE(open(upload));
  const std::string succeed = reportText("succeed");
  EXPECT_TRUE(Contains(succeed, "[bucket name, object key, upload id, cost(ms), status code, request id]"));
  EXPECT_TRUE(Contains(succeed, "Bucket [bkt], key [big.bin], upload id [" + upload + "], cost ["))
      << succeed;
  EXPECT_TRUE(Contains(succeed, "status [204]")) << succeed;
}

TEST_P(AbortTest, SingleFailures) {
  // The client refuses what the service could not take.
  RunResult r = zek({"abort", "zek://bkt/big.bin", "-f"});
  // The tests expect three different failure codes: 6 when aborting a single upload fails, 8 when
  // a run with -r fails, and 3 when an option value is refused.
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Contains(r.out, "Abort multipart upload [big.bin] in the bucket [bkt] failed, cost ["))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "UploadId is empty")) << r.out;
  // The URL names only the bucket, and without -r the command needs an object key as well.
  r = zek({"abort", "zek://bkt", "-u=abc", "-f"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Contains(r.out, "Key is empty")) << r.out;
  // An upload the service does not know.
  r = zek({"abort", "zek://bkt/big.bin", "-u=nosuch", "-f", "-fr"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Contains(reportText("failed"), "upload id [nosuch], cost [")) << reportText("failed");
  EXPECT_TRUE(Contains(reportText("failed"), "status [404], error code [NoSuchUpload]"));
  EXPECT_TRUE(Contains(r.out, "Task id: "));
  // A wrong payer value is refused before anything is sent.
  r = zek({"abort", "zek://bkt/big.bin", "-u=x", "-payer=me"});
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_TRUE(Contains(r.out, "Error: Invalid payer [me], possible values are:[requester]")) << r.out;
}

TEST_P(AbortTest, EveryUploadUnderAPrefix) {
  const std::string a1 = initiate("p/a");
  // A second upload of the same key gets its own id, so p/ holds three uploads under two keys and
  // each has to be aborted by id.
  const std::string a2 = initiate("p/a");
  const std::string b = initiate("p/sub/b");
  const std::string other = initiate("q/c");
  RunResult r = zek({"abort", "zek://bkt/p/", "-r", "-f", "-j=2"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Succeed count: +3 +Failed count: +0"))) << r.out;
  for (const auto& id : {a1, a2, b}) EXPECT_FALSE(open(id)) << id;
  EXPECT_TRUE(open(other));
  const std::string succeed = reportText("succeed");
  // One line each for a1, a2 and b: the two uploads of p/a are booked separately.
  EXPECT_EQ(CountLines(succeed, "Bucket [bkt], key [p/"), 3) << succeed;
  EXPECT_TRUE(Contains(succeed, "upload id [" + b + "]"));
}

TEST_P(AbortTest, ListingGoesOnFromTheMarkersOfEachPage) {
  // This id has to exist before the rule is added, because the canned page carries it both as the
  // upload and as the marker.
  const std::string first = initiate("p/a");
  const std::string rest[] = {initiate("p/b"), initiate("p/c")};
  // The first page names one upload and where the next page starts; the
  // service answers the next one itself.
  emu_.AddRule(R"({"method":"GET","query":"uploads","times":1,"reply_body":"<ListMultipartUploadsResult>)"
               R"(<Bucket>bkt</Bucket><IsTruncated>true</IsTruncated><NextKeyMarker>p/a</NextKeyMarker>)"
               R"(<NextUploadIdMarker>)" +
               first + R"(</NextUploadIdMarker><Upload><Key>p/a</Key><UploadId>)" + first +
               R"(</UploadId></Upload></ListMultipartUploadsResult>"})");
  RunResult r = zek({"abort", "zek://bkt/p/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(open(first));
  for (const auto& id : rest) EXPECT_FALSE(open(id)) << id;
  std::vector<std::string> listings;
  for (const auto& rec : emu_.Journal()) {
    // The method check keeps out the POST requests that started the uploads; their target may hold
    // the same word.
    if (rec.method == "GET" && Contains(rec.target, "uploads")) listings.push_back(rec.target);
  }
  // One canned page plus one real page makes two listings. It is an ASSERT because listings[1] is
  // read below.
  ASSERT_EQ(listings.size(), 2u);
  // The slash of the marker p/a must travel percent-encoded in the query.
  EXPECT_TRUE(Contains(listings[1], "key-marker=p%2Fa")) << listings[1];
  EXPECT_TRUE(Contains(listings[1], "upload-id-marker=" + first)) << listings[1];
  EXPECT_TRUE(Contains(listings[1], "max-uploads=1000")) << listings[1];
}

TEST_P(AbortTest, PromptsDecideEachUpload) {
  const std::string first = initiate("p/a");
  const std::string second = initiate("p/b");
  // Answers are used up in listing order: n goes to p/a and y to p/b.
  RunResult r = zek({"abort", "zek://bkt/p/", "-r"}, "n\ny\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Do you want abort multipart upload [p/a] ? Please input (y/n) to confirm:"));
  EXPECT_TRUE(open(first));
  EXPECT_FALSE(open(second));
  // The declined upload is neither counted nor booked.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Succeed count: +1 +Failed count: +0"))) << r.out;
}

TEST_P(AbortTest, NothingToAbort) {
  RunResult r = zek({"abort", "zek://bkt/none/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Warn: No task to run")) << r.out;
  // The joined text is empty only if both reports are.
  EXPECT_EQ(reportText("succeed") + reportText("failed"), "");
}

TEST_P(AbortTest, ListingAndJobFailures) {
  initiate("p/a");
  initiate("p/b");
  // Only p/b is refused; a single failed job is enough for exit code 8.
  emu_.AddRule(R"({"method":"DELETE","key":"p/b","status":503,"code":"ServiceUnavailable","times":-1})");
  RunResult r = zek({"abort", "zek://bkt/p/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Contains(reportText("failed"), "Bucket [bkt], key [p/b], upload id [")) << reportText("failed");

  // Removes the DELETE rule so that the next failure can come only from the listing.
  emu_.ClearRules();
  emu_.AddRule(R"({"method":"GET","query":"uploads","status":500,"code":"InternalError","times":-1})");
  r = zek({"abort", "zek://bkt/p/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Contains(r.out, "List multipart uploads in the bucket [bkt] to abort failed")) << r.out;
}

TEST_P(AbortTest, UnauthorisedRepliesAbortTheRun) {
  writeConfig({{"fastFailThreshold", "0"}});
  for (const char* k : {"p/a", "p/b", "p/c"}) initiate(k);
  emu_.AddRule(R"({"method":"DELETE","key_prefix":"p/","status":401,"code":"Unauthorized","times":-1})");
  // With one job at a time the counts are exact: the first DELETE gets the 401, and the other two
  // uploads are booked as AbortError without a request, 1 + 2 = 3. More jobs could send further
  // DELETEs before the first reply arrives.
  RunResult r = zek({"abort", "zek://bkt/p/", "-r", "-f", "-j=1"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_EQ(requests("DELETE", "uploadId="), 1);
  const std::string failed = reportText("failed");
  EXPECT_EQ(CountLines(failed, "error code [AbortError], error message [Task is aborted], n/a"), 2) << failed;
}

// The key of a listed upload was chosen by another writer of the bucket: the
// question about it shows its control bytes escaped, at the very moment the
// terminal waits for an answer.
TEST_P(AbortTest, TheQuestionEscapesAHostileUploadKey) {
  // The literal is split before 1m because a hex escape takes in every hex digit that follows:
  // \x9b1 would be read as one escape.
  const std::string hostile =
      "p/h\x1b]0;PWNED\x07\x1b[2J\rDone\nFAKE\xc2\x9b"
      "1m";
  // The same key as it should be printed, each control byte as a backslash, x and two hex digits;
  // \r becomes \x0d, \n becomes \x0a, and the pair c2 9b is escaped byte by byte.
  const std::string shown = "p/h\\x1b]0;PWNED\\x07\\x1b[2J\\x0dDone\\x0aFAKE\\xc2\\x9b1m";
  const std::string upload = initiate(e2e::EscapeKey(hostile));
  ASSERT_FALSE(upload.empty());
  RunResult r = zek({"abort", "zek://bkt/p/", "-r"}, "n\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(
      r.out, "Do you want abort multipart upload [" + shown + "] ? Please input (y/n) to confirm:\n"))
      << r.out;
  for (const std::string* stream : {&r.out, &r.err}) {
    // Newline is not in this set, since ordinary output contains it; the search for a line
    // starting with FAKE covers the key's own newline instead.
    EXPECT_EQ(stream->find_first_of("\x1b\x07\r"), std::string::npos) << *stream;
    EXPECT_FALSE(Contains(*stream, "\xc2\x9b")) << *stream;
    EXPECT_FALSE(Contains(*stream, "\nFAKE")) << *stream;
  }
  EXPECT_TRUE(open(upload));  // declined
}

// TEST_P only defines the test bodies; this line makes them run, once for each parameter that
// ATTR_STYLES supplies.
INSTANTIATE_TEST_SUITE_P(Styles, AbortTest, ATTR_STYLES);

}  // namespace
