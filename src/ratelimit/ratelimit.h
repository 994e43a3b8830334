// A byte token bucket shared by every reader of a run, and the readers that
// hold back until the bucket grants their bytes.
//
// The bucket refills `rate` tokens (bytes) per whole second, up to
// `capacity`. It takes no lock: two compare-and-swap loops and an atomic add
// per request, one clock read. Waiting is done by the readers, by sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "assist/error.h"
#include "assist/io.h"

namespace ratelimit {

// The current Unix time in whole seconds; replaceable for tests.
using SecondsClock = std::function<int64_t()>;
// Sleeps the given number of milliseconds; replaceable for tests.
using Sleeper = std::function<void(int64_t)>;

int64_t SystemSeconds();
void SleepMilliseconds(int64_t ms);

class RateLimiter {
 public:
  // Starts empty, with the refill clock at the current second.
  RateLimiter(int64_t capacity, int64_t rate, SecondsClock clock = SystemSeconds);

  // Asks for n tokens: 0 when granted (and taken), otherwise the milliseconds
  // to wait before asking again (nothing taken). A request above the capacity
  // can never be granted; the readers below never make one.
  int64_t Acquire(int64_t n);

  int64_t capacity() const { return capacity_.load(); }
  int64_t rate() const { return rate_.load(); }
  int64_t tokens() const { return tokens_.load(); }

 private:
  std::atomic<int64_t> capacity_;
  std::atomic<int64_t> rate_;
  std::atomic<int64_t> tokens_{0};
  std::atomic<int64_t> lastCheckpoint_;
  SecondsClock clock_;
};

std::shared_ptr<RateLimiter> NewRateLimiter(int64_t capacity, int64_t rate);

// Holds each read back until the limiter grants it. A read never asks for
// more than the limiter's capacity: a larger buffer is filled only up to the
// capacity, so a big read cannot wait forever. Without a limiter, or with one
// whose capacity is not above 0 (it could never grant anything), reads pass
// straight through.
class RateLimitReader : public assist::ByteReader {
 public:
  RateLimitReader(std::shared_ptr<assist::ByteReader> reader, std::shared_ptr<RateLimiter> limiter,
                  Sleeper sleeper = SleepMilliseconds)
      : Reader(std::move(reader)), Limiter(std::move(limiter)), sleeper_(std::move(sleeper)) {}
  assist::Result<size_t> Read(char* buffer, size_t size) override;

  std::shared_ptr<assist::ByteReader> Reader;
  std::shared_ptr<RateLimiter> Limiter;

 private:
  Sleeper sleeper_;
};

// The same, rewindable when the wrapped reader is: Reset passes on to it
// (the limiter is not touched); UnsupportResetError otherwise.
class RateLimitReaderV2 : public RateLimitReader, public assist::Rewindable {
 public:
  using RateLimitReader::RateLimitReader;
  assist::Error Reset() override;
};

std::shared_ptr<RateLimitReader> NewRateLimitReaderWithLimiter(std::shared_ptr<assist::ByteReader> reader,
                                                               std::shared_ptr<RateLimiter> limiter);
std::shared_ptr<RateLimitReaderV2> NewRateLimitReaderWithLimiterV2(std::shared_ptr<assist::ByteReader> reader,
                                                                   std::shared_ptr<RateLimiter> limiter);

}  // namespace ratelimit
