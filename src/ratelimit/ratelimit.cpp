#include "ratelimit/ratelimit.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ratelimit {

using assist::Error;
using assist::Result;
using assist::UnsupportResetError;

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SleepMilliseconds(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

RateLimiter::RateLimiter(int64_t capacity, int64_t rate, SecondsClock clock)
    : capacity_(capacity), rate_(rate), lastCheckpoint_(clock()), clock_(std::move(clock)) {}

int64_t RateLimiter::Acquire(int64_t n) {
  const int64_t capacity = capacity_.load();
  const int64_t rate = rate_.load();

  // Refill by the whole seconds since the last checkpoint; one thread wins
  // each second's refill.
  int64_t refill = 0;
  while (true) {
    int64_t now = clock_();
    int64_t last = lastCheckpoint_.load();
    if (lastCheckpoint_.compare_exchange_weak(last, now)) {
      refill = std::max<int64_t>(now - last, 0) * rate;
      break;
    }
  }

  while (true) {
    int64_t held = tokens_.load();
    int64_t available = std::min(held + refill, capacity);
    if (n <= available) {
      if (tokens_.compare_exchange_weak(held, available - n)) return 0;
      continue;
    }
    // Keep the refill in the bucket for later requests.
    tokens_.fetch_add(std::max<int64_t>(std::min(refill, capacity - held), 0));
    int64_t deficit = n - available;
    // A limiter without a rate never refills; ask again after a second
    // instead of dividing by zero.
    if (rate <= 0) return 1000;
    return std::max<int64_t>((deficit / rate) * 1000 + 1, 10);
  }
}

std::shared_ptr<RateLimiter> NewRateLimiter(int64_t capacity, int64_t rate) {
  return std::make_shared<RateLimiter>(capacity, rate);
}

Result<size_t> RateLimitReader::Read(char* buffer, size_t size) {
  if (Limiter && Limiter->capacity() > 0 && size > 0) {
    // Never ask for more than the bucket can ever hold (at least one byte,
    // so that a read of a non-empty buffer is never taken for the end).
    int64_t want = std::max<int64_t>(std::min<int64_t>(static_cast<int64_t>(size), Limiter->capacity()), 1);
    size = static_cast<size_t>(want);
    while (int64_t wait = Limiter->Acquire(want)) sleeper_(wait);
  }
  return Reader->Read(buffer, size);
}

Error RateLimitReaderV2::Reset() {
  auto* inner = dynamic_cast<assist::Rewindable*>(Reader.get());
  if (!inner) return UnsupportResetError;
  return inner->Reset();
}

std::shared_ptr<RateLimitReader> NewRateLimitReaderWithLimiter(std::shared_ptr<assist::ByteReader> reader,
                                                               std::shared_ptr<RateLimiter> limiter) {
  return std::make_shared<RateLimitReader>(std::move(reader), std::move(limiter));
}

std::shared_ptr<RateLimitReaderV2> NewRateLimitReaderWithLimiterV2(std::shared_ptr<assist::ByteReader> reader,
                                                                   std::shared_ptr<RateLimiter> limiter) {
  return std::make_shared<RateLimitReaderV2>(std::move(reader), std::move(limiter));
}

}  // namespace ratelimit
