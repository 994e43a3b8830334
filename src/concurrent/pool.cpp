#include "concurrent/pool.h"

#include <algorithm>

#include "assist/gofmt.h"
#include "assist/log.h"

namespace concurrent {

using assist::Error;

namespace {

int processorCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

namespace internal {

void FutureState::awaitDone() {
  std::unique_lock<std::mutex> guard(lock_);
  ready_.wait(guard, [this] { return done_; });
  if (failure_) std::rethrow_exception(failure_);
}

Error FutureState::waitForError() {
  try {
    awaitDone();
  } catch (const Error& err) {
    return err;
  } catch (...) {
    return Error::New(assist::ExceptionText(std::current_exception()));
  }
  return Error();
}

void FutureState::finish(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    failure_ = std::move(failure);
    done_ = true;
  }
  ready_.notify_all();
}

namespace {
// The pool whose job the current thread runs, and the flag its worker loop
// reads after each job; set by WorkerMark.
thread_local const void* tWorkerOf = nullptr;
thread_local bool* tWorkerGone = nullptr;
}  // namespace

bool BasicPool::runTask(Job& job) {
  try {
    job();
  } catch (...) {
    assist::DoLog(assist::Level::ERROR, "A task of the pool failed: %s",
                  assist::ExceptionText(std::current_exception()));
    return true;
  }
  return false;
}

bool BasicPool::onOwnWorker() const {
  return tWorkerOf == this;
}

void BasicPool::releaseOwnWorker() const {
  if (tWorkerOf == this && tWorkerGone != nullptr) *tWorkerGone = true;
}

BasicPool::WorkerMark::WorkerMark(const BasicPool* pool)
    : previousPool_(tWorkerOf), previousGone_(tWorkerGone) {
  tWorkerOf = pool;
  tWorkerGone = &gone_;
}

BasicPool::WorkerMark::~WorkerMark() {
  tWorkerOf = previousPool_;
  tWorkerGone = previousGone_;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// RoutinePool

class RoutinePool::Worker {
 public:
  std::thread thread;
};

RoutinePool::RoutinePool(int maxWorkers, int cacheCnt)
    : cacheCnt_(cacheCnt > 0 ? static_cast<size_t>(cacheCnt) : 0) {
  maxWorkerCnt_.fetch_add(maxWorkers <= 0 ? processorCount() : maxWorkers);
}

RoutinePool::~RoutinePool() {
  ShutDown();
  if (onOwnWorker()) {
    // A job dropped the pool's last owner: what is still queued runs here,
    // and this worker's loop ends when the job returns.
    while (auto job = take()) {
      bool failed = runTask(*job);
      countUncaught(failed);
    }
    releaseOwnWorker();
  }
  joinWorkers(true);
}

// Joins every worker but the calling one. From the destructor, the calling
// worker is detached (its loop ends without touching the pool again); from
// ShutDown it goes on draining the queue and the destructor joins it.
void RoutinePool::joinWorkers(bool detachCaller) {
  // No worker is added once the pool is closed, so the register can be read
  // without its lock while the workers finish. The lock must not be held
  // here: a job that still hands work to this pool takes it (and is then
  // refused) instead of waiting for a worker that waits for the job.
  std::vector<std::thread*> threads;
  {
    std::lock_guard<std::mutex> guard(workersLock_);
    for (auto& w : workers_) threads.push_back(&w->thread);
  }
  for (std::thread* t : threads) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      if (detachCaller) t->detach();
    } else {
      t->join();
    }
  }
}

int64_t RoutinePool::AddMaxWorkerCnt(int64_t delta) {
  if (autoTune_.load() == 1) return maxWorkerCnt_ += delta;
  return maxWorkerCnt_.load();
}

void RoutinePool::EnableAutoTune() {
  autoTune_.exchange(1);
}

void RoutinePool::ExecuteFunc(TaskFunc f) {
  if (!f) return;
  if (!dispatch(std::move(f), std::nullopt)) {
    assist::DoLog(assist::Level::WARN, "A task was handed to a pool that is shut down; it does not run");
  }
}

Error RoutinePool::queueWithin(Job job, int64_t timeoutMs) {
  if (isShutDown_.load() == 1) return PoolIsShutdownError;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs > 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!dispatch(std::move(job), deadline)) {
    if (deadline && isShutDown_.load() == 0) return SubmitTimeoutError;
    return PoolIsShutdownError;
  }
  return Error();
}

bool RoutinePool::dispatch(Job job, std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    // Never fewer than one worker, also when auto-tune lowered the maximum to
    // nothing: a queued job must always find someone to run it.
    std::lock_guard<std::mutex> guard(workersLock_);
    if (closed_) return false;
    int64_t limit = std::max<int64_t>(maxWorkerCnt_.load(), 1);
    if (workerCnt_.load() < limit) addWorker();
  }
  std::unique_lock<std::mutex> guard(queueLock_);
  auto wait = [&](auto ready) {
    if (deadline) return notFull_.wait_until(guard, *deadline, ready);
    notFull_.wait(guard, ready);
    return true;
  };
  if (cacheCnt_ > 0) {
    if (!wait([this] { return closed_ || taskQueue_.size() < cacheCnt_; }) || closed_) return false;
    taskQueue_.emplace_back(nextTicket_++, std::move(job));
    notEmpty_.notify_one();
    return true;
  }
  // Hand-off: the job is queued and the caller waits until a worker took it.
  uint64_t ticket = nextTicket_++;
  taskQueue_.emplace_back(ticket, std::move(job));
  notEmpty_.notify_one();
  bool taken = wait([&] { return closed_ || takenUpTo_ > ticket; });
  if (takenUpTo_ > ticket) return true;
  (void)taken;
  for (auto it = taskQueue_.begin(); it != taskQueue_.end(); ++it) {
    if (it->first == ticket) {
      taskQueue_.erase(it);
      break;
    }
  }
  return false;
}

// Called with workersLock_ held.
void RoutinePool::addWorker() {
  auto w = std::make_unique<Worker>();
  workerCnt_.fetch_add(1);
  Worker* self = w.get();
  workers_.push_back(std::move(w));
  self->thread = std::thread([this, self] { workerLoop(self); });
}

std::optional<RoutinePool::Job> RoutinePool::take() {
  std::unique_lock<std::mutex> guard(queueLock_);
  notEmpty_.wait(guard, [this] { return closed_ || !taskQueue_.empty(); });
  if (taskQueue_.empty()) return std::nullopt;
  auto [ticket, job] = std::move(taskQueue_.front());
  taskQueue_.pop_front();
  takenUpTo_ = ticket + 1;
  // A submitter held back by a full queue resumes once half of it has gone,
  // not at every job taken: a fast producer (a folder walk) then fills the
  // room in one go instead of waking once per job.
  if (cacheCnt_ == 0 || taskQueue_.size() <= cacheCnt_ / 2) notFull_.notify_all();
  return std::move(job);
}

void RoutinePool::workerLoop(Worker* self) {
  WorkerMark mark(this);
  while (true) {
    bool failed = false;
    {
      auto job = take();
      if (!job) return;
      currentWorkingCnt_.fetch_add(1);
      failed = runTask(*job);
      // Dropping the job may drop the pool's last owner.
    }
    if (mark.gone()) return;
    countUncaught(failed);
    currentWorkingCnt_.fetch_sub(1);
    if (autoTuneWorker(self)) return;
  }
}

bool RoutinePool::autoTuneWorker(Worker* self) {
  if (autoTune_.load() == 0) return false;
  int64_t count = workerCnt_.load();
  if (maxWorkerCnt_.load() >= count || count <= 1) return false;
  if (!workerCnt_.compare_exchange_strong(count, count - 1)) return false;
  // The retiring worker stays registered so that its thread is joined at
  // ShutDown; its loop ends here.
  (void)self;
  return true;
}

void RoutinePool::ShutDown() {
  {
    // Both marks change together: whoever has seen a submission refused
    // finds the pool closed to fire-and-forget jobs too.
    std::lock_guard<std::mutex> workersGuard(workersLock_);
    std::lock_guard<std::mutex> guard(queueLock_);
    int32_t running = 0;
    if (!isShutDown_.compare_exchange_strong(running, 1)) return;
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  joinWorkers(false);
}

// ---------------------------------------------------------------------------
// NoChanPool

NoChanPool::NoChanPool(int concurrency) : concurrency_(concurrency > 0 ? concurrency : processorCount()) {
  maxWorkerCnt_.fetch_add(concurrency_);
}

NoChanPool::~NoChanPool() {
  {
    // Jobs still running may hand the pool further jobs (and start workers),
    // so the workers are stopped only once nothing is left to run.
    std::unique_lock<std::mutex> guard(lock_);
    drain(guard);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  const bool own = onOwnWorker();
  for (auto& t : threads_) {
    if (own && t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  releaseOwnWorker();
}

void NoChanPool::drain(std::unique_lock<std::mutex>& guard) {
  // The job the caller runs in counts as unfinished until it returns.
  const bool own = onOwnWorker();
  const int64_t self = own ? 1 : 0;
  while (true) {
    idle_.wait(guard, [&] { return unfinished_ <= self || (own && !queue_.empty()); });
    if (unfinished_ <= self) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    bool failed = runTask(job);
    countUncaught(failed);
    job = nullptr;
    guard.lock();
    --unfinished_;
  }
}

void NoChanPool::ExecuteFunc(TaskFunc f) {
  if (!f) return;
  execute(std::move(f));
}

void NoChanPool::execute(Job job) {
  std::lock_guard<std::mutex> guard(lock_);
  ++unfinished_;
  queue_.push_back(std::move(job));
  // Workers start on demand, never more than the permitted concurrency.
  if (threads_.size() < static_cast<size_t>(concurrency_) && queue_.size() > idleWorkers_) {
    threads_.emplace_back([this] { workerLoop(); });
  }
  notEmpty_.notify_one();
  idle_.notify_all();  // a job draining the pool it runs in may take it
}

void NoChanPool::workerLoop() {
  WorkerMark mark(this);
  std::unique_lock<std::mutex> guard(lock_);
  while (true) {
    ++idleWorkers_;
    notEmpty_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    --idleWorkers_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    bool failed = runTask(job);
    job = nullptr;  // may drop the pool's last owner
    if (mark.gone()) {
      guard.release();  // the lock went with the pool; it is not held
      return;
    }
    countUncaught(failed);
    guard.lock();
    if (--unfinished_ <= 1) idle_.notify_all();
  }
}

void NoChanPool::ShutDown() {
  int32_t running = 0;
  if (!isShutDown_.compare_exchange_strong(running, 1)) return;
  std::unique_lock<std::mutex> guard(lock_);
  drain(guard);
}

std::shared_ptr<Pool> NewRoutinePool(int maxWorkers, int cacheCnt) {
  return std::make_shared<RoutinePool>(maxWorkers, cacheCnt);
}

std::shared_ptr<RoutinePool> NewEntryPool(int maxWorkers, int64_t cacheCnt) {
  return std::make_shared<RoutinePool>(maxWorkers, static_cast<int>(std::min(cacheCnt, kEntryQueueBound)));
}

std::shared_ptr<Pool> NewNochanPool(int concurrency) {
  return std::make_shared<NoChanPool>(concurrency);
}

}  // namespace concurrent
