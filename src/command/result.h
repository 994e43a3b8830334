// Booking of one job's result.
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

}  // namespace command
