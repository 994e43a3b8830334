// A report folder that fills up during a run: the failed report keeps only
// whole lines, the run says how many failed items it lacks, and a re-run of
// that report runs exactly the items it holds.
#include <gtest/gtest.h>

#include <string>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class FullReportFolderTest : public TransferE2E {
 protected:
  void SetUp() override { writeConfig({{"maxRetryCount", "0"}}); }
};

TEST_F(FullReportFolderTest, TheRunSaysWhatItsFailedReportLacks) {
  constexpr int kFiles = 101;
  for (int i = 0; i < kFiles; ++i) writeLocal("up/f" + std::to_string(1000 + i) + ".txt", "x");
  emu_.AddRule(R"({"method":"PUT","key_regex":"\\.txt$","status":500,"times":-1})");
  // The output folder is a small file system with room for two pages, far
  // less than the failed lines of the run; what it holds is copied out
  // before the private mount goes.
  testsupport::TempDir snap;
  const std::string out = box_.path("out");
  std::filesystem::create_directories(out);
  const std::string script =
      "set -u; mount -t tmpfs -o size=64k tmpfs \"$OUT\" || exit 71; "
      "dd if=/dev/zero of=\"$OUT/fill\" bs=4096 >/dev/null 2>&1; truncate -s -8192 \"$OUT/fill\" || exit 72; "
      "\"$ZEKTOOL\" cp \"$SRC\" zek://bkt/up -r -f -o=\"$OUT\"; echo \"exit $?\"; "
      "rm \"$OUT/fill\"; cp -a \"$OUT/.\" \"$SNAP/\" || exit 73";
  RunOptions ro;
  ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
  ro.env["OUT"] = out;
  ro.env["SRC"] = local("up");
  ro.env["SNAP"] = snap.path();
  RunResult run = box_.Run("sh", {"-c", script}, ro);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "exit 8\n")) << run.out;
  EXPECT_TRUE(Contains(run.err, "Warn: Failed to write log file [")) << run.err;
  const std::string taskId = taskIdOf(run.out);
  ASSERT_FALSE(taskId.empty()) << run.out;

  std::string report;
  for (const auto& name : filesEndingWith(snap.path(), taskId + ".txt")) {
    if (Contains(name, "_failed_report_")) report = snap / name;
  }
  ASSERT_FALSE(report.empty());
  const std::string text = ReadFile(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the report ends in a cut line";
  // Every item line it holds is whole.
  const int held = CountLines(text, ".txt --> zek://bkt/up/up/f");
  EXPECT_EQ(CountLines(text, ", request id ["), held) << text;
  ASSERT_GT(held, 0) << text;
  ASSERT_LT(held, kFiles) << text;
  EXPECT_TRUE(
      Contains(run.out, "Warn: The failed report [" + out + "/cp_failed_report_") &&
      Contains(run.out, taskId + ".txt] is incomplete: " + std::to_string(kFiles - held) +
                            " failed items could not be written to it, so cp -recover cannot see them\n"))
      << run.out;

  // The re-run runs exactly the items that the report holds.
  emu_.ClearRules();
  emu_.ClearJournal();
  RunResult again = zek({"cp", "-recover=" + taskId, "-f", "-o=" + snap.path()});
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(objectWrites(), held);
  EXPECT_FALSE(Contains(again.out, "is incomplete")) << again.out;
}

}  // namespace
}  // namespace e2e
