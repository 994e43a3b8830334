/*
 * Restores the shared counters one store at a time, so a thread reading meanwhile can see old and
 * new values mixed.
 */
#include "progress/context.h"

namespace progress {

void ResetContext() {
  ctx.totalCount.store(-1);
  ctx.succeedCount.store(0);
  ctx.failedCount.store(0);
  ctx.warningCount.store(0);
  ctx.resumeCount.store(0);
  ctx.finishedCount.store(0);
  ctx.totalStream.store(-1);
  ctx.finishedStream.store(0);
  ctx.transaction.store(0);
  ctx.effectiveStream.store(0);
  ctx.succeedStream.store(0);
}

}  // namespace progress
