// The re-run of a folder download's failed items (cp -recover) keeps one
// local file per key, as the folder run does: an item whose path another
// item of the re-run holds, or whose name reaches another key's file where
// the folder folds names (exFAT through FUSE, NTFS with ignore_case,
// fusefat, foldfs folding A-Z), is refused with the folder run's words and
// carried into the re-run's own failed report; where the folder keeps the
// names apart, every item comes home. The folding rows need root,
// /dev/fuse and each file system's tools; a row that cannot mount says why
// and is skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/transfer_e2e.h"
#include "support/mounts.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::Mount;

// Two keys that fold to one name, with bytes of different lengths: a file
// that one key's download overwrote with the other's shows either way.
const std::map<std::string, std::string> kPair = {
    {"p/README", "the upper-case key's bytes"},
    {"p/readme", "lower"},
};

// The first run's GETs of both keys answer 500, so that both are failed
// items with nothing written.
constexpr char kPairGetsFail[] =
    R"({"method":"GET","key_regex":"^p/(README|readme)$","status":500,"times":-1})";

class RerunGuardTest : public TransferE2E {
 protected:
  void SetUp() override { writeConfig({{"maxRetryCount", "0"}, {"showProgressBar", "false"}}); }

  // The failed report of a task, as text.
  std::string failedReportOf(const std::string& taskId) const {
    for (const std::string& path : reports("failed")) {
      if (Contains(path, taskId)) return ReadFile(path);
    }
    return "";
  }
  // After each run: a test on a mount reads what the mount holds now.
  virtual void forgetRun() {}
  // A first run of `args` that fails some items (exit 8); its task id.
  std::string failFirst(const std::vector<std::string>& args) {
    RunResult first = zek(args);
    forgetRun();
    EXPECT_EQ(first.exitCode, 8) << first.out;
    const std::string taskId = taskIdOf(first.out);
    EXPECT_FALSE(taskId.empty()) << first.out;
    return taskId;
  }
  // The re-run of a task's failed items, every fault rule gone.
  RunResult recover(const std::string& taskId) {
    emu_.ClearRules();
    RunResult r = zek({"cp", "-recover=" + taskId, "-f"});
    forgetRun();
    return r;
  }
  static bool counts(const RunResult& r, int succeeded, int failed) {
    return std::regex_search(r.out, std::regex("Succeed count: +" + std::to_string(succeeded) +
                                               " +Failed count: +" + std::to_string(failed) + "\\b"));
  }
  // The words of a key refused for another key's file.
  static std::string refusal(const std::string& objectKey, const std::string& path) {
    return "error message [The key [" + objectKey + "] would be written to [" + path +
           "], the file of another key]";
  }
  // The key of `keys` whose refusal (to the path `pathOf` gives it) `report`
  // holds on its item's line, or "" when none or more than one.
  static std::string refusedOf(const std::string& report, const std::vector<std::string>& keys,
                               const std::function<std::string(const std::string&)>& pathOf) {
    std::string found;
    for (const std::string& objectKey : keys) {
      const std::string words = refusal(objectKey, pathOf(objectKey));
      for (const auto& line : assist::Split(report, "\n")) {
        if (!Contains(line, "zek://bkt/" + objectKey + " --> " + pathOf(objectKey) + ",") ||
            !Contains(line, words))
          continue;
        if (!found.empty()) return "";
        found = objectKey;
      }
    }
    return found;
  }
};

struct FoldingRow {
  const char* name;
  Mount::Kind kind;
  bool listsLowerCase = false;  // every name listed in lower case
};

void PrintTo(const FoldingRow& row, std::ostream* os) {
  *os << row.name;
}

const FoldingRow kFoldingRows[] = {
    {"exfat", Mount::kExfat},
    {"ntfs", Mount::kNtfsIgnoreCase, true},
    {"fusefat", Mount::kFusefat},
    // A-Z only, as vfat with utf8 over a single-byte character set folds.
    {"azfold", Mount::kFoldAscii},
};

class RerunFoldingTest : public RerunGuardTest, public testing::WithParamInterface<FoldingRow> {
 protected:
  void SetUp() override {
    RerunGuardTest::SetUp();
    if (std::string why = mount_.mount(GetParam().kind, box_.path("fs")); !why.empty()) {
      GTEST_SKIP() << Mount::nameOf(GetParam().kind) << ": " << why;
    }
    for (const auto& [objectKey, data] : kPair) put("bkt", objectKey, data);
  }
  std::string out() const { return mount_.dir() + "/out"; }
  // The local path of a key of the pair below `out`, as the run names it.
  static std::string pathOf(const std::string& out, const std::string& objectKey) {
    return out + "/" + objectKey;
  }
  std::string pathOf(const std::string& objectKey) const { return pathOf(out(), objectKey); }
  static std::string refusedIn(const std::string& report, const std::string& out) {
    return refusedOf(report, {"p/README", "p/readme"},
                     [&out](const std::string& k) { return pathOf(out, k); });
  }
  std::string refusedIn(const std::string& report) const { return refusedIn(report, out()); }
  static std::string otherOf(const std::string& objectKey) {
    return objectKey == "p/README" ? "p/readme" : "p/README";
  }
  void forgetRun() override { EXPECT_EQ(mount_.forget(), ""); }

  Mount mount_;
};

// A key left out of the folder run while its folding twin kept the file
// (refused for the twin's file, or failed by its GET) is refused by the
// re-run in the folder run's words: the kept file keeps its key's bytes,
// and the item is in the re-run's failed report, whose own re-run brings it
// home once its twin's file is gone. The second row always re-runs the
// lower-case key, the one whose spelling a folder listing names in lower
// case (lowntfs-3g) shows as it is: there the listing cannot tell the
// twin's file from the key's own, and the re-run replaces it (the one
// case the re-run cannot guard, pinned here).
TEST_P(RerunFoldingTest, AKeyWhoseTwinKeptTheFileIsRefusedInTheRerun) {
  struct Row {
    const char* name;
    const char* failedGet;  // the key whose GET answers 500 in the folder run, or null
  };
  const Row rows[] = {{"refused by the folder run", nullptr}, {"failed by its GET", "p/readme"}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = mount_.dir() + "/out" + std::to_string(++n);
    emu_.ClearRules();
    if (row.failedGet) {
      emu_.AddRule(R"({"method":"GET","key":")" + std::string(row.failedGet) +
                   R"(","status":500,"times":-1})");
    }
    const std::string taskId = failFirst({"cp", "zek://bkt/p/", out, "-r", "-f"});
    const std::string first = failedReportOf(taskId);
    const std::string refused = row.failedGet ? row.failedGet : refusedIn(first, out);
    ASSERT_FALSE(refused.empty()) << first;
    const std::string kept = otherOf(refused);
    ASSERT_EQ(tree(out).size(), 1u);
    ASSERT_EQ(ReadFile(pathOf(out, kept)), kPair.at(kept));

    RunResult again = recover(taskId);
    if (GetParam().listsLowerCase && refused == "p/readme") {
      EXPECT_EQ(again.exitCode, 0) << again.out;
      EXPECT_EQ(tree(out).size(), 1u);
      continue;
    }
    EXPECT_EQ(again.exitCode, 8) << again.out;
    EXPECT_TRUE(counts(again, 0, 1)) << again.out;
    const std::string rerunTask = taskIdOf(again.out);
    const std::string report = failedReportOf(rerunTask);
    if (std::string lost = mount_.lost(); !lost.empty()) FAIL() << lost;
    const std::map<std::string, std::string> files = tree(out);
    EXPECT_EQ(files.size(), 1u) << testing::PrintToString(files);
    EXPECT_EQ(ReadFile(pathOf(out, kept)), kPair.at(kept));
    ASSERT_EQ(refusedIn(report, out), refused) << report;
    EXPECT_EQ(CountLines(report, "error message ["), 1) << report;

    // The carried item is an item of the re-run's task like any other. The
    // twin's folder goes with its file: a FUSE mount may answer for the
    // other spelling of a removed file from the kernel's cache a while.
    fs::remove_all(out + "/p");
    RunResult last = recover(rerunTask);
    EXPECT_EQ(last.exitCode, 0) << last.out << failedReportOf(taskIdOf(last.out));
    EXPECT_EQ(ReadFile(pathOf(out, refused)), kPair.at(refused));
  }
}

// Both keys of a folding pair failed in the folder run (their GETs
// answered 500): the re-run downloads one, refuses the other with the words
// of a key that would take another key's file, and the one file holds
// exactly the downloaded key's bytes.
TEST_P(RerunFoldingTest, BothKeysFailedFirstOneIsRefusedInTheRerun) {
  emu_.AddRule(kPairGetsFail);
  const std::string taskId = failFirst({"cp", "zek://bkt/p/", out(), "-r", "-f"});
  EXPECT_EQ(CountLines(failedReportOf(taskId), "status [500]"), 2) << failedReportOf(taskId);
  EXPECT_TRUE(tree(out()).empty());

  RunResult again = recover(taskId);
  EXPECT_EQ(again.exitCode, 8) << again.out;
  EXPECT_TRUE(counts(again, 1, 1)) << again.out;
  const std::string report = failedReportOf(taskIdOf(again.out));
  const std::string refused = refusedIn(report);
  ASSERT_FALSE(refused.empty()) << report;
  EXPECT_EQ(CountLines(report, "error message ["), 1) << report;
  if (std::string lost = mount_.lost(); !lost.empty()) FAIL() << lost;
  const std::map<std::string, std::string> files = tree(out());
  ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
  EXPECT_EQ(files.begin()->second, kPair.at(otherOf(refused)));
}

INSTANTIATE_TEST_SUITE_P(Folders, RerunFoldingTest, testing::ValuesIn(kFoldingRows),
                         [](const testing::TestParamInfo<FoldingRow>& info) { return info.param.name; });

// Where the folder keeps the two names apart (the test's own folder), the
// re-run is no reason to refuse: both failed keys come home, each to a file
// of its own.
TEST_F(RerunGuardTest, NamesTheFolderKeepsApartBothComeHome) {
  for (const auto& [objectKey, data] : kPair) put("bkt", objectKey, data);
  emu_.AddRule(kPairGetsFail);
  const std::string out = local("out");
  const std::string taskId = failFirst({"cp", "zek://bkt/p/", out, "-r", "-f"});

  RunResult again = recover(taskId);
  EXPECT_EQ(again.exitCode, 0) << again.out << failedReportOf(taskIdOf(again.out));
  EXPECT_TRUE(counts(again, 2, 0)) << again.out;
  EXPECT_EQ(tree(out), kPair);
}

// Two items of one report that want one path (keys of one file once empty
// path elements are dropped, the first failed by its GET, the second
// refused by its claim): the re-run claims the path for the item it reads
// first, whatever order the report holds them in, and refuses the other in
// the folder run's words. The claim holds for the whole re-run even where
// the first item's HEAD fails: nothing is written, so that the re-run of
// the re-run finds both items as they were.
TEST_F(RerunGuardTest, TwoItemsOfOnePathKeepOneFile) {
  writeConfig({{"maxRetryCount", "0"}, {"showProgressBar", "false"}, {"skipCheckEmptyFolder", "true"}});
  struct Case {
    const char* name;
    bool firstHeadFails;
  };
  const Case cases[] = {{"both found", false}, {"the first item's HEAD fails", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string top = "t";
    top += std::to_string(++n);
    top += '/';
    const std::map<std::string, std::string> objects = {{top + "p/a//b", "the first key"},
                                                        {top + "p/a/b", "second"}};
    for (const auto& [objectKey, data] : objects) put("bkt", objectKey, data);
    emu_.AddRule(R"({"method":"GET","key_prefix":")" + top + R"(p/a","status":500,"times":-1})");
    const std::string out = local("out" + std::to_string(n));
    const std::string path = out + "/p/a/b";
    const std::string taskId = failFirst({"cp", "zek://bkt/" + top + "p/", out, "-r", "-f"});
    const std::string first = failedReportOf(taskId);
    EXPECT_EQ(CountLines(first, " --> " + path + ","), 2) << first;
    EXPECT_TRUE(tree(out).empty());

    // The key of the item the re-run reads first.
    std::string firstRead;
    for (const auto& line : assist::Split(first, "\n")) {
      for (const auto& [objectKey, data] : objects) {
        if (firstRead.empty() && Contains(line, "zek://bkt/" + objectKey + " --> ")) firstRead = objectKey;
      }
    }
    ASSERT_FALSE(firstRead.empty()) << first;
    const std::string second = firstRead == top + "p/a/b" ? top + "p/a//b" : top + "p/a/b";
    emu_.ClearRules();
    if (c.firstHeadFails) {
      emu_.AddRule(R"({"method":"HEAD","key":")" + firstRead + R"(","status":500,"times":-1})");
    }
    RunResult again = zek({"cp", "-recover=" + taskId, "-f"});
    EXPECT_EQ(again.exitCode, 8) << again.out;
    EXPECT_TRUE(c.firstHeadFails ? counts(again, 0, 2) : counts(again, 1, 1)) << again.out;
    const std::string report = failedReportOf(taskIdOf(again.out));
    EXPECT_EQ(refusedOf(report, {firstRead, second}, [&](const std::string&) { return path; }), second)
        << report;
    EXPECT_EQ(CountLines(report, "error message ["), c.firstHeadFails ? 2 : 1) << report;
    std::map<std::string, std::string> want;
    if (!c.firstHeadFails) want["p/a/b"] = objects.at(firstRead);
    EXPECT_EQ(tree(out), want);
    emu_.ClearRules();
  }
}

}  // namespace
}  // namespace e2e
