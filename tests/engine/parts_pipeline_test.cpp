// The run of one object in parts on a scripted kind: what the pipeline does
// with what it finds at the checkpoint path and with what the parts do, and
// the order of the steps around the first write of a new plan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/checkpoint.h"
#include "engine/parts.h"
#include "engine/retry.h"
#include "progress/bar.h"
#include "support/sandbox.h"

namespace engine {
namespace {

const assist::Error kStopped = assist::Error::New("stopped");

// What a part of the scripted kind does.
enum class PartDoes { Done, Fail, Stop, StopQuietly, Throw };

// A kind over upload records that logs each hook it is called for and
// does for each part what the script says.
class ScriptedJob : public PartJob<UploadFileCheckpoint, UploadPart> {
 public:
  explicit ScriptedJob(std::string cpPath) : cpPath_(std::move(cpPath)) {}

  std::map<int, PartDoes> script;  // parts not named are done
  bool catches = false;
  bool isMultipart = false;
  std::vector<assist::Error> finishErrs;  // what each finish gives, in turn; then finishErr
  assist::Error finishErr;
  int runs = 0;
  assist::Error beforeErr, afterErr, undoErr;
  int planParts = 3;

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<int> transferred() {
    std::lock_guard<std::mutex> lock(mu_);
    return transferred_;
  }
  int64_t credited = 0;
  bool checkpointAtAfterFirstFlush = false;

  std::string checkpointPath() const override { return cpPath_; }
  std::string folderText() const override { return "checkpoint is a folder"; }
  AbortUploadFn abortForUnreadable() const override {
    return [this](const std::string&, const std::string&, const std::string& id) {
      const_cast<ScriptedJob*>(this)->note("abortUnreadable " + id);
      return true;
    };
  }
  TakeUp judge(UploadFileCheckpoint& loaded) override {
    if (loaded.UploadId.empty()) return TakeUp::SettleInitiation;
    return loaded.Key == "valid" ? TakeUp::Resume : TakeUp::Drop;
  }
  assist::Error dropLoaded(const UploadFileCheckpoint& loaded, TakeUp why) override {
    note(std::string(why == TakeUp::Drop ? "drop " : "settle ") + loaded.Key);
    return removeCheckpointFile(systemFiles(), cpPath_);
  }
  assist::Result<UploadFileCheckpoint> plan() override {
    note("plan");
    UploadFileCheckpoint r;
    r.Bucket = "b";
    r.Key = "new";
    r.FileInfo.Size = 10 * planParts;
    for (int i = 1; i <= planParts; ++i) {
      UploadPart p;
      p.PartNumber = i;
      p.Offset = (i - 1) * 10;
      p.PartSize = 10;
      r.UploadParts.push_back(p);
    }
    return r;
  }
  assist::Error beforeFirstFlush(UploadFileCheckpoint& r) override {
    note("beforeFirstFlush");
    r.UploadId = "id-new";
    return beforeErr;
  }
  assist::Error undoBeforeFirstFlush(const UploadFileCheckpoint& r, const assist::Error& err) override {
    note("undo " + r.UploadId);
    return undoErr ? undoErr : err;
  }
  assist::Error afterFirstFlush(UploadFileCheckpoint&) override {
    note("afterFirstFlush");
    struct stat st {};
    checkpointAtAfterFirstFlush = ::stat(cpPath_.c_str(), &st) == 0;
    return afterErr;
  }
  assist::Error reopen(UploadFileCheckpoint&) override {
    note("reopen");
    return {};
  }
  std::vector<UploadPart>& parts(UploadFileCheckpoint& r) override { return r.UploadParts; }
  std::shared_ptr<progress::SingleBarChan> newOwnBar(const UploadFileCheckpoint&) override {
    return progress::NewSingleBarChanFor(false);
  }
  void creditDone(const UploadPart& part, progress::SingleBarChan&) override { credited += part.PartSize; }
  assist::Result<std::string> transfer(const UploadFileCheckpoint&, const UploadPart& part,
                                       PartsRun& run) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      transferred_.push_back(part.PartNumber);
    }
    auto it = script.find(part.PartNumber);
    const PartDoes does = it == script.end() ? PartDoes::Done : it->second;
    switch (does) {
      case PartDoes::Done:
        return "etag" + std::to_string(part.PartNumber);
      case PartDoes::Fail:
        return assist::Error::New("part failed");
      case PartDoes::Stop:
        run.state.setError(assist::Error::New("stop cause"));
        run.state.abort.store(1);
        return kStopped;
      case PartDoes::StopQuietly:
        run.state.abort.store(1);
        return kStopped;
      case PartDoes::Throw:
        throw std::runtime_error("part threw");
    }
    return kStopped;
  }
  bool catchesPartExceptions() const override { return catches; }
  assist::Error abandon(const UploadFileCheckpoint&, const assist::Error& cause) override {
    note("abandon " + cause.Text());
    if (assist::Error err = removeCheckpointFile(systemFiles(), cpPath_)) return err;
    return cause;
  }
  std::string notDoneText(int partNumber) const override {
    return "part " + std::to_string(partNumber) + " not done";
  }
  assist::Error finish(const UploadFileCheckpoint& done, PartsRun& run) override {
    note("finish " + done.UploadId + (run.ownBar ? " own bar" : ""));
    if (finishes_ < finishErrs.size()) return finishErrs[finishes_++];
    return finishErr;
  }
  void checkpointNotRemoved(const std::string&) override { note("not removed"); }
  bool multipart() const override { return isMultipart; }
  void startRun() override { ++runs; }

 private:
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
  }
  std::string cpPath_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> transferred_;
  size_t finishes_ = 0;
};

// The service's word that it knows no such multipart upload.
class NoSuchUploadDetail : public assist::ServiceErrorDetail {
 public:
  std::string Text() const override { return "NoSuchUpload"; }
  int status() const override { return 404; }
  std::string code() const override { return "NoSuchUpload"; }
  std::string message() const override { return "gone"; }
  std::string requestId() const override { return ""; }
};

class PartsPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { cpPath_ = dir_.path() + "/cp"; }

  PartsContext context() const {
    PartsContext ctx;
    ctx.parallel = 1;  // parts in order, so that a stop leaves the later ones untried
    ctx.stopped = kStopped;
    return ctx;
  }
  // A record at the checkpoint path: key "valid" resumes, any other drops;
  // without an upload id it is a plan being initiated. Part 1 is done.
  void writeRecord(const std::string& key, const std::string& uploadId) {
    UploadFileCheckpoint r;
    r.Bucket = "b";
    r.Key = key;
    r.UploadId = uploadId;
    r.FileInfo.Size = 30;
    for (int i = 1; i <= 3; ++i) {
      UploadPart p;
      p.PartNumber = i;
      p.Offset = (i - 1) * 10;
      p.PartSize = 10;
      p.IsCompleted = i == 1;
      if (p.IsCompleted) p.ETag = "old1";
      r.UploadParts.push_back(p);
    }
    ASSERT_FALSE(recordCheckpointFile(systemFiles(), cpPath_, r));
  }
  bool checkpointExists() const {
    struct stat st {};
    return ::lstat(cpPath_.c_str(), &st) == 0;
  }

  testsupport::TempDir dir_;
  std::string cpPath_;
};

// What is found at the checkpoint path x what the parts do: the hooks called,
// whether the checkpoint stays, and the error.
TEST_F(PartsPipelineTest, TakeUpAndOutcomeDecideTheCallsAndTheCheckpoint) {
  enum class Found { Nothing, Valid, Invalid, NoUploadId, Unreadable, Folder };
  struct Case {
    const char* name;
    Found found;
    std::map<int, PartDoes> script;
    bool finishFails;
    std::vector<std::string> calls;
    bool keepsCheckpoint;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"new plan, all done",
       Found::Nothing,
       {},
       false,
       {"plan", "beforeFirstFlush", "afterFirstFlush", "finish id-new own bar"},
       false,
       ""},
      {"resumed, all done", Found::Valid, {}, false, {"reopen", "finish id-old own bar"}, false, ""},
      {"dropped, all done",
       Found::Invalid,
       {},
       false,
       {"drop other", "plan", "beforeFirstFlush", "afterFirstFlush", "finish id-new own bar"},
       false,
       ""},
      {"settled, all done",
       Found::NoUploadId,
       {},
       false,
       {"settle other", "plan", "beforeFirstFlush", "afterFirstFlush", "finish id-new own bar"},
       false,
       ""},
      {"unreadable, all done",
       Found::Unreadable,
       {},
       false,
       {"plan", "beforeFirstFlush", "afterFirstFlush", "finish id-new own bar"},
       false,
       ""},
      {"folder", Found::Folder, {}, false, {}, true, "checkpoint is a folder"},
      {"a part fails",
       Found::Nothing,
       {{2, PartDoes::Fail}},
       false,
       {"plan", "beforeFirstFlush", "afterFirstFlush"},
       true,
       "part failed"},
      {"resumed, a part fails", Found::Valid, {{3, PartDoes::Fail}}, false, {"reopen"}, true, "part failed"},
      {"a part stops the run",
       Found::Nothing,
       {{2, PartDoes::Stop}},
       false,
       {"plan", "beforeFirstFlush", "afterFirstFlush", "abandon stop cause"},
       false,
       "stop cause"},
      {"a part stops the run without an error",
       Found::Nothing,
       {{2, PartDoes::StopQuietly}},
       false,
       {"plan", "beforeFirstFlush", "afterFirstFlush", "abandon stopped"},
       false,
       "stopped"},
      {"a part throws",
       Found::Nothing,
       {{2, PartDoes::Throw}},
       false,
       {"plan", "beforeFirstFlush", "afterFirstFlush"},
       true,
       "part 2 not done"},
      {"finish fails", Found::Valid, {}, true, {"reopen", "finish id-old own bar"}, true, "finish failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cpPath_);
    switch (c.found) {
      case Found::Nothing:
        break;
      case Found::Valid:
        writeRecord("valid", "id-old");
        break;
      case Found::Invalid:
        writeRecord("other", "id-old");
        break;
      case Found::NoUploadId:
        writeRecord("other", "");
        break;
      case Found::Unreadable:
        std::ofstream(cpPath_) << "<Upload";
        break;
      case Found::Folder:
        std::filesystem::create_directory(cpPath_);
        break;
    }
    ScriptedJob job(cpPath_);
    job.script = c.script;
    if (c.finishFails) job.finishErr = assist::Error::New("finish failed");
    const assist::Error err = runInParts(job, context());
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(job.calls(), c.calls);
    EXPECT_EQ(checkpointExists(), c.keepsCheckpoint);
    if (c.found == Found::Valid) {
      // The part an earlier run did is credited, never sent again.
      EXPECT_EQ(job.credited, 10);
      for (int n : job.transferred()) EXPECT_NE(n, 1);
    }
    if (c.found == Found::Unreadable) {
      // The unreadable file is set aside beside the checkpoint path.
      EXPECT_TRUE(std::filesystem::exists(cpPath_ + ".unreadable.1"));
      std::filesystem::remove(cpPath_ + ".unreadable.1");
    }
    if (c.keepsCheckpoint && c.found != Found::Folder) {
      // What was done before the failure is on disk for the next run.
      UploadFileCheckpoint kept;
      ASSERT_EQ(loadCheckpoint(systemFiles(), cpPath_, kept).status, CheckpointLoad::Status::Loaded);
      EXPECT_TRUE(kept.UploadParts[0].IsCompleted);
    }
  }
}

// A part that throws: a kind that catches turns it into the part's error,
// one that does not leaves the part open; either way the checkpoint stays.
TEST_F(PartsPipelineTest, AnExceptionOfAPartFollowsTheKindsRule) {
  for (const bool catches : {true, false}) {
    SCOPED_TRACE(catches);
    std::filesystem::remove_all(cpPath_);
    ScriptedJob job(cpPath_);
    job.catches = catches;
    job.script = {{3, PartDoes::Throw}};
    const assist::Error err = runInParts(job, context());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), catches ? "part threw" : "part 3 not done");
    UploadFileCheckpoint kept;
    ASSERT_EQ(loadCheckpoint(systemFiles(), cpPath_, kept).status, CheckpointLoad::Status::Loaded);
    EXPECT_TRUE(kept.UploadParts[0].IsCompleted);
    EXPECT_TRUE(kept.UploadParts[1].IsCompleted);
    EXPECT_FALSE(kept.UploadParts[2].IsCompleted);
  }
}

// The first write of a new plan sits between beforeFirstFlush and
// afterFirstFlush; a failed write undoes the first, a failed second step
// takes the written checkpoint away again.
TEST_F(PartsPipelineTest, FirstWriteOfANewPlanIsOrderedAndUndoneOnFailure) {
  {
    ScriptedJob job(cpPath_);
    ASSERT_FALSE(runInParts(job, context()));
    EXPECT_TRUE(job.checkpointAtAfterFirstFlush);
  }
  {
    // The checkpoint cannot be written in a folder that is not there.
    ScriptedJob job(dir_.path() + "/missing/cp");
    job.undoErr = assist::Error::New("abort failed");
    const assist::Error err = runInParts(job, context());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "abort failed");
    EXPECT_EQ(job.calls(), (std::vector<std::string>{"plan", "beforeFirstFlush", "undo id-new"}));
  }
  {
    ScriptedJob job(cpPath_);
    job.afterErr = assist::Error::New("no temporary file");
    const assist::Error err = runInParts(job, context());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "no temporary file");
    EXPECT_TRUE(job.transferred().empty());
    EXPECT_FALSE(checkpointExists());
  }
  {
    ScriptedJob job(cpPath_);
    job.beforeErr = assist::Error::New("initiate failed");
    const assist::Error err = runInParts(job, context());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "initiate failed");
    EXPECT_EQ(job.calls(), (std::vector<std::string>{"plan", "beforeFirstFlush"}));
    EXPECT_FALSE(checkpointExists());
  }
}

// A resumed record whose upload the service no longer knows: a multipart
// kind drops it and runs once more on a new plan; another kind, or a run
// that did not resume, gives the error as it is.
TEST_F(PartsPipelineTest, AResumedUploadTheServiceForgotRunsOnceMoreOnANewPlan) {
  const assist::Error gone(std::make_shared<NoSuchUploadDetail>());
  struct Case {
    const char* name;
    bool multipart;
    bool resumed;
    int runs;
    std::string err;
    bool keepsCheckpoint;
  };
  const std::vector<Case> cases = {
      {"multipart, resumed", true, true, 2, "", false},
      {"multipart, new plan", true, false, 1, "NoSuchUpload", true},
      {"not multipart, resumed", false, true, 1, "NoSuchUpload", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cpPath_);
    if (c.resumed) writeRecord("valid", "id-old");
    ScriptedJob job(cpPath_);
    job.isMultipart = c.multipart;
    job.finishErrs = {gone};
    const assist::Error err = runInParts(job, context());
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(job.runs, c.runs);
    EXPECT_EQ(checkpointExists(), c.keepsCheckpoint);
    if (c.runs == 2) {
      EXPECT_EQ(job.calls(),
                (std::vector<std::string>{"reopen", "finish id-old own bar", "plan", "beforeFirstFlush",
                                          "afterFirstFlush", "finish id-new own bar"}));
    }
  }
}

// The retry loop: attempts until success, a final error, the limit or a stop,
// giving back what a failed attempt counted before the next.
TEST(RetryAttemptsTest, StopsOnSuccessFinalErrorLimitOrStop) {
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;  // what each round gives
    int limit;
    bool stopAfterFirst;
    int rounds;
    std::string err;
    int64_t givenBack;
    bool gaveUp;
  };
  const auto fail = [](bool retry, int64_t counted) {
    Attempt a;
    a.err = assist::Error::New(retry ? "transient" : "final");
    a.retry = retry;
    a.counted = counted;
    return a;
  };
  const std::vector<Case> cases = {
      {"first succeeds", {Attempt{}}, 3, false, 1, "", 0, false},
      {"succeeds after two", {fail(true, 5), fail(true, 0), Attempt{}}, 3, false, 3, "", 5, false},
      {"final error", {fail(true, 4), fail(false, 6)}, 3, false, 2, "final", 4, true},
      {"limit spent", {fail(true, 1), fail(true, 2), fail(true, 3)}, 2, false, 3, "transient", 3, true},
      {"stopped", {fail(true, 7), Attempt{}}, 3, true, 1, "stopped", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int32_t> stop{0};
    RetryPolicy policy;
    policy.limit = c.limit;
    policy.stop = &stop;
    policy.stopped = kStopped;
    policy.againText = "again, err:";
    std::vector<int> slept;
    policy.sleep = [&](int i) { slept.push_back(i); };
    int rounds = 0;
    int64_t givenBack = 0;
    bool gaveUp = false;
    const Attempt last = retryAttempts(
        policy,
        [&] {
          const Attempt a = c.attempts[static_cast<size_t>(rounds++)];
          if (c.stopAfterFirst) stop.store(1);
          return a;
        },
        [&](int64_t n) { givenBack += n; }, [&](const assist::Error&) { gaveUp = true; });
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(last.err ? last.err.Text() : "", c.err);
    EXPECT_EQ(givenBack, c.givenBack);
    EXPECT_EQ(gaveUp, c.gaveUp);
    EXPECT_EQ(slept.size(),
              static_cast<size_t>(c.gaveUp ? rounds - 1 : (c.err.empty() ? rounds - 1 : rounds)));
  }
}

}  // namespace
}  // namespace engine
