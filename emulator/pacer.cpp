#include "pacer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zekemu {

Pacer::Pacer()
    : Pacer(
          [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
          [](int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }) {}

Pacer::Pacer(Clock now, Sleep sleep) : now_(std::move(now)), sleep_(std::move(sleep)) {}

void Pacer::Start(int64_t bytesPerSecond) {
  rate_ = std::max<int64_t>(bytesPerSecond, 0);
  bytes_ = 0;
  waited_ = 0;
  if (rate_ > 0) start_ = now_();
}

size_t Pacer::Piece(size_t n) const {
  if (rate_ <= 0) return n;
  return std::min(n, static_cast<size_t>(std::max<int64_t>(rate_ / 50, 1024)));
}

int64_t Pacer::Account(int64_t n) {
  if (rate_ <= 0 || n <= 0) return 0;
  bytes_ += n;
  // When these bytes may have been moved at the most, in microseconds from
  // Start (in long double: a day's worth of bytes times a million overflows).
  const int64_t due = start_ + static_cast<int64_t>(static_cast<long double>(bytes_) * 1000000.0L /
                                                    static_cast<long double>(rate_));
  const int64_t wait = due - now_();
  if (wait <= 0) return 0;
  sleep_(wait);
  waited_ += wait;
  return wait;
}

}  // namespace zekemu
