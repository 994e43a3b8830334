/*
 * Counts a finished job as succeeded or failed; the bar, which may be null, moves on success only.
 */
#include "command/result.h"

#include "progress/bar.h"
#include "progress/context.h"

namespace command {

bool handleResult(bool success, progress::SingleBarChan* bar) {
  progress::AddFinishedCount(1);
  progress::AddTransaction(1);
  if (success) {
    if (bar) bar->Send64(1);
    progress::AddSucceedCount(1);
  } else {
    progress::AddFailedCount(1);
  }
  return success;
}

}  // namespace command
