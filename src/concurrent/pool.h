// Task pools.
//
// Every command that works on many objects or parts runs its jobs on a Pool.
// Two implementations share the contract:
//
//   RoutinePool  at most `max` worker threads, started on demand, fed through
//                a bounded task queue: a submission waits while the queue is
//                full (once held back, until half of it has been taken), so
//                memory stays flat however many jobs a run submits.
//   NoChanPool   folder scans: a job may submit the scans of the folders it
//                finds to the same pool, and a submission never blocks. A
//                fixed set of processor-count workers drains an unbounded
//                queue, so at most that many jobs run at once and no thread is
//                ever started per job.
//
// A job submitted for its result (Submit, SubmitFunc) yields a Future; an
// exception thrown by the job travels through the Future and is thrown again
// by every Get. A fire-and-forget job (Execute, ExecuteFunc) that throws is
// logged and counted (GetUncaughtCnt); the worker and the pool go on.
//
// Calling order: create the pool, submit, call ShutDown once from the
// submitting thread after the last submission, then read the futures.
//
// A job may hold the pool itself (a folder scan that submits the scans of the
// folders it finds does): when the job drops the pool's last owner, or calls
// ShutDown, the pool does not wait for the job it runs in. It runs whatever
// is still queued on that thread, ends its other workers, and lets the job's
// own thread end once the job returns; nothing aborts and nothing hangs.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assist/error.h"

namespace concurrent {

using assist::Error;
using assist::Result;

// The refusals of the pools; fixed objects compared by identity.
inline const Error TaskIsNilError = Error::New("Task is nil");
inline const Error PoolIsShutdownError = Error::New("RoutinePool is shutdown");
inline const Error SubmitTimeoutError = Error::New("Submit task timeout");

// One job. Run returns any value, or an empty std::any for none.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::any Run() = 0;
};

// The result of a submitted job.
class Future {
 public:
  virtual ~Future() = default;
  // Waits for the job and returns its value; when the job threw, throws the
  // same exception again, on every call.
  virtual std::any Get() = 0;
  // As Get, but a thrown exception comes back as an error value: an
  // assist::Error as itself, anything else with its text.
  Result<std::any> TryGet();
};

using TaskFunc = std::function<std::any()>;

class Pool {
 public:
  virtual ~Pool() = default;
  virtual int64_t AddCurrentWorkingCnt(int64_t delta) = 0;
  virtual int64_t AddMaxWorkerCnt(int64_t delta) = 0;
  virtual int64_t AddWorkerCnt(int64_t delta) = 0;
  virtual void EnableAutoTune() = 0;
  // An absent task or function is ignored.
  virtual void Execute(std::shared_ptr<Task> task) = 0;
  virtual void ExecuteFunc(TaskFunc f) = 0;
  virtual int64_t GetCurrentWorkingCnt() = 0;
  virtual int64_t GetMaxWorkerCnt() = 0;
  virtual int64_t GetWorkerCnt() = 0;
  virtual void ShutDown() = 0;
  // TaskIsNilError for an absent task; see each pool for the rest.
  virtual Result<std::shared_ptr<Future>> Submit(std::shared_ptr<Task> task) = 0;
  // An absent function is a job that returns no value.
  virtual Result<std::shared_ptr<Future>> SubmitFunc(TaskFunc f) = 0;
  // Fire-and-forget jobs that threw (each logged at the error level).
  virtual int64_t GetUncaughtCnt() = 0;
};

// The one Future: the job delivers exactly one value or one exception.
class FutureResult : public Future {
 public:
  std::any Get() override;
  void SetValue(std::any value);
  void SetException(std::exception_ptr failure);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  bool done_ = false;
  std::any result_;
  std::exception_ptr failure_;
};

// A task around a function; no function returns no value.
class funcWrapper : public Task {
 public:
  explicit funcWrapper(TaskFunc f) : f_(std::move(f)) {}
  std::any Run() override { return f_ ? f_() : std::any(); }

 private:
  TaskFunc f_;
};

namespace internal {

// The counters both pools share; every one is read and changed atomically.
class basicPool : public Pool {
 public:
  int64_t AddCurrentWorkingCnt(int64_t delta) override { return currentWorkingCnt_ += delta; }
  int64_t AddWorkerCnt(int64_t delta) override { return workerCnt_ += delta; }
  int64_t AddMaxWorkerCnt(int64_t delta) override { return maxWorkerCnt_ += delta; }
  void EnableAutoTune() override {}
  int64_t GetCurrentWorkingCnt() override { return currentWorkingCnt_.load(); }
  int64_t GetMaxWorkerCnt() override { return maxWorkerCnt_.load(); }
  int64_t GetWorkerCnt() override { return workerCnt_.load(); }
  int64_t GetUncaughtCnt() override { return uncaughtCnt_.load(); }

 protected:
  // A submitted job: the task and the future that receives its outcome.
  struct Job {
    std::shared_ptr<Task> task;
    std::shared_ptr<FutureResult> future;  // null for Execute
  };
  // Runs one job; never lets an exception out. A fire-and-forget job that
  // threw is logged, and its failure reported to the caller, which counts it
  // with countUncaught unless the job dropped the pool.
  static bool runTask(Job& job);
  void countUncaught(bool failed) {
    if (failed) uncaughtCnt_.fetch_add(1);
  }
  // Whether the calling thread is one of this pool's workers, running a job.
  bool onOwnWorker() const;
  // Called on a worker of this pool by a destructor: the worker's loop ends
  // as soon as the job it runs returns, touching the pool no more.
  void releaseOwnWorker() const;
  // Marks the calling thread as a worker of this pool while it lives; the
  // loop reads gone() after each job.
  class WorkerMark {
   public:
    explicit WorkerMark(const basicPool* pool);
    ~WorkerMark();
    bool gone() const { return gone_; }

   private:
    const void* previousPool_;
    bool* previousGone_;
    bool gone_ = false;
  };

  std::atomic<int64_t> maxWorkerCnt_{0};
  std::atomic<int64_t> workerCnt_{0};
  std::atomic<int64_t> currentWorkingCnt_{0};
  std::atomic<int32_t> isShutDown_{0};
  std::atomic<int64_t> uncaughtCnt_{0};
};

}  // namespace internal

class RoutinePool : public internal::basicPool {
 public:
  // `maxWorkers` of 0 or less means the number of processors. The queue holds
  // up to `cacheCnt` waiting jobs; with 0 or less every submission waits until
  // a worker takes the job. The capacity is a bound, nothing is reserved.
  RoutinePool(int maxWorkers, int cacheCnt);
  ~RoutinePool() override;  // shuts down when nobody did
  RoutinePool(const RoutinePool&) = delete;
  RoutinePool& operator=(const RoutinePool&) = delete;

  // With auto-tune on: changes the maximum and returns it; otherwise only
  // returns the current maximum.
  int64_t AddMaxWorkerCnt(int64_t delta) override;
  // Lowering the maximum then retires one worker per finished job until the
  // count fits; raising it lets new workers start as jobs arrive.
  void EnableAutoTune() override;
  // Waits while the queue is full; a submission held back resumes once
  // half of the queue has been taken. Ignored after ShutDown.
  void Execute(std::shared_ptr<Task> task) override;
  void ExecuteFunc(TaskFunc f) override;
  // PoolIsShutdownError after ShutDown; waits while the queue is full.
  Result<std::shared_ptr<Future>> Submit(std::shared_ptr<Task> task) override;
  Result<std::shared_ptr<Future>> SubmitFunc(TaskFunc f) override;
  // As Submit, but gives up with SubmitTimeoutError when the job could not be
  // queued within `timeoutMs` milliseconds (0 or less: Submit).
  Result<std::shared_ptr<Future>> SubmitWithTimeout(std::shared_ptr<Task> task, int64_t timeoutMs);
  // Returns when every job queued before it has run; later calls return at once.
  void ShutDown() override;

 private:
  class worker;
  // Queues the job (creating a worker while fewer than the maximum exist);
  // false when the pool is closed or the deadline passed first.
  bool dispatch(Job job, std::optional<std::chrono::steady_clock::time_point> deadline);
  void addWorker();
  void joinWorkers(bool detachCaller);
  void workerLoop(worker* self);
  bool autoTuneWorker(worker* self);
  std::optional<Job> take();

  const size_t cacheCnt_;
  std::atomic<int32_t> autoTune_{0};

  std::mutex queueLock_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;  // also: a handed-off job was taken
  std::deque<std::pair<uint64_t, Job>> taskQueue_;
  uint64_t nextTicket_ = 0;
  uint64_t takenUpTo_ = 0;  // every ticket below this one has been taken
  bool closed_ = false;

  std::mutex workersLock_;  // worker register and thread list
  std::list<std::unique_ptr<worker>> workers_;
};

class NoChanPool : public internal::basicPool {
 public:
  // At most `concurrency` jobs run at once (0 or less: the processor count).
  explicit NoChanPool(int concurrency = 0);
  ~NoChanPool() override;  // waits for every job, also those jobs start, then ends the workers
  NoChanPool(const NoChanPool&) = delete;
  NoChanPool& operator=(const NoChanPool&) = delete;

  // Never blocks; accepted also after ShutDown.
  void Execute(std::shared_ptr<Task> task) override;
  void ExecuteFunc(TaskFunc f) override;
  Result<std::shared_ptr<Future>> Submit(std::shared_ptr<Task> task) override;
  Result<std::shared_ptr<Future>> SubmitFunc(TaskFunc f) override;
  // The first call waits until every job started so far, and every job those
  // jobs started, has finished; later calls return at once.
  void ShutDown() override;

 private:
  void execute(Job job);
  void workerLoop();
  // Waits until no job is left but the one the caller runs in (when it is a
  // worker of this pool), running queued jobs itself when it is such a worker.
  void drain(std::unique_lock<std::mutex>& guard);

  const int concurrency_;
  std::mutex lock_;
  std::condition_variable notEmpty_;
  std::condition_variable idle_;  // a job ended or was queued
  std::deque<Job> queue_;
  int64_t unfinished_ = 0;  // queued or running
  size_t idleWorkers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The factories the commands use.
std::shared_ptr<Pool> NewRoutinePool(int maxWorkers, int cacheCnt);

// The most jobs a walk pool queues, whatever length is configured.
inline constexpr int64_t kWalkQueueBound = 10000;
// A RoutinePool fed by a walk over local files or a listing, one job per
// entry: its queue holds `cacheCnt` jobs (as NewRoutinePool; 0 or less: none)
// but at most kWalkQueueBound. A queued job holds its entry's paths, key and
// status, so a queue as long as a walk of a million entries would hold them
// all while the workers catch up; past the bound the walk waits for room
// instead, and that many queued jobs still keep any number of workers busy.
std::shared_ptr<RoutinePool> NewWalkPool(int maxWorkers, int64_t cacheCnt);
// At most `concurrency` jobs at once; 0 or less: the number of processors.
std::shared_ptr<Pool> NewNochanPool(int concurrency = 0);

}  // namespace concurrent
