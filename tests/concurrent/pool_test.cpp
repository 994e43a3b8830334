#include "concurrent/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace concurrent {

using assist::Error;
namespace {

// A door that jobs wait at until the test opens it, and a counter the test
// can wait on: no sleeps, only conditions.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Counter {
 public:
  void Add(int d) {
    std::lock_guard<std::mutex> g(mu_);
    value_ += d;
    if (value_ > max_) max_ = value_;
    cv_.notify_all();
  }
  void WaitFor(int v) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return value_ >= v; });
  }
  int value() {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  int max() {
    std::lock_guard<std::mutex> g(mu_);
    return max_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
  int max_ = 0;
};

std::shared_ptr<Pool> makePool(bool routine) {
  return routine ? NewRoutinePool(5, 10) : NewNochanPool();
}

class BothPools : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Pools, BothPools, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Routine" : "NoChan"; });

TEST_P(BothPools, FuturesDeliverValuesAndRethrowFailures) {
  auto pool = makePool(GetParam());
  std::vector<std::shared_ptr<Future<int>>> futures;
  for (int i = 0; i < 20; ++i) {
    auto f = pool->SubmitFunc([i] { return i * i; });
    ASSERT_TRUE(f.ok());
    futures.push_back(*f);
  }
  auto failing = pool->SubmitFunc([]() -> int { throw std::runtime_error("disk on fire"); });
  ASSERT_TRUE(failing.ok());
  auto nothing = pool->SubmitFunc(std::function<void()>());
  ASSERT_TRUE(nothing.ok());
  pool->ShutDown();

  for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i]->Get(), i * i);
  // Every Get throws the very same failure again.
  for (int round = 0; round < 2; ++round) {
    try {
      (*failing)->Get();
      FAIL() << "Get did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
  }
  auto asError = (*failing)->TryGet();
  ASSERT_FALSE(asError.ok());
  EXPECT_EQ(asError.error().Text(), "disk on fire");
  (*nothing)->Get();  // an absent void function is a job that does nothing
  EXPECT_TRUE((*nothing)->TryGet().ok());
}

TEST_P(BothPools, ThrownErrorValueComesBackAsItself) {
  auto pool = makePool(GetParam());
  auto f = pool->SubmitFunc([]() -> std::string { throw assist::InvalidArgsError; });
  ASSERT_TRUE(f.ok());
  auto r = (*f)->TryGet();
  EXPECT_TRUE(r.error().Is(assist::InvalidArgsError));
  pool->ShutDown();
}

// A job without a value still hands its failure to its future: every Get
// throws it, TryGet gives it as an error, and it is not counted as a
// fire-and-forget failure.
TEST_P(BothPools, VoidJobFailureTravelsThroughItsFuture) {
  auto pool = makePool(GetParam());
  std::atomic<bool> ran{false};
  auto fine = pool->SubmitFunc([&] { ran = true; });
  auto failing = pool->SubmitFunc([] { throw assist::InvalidArgsError; });
  ASSERT_TRUE(fine.ok());
  ASSERT_TRUE(failing.ok());
  pool->ShutDown();

  (*fine)->Get();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE((*fine)->TryGet().ok());
  for (int round = 0; round < 2; ++round) {
    try {
      (*failing)->Get();
      FAIL() << "Get did not throw";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(assist::InvalidArgsError));
    }
  }
  EXPECT_TRUE((*failing)->TryGet().Is(assist::InvalidArgsError));
  EXPECT_EQ(pool->GetUncaughtCnt(), 0);
}

// A result that can be neither copied nor default-built reaches the reader
// as the job made it, and can be moved out of the future.
TEST_P(BothPools, MoveOnlyResultIsHandedOver) {
  struct Token {
    explicit Token(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
  };
  auto pool = makePool(GetParam());
  auto f = pool->SubmitFunc([] { return Token(5); });
  ASSERT_TRUE(f.ok());
  pool->ShutDown();
  const int* made = (*f)->Get().value.get();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(*made, 5);
  Token taken = std::move((*f)->Get());
  EXPECT_EQ(taken.value.get(), made);
}

TEST_P(BothPools, AbsentTasks) {
  auto pool = makePool(GetParam());
  // A job that should yield a value but is absent is refused; an absent
  // fire-and-forget job is ignored.
  EXPECT_TRUE(pool->SubmitFunc(std::function<int()>()).error().Is(TaskIsNilError));
  EXPECT_TRUE(pool->SubmitFunc(static_cast<int (*)()>(nullptr)).error().Is(TaskIsNilError));
  pool->ExecuteFunc(nullptr);
  pool->ShutDown();
  EXPECT_EQ(pool->GetUncaughtCnt(), 0);
}

TEST_P(BothPools, FireAndForgetFailureIsCountedAndThePoolGoesOn) {
  auto pool = makePool(GetParam());
  std::atomic<int> ran{0};
  pool->ExecuteFunc([] { throw std::logic_error("bad job"); });
  pool->ExecuteFunc([] { throw 42; });
  for (int i = 0; i < 10; ++i) pool->ExecuteFunc([&] { ++ran; });
  pool->ShutDown();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(pool->GetUncaughtCnt(), 2);
}

TEST_P(BothPools, ShutDownWaitsForEveryQueuedJob) {
  auto pool = makePool(GetParam());
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    pool->ExecuteFunc([&] {
      std::this_thread::yield();
      ++done;
    });
  }
  pool->ShutDown();
  EXPECT_EQ(done.load(), 200);
  pool->ShutDown();  // a second call returns at once
}

// A job that holds its own pool (a folder scan submitting the scans of the
// folders it finds) may drop the pool's last owner, or shut the pool down:
// the pool neither joins nor waits for the job it runs in, the jobs still
// queued behind it run, and the run ends normally.
TEST_P(BothPools, JobDroppingThePoolsLastOwnerEndsNormally) {
  enum class How { ResetInsideTheJob, ReleasedWithTheJob, ShutDownInsideTheJob };
  for (How how : {How::ResetInsideTheJob, How::ReleasedWithTheJob, How::ShutDownInsideTheJob}) {
    SCOPED_TRACE(static_cast<int>(how));
    // One worker: whatever is queued behind the job can only run on its thread.
    std::shared_ptr<Pool> pool = GetParam() ? NewRoutinePool(1, 10) : NewNochanPool(1);
    std::weak_ptr<Pool> watch = pool;
    Gate gate;
    Counter behind;
    std::atomic<bool> jobReturned{false};
    auto holder = std::make_shared<std::shared_ptr<Pool>>(pool);
    auto first = pool->SubmitFunc([&, holder] {
      gate.Pass();
      if (how == How::ResetInsideTheJob) holder->reset();
      if (how == How::ShutDownInsideTheJob) (*holder)->ShutDown();
      jobReturned = true;
      return 7;
    });
    ASSERT_TRUE(first.ok());
    for (int i = 0; i < 3; ++i) pool->ExecuteFunc([&] { behind.Add(1); });
    if (how != How::ShutDownInsideTheJob) pool.reset();  // the job's copy is the last owner now
    holder.reset();
    gate.Open();
    EXPECT_EQ((*first)->Get(), 7);
    behind.WaitFor(3);
    EXPECT_TRUE(jobReturned.load());
    if (how == How::ShutDownInsideTheJob) {
      EXPECT_FALSE(watch.expired());
      pool.reset();  // the test's drop joins the worker
    }
    // The worker thread drops the job (and with it the last owner) after the
    // future is set; wait until the pool is gone.
    EXPECT_TRUE(testsupport::WaitFor([&] { return watch.expired(); }));
  }
}

TEST(RoutinePoolTest, RefusesSubmissionsAfterShutDown) {
  auto pool = NewRoutinePool(2, 0);
  pool->ShutDown();  // no job ever arrived: returns at once
  EXPECT_TRUE(pool->SubmitFunc([] { return 1; }).error().Is(PoolIsShutdownError));
  EXPECT_TRUE(pool->SubmitFunc([] {}).error().Is(PoolIsShutdownError));
  EXPECT_TRUE(pool->SubmitFunc(std::function<int()>()).error().Is(TaskIsNilError));
  std::atomic<bool> ran{false};
  pool->ExecuteFunc([&] { ran = true; });  // dropped, no hang
  EXPECT_FALSE(ran.load());
}

// A job that still hands work to its own pool while ShutDown waits for it is
// refused: no submission is queued and no fire-and-forget job runs once the
// pool refuses; neither the job nor ShutDown waits forever.
TEST(RoutinePoolTest, JobHandingWorkToThePoolDuringShutDownDoesNotHang) {
  RoutinePool pool(1, 100);
  Gate release;
  Counter started;
  std::atomic<int> refused{0};
  std::atomic<int> lateRan{0};
  ASSERT_TRUE(pool.SubmitFunc([&] {
                    started.Add(1);
                    release.Pass();
                    for (int i = 0; i < 1000; ++i) {
                      pool.ExecuteFunc([&] { ++lateRan; });
                      auto more = pool.SubmitFunc([] {});
                      if (!more.ok() && more.error().Is(PoolIsShutdownError)) ++refused;
                    }
                  })
                  .ok());
  started.WaitFor(1);
  // Opens the gate once ShutDown has begun (the pool then refuses Submit).
  std::thread opener([&] {
    auto noop = [] {};
    while (true) {
      auto r = pool.SubmitWithTimeout(noop, 1);
      if (!r.ok() && r.error().Is(PoolIsShutdownError)) break;
      std::this_thread::yield();
    }
    release.Open();
  });
  pool.ShutDown();
  opener.join();
  EXPECT_EQ(1000, refused.load());
  EXPECT_EQ(0, lateRan.load());
}

TEST(NoChanPoolTest, AcceptsSubmissionsAfterShutDown) {
  NoChanPool pool(2);
  pool.ShutDown();
  auto f = pool.SubmitFunc([] { return std::string("late"); });
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Get(), "late");
}

TEST(RoutinePoolTest, WorkersStartOnDemandUpToTheMaximum) {
  RoutinePool pool(5, 10);
  EXPECT_EQ(pool.GetWorkerCnt(), 0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) pool.ExecuteFunc([&] { ++ran; });
  pool.ShutDown();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.GetWorkerCnt(), 3);

  RoutinePool capped(2, 100);
  for (int i = 0; i < 50; ++i) capped.ExecuteFunc([] {});
  capped.ShutDown();
  EXPECT_EQ(capped.GetWorkerCnt(), 2);

  RoutinePool byProcessors(0, 0);
  EXPECT_EQ(byProcessors.GetMaxWorkerCnt(),
            static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST(RoutinePoolTest, FullQueueHoldsTheSubmitterBack) {
  for (int cacheCnt : {0, 1}) {
    SCOPED_TRACE(cacheCnt);
    RoutinePool pool(1, cacheCnt);
    Gate gate;
    Counter started;
    auto blocker = [&] {
      started.Add(1);
      gate.Pass();
    };
    ASSERT_TRUE(pool.SubmitFunc(blocker).ok());
    started.WaitFor(1);  // the only worker is busy
    EXPECT_EQ(pool.GetCurrentWorkingCnt(), 1);
    for (int i = 0; i < cacheCnt; ++i) ASSERT_TRUE(pool.SubmitFunc(blocker).ok());  // fills the queue
    // Nothing more fits: a submission with a deadline gives up.
    auto late = pool.SubmitWithTimeout(blocker, 20);
    EXPECT_TRUE(late.error().Is(SubmitTimeoutError));

    // A plain submission waits until the worker frees a place.
    std::atomic<bool> submitted{false};
    std::thread submitter([&] {
      EXPECT_TRUE(pool.SubmitFunc(blocker).ok());
      submitted = true;
    });
    gate.Open();
    submitter.join();
    EXPECT_TRUE(submitted.load());
    pool.ShutDown();
    EXPECT_EQ(started.value(), cacheCnt + 2);  // the timed-out job never ran
  }
}

// An entry pool takes the configured queue length up to its bound: a walk of
// a million entries past the bound waits for room rather than queueing them.
TEST(RoutinePoolTest, WalkPoolQueuesTheConfiguredLengthUpToItsBound) {
  struct Case {
    int64_t configured;
    int64_t queued;
  };
  for (const Case& c : {Case{1000000, kEntryQueueBound}, Case{INT32_MAX, kEntryQueueBound},
                        Case{kEntryQueueBound, kEntryQueueBound}, Case{3, 3}, Case{0, 0}}) {
    SCOPED_TRACE(c.configured);
    auto pool = NewEntryPool(1, c.configured);
    Gate gate;
    Counter started;
    ASSERT_TRUE(pool->SubmitFunc([&] {
                      started.Add(1);
                      gate.Pass();
                    })
                    .ok());
    started.WaitFor(1);  // the only worker is held: nothing leaves the queue
    auto noop = [] {};
    // Every place up to the length is free at once (the deadline only turns
    // a queue too short into a failure instead of a hang).
    for (int64_t i = 0; i < c.queued; ++i) ASSERT_TRUE(pool->SubmitWithTimeout(noop, 60000).ok()) << i;
    EXPECT_TRUE(pool->SubmitWithTimeout(noop, 1).error().Is(SubmitTimeoutError));
    gate.Open();
    pool->ShutDown();
  }
}

TEST(RoutinePoolTest, MaximumChangesOnlyWithAutoTune) {
  RoutinePool pool(3, 10);
  EXPECT_EQ(pool.AddMaxWorkerCnt(2), 3);
  EXPECT_EQ(pool.GetMaxWorkerCnt(), 3);
  pool.EnableAutoTune();
  EXPECT_EQ(pool.AddMaxWorkerCnt(2), 5);
  EXPECT_EQ(pool.AddWorkerCnt(0), 0);
  EXPECT_EQ(pool.AddCurrentWorkingCnt(0), 0);
  pool.ShutDown();
}

TEST(RoutinePoolTest, AutoTuneRetiresWorkersWhenTheMaximumDrops) {
  RoutinePool pool(4, 100);
  pool.EnableAutoTune();
  Gate gate;
  Counter started;
  std::vector<std::shared_ptr<Future<void>>> futures;
  for (int i = 0; i < 4; ++i) {
    futures.push_back(*pool.SubmitFunc([&] {
      started.Add(1);
      gate.Pass();
    }));
  }
  started.WaitFor(4);
  EXPECT_EQ(pool.GetWorkerCnt(), 4);
  EXPECT_EQ(pool.AddMaxWorkerCnt(-4), 0);  // even a maximum of 0 keeps one worker
  gate.Open();
  for (auto& f : futures) f->Get();
  // The last worker stays and still runs what comes.
  auto more = pool.SubmitFunc([] { return 7; });
  ASSERT_TRUE(more.ok());
  EXPECT_EQ((*more)->Get(), 7);
  pool.ShutDown();
  EXPECT_EQ(pool.GetWorkerCnt(), 1);
}

TEST(NoChanPoolTest, RunsAtMostItsConcurrencyAndNeverBlocksTheSubmitter) {
  NoChanPool pool(4);
  EXPECT_EQ(pool.GetMaxWorkerCnt(), 4);
  Gate gate;
  Counter running;
  std::atomic<int> finished{0};
  for (int i = 0; i < 10; ++i) {
    pool.ExecuteFunc([&] {
      running.Add(1);
      gate.Pass();
      running.Add(-1);
      ++finished;
    });
  }
  // All ten were accepted while every runner is stuck at the gate.
  running.WaitFor(4);
  EXPECT_EQ(finished.load(), 0);
  gate.Open();
  pool.ShutDown();
  EXPECT_EQ(finished.load(), 10);
  EXPECT_EQ(running.max(), 4);
  EXPECT_EQ(pool.GetWorkerCnt(), 0);
  EXPECT_EQ(pool.GetCurrentWorkingCnt(), 0);
}

TEST(NoChanPoolTest, JobsSubmitChildJobsAndShutDownWaitsForTheWholeTree) {
  NoChanPool pool(3);
  std::atomic<int> visited{0};
  // A folder tree of depth 6 and fan-out 3: each job submits its children.
  std::function<void(int)> scan = [&](int depth) {
    ++visited;
    if (depth == 0) return;
    for (int i = 0; i < 3; ++i) pool.ExecuteFunc([&, depth] { scan(depth - 1); });
  };
  pool.ExecuteFunc([&] { scan(6); });
  pool.ShutDown();
  EXPECT_EQ(visited.load(), (2187 - 1) / 2);  // 1 + 3 + ... + 3^6
}

// A pool dropped without ShutDown (an early return of its owner) while its
// jobs still submit further jobs: every job of the tree runs, and the pool
// ends only after the last one.
TEST(NoChanPoolTest, DestroyedWhileJobsStillSubmitRunsTheWholeTree) {
  std::atomic<int> visited{0};
  {
    auto pool = std::make_unique<NoChanPool>(4);
    NoChanPool* raw = pool.get();
    std::function<void(int)> scan = [&](int depth) {
      ++visited;
      if (depth == 0) return;
      for (int i = 0; i < 3; ++i) raw->ExecuteFunc([&, depth] { scan(depth - 1); });
    };
    pool->ExecuteFunc([&] { scan(6); });
    pool.reset();
    EXPECT_EQ(visited.load(), (2187 - 1) / 2);
  }
}

}  // namespace
}  // namespace concurrent
