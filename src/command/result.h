// Booking of one job's result and the abort rule of resumable transfers.
#pragma once

#include "command/command.h"

namespace progress {
class SingleBarChan;
}

namespace command {

// Books one finished job of a recursive run into the global counters
// (finished and transactions; succeeded and the bar, or failed); returns
// `success` unchanged.
bool handleResult(bool success, progress::SingleBarChan* bar);

// Whether a failed request ends a resumable transfer at once: a service
// error with a status from 400 to 499 whose decimal text occurs in the
// setting `abortHttpStatusForResumableTasks`.
bool isNeedAbort(const Error& err);

}  // namespace command
