// rm run as a user runs it, against the emulator, on both signing styles:
// buckets, single objects and versions, and prefixes in batch mode (a bucket
// without the file-system feature) and folder by folder (a bucket with it).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "styles_e2e.h"

namespace e2e {
namespace {

class RmTest : public StyleE2E {
 protected:
  // The position of the DELETE of `objectKey` among the tool's requests.
  static std::map<std::string, size_t> deleteOrder() {
    std::map<std::string, size_t> order;
    size_t i = 0;
    for (const auto& r : signedRequests()) {
      if (r.method == "DELETE" && !r.key.empty()) order[r.key] = i;
      ++i;
    }
    return order;
  }
  static int64_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }
  static int count(const std::string& method, const std::string& query) {
    int n = 0;
    // Every request of the run (an injected reply may leave the key out).
    for (const auto& r : emu_->Journal()) n += r.method == method && Has(r.target, query) ? 1 : 0;
    return n;
  }
};

TEST_P(RmTest, BucketPromptsAndRefusals) {
  makeBucket("gone");
  makeBucket("full");
  put("full", "k", "x");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string printed;
    std::string bucket;
    int headAfter;
  };
  const std::vector<Case> cases = {
      // A declined bucket prompt is a failed run, and nothing is sent.
      {{"rm", "zek://gone"},
       "n\n",
       6,
       "Do you want delete bucket [gone] ? Please input (y/n) to confirm:",
       "gone",
       200},
      {{"rm", "zek://gone/"}, "y\n", 0, "Delete bucket [gone] successfully!", "gone", 404},
      {{"rm", "zek://full", "-f"},
       "",
       6,
       "Delete bucket [full] failed, status [409], error code [BucketNotEmpty]",
       "full",
       200},
      {{"rm", "zek://nosuch", "-f"}, "", 6, "Delete bucket [nosuch] failed, status [404]", "nosuch", 404},
  };
  for (const auto& c : cases) {
    emu_->ClearJournal();
    auto r = zek(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.printed)) << r.out;
    EXPECT_EQ(head(c.bucket), c.headAfter) << c.bucket;
    if (c.input == "n\n") {
      EXPECT_TRUE(signedRequests().empty());
    }
    // Bucket deletion carries no version and keeps no report.
    EXPECT_TRUE(reports("succeed").empty() && reports("failed").empty());
  }
}

TEST_P(RmTest, OneObjectOneVersionAndTheRecordsOfFr) {
  makeBucket("bkt", false, true);
  put("bkt", "a b+c.txt", "one");
  put("bkt", "a b+c.txt", "two");
  auto before = versions("bkt");
  ASSERT_EQ(before.size(), 2u);
  const std::string oldest = before[1].second;

  // A declined object prompt ends well and sends nothing.
  emu_->ClearJournal();
  auto r = zek({"rm", "zek://bkt/a b+c.txt"}, "n\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Do you want delete object [a b+c.txt] in the bucket [bkt]?")) << r.out;
  EXPECT_TRUE(signedRequests().empty());

  // One version, with report files: the succeed report holds the header and
  // the record, the failed one is removed as empty.
  r = zek({"rm", "zek://bkt/a b+c.txt", "-versionId=" + oldest, "-fr", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Delete object [a b+c.txt] with version id [" + oldest +
                             "] in the bucket [bkt] successfully, cost ["))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Task id: ")) << r.out;
  EXPECT_TRUE(reports("failed").empty());
  const std::string succeed = reportText("succeed");
  EXPECT_TRUE(Has(succeed, "[bucket name, object key, version id, cost(ms), status code, request id]"))
      << succeed;
  EXPECT_TRUE(Has(succeed, "Bucket [bkt], key [a b+c.txt], version id [" + oldest + "], cost [")) << succeed;
  EXPECT_TRUE(Has(succeed, "status [204], request id [")) << succeed;
  EXPECT_EQ(versions("bkt").size(), 1u);

  // Without a version: a delete marker in a versioned bucket.
  clearReports();
  r = zek({"rm", "zek://bkt/a b+c.txt", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Delete object [a b+c.txt] in the bucket [bkt] successfully, cost [")) << r.out;
  EXPECT_TRUE(reports("succeed").empty()) << "no report without -fr";
  EXPECT_EQ(head("bkt", "a b+c.txt"), 404);

  // A refused deletion with -fr: the failed record, exit 6.
  emu_->AddRule(
      R"({"method":"DELETE","bucket":"bkt","status":403,"code":"AccessDenied","message":"amz says no"})");
  r = zek({"rm", "zek://bkt/x", "-f", "-fr"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Has(r.out, "Delete object [x] in the bucket [bkt] failed, cost [")) << r.out;
  EXPECT_TRUE(Has(r.out, "status [403], error code [AccessDenied], error message [ says no]")) << r.out;
  EXPECT_TRUE(Has(reportText("failed"), "Bucket [bkt], key [x], n/a, cost [")) << reportText("failed");
  EXPECT_TRUE(Has(reportText("failed"), "error message [amz says no]")) << "records keep the raw message";
}

TEST_P(RmTest, BatchDeletionOfAPrefixPageByPage) {
  makeBucket("bkt");
  for (int i = 0; i < 1500; ++i) put("bkt", "p/" + std::to_string(i));
  put("bkt", "p2");   // the key is a prefix: p2 goes too
  put("bkt", "q/x");  // outside the prefix
  emu_->ClearJournal();
  auto r = zek({"rm", "zek://bkt/p", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Succeed count: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "1501")) << r.out;
  EXPECT_EQ(keys("bkt"), std::set<std::string>{"q/x"});
  // The two pages go out as batches of at most 1000 keys (the service
  // refuses more), split further to keep the workers busy.
  EXPECT_GE(count("POST", "delete"), 2);
  EXPECT_EQ(count("DELETE", ""), 0);
  EXPECT_TRUE(reports("failed").empty());
  EXPECT_EQ(lines(reportText("succeed")), 1501 + 5)
      << "start (and its empty line), header, one record per key, count and end";

  // Nothing left: no request to delete, both reports removed.
  clearReports();
  r = zek({"rm", "zek://bkt/p", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Warn: No task to run")) << r.out;
  EXPECT_TRUE(reports("succeed").empty() && reports("failed").empty());

  // Declined keys stay out of the batch; a page with none confirmed sends
  // nothing.
  put("bkt", "r/1");
  put("bkt", "r/2");
  emu_->ClearJournal();
  r = zek({"rm", "zek://bkt/r/", "-r"}, "n\nn\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(count("POST", "delete"), 0);
  EXPECT_TRUE(Has(r.out, "Do you want delete object [r/2] ? Please input (y/n) to confirm:")) << r.out;
  r = zek({"rm", "zek://bkt/r/", "-r"}, "n\ny\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(keys("bkt"), (std::set<std::string>{"q/x", "r/1"}));

  // The bucket's URL with -r empties the bucket and keeps it.
  r = zek({"rm", "zek://bkt", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(keys("bkt").empty());
  EXPECT_EQ(head("bkt"), 200);
}

TEST_P(RmTest, BatchDeletionOfVersionsAndMarkers) {
  makeBucket("bkt", false, true);
  put("bkt", "v/a", "1");
  put("bkt", "v/a", "2");
  put("bkt", "v/b", "3");
  ASSERT_EQ(emu_->Raw("DELETE", "/bkt/v/b").status, 204);  // a delete marker
  put("bkt", "w", "keep");
  ASSERT_EQ(versions("bkt", "v/").size(), 4u);
  auto r = zek({"rm", "zek://bkt/v/", "-r", "-v", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(versions("bkt", "v/").empty());
  EXPECT_EQ(versions("bkt").size(), 1u);
  EXPECT_EQ(lines(reportText("succeed")), 4 + 5);
}

TEST_P(RmTest, BatchRepliesThatLeaveKeysOutOrFail) {
  makeBucket("bkt");
  put("bkt", "k/1");
  put("bkt", "k/2");
  put("bkt", "k/3");
  // A reply naming one key deleted and one failed, and saying nothing of the
  // third: that key is not known to be gone and counts as failed.
  emu_->AddRule(
      R"({"method":"POST","bucket":"bkt","query":"delete","times":1,"reply_body":)"
      R"("<DeleteResult><Deleted><Key>k/1</Key></Deleted><Error><Key>k/2</Key><Code>AccessDenied</Code>)"
      R"(<Message>no</Message></Error></DeleteResult>"})");
  auto r = zek({"rm", "zek://bkt/k/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Has(r.out, "Succeed count: ")) << r.out;
  const std::string failed = reportText("failed");
  EXPECT_TRUE(Has(failed, "Bucket [bkt], key [k/2], n/a, cost [")) << failed;
  EXPECT_TRUE(Has(failed, "error code [AccessDenied], error message [no]")) << failed;
  EXPECT_TRUE(Has(failed, "Bucket [bkt], key [k/3], n/a, cost [")) << failed;
  EXPECT_TRUE(Has(failed, "Failed count: 2/3")) << failed;
  EXPECT_TRUE(Has(reportText("succeed"), "Bucket [bkt], key [k/1], n/a, cost [")) << reportText("succeed");

  // A refused batch request fails every key of the batch.
  clearReports();
  emu_->AddRule(R"({"method":"POST","bucket":"bkt","query":"delete","status":403,"code":"AccessDenied"})");
  r = zek({"rm", "zek://bkt/k/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(
      Has(reportText("failed"), "Bucket [bkt], key [k/1], n/a, n/a, status [403], error code [AccessDenied]"))
      << reportText("failed");
  EXPECT_EQ(keys("bkt", "k/").size(), 3u);

  // A failed listing: the first-page error after the counts.
  emu_->ClearRules();
  emu_->AddRule(
      R"({"method":"GET","bucket":"bkt","key":"","query":"prefix=k/","status":500,"code":"InternalError"})");
  r = zek({"rm", "zek://bkt/k/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Has(r.out, "List objects in the bucket [bkt] to delete failed, status [500]")) << r.out;
}

TEST_P(RmTest, FolderByFolderDeletesFolderObjectsDeepestFirst) {
  makeBucket("fsb", true);
  for (const char* k : {"a/b/", "a/b/x", "a/b/c/", "a/b/c/y", "a/bc", "z"}) put("fsb", k, "");
  emu_->ClearJournal();
  auto r = zek({"rm", "zek://fsb/a/b/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Metrics [max cost:")) << r.out;
  EXPECT_EQ(keys("fsb"), (std::set<std::string>{"a/bc", "z"}));
  auto order = deleteOrder();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_LT(order["a/b/c/y"], order["a/b/c/"]);
  EXPECT_LT(order["a/b/x"], order["a/b/"]);
  EXPECT_LT(order["a/b/c/"], order["a/b/"]);
  EXPECT_EQ(count("POST", "delete"), 0);
}

TEST_P(RmTest, AFolderThatCouldNotBeEmptiedKeepsItsObject) {
  makeBucket("fsb", true);
  for (const char* k : {"a/", "a/x", "a/c/", "a/c/y", "a/d/", "a/d/z"}) put("fsb", k, "");
  // The listing of a/c/ fails; a/d/ is emptied and goes; a/c/ and a/ stay.
  emu_->AddRule(R"({"method":"GET","bucket":"fsb","key":"","query":"prefix=a/c/","status":500})");
  auto r = zek({"rm", "zek://fsb/a/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Has(r.out, "List objects in the bucket [fsb] to delete failed")) << r.out;
  EXPECT_EQ(keys("fsb"), (std::set<std::string>{"a/", "a/c/", "a/c/y"}));

  // A declined entry keeps its folders too.
  emu_->ClearRules();
  r = zek({"rm", "zek://fsb/a/", "-r"}, "n\n");
  EXPECT_EQ(keys("fsb"), (std::set<std::string>{"a/", "a/c/", "a/c/y"}));
  EXPECT_TRUE(Has(r.out, "Do you want delete object [a/c/y] ? Please input (y/n) to confirm:")) << r.out;
}

TEST_P(RmTest, FolderByFolderWithVersionsLeavesNoVersionBehind) {
  makeBucket("fsb", true, true);
  for (const char* k : {"a/", "a/", "a/x", "a/x", "a/s/", "a/s/y"}) put("fsb", k, "");
  auto r = zek({"rm", "zek://fsb/a/", "-r", "-v", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(versions("fsb").empty()) << "every version of the folder objects goes too";
}

TEST_P(RmTest, PayerOnEveryRequestAndTheAbortRule) {
  makeBucket("bkt");
  for (int i = 0; i < 2500; ++i) put("bkt", "p/" + std::to_string(i));
  // A refused batch with no fast-fail allowance left aborts the run: the
  // batches after it send nothing, and the listing stops.
  writeConfig({{"fastFailThreshold", "0"}});
  emu_->AddRule(R"({"method":"POST","bucket":"bkt","query":"delete","status":403,"code":"AccessDenied"})");
  emu_->ClearJournal();
  auto r = zek({"rm", "zek://bkt/p/", "-r", "-f", "-j=1"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_EQ(count("POST", "delete"), 1) << r.out;
  EXPECT_TRUE(Has(reportText("failed"), "n/a, status [403], error code [AccessDenied]"));
  EXPECT_EQ(keys("bkt", "p/").size(), 2500u);

  // -payer=requester marks every request of the run; the bucket listing
  // style of header follows the signing style.
  emu_->ClearRules();
  writeConfig({{"fastFailThreshold", "-1"}});
  emu_->ClearJournal();
  r = zek({"rm", "zek://bkt/p/", "-r", "-f", "-payer=requester"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string header = GetParam().hostName ? "x-zek-request-payer" : "x-amz-request-payer";
  const auto requests = signedRequests();
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests)
    EXPECT_EQ(req.Header(header), "requester") << req.method << " " << req.target;
  EXPECT_TRUE(keys("bkt", "p/").empty());
}

TEST_P(RmTest, EveryFolderObjectAfterEverythingUnderIt) {
  makeBucket("fsb", true);
  std::set<std::string> all;
  for (int i = 0; i < 5; ++i) {
    const std::string f = "t/f" + std::to_string(i) + "/";
    all.insert(f);
    all.insert(f + "o");
    for (int j = 0; j < 5; ++j) {
      const std::string g = f + "g" + std::to_string(j) + "/";
      all.insert(g);
      for (int k = 0; k < 4; ++k) all.insert(g + "o" + std::to_string(k));
    }
  }
  all.insert("t/");
  for (const auto& k : all) put("fsb", k, "");
  emu_->ClearJournal();
  auto r = zek({"rm", "zek://fsb/t/", "-r", "-f", "-j=4"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(keys("fsb").empty());
  const auto order = deleteOrder();
  EXPECT_EQ(order.size(), all.size());
  for (const auto& [k, at] : order) {
    if (k.back() != '/') continue;
    for (const auto& [inner, innerAt] : order) {
      if (inner != k && inner.rfind(k, 0) == 0) {
        EXPECT_LT(innerAt, at) << inner << " after " << k;
      }
    }
  }
}

TEST_P(RmTest, TheFileSystemStatusChoosesTheWay) {
  makeBucket("bkt");
  put("bkt", "d/x");
  put("bkt", "d/");
  // A refused status query (not 404 or 408) leaves the kind unknown: folder
  // by folder, one request per object.
  emu_->AddRule(R"({"method":"HEAD","bucket":"bkt","key":"","status":403,"code":"AccessDenied"})");
  emu_->ClearJournal();
  auto r = zek({"rm", "zek://bkt/d/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(count("POST", "delete"), 0);
  EXPECT_EQ(count("DELETE", "/d/"), 2);
  EXPECT_TRUE(keys("bkt").empty());

  emu_->ClearRules();
  r = zek({"rm", "zek://nosuch/d/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: Check the status of bucket [nosuch] failed")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Styles, RmTest, testing::ValuesIn(kStyles), StyleName);

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The first lines of each help screen: the summary (followed by two empty
// lines for rm, one for the others) and the first syntax line.
TEST(HelpScreensTest, SummaryAndFirstSyntax) {
  testsupport::Sandbox box;
  struct Case {
    const char* command;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"rm",
       "Summary:\n  delete a bucket or objects in a bucket\n\n\nSyntax 1:\n  zektool rm zek://bucket [-f] "
       "[-config=xxx]\n\nSyntax 2:\n  zektool rm zek://bucket/key [-f] [-versionId=xxx] [-fr] [-o=xxx] "
       "[-config=xxx] [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx] [-payer=xxx]\n\n"},
      {"mb",
       "Summary:\n  create a bucket with the specified parameters\n\nSyntax:\n  zektool mb zek://bucket "
       "[-acl=xxx] "
       "[-location=xxx]"},
      {"mkdir",
       "Summary:\n  create folder(s) in a specified bucket or in the local file system\n\nSyntax 1:\n  "
       "zektool mkdir "
       "zek://bucket/folder1/folder2/folder3/ [-config=xxx] [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx] "
       "[-payer=xxx]\n\n"
       "Syntax 2:\n  zektool mkdir folder_url [-config=xxx]\n\nOptions:\n"},
      {"stat",
       "Summary:\n  show the properties of a bucket or an object\n\nSyntax 1:\n  zektool stat zek://bucket "
       "[-acl] "
       "[-config=xxx]"},
      {"cat",
       "Summary:\n  view the content of a text object in a bucket\n\nSyntax:\n  zektool cat zek://bucket/key "
       "[-config=xxx]"},
      {"hash",
       "Summary:\n  caculate the md5 or crc64 hash code of a local file\n\nSyntax:\n  zektool hash file_url "
       "[-type=xxx]\n\nOptions:\n\n  -type=xxx\n    the encryption algorithm type, possible values are "
       "[md5|crc64], "
       "the default value is md5\n\n"},
  };
  for (const auto& c : cases) {
    auto r = box.Zektool({"help", c.command});
    EXPECT_EQ(r.exitCode, 0) << c.command;
    EXPECT_EQ(r.out.substr(0, c.start.size()), c.start) << c.command << "\n" << r.out;
  }
}

}  // namespace
}  // namespace e2e
