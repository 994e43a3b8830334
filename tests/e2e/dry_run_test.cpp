// Dry runs and refused runs of cp, sync and mv: neither writes anything to
// a bucket (not even the folder objects above the destination key), and a
// dry run that cannot read a file is a failed run, not a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class DryRunTest : public TransferE2E {
 protected:
  void SetUp() override {
    TransferE2E::SetUp();
    ASSERT_EQ(emu_.Raw("PUT", "/fsb", {{"x-zek-fs-file-interface", "Enabled"}}).status, 200);
  }

  // Every request of the journal that changes a bucket.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& r : emu_.Journal()) {
      if (r.method == "PUT" || r.method == "POST" || r.method == "DELETE") {
        out.push_back(r.method + " " + r.target);
      }
    }
    return out;
  }
};

TEST_F(DryRunTest, DryRunsAndRefusedRunsWriteNothing) {
  writeLocal("f.txt", "file");
  writeLocal("src/a.txt", "a");
  writeLocal("src/sub/b.txt", "bb");
  writeLocal("not-a-folder", "x");
  put("bkt", "s/a.txt", "a");
  put("bkt", "s/sub/b.txt", "bb");
  // A file-system bucket: a folder move there renames, or moves by listing
  // and then removes the source folders left empty (t/e/ is one already).
  put("fsb", "t/", "");
  put("fsb", "t/e/", "");
  put("fsb", "t/a/x.txt", "x");

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string input;  // answers to prompts
  };
  const std::string f = local("f.txt");
  const std::string src = local("src");
  const std::vector<Case> cases = {
      // Dry runs.
      {{"cp", f, "zek://bkt/dry/deep/", "-dryRun"}, 0, ""},
      {{"cp", f, "zek://bkt/dry/deep/", "-dryRun", "-fr"}, 0, ""},
      {{"cp", src, "zek://bkt/dry/deep/", "-r", "-f", "-dryRun"}, 0, ""},
      {{"cp", f + "," + src, "zek://bkt/dry/deep/", "-msm=1", "-r", "-f", "-dryRun"}, 0, ""},
      {{"cp", "zek://bkt/s/a.txt", "zek://dst/dry/deep/", "-dryRun"}, 0, ""},
      {{"cp", "zek://bkt/s/a.txt", "zek://dst/dry/deep/", "-dryRun", "-fr"}, 0, ""},
      {{"cp", "zek://bkt/s/", "zek://dst/dry/deep/", "-r", "-f", "-dryRun"}, 0, ""},
      {{"sync", f, "zek://bkt/dry/deep/", "-dryRun"}, 0, ""},
      {{"sync", src, "zek://bkt/dry/deep/", "-dryRun"}, 0, ""},
      {{"sync", "zek://bkt/s/", "zek://dst/dry/deep/", "-dryRun"}, 0, ""},
      {{"mv", "zek://bkt/s/a.txt", "zek://dst/dry/deep/", "-dryRun"}, 0, ""},
      {{"mv", "zek://bkt/s/a.txt", "zek://dst/dry/deep/", "-dryRun", "-fr"}, 0, ""},
      {{"mv", "zek://bkt/s/", "zek://dst/dry/deep/", "-r", "-f", "-dryRun"}, 0, ""},
      {{"mv", "zek://fsb/t", "zek://fsb/dry/deep", "-r", "-f", "-dryRun"}, 0, ""},
      {{"mv", "zek://fsb/t", "zek://fsb/dry/deep", "-r", "-f", "-dryRun", "-include", "*.txt"}, 0, ""},
      // Runs refused at their checks.
      {{"cp", src, "zek://bkt/nor/x/"}, 3, ""},
      {{"cp", src, "zek://bkt/nor/x/", "-arcDir", local("arc")}, 3, ""},
      {{"cp", f, "zek://bkt/nor/x/", "-arcDir", local("arc")}, 9, "n\n"},
      {{"cp", src, "zek://bkt/nor/x/", "-r", "-f", "-o", local("not-a-folder")}, 5, ""},
      {{"cp", f, "zek://bkt/nor/x/", "-fr", "-o", local("not-a-folder")}, 5, ""},
      {{"cp", "zek://bkt", "zek://dst/nor/x/"}, 3, ""},
      {{"cp", "zek://bkt/s/", "zek://dst/nor/x/", "-r", "-f", "-o", local("not-a-folder")}, 5, ""},
      {{"sync", src, "zek://bkt/nor/x/", "-o", local("not-a-folder")}, 5, ""},
      {{"mv", "zek://bkt/s/a.txt", "zek://dst/nor/x/", "-fr", "-o", local("not-a-folder")}, 5, ""},
      {{"mv", "zek://fsb/t", "zek://fsb/nor/x", "-r"}, 0, "n\n"},
  };
  for (const Case& c : cases) {
    const std::string line = assist::Join(c.args, " ");
    SCOPED_TRACE(line);
    emu_.ClearJournal();
    RunResult r = zekWithInput(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(writes(), std::vector<std::string>{}) << r.out;
  }
  // What the runs looked at is all still there, and nothing else is.
  EXPECT_EQ(keys("bkt"), (std::set<std::string>{"s/a.txt", "s/sub/b.txt"}));
  EXPECT_TRUE(keys("dst").empty());
  EXPECT_EQ(keys("fsb"), (std::set<std::string>{"t/", "t/a/x.txt", "t/e/"}));
  EXPECT_EQ(tree(local("src")), (std::map<std::string, std::string>{{"a.txt", "a"}, {"sub/b.txt", "bb"}}));
}

// A dry run of a download writes nothing locally either: a missing
// destination folder stays missing, and every object is booked as the dry
// run it was.
TEST_F(DryRunTest, ADownloadDryRunMakesNoLocalFolder) {
  const std::string access = "Qz7kP2";
  writeConfig({{"shareKeyPrefix", "e2e-share-key-prefix-26byt"},
               {"shareIv", "e2e-share-iv-16b"},
               {"shareServerUrl", "share.test.invalid/"}});
  put("bkt", "s/a.txt", "a");
  put("bkt", "s/sub/b.txt", "bb");
  put("bkt", "s/m/", "");
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/s/", access, &code));

  const std::string dl = local("dl");
  const std::vector<std::vector<std::string>> cases = {
      {"cp", "zek://bkt/s/", dl, "-r", "-f", "-dryRun"},
      {"cp", "zek://bkt/s/", dl + "/deep/", "-r", "-f", "-dryRun"},
      {"sync", "zek://bkt/s/", dl, "-dryRun"},
      {"sync", "zek://bkt/s/", dl + "/deep/", "-dryRun"},
      {"share-cp", code, dl, "-r", "-f", "-ac=" + access, "-dryRun"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(assist::Join(args, " "));
    std::filesystem::remove_all(box_.path(".zektool_output"));
    std::filesystem::remove_all(dl);
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(dl)) << r.out;
    const std::string succeed = reportText("succeed");
    EXPECT_EQ(CountLines(succeed, "success message [dry run done]"), 3) << succeed;
    EXPECT_EQ(CountLines(succeed, "s/sub/b.txt --> " + dl + "/"), 1) << succeed;
    EXPECT_EQ(reportText("failed"), "");
  }
}

// A dry run with -vmd5 reads every file; one it cannot read is a failed
// item: counted, kept in the failed report, and the run fails.
TEST_F(DryRunTest, AnUnreadableFileFailsTheDryRun) {
  writeLocal("good.txt", "good");
  writeLocal("tree/good.txt", "good");
  std::filesystem::create_symlink("/proc/self/mem", local("tree/mem"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* console;  // a part of what the run prints
    bool report;          // the failed report holds the item
  };
  const std::vector<Case> cases = {
      {{"cp", "/proc/self/mem", "zek://bkt/x/"}, 6, "Upload dry run failed, ", false},
      {{"cp", "/proc/self/mem", "zek://bkt/x/", "-fr"}, 6, "Upload dry run failed, ", true},
      {{"sync", "/proc/self/mem", "zek://bkt/x/", "-fr"}, 6, "Upload dry run failed, ", true},
      {{"cp", local("good.txt") + ",/proc/self/mem", "zek://bkt/x/", "-msm=1", "-f"},
       8,
       "Failed count:       1",
       true},
      {{"cp", local("tree"), "zek://bkt/x/", "-r", "-f", "-link"}, 8, "Failed count:       1", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-dryRun", "-vmd5"});
    SCOPED_TRACE(assist::Join(args, " "));
    std::filesystem::remove_all(box_.path(".zektool_output"));
    emu_.ClearJournal();
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.console)) << r.out;
    const std::string failed = reportText("failed");
    EXPECT_EQ(CountLines(failed, "error message [dry run done with error - "), c.report ? 1 : 0) << failed;
    if (c.report) {
      EXPECT_EQ(CountLines(failed, "mem --> zek://bkt/x/"), 1) << failed;
    }
    EXPECT_EQ(writes(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace e2e
