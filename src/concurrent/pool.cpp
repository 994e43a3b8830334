#include "concurrent/pool.h"

#include <algorithm>

#include "assist/gofmt.h"
#include "assist/log.h"

namespace concurrent {

namespace {

int processorCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

Result<std::any> Future::TryGet() {
  try {
    return Get();
  } catch (const Error& err) {
    return err;
  } catch (...) {
    return Error::New(assist::ExceptionText(std::current_exception()));
  }
}

std::any FutureResult::Get() {
  std::unique_lock<std::mutex> guard(lock_);
  ready_.wait(guard, [this] { return done_; });
  if (failure_) std::rethrow_exception(failure_);
  return result_;
}

void FutureResult::SetValue(std::any value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (done_) return;
    result_ = std::move(value);
    done_ = true;
  }
  ready_.notify_all();
}

void FutureResult::SetException(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (done_) return;
    failure_ = std::move(failure);
    done_ = true;
  }
  ready_.notify_all();
}

namespace internal {

void basicPool::runTask(Job& job) {
  if (job.future) {
    try {
      job.future->SetValue(job.task ? job.task->Run() : std::any());
    } catch (...) {
      job.future->SetException(std::current_exception());
    }
    return;
  }
  try {
    if (job.task) job.task->Run();
  } catch (...) {
    uncaughtCnt_.fetch_add(1);
    assist::doLog(assist::Level::ERROR, "A task of the pool failed: %s",
                  assist::ExceptionText(std::current_exception()));
  }
}

}  // namespace internal

// ---------------------------------------------------------------------------
// RoutinePool

class RoutinePool::worker {
 public:
  std::string name;
  std::thread thread;
};

RoutinePool::RoutinePool(int maxWorkers, int cacheCnt)
    : cacheCnt_(cacheCnt > 0 ? static_cast<size_t>(cacheCnt) : 0) {
  maxWorkerCnt_.fetch_add(maxWorkers <= 0 ? processorCount() : maxWorkers);
}

RoutinePool::~RoutinePool() {
  ShutDown();
  std::lock_guard<std::mutex> guard(workersLock_);
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

int64_t RoutinePool::AddMaxWorkerCnt(int64_t delta) {
  if (autoTune_.load() == 1) return maxWorkerCnt_ += delta;
  return maxWorkerCnt_.load();
}

void RoutinePool::EnableAutoTune() {
  autoTune_.exchange(1);
}

void RoutinePool::Execute(std::shared_ptr<Task> task) {
  if (!task) return;
  if (!dispatch(Job{std::move(task), nullptr}, std::nullopt)) {
    assist::doLog(assist::Level::WARN, "A task was handed to a pool that is shut down; it does not run");
  }
}

void RoutinePool::ExecuteFunc(TaskFunc f) {
  Execute(std::make_shared<funcWrapper>(std::move(f)));
}

Result<std::shared_ptr<Future>> RoutinePool::Submit(std::shared_ptr<Task> task) {
  return SubmitWithTimeout(std::move(task), 0);
}

Result<std::shared_ptr<Future>> RoutinePool::SubmitFunc(TaskFunc f) {
  return Submit(std::make_shared<funcWrapper>(std::move(f)));
}

Result<std::shared_ptr<Future>> RoutinePool::SubmitWithTimeout(std::shared_ptr<Task> task,
                                                               int64_t timeoutMs) {
  if (!task) return TaskIsNilError;
  if (isShutDown_.load() == 1) return PoolIsShutdownError;
  auto future = std::make_shared<FutureResult>();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs > 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!dispatch(Job{std::move(task), future}, deadline)) {
    if (deadline && isShutDown_.load() == 0) return SubmitTimeoutError;
    return PoolIsShutdownError;
  }
  return std::shared_ptr<Future>(future);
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
  auto w = std::make_unique<worker>();
  w->name = assist::Sprintf("woker-%d", static_cast<int64_t>(workers_.size()));
  workerCnt_.fetch_add(1);
  worker* self = w.get();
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
  notFull_.notify_all();
  return std::move(job);
}

void RoutinePool::workerLoop(worker* self) {
  while (true) {
    auto job = take();
    if (!job) return;
    currentWorkingCnt_.fetch_add(1);
    runTask(*job);
    currentWorkingCnt_.fetch_sub(1);
    if (autoTuneWorker(self)) return;
  }
}

bool RoutinePool::autoTuneWorker(worker* self) {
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
  int32_t running = 0;
  if (!isShutDown_.compare_exchange_strong(running, 1)) return;
  {
    std::lock_guard<std::mutex> workersGuard(workersLock_);
    std::lock_guard<std::mutex> guard(queueLock_);
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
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
    if (t->joinable()) t->join();
  }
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
    idle_.wait(guard, [this] { return unfinished_ == 0; });
    stopping_ = true;
  }
  notEmpty_.notify_all();
  for (auto& t : threads_) t.join();
}

void NoChanPool::Execute(std::shared_ptr<Task> task) {
  if (!task) return;
  execute(Job{std::move(task), nullptr});
}

void NoChanPool::ExecuteFunc(TaskFunc f) {
  Execute(std::make_shared<funcWrapper>(std::move(f)));
}

Result<std::shared_ptr<Future>> NoChanPool::Submit(std::shared_ptr<Task> task) {
  if (!task) return TaskIsNilError;
  auto future = std::make_shared<FutureResult>();
  execute(Job{std::move(task), future});
  return std::shared_ptr<Future>(future);
}

Result<std::shared_ptr<Future>> NoChanPool::SubmitFunc(TaskFunc f) {
  return Submit(std::make_shared<funcWrapper>(std::move(f)));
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
}

void NoChanPool::workerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (true) {
    ++idleWorkers_;
    notEmpty_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    --idleWorkers_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    runTask(job);
    job = Job{};
    guard.lock();
    if (--unfinished_ == 0) idle_.notify_all();
  }
}

void NoChanPool::ShutDown() {
  int32_t running = 0;
  if (!isShutDown_.compare_exchange_strong(running, 1)) return;
  std::unique_lock<std::mutex> guard(lock_);
  idle_.wait(guard, [this] { return unfinished_ == 0; });
}

std::shared_ptr<Pool> NewRoutinePool(int maxWorkers, int cacheCnt) {
  return std::make_shared<RoutinePool>(maxWorkers, cacheCnt);
}

std::shared_ptr<Pool> NewNochanPool(int concurrency) {
  return std::make_shared<NoChanPool>(concurrency);
}

}  // namespace concurrent
