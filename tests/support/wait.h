// Waiting in tests for something another thread or process does: the
// condition is polled, never assumed to hold after a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until `condition` holds; false after a deadline generous enough
// for a loaded machine (20 s).
template <class F>
bool WaitFor(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
