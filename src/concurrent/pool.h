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
// A job submitted for its result (SubmitFunc) is any callable; it yields a
// Future typed by what the callable returns (Future<void> for none). An
// exception thrown by the job travels through the Future and is thrown again
// by every Get; TryGet turns it into an error value. A fire-and-forget job
// (ExecuteFunc) is a void() function; one that throws is logged and counted
// (GetUncaughtCnt); the worker and the pool go on.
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

#include <atomic>
#include <chrono>
#include <concepts>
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
#include <type_traits>
#include <utility>
#include <vector>

#include "assist/error.h"

namespace concurrent {

// The refusals of the pools; fixed objects compared by identity.
inline const assist::Error TaskIsNilError = assist::Error::New("Task is nil");
inline const assist::Error PoolIsShutdownError = assist::Error::New("RoutinePool is shutdown");
inline const assist::Error SubmitTimeoutError = assist::Error::New("Submit task timeout");

// What the pools queue and run: one job, type-erased. A fire-and-forget job
// is one as it is; a submitted job is wrapped so that it never throws.
using TaskFunc = std::function<void()>;

class Pool;

namespace internal {

// The part of a Future that does not depend on the value: waiting for the
// job and its failure. The worker writes the value before it marks the
// future done under the lock, so a reader that saw done_ sees the value.
class FutureState {
 public:
  FutureState() = default;
  FutureState(const FutureState&) = delete;
  FutureState& operator=(const FutureState&) = delete;

 protected:
  ~FutureState() = default;
  // Waits for the job; throws its exception again.
  void awaitDone();
  // Waits for the job; its exception as an error value, or no error.
  assist::Error waitForError();
  // Called once, by the job.
  void finish(std::exception_ptr failure);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  bool done_ = false;
  std::exception_ptr failure_;
};

// What a job submitted with SubmitFunc yields: the decayed return type of the
// callable (void for none).
template <class F>
using ResultOf = std::remove_cvref_t<std::invoke_result_t<F&>>;

// Whether f is an empty std::function or a null function pointer.
template <class F>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};
template <class F>
bool absent(const F& f) {
  if constexpr (std::is_pointer_v<F> || IsStdFunction<F>::value) {
    return !f;
  } else {
    return false;
  }
}

}  // namespace internal

// The result of a submitted job: exactly one value or one exception.
template <class T>
class Future : public internal::FutureState {
 public:
  // Waits for the job and returns its value, which stays in the future (a
  // move-only value may be moved out of it); when the job threw, throws the
  // same exception again, on every call.
  T& Get() {
    awaitDone();
    return *value_;
  }
  // As Get, but a thrown exception comes back as an error value: an
  // assist::Error as itself, anything else with its text. Copies the value.
  assist::Result<T> TryGet() {
    if (assist::Error err = waitForError()) return err;
    return *value_;
  }

 private:
  friend class Pool;
  template <class F>
  void run(F& f) {
    try {
      value_.emplace(f());
    } catch (...) {
      finish(std::current_exception());
      return;
    }
    finish(nullptr);
  }

  std::optional<T> value_;
};

template <>
class Future<void> : public internal::FutureState {
 public:
  // Waits for the job; when it threw, throws the same exception again.
  void Get() { awaitDone(); }
  // The job's exception as an error value (see Future<T>::TryGet), or none.
  assist::Error TryGet() { return waitForError(); }

 private:
  friend class Pool;
  template <class F>
  void run(F& f) {
    try {
      if (!internal::absent(f)) f();
    } catch (...) {
      finish(std::current_exception());
      return;
    }
    finish(nullptr);
  }
};

template <class F>
using SubmitResult = assist::Result<std::shared_ptr<Future<internal::ResultOf<F>>>>;

class Pool {
 public:
  virtual ~Pool() = default;
  virtual int64_t AddCurrentWorkingCnt(int64_t delta) = 0;
  virtual int64_t AddMaxWorkerCnt(int64_t delta) = 0;
  virtual int64_t AddWorkerCnt(int64_t delta) = 0;
  virtual void EnableAutoTune() = 0;
  // A fire-and-forget job; an absent function is ignored.
  virtual void ExecuteFunc(TaskFunc f) = 0;
  virtual int64_t GetCurrentWorkingCnt() = 0;
  virtual int64_t GetMaxWorkerCnt() = 0;
  virtual int64_t GetWorkerCnt() = 0;
  virtual void ShutDown() = 0;
  // Submits f() for its result. TaskIsNilError for an empty std::function or
  // null function pointer that should return a value (one that returns void
  // is a job that does nothing); see each pool for the rest.
  template <class F>
  requires std::invocable<F&> SubmitResult<F> SubmitFunc(F f) {
    return submitWith(std::move(f), [this](TaskFunc job) { return queue(std::move(job)); });
  }
  // Fire-and-forget jobs that threw (each logged at the error level).
  virtual int64_t GetUncaughtCnt() = 0;

 protected:
  // Queues a job that never throws: no error, or why the pool refused it.
  virtual assist::Error queue(TaskFunc job) = 0;

  // One allocation for the future; the job that fills it is the one
  // type-erased function the pool queues.
  template <class F, class Queue>
  static SubmitResult<F> submitWith(F f, Queue&& queueJob) {
    using T = internal::ResultOf<F>;
    if constexpr (!std::is_void_v<T>) {
      if (internal::absent(f)) return TaskIsNilError;
    }
    auto future = std::make_shared<Future<T>>();
    if (assist::Error err = queueJob([future, f = std::move(f)]() mutable { future->run(f); })) return err;
    return future;
  }
};

namespace internal {

// The counters both pools share; every one is read and changed atomically.
class BasicPool : public Pool {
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
  using Job = TaskFunc;
  // Runs one job; never lets an exception out. A fire-and-forget job that
  // threw is logged, and its failure reported to the caller, which counts it
  // with countUncaught unless the job dropped the pool. (A submitted job
  // keeps its exception for its future and never throws.)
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
    explicit WorkerMark(const BasicPool* pool);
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

class RoutinePool : public internal::BasicPool {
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
  void ExecuteFunc(TaskFunc f) override;
  // SubmitFunc: PoolIsShutdownError after ShutDown; waits while the queue is
  // full. SubmitWithTimeout gives up with SubmitTimeoutError when the job
  // could not be queued within `timeoutMs` milliseconds (0 or less: waits).
  template <class F>
  requires std::invocable<F&> SubmitResult<F> SubmitWithTimeout(F f, int64_t timeoutMs) {
    return submitWith(std::move(f), [&](Job job) { return queueWithin(std::move(job), timeoutMs); });
  }
  // Returns when every job queued before it has run; later calls return at once.
  void ShutDown() override;

 private:
  class Worker;
  assist::Error queue(Job job) override { return queueWithin(std::move(job), 0); }
  assist::Error queueWithin(Job job, int64_t timeoutMs);
  // Queues the job (creating a worker while fewer than the maximum exist);
  // false when the pool is closed or the deadline passed first.
  bool dispatch(Job job, std::optional<std::chrono::steady_clock::time_point> deadline);
  void addWorker();
  void joinWorkers(bool detachCaller);
  void workerLoop(Worker* self);
  bool autoTuneWorker(Worker* self);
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
  std::list<std::unique_ptr<Worker>> workers_;
};

class NoChanPool : public internal::BasicPool {
 public:
  // At most `concurrency` jobs run at once (0 or less: the processor count).
  explicit NoChanPool(int concurrency = 0);
  ~NoChanPool() override;  // waits for every job, also those jobs start, then ends the workers
  NoChanPool(const NoChanPool&) = delete;
  NoChanPool& operator=(const NoChanPool&) = delete;

  // ExecuteFunc and SubmitFunc never block; accepted also after ShutDown.
  void ExecuteFunc(TaskFunc f) override;
  // The first call waits until every job started so far, and every job those
  // jobs started, has finished; later calls return at once.
  void ShutDown() override;

 private:
  assist::Error queue(Job job) override {
    execute(std::move(job));
    return assist::Error();
  }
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

// The most jobs an entry pool queues, whatever length is configured.
inline constexpr int64_t kEntryQueueBound = 4096;
// A RoutinePool fed by a walk over local files or a listing, one job per
// entry: its queue holds `cacheCnt` jobs (as NewRoutinePool; 0 or less: none)
// but at most kEntryQueueBound. A queued job holds its entry's paths, key and
// status (about 1 KiB), so a queue as long as a walk of a million entries
// would hold them all while the workers catch up; past the bound the walk
// waits for room instead, and that many queued jobs still keep any number
// of workers busy: the walk resumes with half of them left, more than a
// listing page brings.
std::shared_ptr<RoutinePool> NewEntryPool(int maxWorkers, int64_t cacheCnt);
// At most `concurrency` jobs at once; 0 or less: the number of processors.
std::shared_ptr<Pool> NewNochanPool(int concurrency = 0);

}  // namespace concurrent
