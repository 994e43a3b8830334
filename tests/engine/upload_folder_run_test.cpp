// The folder upload as the engine runs it for any host: the folder object's
// checks and lines, and a folder run whose filters and questions are the
// host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/console.h"
#include "engine/host.h"
#include "engine/run.h"
#include "engine/scan.h"
#include "engine/settings.h"
#include "engine/upload_folder.h"
#include "progress/context.h"
#include "support/emulator.h"
#include "support/memory_recorder.h"
#include "support/progress_recorder.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace engine {

using assist::Error;
namespace {

using linesReport = testsupport::MemoryRecorder;

// A host that is no command: its filters exclude "*.skip", its questions
// are answered no for "no.txt", and it keeps what the run books and prints.
// Its local state is the engine's neutral one.
class RecordingHost final : public ServiceRole, public LinesRole, public ControlRole, public FilterRole {
 public:
  // Null until the fixture's SetUp sets it; mainClient hands this same pointer to the run.
  std::shared_ptr<zek::ZekClient> client;
  std::shared_ptr<linesReport> succeed = std::make_shared<linesReport>();
  std::shared_ptr<linesReport> failed = std::make_shared<linesReport>();
  std::shared_ptr<linesReport> warned = std::make_shared<linesReport>();
  std::shared_ptr<linesReport> console = std::make_shared<linesReport>();
  std::atomic<int32_t> abort{0};
  // Counts the calls to bookRequestCost, not the time they report. Atomic, as is the abort flag,
  // because a run with several jobs may reach the host from more than one thread.
  std::atomic<int> costs{0};
  // Holds the last list handed to abortRule; an earlier one is overwritten, not appended to.
  std::vector<int> abortStatuses;
  std::vector<std::string> prompts;
  // Stays -1 until recordRunEnd is called, so a run that never reports its end cannot pass for one
  // that counted zero jobs.
  int64_t endJobs = -1;
  OwnLocalState local;
  testsupport::ProgressRecorder progress;

  // The one host fills the first four roles, while local state and progress are members of their
  // own. These are plain pointers into the host, so it must outlive a run built on them; the
  // fixture owns it and the tests keep their runs local.
  RunRoles roles() { return {this, this, this, this, &local, &progress}; }

  std::shared_ptr<zek::ZekClient> mainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> sourceClient() const override { return nullptr; }
  std::string bucketVersion(const std::string&) override { return ""; }
  std::string knownBucketVersion(const std::string&) const override { return ""; }

  void consoleLine(const std::string& text) override { console->doRecordText(text); }
  void succeedLine(const std::string& text) override { succeed->doRecordText(text); }
  void failedLine(const std::string& text) override { failed->doRecordText(text); }
  // Keeps the report text and drops the first argument, so a test cannot see what was meant for
  // elsewhere.
  void bookWarning(const std::string&, const std::string& reportText) override {
    warned->doRecordText(reportText);
  }
  Error firstWarning() const override { return Error(); }
  void bookRequestCost(int64_t) override { costs.fetch_add(1); }
  assist::TimePoint recordRunStart(RunKind) override { return assist::GetUtcNow(); }
  int64_t recordRunEnd(assist::TimePoint, int64_t jobCount, int64_t, int64_t) override {
    endJobs = jobCount;
    return 0;
  }

  std::atomic<int32_t>& abortFlag() override { return abort; }
  // Records the statuses and turns the error into an ErrorInfo, but leaves the abort flag alone. A
  // refused request in one case therefore does not stop a later run on the same host.
  ErrorInfo abortRule(const Error& err, const std::vector<int>& statuses) override {
    std::lock_guard<std::mutex> lock(mu_);
    abortStatuses = statuses;
    return getErrorInfo(err);
  }
  // The prompt is stored before the answer is worked out, so refused questions are found in
  // prompts too. The match covers the whole text: a folder path containing "no.txt" would turn
  // down every question that names it.
  bool ask(const engine::Question& question) override {
    std::lock_guard<std::mutex> lock(mu_);
    prompts.push_back(question.text());
    return question.text().find("no.txt") == std::string::npos;
  }

  bool included(const std::string&) const override { return true; }
  bool excluded(const std::string& text) const override { return text.ends_with(".skip"); }
  bool inUploadTimeRange(const struct stat&) const override { return true; }
  bool listedKeyExcluded(const std::string&, assist::TimePoint) const override { return false; }

 private:
  // Guards abortStatuses and prompts while a run is going on. The tests read both without it,
  // after the run has returned.
  std::mutex mu_;
};

class UploadFolderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no retries a refused PUT stays one request, which the count of 1 in the "refused" case
    // depends on.
    auto made = zek::New("AK", "SK", emu_.endpoint(), {zek::WithMaxRetryCount(0)});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    client_ = std::make_shared<zek::ZekClient>(*made);
    zek::CreateBucketInput bucket;
    bucket.Bucket = "bkt";
    ASSERT_TRUE(client_->CreateBucket(bucket).ok());
    host_.client = client_;
    // 1 << 20 is 1048576 bytes, far above the one or two bytes of the files uploaded here.
    settings_.bigfileThreshold = 1 << 20;
    settings_.partSize = 1 << 20;
    settings_.checkpointDir = dir_ / "cp";
    // The progress counters belong to the process, not to the fixture; without the reset, counts
    // from an earlier test would add to the totals checked below.
    progress::ResetContext();
  }

  int requests(const std::string& method) {
    auto journal = emu_.Journal();
    return static_cast<int>(
        std::count_if(journal.begin(), journal.end(), [&](const auto& r) { return r.method == method; }));
  }

  // Lists the bucket with one request and gives the keys as a set, so listing order does not
  // matter. A failed listing marks the test as failed and gives an empty set. The listing is no
  // PUT and leaves requests("PUT") as it was.
  std::set<std::string> keys() {
    zek::ListObjectsInput in;
    in.Bucket = "bkt";
    auto listed = client_->ListObjects(in);
    EXPECT_TRUE(listed.ok());
    std::set<std::string> out;
    if (listed.ok()) {
      for (const auto& c : listed->Contents) out.insert(c.Key);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the host and the client go before the emulator they
  // talk to, and the folder goes last. Keep the emulator above the client.
  testsupport::TempDir dir_;
  testsupport::Emulator emu_;
  std::shared_ptr<zek::ZekClient> client_;
  RecordingHost host_;
  TransferSettings settings_;
};

// Each way a folder object ends: its outcome, the report line that
// says so, and whether a PUT went out.
TEST_F(UploadFolderRunTest, FolderObjectChecksAndLines) {
  struct Case {
    std::string name;
    bool update = false;
    bool dryRun = false;
    bool aborted = false;
    bool fastFailed = false;
    bool exists = false;
    std::string rule;
    Outcome code;
    bool failedLine;
    std::string text;
    int puts;
  };
  // The key has no final slash here, as in job.object: a job that is fast failed or aborted ends
  // with the key as it was given. The later outcomes in the table show "dir/".
  const std::string failedHead = "0B, /data/dir --> zek://bkt/dir";
  const std::vector<Case> cases = {
      {"plain", false, false, false, false, false, "", Outcome::Done, false,
       "0B, n/a, /data/dir --> zek://bkt/dir/, cost [", 1},
      {"fast failed", false, false, false, true, false, "", Outcome::Failed, true,
       failedHead + ", n/a, n/a, n/a, error message [bad entry], n/a", 0},
      {"aborted", false, false, true, false, false, "", Outcome::Failed, true,
       failedHead + ", n/a, n/a, error code [AbortError], error message [Task is aborted], n/a", 0},
      {"dry run", false, true, false, false, false, "", Outcome::Done, false,
       "0B, n/a, /data/dir --> zek://bkt/dir/, n/a, n/a, success message [dry run done], n/a", 0},
      {"update, unchanged", true, false, false, false, true, "", Outcome::Skipped, false,
       "0B, n/a, /data/dir --> zek://bkt/dir/, n/a, n/a, success message [skip since the source is not "
       "changed], n/a",
       0},
      {"update, unknown", true, false, false, false, false,
       R"({"method":"HEAD","status":503,"code":"ServiceUnavailable","times":-1})", Outcome::Failed, true,
       "0B, /data/dir --> zek://bkt/dir/, n/a, n/a, n/a, error message [skip since the status of source is "
       "unknown], n/a",
       0},
      {"update, missing", true, false, false, false, false, "", Outcome::Done, false,
       "0B, n/a, /data/dir --> zek://bkt/dir/, cost [", 1},
      {"refused", false, false, false, false, false,
       R"({"method":"PUT","status":403,"code":"AccessDenied","times":-1})", Outcome::Failed, true,
       "status [403], error code [AccessDenied]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.Reset(true);
    zek::CreateBucketInput bucket;
    bucket.Bucket = "bkt";
    ASSERT_TRUE(client_->CreateBucket(bucket).ok());
    if (c.exists) {
      zek::PutObjectInput put;
      put.Bucket = "bkt";
      put.Key = "dir/";
      ASSERT_TRUE(client_->PutObject(put).ok());
    }
    // Clears the requests made by the setup, so the bucket and the existing "dir/" object do not
    // count towards c.puts.
    emu_.ClearJournal();
    // Added after the setup on purpose: the "refused" rule matches a PUT on any key and could
    // otherwise hit the requests that prepare the case.
    if (!c.rule.empty()) emu_.AddRule(c.rule);
    // Stored for every case, not just the aborted one, because the host is shared and the 1 would
    // carry over to the next case.
    host_.abort.store(c.aborted ? 1 : 0);
    const int costsBefore = host_.costs.load();
    TransferSettings settings = settings_;
    settings.update = c.update;
    settings.dryRun = c.dryRun;
    TransferRun run(settings, RunOptions{}, host_.roles());

    ObjectJob job;
    job.object = {"bkt", "dir", ""};
    job.localPath = "/data/dir";
    job.recordMode = RecordMode::Report;
    if (c.fastFailed) job.fastFailed = Error::New("bad entry");
    // The recorders keep the lines of earlier cases, so what this case adds is checked as a
    // difference: one line in the expected report and none in the other.
    const size_t failedBefore = host_.failed->lines().size();
    const size_t succeedBefore = host_.succeed->lines().size();

    EXPECT_EQ(uploadFolder(run, job), c.code);
    const auto& report = c.failedLine ? *host_.failed : *host_.succeed;
    EXPECT_EQ(host_.failed->lines().size(), failedBefore + (c.failedLine ? 1 : 0));
    EXPECT_EQ(host_.succeed->lines().size(), succeedBefore + (c.failedLine ? 0 : 1));
    // A substring is enough, and is needed for the cases that end in "cost [", where the measured
    // time follows.
    EXPECT_NE(report.last().find(c.text), std::string::npos) << report.last();
    EXPECT_EQ(requests("PUT"), c.puts);
    // A request's cost is booked whether it succeeded or not.
    EXPECT_EQ(host_.costs.load() - costsBefore, c.puts);
    // The object is there if the setup put it or a real upload finished. A dry run is also Done
    // but must leave no key, hence the extra condition.
    EXPECT_EQ(keys().count("dir/"), c.exists || (c.code == Outcome::Done && !c.dryRun) ? 1u : 0u);
  }
  // A refusal goes through the abort rule with the statuses that stop a run.
  EXPECT_EQ(host_.abortStatuses, (std::vector<int>{401, 405, 403}));
}

// A folder run reaches the filters, the questions and the end line only
// through its host.
TEST_F(UploadFolderRunTest, FolderRunAsksItsHost) {
  const std::string root = dir_ / "tree";
  testsupport::WriteFile(root + "/a.txt", "a");
  testsupport::WriteFile(root + "/no.txt", "n");
  testsupport::WriteFile(root + "/x.skip", "x");
  testsupport::WriteFile(root + "/sub/b.txt", "bb");
  settings_.memoryEconomicalScanForUpload = true;
  settings_.jobs = 2;
  TransferRun run(settings_, RunOptions{}, host_.roles());

  EXPECT_FALSE(uploadDir(run, "bkt", "p", "", root, false, {}, "", ""));
  // The source folder's own name is kept below the prefix, and both folders get an object with a
  // final slash.
  EXPECT_EQ(keys(), (std::set<std::string>{"p/tree/", "p/tree/a.txt", "p/tree/sub/", "p/tree/sub/b.txt"}));
  // Two folders and two files; the file refused by the question and the excluded one are not
  // counted as jobs.
  EXPECT_EQ(host_.endJobs, 4);
  EXPECT_EQ(progress::GetSucceedCount(), 4);
  EXPECT_EQ(progress::GetFailedCount(), 0);
  // Bytes of content: 1 for "a" and 2 for "bb"; the folder objects add 0.
  EXPECT_EQ(progress::GetSucceedStream(), 3);
  const auto asked = [&](const std::string& name) {
    return std::any_of(host_.prompts.begin(), host_.prompts.end(),
                       [&](const std::string& p) { return p.find(name) != std::string::npos; });
  };
  EXPECT_TRUE(asked("no.txt"));
  EXPECT_FALSE(asked("x.skip"));  // excluded before any question
}

// The engine prints nothing itself: a run's console and report lines reach
// its host as finished texts, names escaped, and nothing reaches stdout.
TEST_F(UploadFolderRunTest, LinesReachTheHostNotStdout) {
  const std::string shownDir = "/data/d\\x1bir";
  testing::internal::CaptureStdout();
  {
    TransferSettings settings = settings_;
    settings.dryRun = true;
    TransferRun run(settings, RunOptions{}, host_.roles());
    ObjectJob job;
    job.object = {"bkt", "dir", ""};
    // A real escape byte, while shownDir holds the four characters \x1b. The hex escape ends
    // before the "i", which is no hex digit; a letter from a to f there would be read as part of
    // it.
    job.localPath = "/data/d\x1bir";
    job.recordMode = RecordMode::Both;
    EXPECT_EQ(uploadFolder(run, job), Outcome::Done);
    // The job is reused with its dry run settings, but fastFailed decides first: the outcome is
    // Failed and no second success line appears.
    job.fastFailed = Error::New("bad\nentry");
    EXPECT_EQ(uploadFolder(run, job), Outcome::Failed);
  }
  {
    // Three sources that cannot be read: the first two errors as "Error:"
    // lines, then the line that says more failed.
    TransferRun run(settings_, RunOptions{}, host_.roles());
    const std::string missing = dir_ / "gone";
    EXPECT_TRUE(
        uploadMultiFilesOrFolders(run, "bkt", "", {missing + "1", missing + "2", missing + "3"}, {}, "", ""));
  }
  // Ends the capture, so it has to come after both runs.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  const std::vector<std::string> console = host_.console->lines();
  // One dry run line, two errors and the closing line. The fast failed job adds none, although its
  // record mode is Both. The ASSERT also protects the indexing below.
  ASSERT_EQ(console.size(), 4u);
  EXPECT_EQ(console[0], "\n" + shownDir + " --> zek://bkt/dir/, dry run done");
  EXPECT_EQ(console[1], "Error: No such file or directory");
  EXPECT_EQ(console[2], "Error: No such file or directory");
  EXPECT_EQ(
      console[3],
      "Upload file list failed large than max print size [2]. Please checkout the failed records file to "
      "lookup all failed message.\n");
  EXPECT_EQ(host_.succeed->lines(),
            std::vector<std::string>{"0B, n/a, " + shownDir +
                                     " --> zek://bkt/dir/, n/a, n/a, success message [dry run done], n/a"});
  const std::vector<std::string> failed = host_.failed->lines();
  // One line for the fast failed job and one for each of the three missing sources: the limit of
  // two applies to the console, not to the report.
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0],
            "0B, " + shownDir + " --> zek://bkt/dir, n/a, n/a, n/a, error message [bad\\x0aentry], n/a");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(failed[i].find("gone" + std::to_string(i)), std::string::npos) << failed[i];
  }
}

// The neutral roles answer as documented, and the lines role's short forms
// follow the console and report rules: no values, the text as it is;
// values, escaped in the form of each.
TEST(NeutralRolesTest, AnswerAsDocumented) {
  const PassAllFilters filters;
  const struct stat info {};
  // "x.skip" passes here, though RecordingHost excludes it: the neutral filters do not look at the
  // name.
  for (const std::string name : {"a.txt", "", "x.skip", "dir/"}) {
    EXPECT_TRUE(filters.included(name)) << name;
    EXPECT_FALSE(filters.excluded(name)) << name;
    EXPECT_FALSE(filters.listedKeyExcluded(name, assist::TimePoint())) << name;
  }
  EXPECT_TRUE(filters.inUploadTimeRange(info));

  OwnLocalState one;
  OwnLocalState two;
  // One state gives the same scan object on each call, and two states do not share theirs.
  EXPECT_EQ(&one.scan(), &one.scan());
  EXPECT_NE(&one.scan(), &two.scan());
  one.rememberFolder("k/", "/tmp/k/");  // kept nowhere, and harmless

  RecordingHost host;
  // Called through the base type to reach its short forms, which end in the host's overridden line
  // methods.
  LinesRole& lines = host;
  lines.console("100%");
  // The carriage return in the value becomes \x0d, while the format's own %% becomes a plain
  // percent sign. With no values, as in the call before, the text is not treated as a format.
  lines.console("%s %d%%", "a\rb", 5);
  lines.failed("50%");
  // In the report form a backslash inside a value is escaped too, as \x5c. The value's literal
  // \x41 thus comes out as \x5cx41 and cannot be mistaken for an escaped byte.
  lines.succeed("%s", "a\nb\\x41");
  EXPECT_EQ(host.console->lines(), (std::vector<std::string>{"100%", "a\\x0db 5%"}));
  EXPECT_EQ(host.failed->lines(), std::vector<std::string>{"50%"});
  EXPECT_EQ(host.succeed->lines(), std::vector<std::string>{"a\\x0ab\\x5cx41"});
}

}  // namespace
}  // namespace engine
