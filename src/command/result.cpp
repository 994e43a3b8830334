#include "command/result.h"

#include <string>

#include "command/config_file.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/model.h"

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
  const auto* service = err.As<zek::ZekError>();
  if (!service) return false;
  const int status = service->status();
  if (status < 400 || status > 499) return false;
  // Pool threads call this: read the map without inserting into it.
  return configGet("abortHttpStatusForResumableTasks").find(std::to_string(status)) != std::string::npos;
}

}  // namespace command
