// The re-run of failed items trusts no name: a key that holds line breaks
// cannot forge lines of a failed report, a line pointing outside the roots
// of its run (planted, or edited by hand) is a failed item that touches
// nothing, a name with control bytes and backslashes is re-driven exactly,
// and an item that a filter of the re-run leaves out is not lost.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class RecoverTrustTest : public TransferE2E {
 protected:
  // The first runs fail their items by steady 5xx replies: no retries, so
  // that no test waits through the back-off (retries are not what it checks).
  void SetUp() override { writeConfig({{"maxRetryCount", "0"}}); }

  // A request target for a key of any bytes.
  static std::string encodedTarget(const std::string& bucket, const std::string& objectKey) {
    std::string out = "/" + bucket + "/";
    for (const unsigned char c : objectKey) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
    return out;
  }
  void putAny(const std::string& bucket, const std::string& objectKey, const std::string& content) {
    auto reply = emu_.Raw("PUT", encodedTarget(bucket, objectKey), {}, content);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  std::string getAny(const std::string& bucket, const std::string& objectKey) {
    auto reply = emu_.Raw("GET", encodedTarget(bucket, objectKey));
    EXPECT_EQ(reply.status, 200) << objectKey;
    return reply.body;
  }
  // The failed report of a task.
  std::string failedReportOf(const std::string& taskId) const {
    for (const std::string& path : reports("failed")) {
      if (Contains(path, taskId)) return path;
    }
    return "";
  }
  // A run whose items matching `rule` fail.
  struct FailingRun {
    std::string label;
    std::vector<std::string> run;
    std::string rule;
  };
  // A first run of `run` that fails items (by `rule`, when one is given):
  // exit 8, and the id of its task.
  void failFirst(const std::string& rule, const std::vector<std::string>& run, std::string* taskId) {
    if (!rule.empty()) emu_.AddRule(rule);
    RunResult first = zek(run);
    EXPECT_EQ(first.exitCode, 8) << first.out;
    *taskId = taskIdOf(first.out);
    ASSERT_FALSE(taskId->empty()) << first.out;
  }
  // The re-run of the failed items of `taskId`, with no rule left and an
  // empty journal.
  RunResult recover(const std::string& taskId) {
    emu_.ClearRules();
    emu_.ClearJournal();
    return zek({"cp", "-recover=" + taskId, "-f"});
  }
  // The same, bringing every item home; both failed reports are shown when
  // it does not.
  void recoverAll(const std::string& taskId) {
    RunResult again = recover(taskId);
    EXPECT_EQ(again.exitCode, 0) << again.out << ReadFile(failedReportOf(taskId))
                                 << ReadFile(failedReportOf(taskIdOf(again.out)));
  }
  // The first run of `c` fails its items, and their re-run brings them all
  // home.
  void failThenRecoverAll(const FailingRun& c) {
    std::string taskId;
    ASSERT_NO_FATAL_FAILURE(failFirst(c.rule, c.run, &taskId));
    recoverAll(taskId);
  }
  static void appendLines(const std::string& path, const std::vector<std::string>& bodies) {
    std::ofstream out(path, std::ios::app);
    for (const std::string& body : bodies) out << "2026-12-14T10:00:00Z " << body << "\n";
  }
  int putsOf(const std::string& prefix) {
    int n = 0;
    for (const auto& r : emu_.Journal()) {
      if (r.method == "PUT" && r.key.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
};

// The key of another writer of the bucket that holds whole report lines: the
// failed report keeps it on one line, and the re-run sends no local file
// anywhere and writes nothing outside the run's destination.
TEST_F(RecoverTrustTest, AKeyWithLineBreaksForgesNoReportLine) {
  const std::string secret = local("home/victim/id_secret");
  writeLocal("home/victim/id_secret", "private key");
  const std::string forged = "docs/readme.txt\n2026-01-01T00:00:00Z 1B, " + secret +
                             " --> zek://bkt/loot/id_secret, n/a, n/a, n/a, error message [x], n/a\n";
  // The same without the arrow: its line reads one way only, and it is
  // re-run, within the run's destination.
  const std::string planted = "docs/readme.txt\n2026-01-01T00:00:00Z 1B, " + local("w2/.bashrc") + "\n";
  putAny("bkt", forged, "planted");
  putAny("bkt", planted, "planted too");
  put("bkt", "docs/ok.txt", "fine");

  std::string taskId;
  ASSERT_NO_FATAL_FAILURE(
      failFirst(R"({"method":"GET","key_prefix":"docs/readme.txt","status":500,"times":-1})",
                {"cp", "zek://bkt/docs/", local("dl"), "-r", "-f"}, &taskId));
  const std::string report = ReadFile(failedReportOf(taskId));
  EXPECT_FALSE(Contains(report, "\n2026-01-01T00:00:00Z")) << report;
  EXPECT_TRUE(Contains(report, "docs/readme.txt\\x0a2026-01-01T00:00:00Z 1B, ")) << report;

  RunResult again = recover(taskId);
  EXPECT_EQ(again.exitCode, 8) << again.out;  // the line with arrows in its key reads two ways
  EXPECT_EQ(putsOf(""), 0) << "no local file is sent";
  EXPECT_TRUE(keys("bkt", "loot/").empty());
  EXPECT_EQ(ReadFile(secret), "private key");
  EXPECT_FALSE(std::filesystem::exists(local("w2")));
  EXPECT_EQ(tree(local("home")), (std::map<std::string, std::string>{{"victim/id_secret", "private key"}}));
  // The plain item came home below the destination, under its own name.
  EXPECT_EQ(ReadFile(local("dl/docs/readme.txt\n2026-01-01T00:00:00Z 1B, " + local("w2/.bashrc") + "\n")),
            "planted too");
}

// Lines edited to point outside the roots of their run are failed items of
// the re-run: nothing is read, written or sent for them, the other items
// run.
TEST_F(RecoverTrustTest, LinesOutsideTheRootsOfTheirRunTouchNothing) {
  writeLocal("home/victim/id_secret", "private key");
  writeLocal("up/a.txt", "A");
  writeLocal("up/b.txt", "B");
  put("bkt", "docs/a.txt", "doc a");
  put("bkt", "docs/b.txt", "doc b");
  put("bkt", "private/p.txt", "not to be copied");
  struct Case {
    std::string name;
    std::vector<std::string> run;  // the original run, whose item "b" fails
    std::string rule;
    std::vector<std::string> edited;  // lines added to its failed report
    std::string rerun;                // where the real item lands
  };
  const std::string secret = local("home/victim/id_secret");
  const std::vector<Case> cases = {
      {"download",
       {"cp", "zek://bkt/docs/", local("dl"), "-r", "-f"},
       R"({"method":"GET","key":"docs/b.txt","status":500,"times":-1})",
       {"1B, zek://bkt/docs/a.txt --> " + local("outside/a.txt") + ", n/a, n/a, n/a, error message [x], n/a",
        "1B, zek://bkt/docs/a.txt --> " + local("dl/../outside/b.txt") +
            ", n/a, n/a, n/a, error message [x], n/a",
        "1B, zek://bkt/private/p.txt --> " + local("dl/docs/p.txt") +
            ", n/a, n/a, n/a, error message [x], n/a",
        "1B, " + secret + " --> zek://bkt/docs/stolen, n/a, n/a, n/a, error message [x], n/a"},
       "dl"},
      {"upload",
       {"cp", local("up"), "zek://bkt/up", "-r", "-f"},
       R"({"method":"PUT","key_regex":"^up/.*b\\.txt$","status":500,"times":-1})",
       {"1B, " + secret + " --> zek://bkt/up/up/id_secret, n/a, n/a, n/a, error message [x], n/a",
        "1B, " + local("up/a.txt") + " --> zek://bkt/loot/a.txt, n/a, n/a, n/a, error message [x], n/a",
        "1B, zek://bkt/docs/a.txt --> " + local("up/c.txt") + ", n/a, n/a, n/a, error message [x], n/a"},
       "up"},
      {"copy",
       {"cp", "zek://bkt/docs/", "zek://dst/docs/", "-r", "-f"},
       R"({"method":"PUT","bucket":"dst","key_regex":"b\\.txt$","status":500,"times":-1})",
       {"1B, zek://bkt/private/p.txt --> zek://dst/docs/p.txt, n/a, n/a, n/a, error message [x], n/a",
        "1B, zek://bkt/docs/a.txt --> zek://bkt/loot/a.txt, n/a, n/a, n/a, error message [x], n/a",
        "1B, zek://bkt/docs/a.txt --> zek://dst/loot/a.txt, n/a, n/a, n/a, error message [x], n/a"},
       "dst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string taskId;
    ASSERT_NO_FATAL_FAILURE(failFirst(c.rule, c.run, &taskId));
    const std::string report = failedReportOf(taskId);
    ASSERT_FALSE(report.empty());
    appendLines(report, c.edited);

    RunResult again = recover(taskId);
    EXPECT_EQ(again.exitCode, 8) << again.out;
    const std::string newReport = ReadFile(failedReportOf(taskIdOf(again.out)));
    EXPECT_EQ(CountLines(newReport, "lies outside the"), static_cast<int>(c.edited.size())) << newReport;
    // The real failed item ran.
    if (c.rerun == "dl") {
      EXPECT_EQ(ReadFile(local("dl/docs/b.txt")), "doc b");
    } else if (c.rerun == "up") {
      EXPECT_EQ(get("bkt", "up/up/b.txt"), "B");
    } else {
      EXPECT_EQ(get("dst", "docs/docs/b.txt"), "doc b");
    }
    EXPECT_EQ(putsOf("loot/") + putsOf("up/up/id_secret") + putsOf("docs/stolen") + putsOf("docs/p.txt"), 0);
    EXPECT_TRUE(keys("bkt", "loot/").empty());
    EXPECT_TRUE(keys("dst", "loot/").empty());
    EXPECT_FALSE(std::filesystem::exists(local("outside")));
    EXPECT_FALSE(std::filesystem::exists(local("dl/docs/p.txt")));
    EXPECT_FALSE(std::filesystem::exists(local("up/c.txt")));
  }
}

// A key with a line break, a carriage return, a tab, backslashes and a
// look-alike of an escape fails, and its re-run drives exactly that key.
TEST_F(RecoverTrustTest, ANameWithControlBytesAndBackslashesIsReDrivenExactly) {
  const std::string name = "rt/a\r\nb\tc\\d\\x41e\\x0a";
  putAny("bkt", name, "exact");
  put("bkt", "rt/ok.txt", "ok");
  const std::vector<FailingRun> cases = {
      {"download",
       {"cp", "zek://bkt/rt/", local("dl"), "-r", "-f"},
       R"({"method":"GET","key_regex":"^rt/a\r","status":500,"times":-1})"},
      {"copy",
       {"cp", "zek://bkt/rt/", "zek://dst/c/", "-r", "-f"},
       R"({"method":"PUT","bucket":"dst","key_regex":"^c/rt/a\r","status":500,"times":-1})"},
  };
  for (const FailingRun& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(failThenRecoverAll(c));
    if (c.label == "download") {
      EXPECT_EQ(tree(local("dl")),
                (std::map<std::string, std::string>{{name, "exact"}, {"rt/ok.txt", "ok"}}));
    } else {
      EXPECT_EQ(getAny("dst", "c/" + name), "exact");
    }
  }
}

// A key that holds "?versionId=" (or "?srcVersionId=") is re-run as itself:
// its report line escapes that "?", so the re-run neither drives the key
// before it nor asks for a version of it, and every object lands in its own
// file.
TEST_F(RecoverTrustTest, AKeyHoldingAVersionMarkerIsReRunAsItself) {
  const std::map<std::string, std::string> objects = {{"r/q2?versionId=", "marker, empty"},
                                                      {"r/q2", "plain q2"},
                                                      {"r/q?versionId=abc", "marker with abc"},
                                                      {"r/q", "plain q"},
                                                      {"r/s?srcVersionId=1", "copy marker"}};
  for (const auto& [objectKey, content] : objects) putAny("bkt", objectKey, content);
  const std::vector<FailingRun> cases = {
      {"download",
       {"cp", "zek://bkt/r/", local("dl"), "-r", "-f"},
       R"({"method":"GET","key_regex":"ersionId=","status":500,"times":-1})"},
      {"copy",
       {"cp", "zek://bkt/r/", "zek://dst/c/", "-r", "-f"},
       R"({"method":"PUT","bucket":"dst","key_regex":"ersionId=","status":500,"times":-1})"},
  };
  for (const FailingRun& c : cases) {
    SCOPED_TRACE(c.label);
    std::string taskId;
    ASSERT_NO_FATAL_FAILURE(failFirst(c.rule, c.run, &taskId));
    const std::string report = ReadFile(failedReportOf(taskId));
    EXPECT_TRUE(Contains(report, "zek://bkt/r/q2\\x3fversionId= --> ")) << report;
    EXPECT_TRUE(Contains(report, "zek://bkt/r/s\\x3fsrcVersionId=1 --> ")) << report;

    recoverAll(taskId);
    // Only the failed keys were read again, each as itself, no version asked.
    std::set<std::string> read;
    for (const auto& r : emu_.Journal()) {
      if (r.bucket == "bkt" && !r.key.empty()) read.insert(r.key);
      // A key's "?" is percent-encoded: a raw one opens a query.
      for (const std::string& text : {r.target, r.Header("x-amz-copy-source")}) {
        const size_t query = text.find('?');
        EXPECT_TRUE(query == std::string::npos || !Contains(text.substr(query), "ersionId")) << text;
      }
    }
    EXPECT_EQ(read, (std::set<std::string>{"r/q2?versionId=", "r/q?versionId=abc", "r/s?srcVersionId=1"}));
    for (const auto& [objectKey, content] : objects) {
      if (c.label == "download") {
        EXPECT_EQ(ReadFile(local("dl/" + objectKey)), content) << objectKey;
      } else {
        EXPECT_EQ(getAny("dst", "c/" + objectKey), content) << objectKey;
      }
    }
    if (c.label == "download") {
      EXPECT_EQ(tree(local("dl")).size(), objects.size());
    }
  }
}

// A source or destination folder whose name ends in a blank: the report
// names it exactly, and its items are re-run within it.
TEST_F(RecoverTrustTest, AFolderNameEndingInABlankKeepsItsItems) {
  put("bkt", "docs/a.txt", "doc a");
  put("bkt", "docs/b.txt", "doc b");
  writeLocal("up /a.txt", "A");
  writeLocal("up /b.txt", "B");
  const std::vector<FailingRun> cases = {
      {"download",
       {"cp", "zek://bkt/docs/", local("dl "), "-r", "-f"},
       R"({"method":"GET","key":"docs/b.txt","status":500,"times":-1})"},
      {"upload",
       {"cp", local("up "), "zek://bkt/up/", "-r", "-f"},
       R"({"method":"PUT","key_regex":"b\\.txt$","status":500,"times":-1})"},
  };
  for (const FailingRun& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(failThenRecoverAll(c));
    if (c.label == "download") {
      EXPECT_EQ(tree(local("dl ")),
                (std::map<std::string, std::string>{{"docs/a.txt", "doc a"}, {"docs/b.txt", "doc b"}}));
    } else {
      EXPECT_EQ(get("bkt", "up/up%20/a.txt"), "A");
      EXPECT_EQ(get("bkt", "up/up%20/b.txt"), "B");
    }
  }
}

// An item of a folder download keeps the folder rule when it is re-run: a
// folder standing where its file goes belongs to someone else, and the file
// is never put inside it (over what that folder holds).
TEST_F(RecoverTrustTest, AFolderDownloadItemIsNeverPutIntoAFolderInItsPlace) {
  put("bkt", "docs/a", "object a");
  put("bkt", "docs/b.txt", "object b");
  writeLocal("dl/docs/a/a", "the user's own file");

  std::string taskId;
  ASSERT_NO_FATAL_FAILURE(failFirst("", {"cp", "zek://bkt/docs/", local("dl"), "-r", "-f"}, &taskId));
  EXPECT_EQ(ReadFile(local("dl/docs/b.txt")), "object b");

  RunResult again = recover(taskId);
  EXPECT_EQ(again.exitCode, 8) << again.out;
  EXPECT_EQ(ReadFile(local("dl/docs/a/a")), "the user's own file");
  EXPECT_EQ(tree(local("dl/docs/a")), (std::map<std::string, std::string>{{"a", "the user's own file"}}));
}

// A re-run with a filter runs the items it matches; each item it leaves out
// is still a failed item of the task: carried over into the new failed
// report with the filter that left it out, so that a later re-run of the new
// task finds it and brings it home.
TEST_F(RecoverTrustTest, AnItemAFilterLeavesOutIsCarriedOver) {
  writeLocal("up/a.txt", "A");
  writeLocal("up/b.bin", "B");
  put("bkt", "docs/a.txt", "doc a");
  put("bkt", "docs/b.bin", "doc b");
  struct Case {
    std::string label;
    std::vector<std::string> run;  // the original run, whose items all fail
    std::string rule;
    std::string filter;  // the re-run's option
    std::string left;    // the line's names of the item left out
    std::string why;
  };
  const auto reason = [](const std::string& option) {
    return ", n/a, n/a, n/a, error message [the item is left out by the " + option +
           " filter of the re-run, so it is carried over and not re-run], n/a";
  };
  const std::vector<Case> cases = {
      {"upload",
       {"cp", local("up"), "zek://bkt/up", "-r", "-f"},
       R"({"method":"PUT","key_regex":"\\.(txt|bin)$","status":500,"times":-1})",
       "-include=*.txt",
       local("up/b.bin") + " --> zek://bkt/up/up/b.bin",
       reason("-include")},
      {"download",
       {"cp", "zek://bkt/docs/", local("dl"), "-r", "-f"},
       R"({"method":"GET","key_regex":"\\.(txt|bin)$","status":500,"times":-1})",
       "-exclude=*.bin",
       "zek://bkt/docs/b.bin --> " + local("dl/docs/b.bin"),
       reason("-exclude")},
      {"copy",
       {"cp", "zek://bkt/docs/", "zek://dst/docs/", "-r", "-f"},
       R"({"method":"PUT","bucket":"dst","key_regex":"\\.(txt|bin)$","status":500,"times":-1})",
       "-include=*.txt",
       "zek://bkt/docs/b.bin --> zek://dst/docs/docs/b.bin",
       reason("-include")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string taskId;
    ASSERT_NO_FATAL_FAILURE(failFirst(c.rule, c.run, &taskId));
    emu_.ClearRules();
    RunResult filtered = zek({"cp", "-recover=" + taskId, "-f", c.filter});
    EXPECT_EQ(filtered.exitCode, 8) << filtered.out;
    const std::string secondTask = taskIdOf(filtered.out);
    ASSERT_FALSE(secondTask.empty()) << filtered.out;
    const std::string report = ReadFile(failedReportOf(secondTask));
    EXPECT_EQ(CountLines(report, " --> "), 2) << report;  // the header and the item left out
    EXPECT_EQ(CountLines(report, c.left + c.why), 1) << report;
    if (c.label == "upload") {
      EXPECT_EQ(get("bkt", "up/up/a.txt"), "A");
      EXPECT_EQ(status("bkt", "up/up/b.bin"), 404);
    } else if (c.label == "download") {
      EXPECT_EQ(tree(local("dl")), (std::map<std::string, std::string>{{"docs/a.txt", "doc a"}}));
    } else {
      EXPECT_EQ(get("dst", "docs/docs/a.txt"), "doc a");
      EXPECT_EQ(status("dst", "docs/docs/b.bin"), 404);
    }

    recoverAll(secondTask);
    if (c.label == "upload") {
      EXPECT_EQ(get("bkt", "up/up/b.bin"), "B");
    } else if (c.label == "download") {
      EXPECT_EQ(ReadFile(local("dl/docs/b.bin")), "doc b");
    } else {
      EXPECT_EQ(get("dst", "docs/docs/b.bin"), "doc b");
    }
  }
}

// A folder object that -disableDirObject leaves out of a re-run is not
// done: the console names it and says why, the new failed report carries it
// (so the run fails), and a later re-run of the new task without the option
// uploads it.
TEST_F(RecoverTrustTest, AFolderObjectTheReRunLeavesOutIsNamedAndCarried) {
  writeLocal("d/f.txt", "F");
  std::filesystem::create_directories(local("d/emptyd"));
  std::string taskId;
  ASSERT_NO_FATAL_FAILURE(failFirst(R"({"method":"PUT","bucket":"bkt","status":500,"times":-1})",
                                    {"cp", local("d"), "zek://bkt/", "-r", "-f"}, &taskId));
  // The folder and the one inside it are objects of their own.
  const std::vector<std::string> folders = {local("d") + " --> zek://bkt/d/",
                                            local("d/emptyd") + " --> zek://bkt/d/emptyd/"};
  for (const std::string& folder : folders) {
    ASSERT_EQ(CountLines(ReadFile(failedReportOf(taskId)), folder + ","), 1)
        << ReadFile(failedReportOf(taskId));
  }
  emu_.ClearRules();

  RunResult again = zek({"cp", "-recover=" + taskId, "-f", "-disableDirObject"});
  EXPECT_EQ(again.exitCode, 8) << again.out;
  EXPECT_TRUE(std::regex_search(again.out, std::regex("Succeed count: +1 +Failed count: +2"))) << again.out;
  EXPECT_EQ(get("bkt", "d/f.txt"), "F");
  EXPECT_EQ(status("bkt", "d/emptyd/"), 404);
  const std::string secondTask = taskIdOf(again.out);
  ASSERT_FALSE(secondTask.empty()) << again.out;
  const std::string report = ReadFile(failedReportOf(secondTask));
  EXPECT_EQ(CountLines(report, " --> "), 3) << report;  // the header and the two folders
  for (const std::string& folder : folders) {
    EXPECT_TRUE(Contains(again.out, "Warn: The failed record [" + folder +
                                        "] is a folder object, which -disableDirObject leaves out, so it is "
                                        "carried over and not re-run"))
        << again.out;
    EXPECT_EQ(CountLines(report, folder + ", n/a, n/a, n/a, error message [the folder object is left out by "
                                          "-disableDirObject in the re-run, so it is carried over and not "
                                          "re-run], n/a"),
              1)
        << report;
  }

  recoverAll(secondTask);
  EXPECT_EQ(status("bkt", "d/"), 200);
  EXPECT_EQ(status("bkt", "d/emptyd/"), 200);
}

}  // namespace
}  // namespace e2e
