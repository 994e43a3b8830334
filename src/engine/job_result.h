// The typed result of one object job of a run, and the one way a job is
// handed to a job pool so that its result is booked into the run's counters.
//
//   submitJob(*pool, [=] { return JobResult{outcomeOf(driver()), size, 1}; });
#pragma once

#include <cstdint>
#include <functional>

namespace concurrent {
class Pool;
}

namespace engine {

enum class Outcome { Failed, Done, Skipped };

// What one object job did. `bytes` and `transactions` count only for a
// done object (transactions for a failed one too); a skip counts as a
// resumed success.
struct JobResult {
  Outcome outcome = Outcome::Failed;
  int64_t bytes = 0;
  int64_t transactions = 0;
};

// The outcome of a driver's result code: 1 done, 2 skipped, anything else
// failed (kResultDone, kResultSkipped, kResultFailed).
inline Outcome outcomeOf(int code) {
  if (code == 1) return Outcome::Done;
  if (code == 2) return Outcome::Skipped;
  return Outcome::Failed;
}

// Books one finished object into the global counters.
void bookJobResult(const JobResult& result);

// Runs `job` on `pool` (fire and forget) and books what it returns. A job
// that throws books nothing: the pool logs it.
void submitJob(concurrent::Pool& pool, std::function<JobResult()> job);

}  // namespace engine
