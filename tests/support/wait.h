// Waiting in tests for something another thread or process does: the
// condition is polled, never assumed to hold after a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// How long WaitFor waits and how often it looks. The bound only decides how
// long a failing test takes, never whether a passing one passes, so it is
// generous for a loaded machine. A condition that asks the emulator over
// HTTP looks less often, so as not to crowd the server it watches.
struct WaitLimits {
  std::chrono::milliseconds within = std::chrono::seconds(20);
  std::chrono::microseconds every = std::chrono::milliseconds(1);
};

// Waits until `condition` holds; false when it still does not hold once
// `limits.within` has passed (it is asked once more after that, so a slow
// condition is never cut short by its own duration).
template <class F>
bool WaitFor(F condition, WaitLimits limits = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limits.within;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() > deadline;
    if (condition()) return true;
    if (late) return false;
    std::this_thread::sleep_for(limits.every);
  }
}

}  // namespace testsupport
