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

// Whether a failed request ends a resumable transfer at once (abortsOnStatus
// of engine/settings.h) by the setting `abortHttpStatusForResumableTasks` as
// it stands now; a run reads its settled settings (TransferSettings::abortsOn).
bool isNeedAbort(const Error& err);

}  // namespace command
