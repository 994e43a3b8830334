/*
 * Turns the result of each pooled object job into increments of the process-wide progress
 * counters, from within the pool task that ran it.
 */
#include "engine/job_result.h"

#include <utility>

#include "concurrent/pool.h"
#include "progress/context.h"

namespace engine {

void bookJobResult(const JobResult& result) {
  progress::AddFinishedCount(1);
  switch (result.outcome) {
    case Outcome::Skipped:
      progress::AddSucceedCount(1);
      progress::AddResumeCount(1);
      break;
    case Outcome::Done:
      progress::AddSucceedCount(1);
      // A done job with no transactions books no bytes either: {Done, 100, 0} adds one finished
      // and one succeeded object, nothing more.
      if (result.transactions >= 1) {
        if (result.bytes > 0) progress::AddSucceedStream(result.bytes);
        progress::AddTransaction(result.transactions);
      }
      break;
    case Outcome::Failed:
      progress::AddFailedCount(1);
      if (result.transactions >= 1) progress::AddTransaction(result.transactions);
      break;
  }
}

void submitJob(concurrent::Pool& pool, std::function<JobResult()> job) {
  if (!job) return;
  pool.ExecuteFunc([job = std::move(job)]() { bookJobResult(job()); });
}

}  // namespace engine
