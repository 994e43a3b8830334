// The resumable transfer of one object in parts, whatever its kind (upload,
// copy, download): take up the checkpoint or plan anew, run the parts on a
// pool, keep what is done and then finish or abandon. A kind supplies the
// steps that differ through a PartJob; everything of the command comes in
// through PartsContext, so that nothing here reads options or settings.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "assist/error.h"
#include "assist/log.h"
#include "concurrent/pool.h"
#include "engine/checkpoint.h"
#include "progress/bar_handle.h"
#include "ratelimit/ratelimit.h"

namespace engine {

// Whether `err` is the service's word that it knows no such multipart upload.
inline bool isNoSuchUpload(const assist::Error& err) {
  const auto* service = err.As<assist::ServiceErrorDetail>();
  return service && service->code() == "NoSuchUpload";
}

// Runs a transfer in parts (`run` returns an error, or an outcome with `err`)
// and, when it resumed a checkpoint whose multipart upload the service no
// longer knows, drops that checkpoint and runs once more: a run killed after
// completing its upload and before deleting the checkpoint leaves such a
// record, and no later run could ever finish it.
template <class Run>
auto runAgainOnStaleUpload(LocalFiles& files, const std::string& cpPath, Run&& run) {
  const auto errorOf = [](const auto& outcome) -> assist::Error {
    if constexpr (std::is_same_v<std::decay_t<decltype(outcome)>, assist::Error>) {
      return outcome;
    } else {
      return outcome.err;
    }
  };
  struct stat st {};
  const bool hadCheckpoint = files.statPath(cpPath.c_str(), &st, false) == 0 && S_ISREG(st.st_mode);
  auto outcome = run();
  if (!hadCheckpoint || !isNoSuchUpload(errorOf(outcome))) return outcome;
  if (assist::Error err = removeCheckpointFile(files, cpPath)) {
    assist::DoLog(assist::Level::WARN, "Remove checkpoint file [%s] failed, %s", cpPath, err.Text());
    return outcome;
  }
  assist::DoLog(assist::Level::INFO, "The multipart upload of checkpoint [%s] is gone, starting anew",
                cpPath);
  return run();
}

// What the parts of one object share: the flag that stops them and the
// first error any of them met (later ones are dropped).
struct PartRunState {
  std::atomic<int32_t> abort{0};
  std::atomic<int32_t> errorFlag{0};

  void setError(const assist::Error& err) {
    int32_t expected = 0;
    if (errorFlag.compare_exchange_strong(expected, 1)) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      firstError_ = err;
    }
  }
  assist::Error error() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return firstError_;
  }

 private:
  std::mutex errorMutex_;
  assist::Error firstError_;
};

// Writes what is done for a later run, whatever happens next; a failure is
// only logged.
template <class Writer>
void keepCheckpoint(Writer& writer, const std::string& cpPath) {
  if (assist::Error err = writer.Flush()) {
    assist::DoLog(assist::Level::WARN, "Write checkpoint file [%s] failed, %s", cpPath, err.Text());
  }
}

// What a run in parts finds at its checkpoint path. With `loaded`, `record`
// holds a readable record for the caller to check; without, there was none
// or an unreadable (or empty) one was set aside (its upload aborted through
// `abortUpload`). `err` ends the run: the path is a folder (`folderText`),
// the file could not be read, or the unreadable one could not be set aside.
struct CheckpointTakeUp {
  bool loaded = false;
  assist::Error err;
};
template <class Record>
CheckpointTakeUp takeUpCheckpoint(LocalFiles& files, const std::string& cpPath, const std::string& folderText,
                                  const AbortUploadFn& abortUpload, Record& record) {
  CheckpointTakeUp out;
  removeStaleCheckpointCopies(files, cpPath);
  struct stat cpStat {};
  if (files.statPath(cpPath.c_str(), &cpStat, false) != 0) return out;
  if (S_ISDIR(cpStat.st_mode)) {
    out.err = assist::Error::New(folderText);
    return out;
  }
  CheckpointLoad load = loadCheckpoint(files, cpPath, record);
  if (load.status == CheckpointLoad::Status::ReadFailed) {
    out.err = load.err;
    return out;
  }
  // An empty file is as unreadable as a torn one: it holds no record.
  if (load.status == CheckpointLoad::Status::Unreadable || load.status == CheckpointLoad::Status::Empty) {
    out.err = disposeUnreadableCheckpoint(files, cpPath, load, abortUpload).err;
    return out;
  }
  out.loaded = true;
  return out;
}

// What the command hands a run in parts.
struct PartsContext {
  // The run's local files, where the checkpoint is kept.
  LocalFiles* files = &systemFiles();
  int parallel = 1;  // parts at once
  CheckpointFlushPolicy flushPolicy;
  // The caller's bar and limiter; when null, the job's own are made.
  std::shared_ptr<progress::SingleBarChan> bar;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  // The error of a run stopped without one of its own (the command's AbortError);
  // a part that returns it failed for the stop, not on its own.
  assist::Error stopped;
};

// What the parts of one run see while they run and the job sees when it finishes.
struct PartsRun {
  PartRunState state;
  std::shared_ptr<progress::SingleBarChan> bar;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  bool ownBar = false;  // the bar is the job's own (no caller shows anything of it)
};

// What a record found at the checkpoint path calls for.
enum class TakeUp {
  Resume,            // the record fits: go on with it
  Drop,              // it is of another state of the source or destination
  SettleInitiation,  // a multipart run was killed while it initiated its upload
};

// One object in parts of one kind. Record is the checkpoint record, Part its part.
template <class Record, class Part>
class PartJob {
 public:
  virtual ~PartJob() = default;

  virtual std::string checkpointPath() const = 0;
  // The error text of a checkpoint path that is a folder.
  virtual std::string folderText() const = 0;
  // How the take-up of an unreadable record ends the upload it names.
  virtual AbortUploadFn abortForUnreadable() const = 0;
  // Called first in each run (a stale upload runs twice): per-run state goes.
  virtual void startRun() {}

  // What `loaded` calls for; Resume may keep state of the kind (an open file).
  virtual TakeUp judge(Record& loaded) = 0;
  // Clears the way of a record that is not resumed, its file included.
  virtual assist::Error dropLoaded(const Record& loaded, TakeUp why) = 0;

  // A new plan: the record before its first write.
  virtual assist::Result<Record> plan() = 0;
  // Before the first write of a new plan (multipart: initiate the upload).
  virtual assist::Error beforeFirstFlush(Record& record) {
    (void)record;
    return {};
  }
  // The first write failed: undoes beforeFirstFlush, returns the error to give.
  virtual assist::Error undoBeforeFirstFlush(const Record& record, const assist::Error& flushErr) {
    (void)record;
    return flushErr;
  }
  // After the first write (download: create the temporary file). On an
  // error the pipeline removes the checkpoint.
  virtual assist::Error afterFirstFlush(Record& record) {
    (void)record;
    return {};
  }
  // Before a resumed record runs (download: open the temporary file again).
  virtual assist::Error reopen(Record& record) {
    (void)record;
    return {};
  }

  virtual std::vector<Part>& parts(Record& record) = 0;
  // A bar of the object for a caller that handed in none, and a limiter
  // (null for none).
  virtual std::shared_ptr<progress::SingleBarChan> newOwnBar(const Record& record) = 0;
  virtual std::shared_ptr<ratelimit::RateLimiter> newLimiter() { return nullptr; }
  // Credits a part that an earlier run did.
  virtual void creditDone(const Part& part, progress::SingleBarChan& bar) = 0;
  // Transfers one part: its ETag ("" where a kind has none), the context's
  // `stopped` error, or the error. Runs on the part pool.
  virtual assist::Result<std::string> transfer(const Record& record, const Part& part, PartsRun& run) = 0;
  // Changes the record as a part is marked done (what a resume must know of
  // the transfers so far); nothing by default.
  virtual void amend(Record& record) { (void)record; }
  // Whether an exception of transfer() becomes the part's error (else it is
  // left to the pool and the part stays open).
  virtual bool catchesPartExceptions() const { return false; }

  // The cause given to abandon when the parts were stopped: by default the
  // first error.
  virtual assist::Error stopCause(const assist::Error& first) { return first; }
  // Gives the object up: its upload or temporary file and the checkpoint
  // go. Returns `cause` when all is gone, else what kept it.
  virtual assist::Error abandon(const Record& record, const assist::Error& cause) = 0;
  // The error text of a part that ended without a result.
  virtual std::string notDoneText(int partNumber) const = 0;
  // Verifies and completes (or commits) an object whose parts are all done;
  // may abandon. On success the pipeline removes the checkpoint.
  virtual assist::Error finish(const Record& done, PartsRun& run) = 0;
  // Logs that the checkpoint of a finished object could not be removed.
  virtual void checkpointNotRemoved(const std::string& cpPath) = 0;

  // A multipart kind: a resumed upload the service forgot runs again, and
  // onException ends the upload when the parts or the finish throw.
  virtual bool multipart() const { return false; }
  virtual void onException(const Record& record) { (void)record; }
};

namespace parts_detail {

// Takes up the checkpoint into `record`; `resumed` tells whether it goes on.
template <class Record, class Part>
assist::Error takeUp(PartJob<Record, Part>& job, const PartsContext& ctx, const std::string& cpPath,
                     Record& record, bool& resumed) {
  resumed = false;
  Record loaded;
  const CheckpointTakeUp found =
      takeUpCheckpoint(*ctx.files, cpPath, job.folderText(), job.abortForUnreadable(), loaded);
  if (found.err) return found.err;
  if (!found.loaded) return {};
  const TakeUp what = job.judge(loaded);
  if (what != TakeUp::Resume) return job.dropLoaded(loaded, what);
  record = std::move(loaded);
  resumed = true;
  return {};
}

// The writer of a new plan, or of the resumed `record`.
template <class Record, class Part>
assist::Result<std::unique_ptr<CheckpointWriter<Record>>> planOrResume(PartJob<Record, Part>& job,
                                                                       const PartsContext& ctx,
                                                                       const std::string& cpPath,
                                                                       Record& record, bool resumed) {
  if (resumed) {
    if (assist::Error err = job.reopen(record)) return err;
    return std::make_unique<CheckpointWriter<Record>>(*ctx.files, cpPath, record, ctx.flushPolicy);
  }
  auto planned = job.plan();
  if (!planned.ok()) return planned.error();
  record = std::move(*planned);
  if (assist::Error err = job.beforeFirstFlush(record)) return err;
  auto writer = std::make_unique<CheckpointWriter<Record>>(*ctx.files, cpPath, record, ctx.flushPolicy);
  if (assist::Error err = writer->Flush()) return job.undoBeforeFirstFlush(record, err);
  if (assist::Error err = job.afterFirstFlush(record)) {
    if (assist::Error removeErr = removeCheckpointFile(*ctx.files, cpPath)) {
      assist::DoLog(assist::Level::WARN, "Remove checkpoint file [%s] failed, %s", cpPath, removeErr.Text());
    }
    return err;
  }
  return writer;
}

// Runs the parts not done yet on a pool and waits for them.
template <class Record, class Part>
void runParts(PartJob<Record, Part>& job, const PartsContext& ctx, CheckpointWriter<Record>& writer,
              Record& record, PartsRun& run) {
  std::shared_ptr<progress::SingleBarChan> ownBar;
  run.bar = ctx.bar;
  if (!run.bar) {
    ownBar = job.newOwnBar(record);
    run.bar = ownBar;
    run.ownBar = true;
  }
  run.limiter = ctx.limiter ? ctx.limiter : job.newLimiter();
  {
    auto pool = concurrent::NewRoutinePool(std::max(ctx.parallel, 1), 10000);
    for (const Part& part : job.parts(record)) {
      if (run.state.abort.load() == 1) break;
      if (part.IsCompleted) {
        job.creditDone(part, *run.bar);
        continue;
      }
      auto* j = &job;
      auto* w = &writer;
      auto* r = &run;
      const Record* rec = &record;
      const assist::Error stopped = ctx.stopped;
      pool->ExecuteFunc([j, w, r, rec, part, stopped]() {
        assist::Error err;
        const auto once = [&] {
          auto result = j->transfer(*rec, part, *r);
          if (result.ok()) {
            err = w->MarkPartDone(part.PartNumber, *result, [j](Record& kept) { j->amend(kept); });
          } else if (!result.error().Is(stopped)) {
            err = result.error();
          }
        };
        if (j->catchesPartExceptions()) {
          try {
            once();
          } catch (const std::exception& e) {
            err = assist::Error::New(e.what());
          }
        } else {
          once();
        }
        if (err) r->state.setError(err);
      });
    }
    if (ownBar) ownBar->Start();
    pool->ShutDown();
  }
  if (ownBar) ownBar->WaitToFinished();
}

// What the parts left: abandon on a stop, the first error, a part left open,
// or the finish and the checkpoint's removal.
template <class Record, class Part>
assist::Error settle(PartJob<Record, Part>& job, const PartsContext& ctx, CheckpointWriter<Record>& writer,
                     const Record& record, PartsRun& run) {
  const std::string& cpPath = writer.path();
  keepCheckpoint(writer, cpPath);
  if (run.state.abort.load() == 1) {
    assist::Error cause = job.stopCause(run.state.error());
    return job.abandon(record, cause ? cause : ctx.stopped);
  }
  if (assist::Error first = run.state.error()) return first;
  Record done = writer.record();
  // A part whose job ended without a result (it threw) is not done: the
  // object stays for a later run rather than being finished without it.
  for (const Part& part : job.parts(done)) {
    if (!part.IsCompleted) return assist::Error::New(job.notDoneText(part.PartNumber));
  }
  if (assist::Error err = job.finish(done, run)) return err;
  if (removeCheckpointFile(*ctx.files, cpPath)) job.checkpointNotRemoved(cpPath);
  return {};
}

template <class Record, class Part>
assist::Error runOnce(PartJob<Record, Part>& job, const PartsContext& ctx) {
  job.startRun();
  const std::string cpPath = job.checkpointPath();
  Record record;
  bool resumed = false;
  if (assist::Error err = takeUp(job, ctx, cpPath, record, resumed)) return err;
  auto writer = planOrResume(job, ctx, cpPath, record, resumed);
  if (!writer.ok()) return writer.error();
  try {
    PartsRun run;
    runParts(job, ctx, **writer, record, run);
    return settle(job, ctx, **writer, record, run);
  } catch (...) {
    job.onException(record);
    throw;
  }
}

}  // namespace parts_detail

// Transfers one object in parts as `job` says; the error that ended it, or none.
template <class Record, class Part>
assist::Error runInParts(PartJob<Record, Part>& job, const PartsContext& ctx) {
  if (!job.multipart()) return parts_detail::runOnce(job, ctx);
  return runAgainOnStaleUpload(*ctx.files, job.checkpointPath(),
                               [&] { return parts_detail::runOnce(job, ctx); });
}

}  // namespace engine
