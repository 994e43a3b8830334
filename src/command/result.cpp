#include "command/result.h"

#include <string>

#include "command/config_file.h"
#include "engine/settings.h"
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

bool isNeedAbort(const Error& err) {
  // Pool threads call this: read the map without inserting into it.
  return abortsOnStatus(err, configGet("abortHttpStatusForResumableTasks"));
}

}  // namespace command
