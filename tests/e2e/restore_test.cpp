// restore against the emulator: single objects and versions, recursive runs
// that pick the archived objects, report files, option refusals and the
// abort rule. The built-in feature table runs restore on the v3 line.
#include <gtest/gtest.h>

#include "attr_fixture.h"

namespace {

using attr::AttrE2E;
using attr::Contains;
using attr::CountLines;
using attr::RunResult;

class RestoreTest : public AttrE2E {};

bool Restored(const testsupport::HttpReply& r) {
  return Contains(r.Header("x-amz-restore"), "ongoing-request");
}

TEST_P(RestoreTest, SingleObjectWithEveryTier) {
  // Each tier, the empty one included, is written in the body of the line's
  // signing style and accepted by the service.
  for (const char* tierWord : {"standard", "expedited", ""}) {
    const std::string objectKey = std::string("cold-") + (*tierWord ? tierWord : "empty");
    put(objectKey, "GLACIER");
    RunResult r = zek({"restore", "zek://bkt/" + objectKey, "-d=30", std::string("-t=") + tierWord});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The console line of an unversioned object ends with one blank.
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            "Start to restore object \\[" + objectKey +
            "\\] in the bucket \\[bkt\\] successfully, cost \\[\\d+\\] ms, request id \\[[^\\]]+\\] \n")))
        << r.out;
    EXPECT_TRUE(Restored(head(objectKey))) << objectKey;
  }
  // Nothing but -fr writes report files.
  EXPECT_EQ(reportText("succeed"), "");
}

TEST_P(RestoreTest, OneVersionOfAnObject) {
  enableVersioning();
  const std::string first = put("v.txt", "GLACIER").Header("x-amz-version-id");
  const std::string second = put("v.txt", "GLACIER").Header("x-amz-version-id");
  ASSERT_FALSE(first.empty());
  RunResult r = zek({"restore", "zek://bkt/v.txt", "-versionId=" + first, "-fr"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Start to restore object [v.txt] with version id [" + first +
                                  "] in the bucket [bkt] successfully"))
      << r.out;
  EXPECT_TRUE(Restored(head("v.txt", "?versionId=" + first)));
  EXPECT_FALSE(Restored(head("v.txt", "?versionId=" + second)));
  const std::string succeed = reportText("succeed");
  EXPECT_TRUE(Contains(succeed, "[bucket name, object key, version id, cost(ms), status code, request id]"));
  EXPECT_TRUE(Contains(succeed, "Bucket [bkt], key [v.txt], version id [" + first + "], cost ["));
  EXPECT_TRUE(Contains(r.out, "Task id: "));
}

TEST_P(RestoreTest, RecursiveRunTakesOnlyArchivedObjects) {
  put("p/a", "GLACIER");
  put("p/b", "STANDARD_IA");
  put("p/c");
  put("p/d", "GLACIER");
  put("q/e", "GLACIER");
  RunResult r = zek({"restore", "zek://bkt/p/", "-r", "-f", "-j=2"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Succeed count: ")) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Succeed count: +2 +Failed count: +0"))) << r.out;
  EXPECT_TRUE(Restored(head("p/a")));
  EXPECT_TRUE(Restored(head("p/d")));
  EXPECT_FALSE(Restored(head("q/e")));
  // Objects that are not archived are neither sent nor booked.
  EXPECT_EQ(requests("POST", "restore"), 2);
  const std::string succeed = reportText("succeed");
  EXPECT_EQ(CountLines(succeed, "Bucket [bkt], key [p/"), 2) << succeed;
  EXPECT_TRUE(Contains(succeed, "Bucket [bkt], key [p/a], n/a, cost ["));
}

TEST_P(RestoreTest, RecursiveVersionsSkipDeleteMarkers) {
  enableVersioning();
  const std::string v1 = put("p/a", "GLACIER").Header("x-amz-version-id");
  const std::string v2 = put("p/a", "GLACIER").Header("x-amz-version-id");
  ASSERT_EQ(emu_.Raw("DELETE", "/bkt/p/a").status, 204);  // a delete marker on top
  RunResult r = zek({"restore", "zek://bkt/p", "-r", "-v", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Restored(head("p/a", "?versionId=" + v1)));
  EXPECT_TRUE(Restored(head("p/a", "?versionId=" + v2)));
  EXPECT_EQ(requests("POST", "restore"), 2);
  EXPECT_EQ(CountLines(reportText("succeed"), "version id [" + v1 + "]"), 1);
}

TEST_P(RestoreTest, PromptsDecideEachObject) {
  put("p/a", "GLACIER");
  put("p/b", "GLACIER");
  RunResult r = zek({"restore", "zek://bkt/p/", "-r"}, "n\ny\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Do you want restore object [p/a] ? Please input (y/n) to confirm:"));
  EXPECT_FALSE(Restored(head("p/a")));
  EXPECT_TRUE(Restored(head("p/b")));
}

TEST_P(RestoreTest, FailuresAndTheirExitCodes) {
  put("hot.txt");
  // The service refuses an object that is not archived.
  RunResult r = zek({"restore", "zek://bkt/hot.txt", "-fr"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Contains(r.out, "Start to restore object [hot.txt] in the bucket [bkt] failed, cost ["))
      << r.out;
  EXPECT_TRUE(Contains(reportText("failed"), "Bucket [bkt], key [hot.txt], n/a, cost ["))
      << reportText("failed");
  EXPECT_TRUE(Contains(reportText("failed"), "error code [InvalidObjectState]"));

  // No key and no -r: the client refuses before sending.
  r = zek({"restore", "zek://bkt"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Contains(r.out, "Key is empty")) << r.out;

  // A failed job of a recursive run leaves the run uncompleted.
  put("p/a", "GLACIER");
  put("p/b", "GLACIER");
  emu_.AddRule(R"({"method":"POST","key":"p/b","status":503,"code":"ServiceUnavailable","times":-1})");
  r = zek({"restore", "zek://bkt/p/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Restored(head("p/a")));
  EXPECT_TRUE(Contains(reportText("failed"), "Bucket [bkt], key [p/b], n/a, cost ["));
}

TEST_P(RestoreTest, UnauthorisedRepliesAbortTheRun) {
  writeConfig({{"fastFailThreshold", "0"}});
  for (const char* k : {"p/a", "p/b", "p/c", "p/d"}) put(k, "GLACIER");
  emu_.AddRule(R"({"method":"POST","key_prefix":"p/","status":401,"code":"Unauthorized","times":-1})");
  RunResult r = zek({"restore", "zek://bkt/p/", "-r", "-f", "-j=1"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  // The first refusal aborts the run: later jobs send nothing and say so.
  EXPECT_EQ(requests("POST", "restore"), 1);
  const std::string failed = reportText("failed");
  EXPECT_EQ(CountLines(failed, "error code [AbortError], error message [Task is aborted], n/a"), 3) << failed;
}

TEST_P(RestoreTest, RefusedOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-d=0"}, "Error: Invalid d [0], the range is [1, 30]"},
      {{"-d=31"}, "Error: Invalid d [31], the range is [1, 30]"},
      {{"-t=Standard"}, "Error: Invalid t [Standard], possible values are [standard|expedited]"},
      {{"-t=bulk"}, "Error: Invalid t [bulk], possible values are [standard|expedited]"},
      {{"-payer=me"}, "Error: Invalid payer [me]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"restore", "zek://bkt/x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 3) << c.args[0] << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
  }
  EXPECT_EQ(requests("POST", "restore"), 0);
}

INSTANTIATE_TEST_SUITE_P(Styles, RestoreTest, ATTR_STYLES);

}  // namespace
