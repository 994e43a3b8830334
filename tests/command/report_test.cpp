// Report files, task ids, summaries, the fast-fail rule, timed actions, the
// interrupt flush of report files and serialised prompts.
#include "command/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assist/shutdown.h"
#include "command/config_file.h"
#include "command/test_util.h"
#include "progress/context.h"
#include "support/sandbox.h"

namespace command {

using engine::ErrorInfo;
using engine::Question;

using assist::Error;
namespace {

// Checks how a command's report files are created, filled, flushed and removed, how counts and
// costs become console text, when service errors abort a run, and that concurrent prompts each get
// their own answer. The file tests follow one order: ensureOutputDirectory picks the folder, task
// id and file names, startLogger opens the writers, and endLogger closes them and may remove empty
// reports. Counts come from the shared progress context, so the fixture resets it before and after
// each test. Abort state and booked costs sit in the command's reports_ instead, so a separate
// command starts afresh.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last piece without a line end still counts as a line, while a final line end adds no empty
    // one: "a\n\nb" gives a, an empty line and b, but "a\n" gives just a.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky, so an unexpected special bit fails the comparison too.
  return info.st_mode & 07777;
}

class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    progress::ResetContext();
    cmd.key = "rm";
    cmd.reports_.outDir = "  " + dir.path() + "/out  ";
  }
  void TearDown() override { progress::ResetContext(); }

  testsupport::TempDir dir;
  ConfigGuard guard;
  ReportsTestCommand cmd;
};

TEST_F(ReportTest, OutputFolderAndFileNames) {
  // With a zero umask the modes on disk are exactly those asked for, so 0750 and 0640 can be
  // compared. The old mask is put back before the ASSERT, so a failure can't leave the process
  // with mask 0.
  const mode_t oldMask = ::umask(0);
  Error err = cmd.reports_.ensureOutputDirectory();
  ::umask(oldMask);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(dir.path() + "/out", cmd.reports_.outDir) << "blanks around the folder are trimmed";
  EXPECT_EQ(0750u, ModeOf(cmd.reports_.outDir));

  EXPECT_TRUE(RE2::FullMatch(cmd.reports_.taskId,
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << cmd.reports_.taskId;
  const std::string pattern =
      dir.path() + "/out/rm_(failed|succeed|warning)_report_\\d{14}_" + cmd.reports_.taskId + "\\.txt";
  for (const std::string* file :
       {&cmd.reports_.failedReportFile, &cmd.reports_.succeedReportFile, &cmd.reports_.warningReportFile}) {
    EXPECT_TRUE(RE2::FullMatch(*file, pattern)) << *file;
    EXPECT_TRUE(testsupport::FileExists(*file));
    EXPECT_EQ(0640u, ModeOf(*file));
    EXPECT_EQ("", testsupport::ReadFile(*file));
  }

  // Runs within the same second still get their own files.
  std::set<std::string> names = {cmd.reports_.succeedReportFile};
  // Two more calls on the same command must each pick a new name; with the first one that makes
  // the three names expected in the set.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(cmd.reports_.ensureOutputDirectory());
    names.insert(cmd.reports_.succeedReportFile);
  }
  EXPECT_EQ(3u, names.size());
}

TEST_F(ReportTest, OutputFolderIsAFile) {
  testsupport::WriteFile(dir / "plain", "x");
  cmd.reports_.outDir = dir / "plain";
  EXPECT_EQ("output directory [" + dir / "plain" + "] is a file",
            cmd.reports_.ensureOutputDirectory().Text());
  // A refused folder leaves the task id and file names empty.
  EXPECT_EQ("", cmd.reports_.taskId);
  EXPECT_EQ("", cmd.reports_.succeedReportFile);
}

TEST_F(ReportTest, RunLinesSummaryAndCleanUp) {
  setConfigValue("humanReadableFormat", "false");
  ASSERT_FALSE(cmd.reports_.ensureOutputDirectory());
  ASSERT_FALSE(cmd.reports_.startLogger(true));
  const std::string succeedFile = cmd.reports_.succeedReportFile;
  const std::string failedFile = cmd.reports_.failedReportFile;
  const std::string warningFile = cmd.reports_.warningReportFile;

  const assist::TimePoint start = cmd.reports_.recordStart();
  cmd.reports_.failedLogger->doRecord("item %s failed", "k1");
  progress::AddFailedCount(1);
  progress::AddSucceedCount(0);
  std::string out = Captured([&] { cmd.reports_.recordEndWithMetrics(start, 1); });
  // The text is cut after "tps:" because the rate depends on the time the run really took. If
  // "tps:" were absent, npos + 4 would wrap to 3 and the comparison would fail on a
  // three-character string. No cost was booked, hence n/a twice and an average of 0.00.
  EXPECT_EQ(
      "Succeed count:      0         Failed count:       1         \n"
      "Metrics [max cost:n/a, min cost:n/a, average cost:0.00 ms, average tps:",
      out.substr(0, out.find("tps:") + 4))
      << out;

  out = Captured([&] { cmd.reports_.endLogger(); });
  EXPECT_EQ("\nTask id: " + cmd.reports_.taskId + "\n", out);
  EXPECT_FALSE(testsupport::FileExists(succeedFile)) << "no success: the succeed report is removed";
  EXPECT_FALSE(testsupport::FileExists(warningFile));
  ASSERT_TRUE(testsupport::FileExists(failedFile));

  const std::vector<std::string> lines = Lines(testsupport::ReadFile(failedFile));
  ASSERT_EQ(5u, lines.size()) << testsupport::ReadFile(failedFile);
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ";
  EXPECT_TRUE(RE2::FullMatch(
      lines[0], stamp + "Start at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)? \\+0000 UTC"))
      << lines[0];
  EXPECT_EQ("", lines[1]) << "the start line's own line end leaves an empty line";
  EXPECT_TRUE(RE2::FullMatch(lines[2], stamp + "item k1 failed")) << lines[2];
  EXPECT_TRUE(RE2::FullMatch(lines[3], stamp + "Failed count: 1/1")) << lines[3];
  EXPECT_TRUE(RE2::FullMatch(lines[4], stamp + "End at .* UTC, cost \\[\\d+\\]")) << lines[4];
}

TEST_F(ReportTest, KeepsEmptyReportsWithoutAutoClean) {
  ASSERT_FALSE(cmd.reports_.ensureOutputDirectory());
  ASSERT_FALSE(cmd.reports_.startLogger(false));
  // Set after startLogger and still in time: the choice between keeping and removing empty reports
  // takes effect in endLogger.
  cmd.reports_.autoCleanRecord = false;
  EXPECT_EQ("", Captured([&] { cmd.reports_.endLogger(); }))
      << "no task id before any item succeeded or failed";
  EXPECT_TRUE(testsupport::FileExists(cmd.reports_.succeedReportFile));
  EXPECT_TRUE(testsupport::FileExists(cmd.reports_.failedReportFile));
  EXPECT_TRUE(testsupport::FileExists(cmd.reports_.warningReportFile));
}

TEST_F(ReportTest, CountSummaries) {
  EXPECT_EQ("Warn: No task to run\n", Captured([&] { cmd.reports_.recordCnt(); }));
  EXPECT_EQ("Warn: No task to run\n", Captured([&] { cmd.reports_.recordCntV2(); }));

  progress::AddSucceedCount(12);
  progress::AddFailedCount(3);
  progress::AddResumeCount(2);
  progress::AddWarningCount(1);
  // Labels are padded to 20 characters and values to 10, so "12" is followed by eight blanks. The
  // warning count gets a line of its own. The V2 text below adds a skip column, which shows the
  // resume count of 2.
  EXPECT_EQ(
      "Succeed count:      12        Failed count:       3         \n"
      "Warning count:      1         \n",
      Captured([&] { cmd.reports_.recordCnt(); }));
  EXPECT_EQ(
      "Succeed count:      12        Failed count:       3         Skip count:         2         \n"
      "Warning count:      1         \n",
      Captured([&] { cmd.reports_.recordCntV2(); }));
}

TEST_F(ReportTest, MetricsText) {
  EXPECT_EQ("Metrics [max cost:n/a, min cost:n/a, average cost:0.00 ms, average tps:0.00]",
            cmd.reports_.metricsText(0, 4, false, 0))
      << "no job timed, a run of 0 ms";
  cmd.reports_.bookCost(30);
  cmd.reports_.bookCost(10);
  cmd.reports_.bookCost(20);
  EXPECT_EQ(30, cmd.reports_.maxCost.load());
  EXPECT_EQ(10, cmd.reports_.minCost.load());
  EXPECT_EQ(60, cmd.reports_.totalCost.load());
  // The first argument is the run's length in milliseconds and the second its number of items: 3
  // items in 2 ms make 1500 a second.
  EXPECT_EQ("Metrics [max cost:30 ms, min cost:10 ms, average cost:20.00 ms, average tps:1500.00]",
            cmd.reports_.metricsText(2, 3, false, 0));
  // The average divides by the jobs booked, not by the item count passed in: 60 ms over three
  // bookings stays 20.00 although 5 items are given. The rate does use the 5: over 10 ms that is
  // 500 a second.
  EXPECT_EQ(
      "Metrics [max cost:30 ms, min cost:10 ms, average cost:20.00 ms, average tps:500.00, transfered "
      "size:1.00MB]",
      cmd.reports_.metricsText(10, 5, true, 1048576));
}

// A service error with only a status, as the console helpers see it.
class StatusError : public assist::ServiceErrorDetail {
 public:
  explicit StatusError(int status) : status_(status) {}
  std::string Text() const override { return "service error"; }
  int status() const override { return status_; }
  std::string code() const override { return "Code"; }
  std::string message() const override { return "message"; }
  std::string requestId() const override { return "rid"; }

 private:
  int status_;
};
// An error built this way carries a status and request id that checkAbort can read, unlike
// Error::New, whose status comes out as 0.
Error Status(int status) {
  return Error(std::make_shared<StatusError>(status));
}

TEST_F(ReportTest, FastFail) {
  struct Case {
    int64_t allowance;
    std::vector<int> failures;  // statuses, in order
    int abortedAfter;           // 1-based index of the failure that aborts; 0: none
  };
  // Only 401 and 405 are listed in the call below. In the first row the 403 is passed over and the
  // 401 aborts, so the index is 2. In the third row two 401s use up the allowance and the third
  // one aborts.
  const Case cases[] = {
      {0, {403, 401}, 2},       // allowance 0: the first listed status aborts
      {-1, {401}, 1},           // fastFailThreshold not a number
      {2, {401, 401, 401}, 3},  // two failures tolerated
      {1, {500, 403, 500}, 0},  // statuses not listed never abort
      {-1, {0}, 0},             // no service error: status 0
  };
  for (const auto& c : cases) {
    ReportsTestCommand run;
    run.failedCount = c.allowance;
    int abortedAt = 0;
    for (size_t i = 0; i < c.failures.size(); ++i) {
      ErrorInfo info =
          run.reports_.checkAbort(c.failures[i] ? Status(c.failures[i]) : Error::New("network"), {401, 405});
      EXPECT_EQ(c.failures[i], info.status);
      // Keeps the index of the first abort, since the flag stays set for the failures that follow.
      if (run.reports_.isAborted() && abortedAt == 0) abortedAt = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(c.abortedAfter, abortedAt) << "allowance " << c.allowance;
  }

  ReportsTestCommand aborted;
  aborted.failedCount = 5;
  // The flag is set by hand to show that checkAbort still returns the error's details on an
  // aborted run while leaving the allowance at 5.
  aborted.reports_.abort = 1;
  ErrorInfo info = aborted.reports_.checkAbort(Status(401), {401});
  EXPECT_EQ("rid", info.requestId);
  EXPECT_EQ(5, aborted.failedCount) << "an aborted run no longer counts failures";
}

TEST_F(ReportTest, SimpleActionModes) {
  int actions = 0, records = 0, prints = 0, skipped = 0;
  auto action = [&] {
    ++actions;
    return ReportFiles::ActionResult{"rid", Error()};
  };
  auto record = [&](int64_t, const std::string& result, const Error&) {
    EXPECT_EQ("rid", result);
    ++records;
  };
  auto print = [&](int64_t, const std::string&, const Error&) { ++prints; };
  auto onAbort = [&] { ++skipped; };

  // The counters add up over the three calls: Console only prints, Both records and prints, and
  // Report only records.
  EXPECT_TRUE(cmd.reports_.simpleAction(engine::RecordMode::Console, onAbort, action, record, print));
  EXPECT_EQ(std::make_tuple(1, 0, 1), std::make_tuple(actions, records, prints));
  EXPECT_TRUE(cmd.reports_.simpleAction(engine::RecordMode::Both, onAbort, action, record, print));
  EXPECT_EQ(std::make_tuple(2, 1, 2), std::make_tuple(actions, records, prints));
  EXPECT_TRUE(cmd.reports_.simpleAction(engine::RecordMode::Report, onAbort, action, record, print));
  EXPECT_EQ(std::make_tuple(3, 2, 2), std::make_tuple(actions, records, prints));
  EXPECT_NE(kInitialMaxCost, cmd.reports_.maxCost.load()) << "a Report job books its cost";

  // A failing action makes simpleAction return false. This one has its own lambda, so the actions
  // counter stays at 3 for the check after the abort.
  EXPECT_FALSE(cmd.reports_.simpleAction(
      engine::RecordMode::Console, onAbort,
      [] {
        return ReportFiles::ActionResult{"", Error::New("x")};
      },
      record, print));
  cmd.reports_.abort = 1;
  EXPECT_FALSE(cmd.reports_.simpleAction(engine::RecordMode::Report, onAbort, action, record, print));
  EXPECT_EQ(1, skipped);
  EXPECT_EQ(3, actions) << "after an abort neither the action nor the record callback runs";
  EXPECT_EQ(2, records);
}

// An interrupt while the report files are open writes out every queued line
// before the process ends.
TEST_F(ReportTest, InterruptFlushesReportFiles) {
  ASSERT_FALSE(cmd.reports_.ensureOutputDirectory());
  ASSERT_FALSE(cmd.reports_.startLogger(true));
  constexpr int kLines = 500;  // far more than one batch of the writers
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        cmd.reports_.succeedLogger->doRecord("ok %d-%d", t, i);
        cmd.reports_.failedLogger->doRecord("bad %d-%d", t, i);
        cmd.reports_.warningLogger->doRecord("warn %d-%d", t, i);
      }
    });
  }
  // All lines must be queued before the interrupt steps run, or the count below would depend on
  // timing.
  for (auto& w : writers) w.join();

  assist::RunInterruptSteps();  // what the signal watcher does before exiting

  for (const std::string* file :
       {&cmd.reports_.succeedReportFile, &cmd.reports_.failedReportFile, &cmd.reports_.warningReportFile}) {
    // recordStart was not called, so there are no start lines to allow for: four threads with 500
    // lines each make 2000 lines in each file.
    EXPECT_EQ(static_cast<size_t>(4 * kLines), Lines(testsupport::ReadFile(*file)).size()) << *file;
  }
  // A command that closes its files itself leaves no step behind.
  Captured([&] { cmd.reports_.endLogger(); });
}

TEST_F(ReportTest, EndLoggerRemovesInterruptStep) {
  ASSERT_FALSE(cmd.reports_.ensureOutputDirectory());
  ASSERT_FALSE(cmd.reports_.startLogger(false));
  std::atomic<int> ran{0};
  Captured([&] { cmd.reports_.endLogger(); });
  assist::AddInterruptStep([&] { ++ran; });
  assist::RunInterruptSteps();
  EXPECT_EQ(1, ran.load()) << "only the step registered afterwards ran";
}

TEST_F(ReportTest, RecorderSettings) {
  // Bad settings fall back to the defaults; the writers open all the same.
  setConfigValue("recordBackups", "many");
  setConfigValue("recordMaxLogSize", "0");
  ASSERT_FALSE(cmd.reports_.ensureOutputDirectory());
  EXPECT_FALSE(cmd.reports_.startLogger(false));
  Captured([&] { cmd.reports_.endLogger(); });

  // A report that cannot be opened is returned; its slot stays discarding.
  ReportsTestCommand broken;
  broken.key = "rm";
  testsupport::WriteFile(dir / "plain", "x");
  // The names are set by hand instead of by ensureOutputDirectory, so that one path can be opened
  // and the other can't.
  broken.reports_.succeedReportFile = dir / "s.txt";
  broken.reports_.failedReportFile = dir / "plain/f.txt";  // below a file
  EXPECT_TRUE(broken.reports_.startLogger(false));
  // A null cast means the slot holds something other than a NilRecorder: the succeed report was
  // opened even though startLogger returned an error for the failed one.
  EXPECT_EQ(nullptr, dynamic_cast<assist::NilRecorder*>(broken.reports_.succeedLogger.get()));
  EXPECT_NE(nullptr, dynamic_cast<assist::NilRecorder*>(broken.reports_.failedLogger.get()));
  Captured([&] { broken.reports_.endLogger(); });
}

// Several threads asking at once: each prompt is followed by the answer to
// that very prompt.
TEST(PromptTest, ConcurrentAskersNeverInterleave) {
  constexpr int kAskers = 16;
  testsupport::TempDir dir;
  std::string answers;
  for (int i = 0; i < kAskers; ++i) answers += "answer" + std::to_string(i) + "\n";
  testsupport::WriteFile(dir / "in", answers);

  // Keeps the real standard input so that it can be put back on descriptor 0 once the threads are
  // done.
  const int savedIn = ::dup(0);
  const int in = ::open((dir / "in").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ::dup2(in, 0);
  ::close(in);

  std::vector<std::string> got(kAskers);
  testing::internal::CaptureStdout();
  {
    std::vector<std::thread> askers;
    // Holds the threads back until all of them exist, so that they ask at nearly the same moment.
    std::atomic<bool> go{false};
    for (int i = 0; i < kAskers; ++i) {
      askers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto answer = getUserInput(Question("question%d", i));
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed.
        got[i] = answer.ok() ? *answer : "<error>";
      });
    }
    go = true;
    for (auto& t : askers) t.join();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ::dup2(savedIn, 0);
  ::close(savedIn);

  // The n-th printed question received the n-th line of the input.
  const std::vector<std::string> questions = Lines(out);
  ASSERT_EQ(static_cast<size_t>(kAskers), questions.size()) << out;
  for (int n = 0; n < kAskers; ++n) {
    // The printed order tells which thread asked n-th. If the line at n = 2 is "question7", thread
    // 7 was third and must have got "answer2".
    const int asker = std::stoi(questions[n].substr(std::string("question").size()));
    EXPECT_EQ("answer" + std::to_string(n), got[asker]) << questions[n];
  }
}

}  // namespace
}  // namespace command
