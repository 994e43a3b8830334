/*
 * Maps the error that ends a run to an exit code by object identity and ends the process without
 * unwinding, flushing stdio first because _exit does not.
 */
#include "assist/exit.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace assist {

int ExitCodeOf(const Error& err) {
  if (err.ok()) return 0;
  static const std::pair<const Error*, int> kCodes[] = {
      {&FileNotFoundError, 1},      {&TaskNotFoundError, 2}, {&InvalidArgsError, 3},
      {&CheckBucketStatusError, 4}, {&InitializingError, 5}, {&ExecutedError, 6},
      {&UnsupportedError, 7},       {&UncompeletedError, 8}, {&InterruptedError, 9},
  };
  for (const auto& [kind, code] : kCodes) {
    if (err.Is(*kind)) return code;
  }
  // TerminateProcess keeps the low eight bits, so this reaches the shell as 255.
  return -1;
}

void TerminateProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: other threads may still be running, so static destructors must not.
  _exit(code & 0xff);
}

void CheckErrorAndExit(const Error& err) {
  TerminateProcess(ExitCodeOf(err));
}

}  // namespace assist
