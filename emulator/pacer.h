// Holds one connection to a byte rate, as a slower real server's link would:
// the bytes moved since Start never run ahead of rate × elapsed time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zekemu {

class Pacer {
 public:
  using Clock = std::function<int64_t()>;      // monotonic microseconds
  using Sleep = std::function<void(int64_t)>;  // microseconds
  Pacer();                                     // the steady clock and a real sleep
  Pacer(Clock now, Sleep sleep);

  // Begins a new accounting period (idle time before it earns no credit);
  // 0 bytes per second: no cap.
  void Start(int64_t bytesPerSecond);
  int64_t rate() const { return rate_; }
  // The largest piece to move at once, so that the pace stays smooth
  // (about 1/50 s of bytes under a cap; `n` itself without one).
  size_t Piece(size_t n) const;
  // Books n bytes moved and sleeps until the cap allows them; returns the
  // microseconds slept.
  int64_t Account(int64_t n);
  // Microseconds slept since Start.
  int64_t waited() const { return waited_; }

 private:
  Clock now_;
  Sleep sleep_;
  int64_t rate_ = 0;
  int64_t start_ = 0;
  int64_t bytes_ = 0;
  int64_t waited_ = 0;
};

}  // namespace zekemu
