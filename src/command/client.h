// The client factory and the clean-up of a run.
//
// The factory builds the storage clients of a run from the configuration map
// and opens the logs; the clean-up closes what is open. Both run on the main
// thread, except the clean-up of an interrupt, which runs once on the signal
// watcher's thread.
#pragma once

#include <functional>
#include <string>

namespace command {

// Builds the main clients and opens the logs; false (after printing the
// error) when a client cannot be built. A log that cannot be opened is
// reported and the run goes on without it.
bool initClientAndLog(bool autoChooseSecurityProvider);

// Closes the clients' idle connections, empties the client slots and closes
// the logs. Safe to call more than once.
void doClean();

}  // namespace command
