// Exit codes of a run and the one routine that ends the process.
#pragma once

#include "assist/error.h"

namespace assist {

// The exit code for the error that ends a run: 0 for success, the code of its
// kind for the kinds of error.h (compared by identity), -1 for anything else.
int ExitCodeOf(const Error& err);

// Flushes the standard streams and ends the process at once with the exit
// code of `err`. Never returns; nothing else of the run executes.
[[noreturn]] void CheckErrorAndExit(const Error& err);

// Ends the process at once with `code` after flushing the standard streams.
[[noreturn]] void TerminateProcess(int code);

}  // namespace assist
