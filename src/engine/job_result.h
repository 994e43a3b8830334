// The typed result of one object job of a run, and the one way a job is
// handed to a job pool so that its result is booked into the run's counters.
//
//   submitJob(*pool, [=] { return JobResult{driver(), size, 1}; });
#pragma once

#include <cstdint>
#include <functional>

namespace concurrent {
class Pool;
}

namespace engine {

// What a driver did with one object.
enum class Outcome { Failed, Done, Skipped };

// The number an outcome is printed as: 0 failed, 1 done, 2 skipped.
inline int resultCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done:
      return 1;
    case Outcome::Skipped:
      return 2;
    case Outcome::Failed:
      break;
  }
  return 0;
}

// What one object job did. `bytes` and `transactions` count only for a
// done object (transactions for a failed one too); a skip counts as a
// resumed success.
struct JobResult {
  Outcome outcome = Outcome::Failed;
  int64_t bytes = 0;
  int64_t transactions = 0;
};

// Books one finished object into the global counters.
void bookJobResult(const JobResult& result);

// Runs `job` on `pool` (fire and forget) and books what it returns. A job
// that throws books nothing: the pool logs it.
void submitJob(concurrent::Pool& pool, std::function<JobResult()> job);

}  // namespace engine
