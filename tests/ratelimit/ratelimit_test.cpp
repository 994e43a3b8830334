/*
 * Checks a token bucket limiter and the reader that asks it before passing bytes on. Acquire
 * returns 0 when it has taken the tokens, or else the milliseconds to wait, having taken nothing.
 * The reader sleeps that long and asks again, so the fake sleeper has to move the same time the
 * limiter's clock reads; otherwise the bucket would never refill.
 */
#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_reader.h"

namespace ratelimit {

using assist::UnsupportResetError;
namespace {

// A clock the test moves; the sleeper moves it by the time slept.
struct FakeTime {
  // A multiple of 1000, so steps of 1000 ms land exactly on the whole seconds the limiter sees.
  int64_t ms = 1'700'000'000'000;
  SecondsClock clock() {
    return [this] { return ms / 1000; };
  }
  Sleeper sleeper() {
    return [this](int64_t wait) {
      slept += wait;
      ms += wait;
    };
  }
  int64_t slept = 0;
};

TEST(RateLimiterTest, GrantsOnlyWhatTheSecondsRefilled) {
  FakeTime t;
  RateLimiter limiter(102400, 10240, t.clock());
  // Nothing in the bucket in the second of creation.
  EXPECT_EQ(limiter.Acquire(32768), 3001);
  // The same answer again, since a refused request reserves nothing: 32768 / 10240 is 3 whole
  // seconds, so 3000 + 1 ms.
  EXPECT_EQ(limiter.Acquire(32768), 3001);
  EXPECT_EQ(limiter.tokens(), 0);

  t.ms += 1000;                         // one second brings 10240
  EXPECT_EQ(limiter.Acquire(9240), 0);  // leaves 1000
  EXPECT_EQ(limiter.tokens(), 1000);
  // 2048 - 1000 leaves 1048 missing, less than the 10240 of one second, so the wait is a flat 10
  // ms.
  EXPECT_EQ(limiter.Acquire(2048), 10);  // deficit under a second's refill
  EXPECT_EQ(limiter.tokens(), 1000);     // nothing taken
  EXPECT_EQ(limiter.Acquire(1000), 0);
}

TEST(RateLimiterTest, BurstAfterAPauseIsCappedByTheCapacity) {
  FakeTime t;
  RateLimiter limiter(102400, 10240, t.clock());
  t.ms += 60'000;
  // Sixty seconds would bring 614400 tokens, but the bucket holds 102400, which is 50000 + 50000 +
  // 2400. The next single byte has to wait.
  EXPECT_EQ(limiter.Acquire(50000), 0);
  EXPECT_EQ(limiter.Acquire(50000), 0);
  EXPECT_EQ(limiter.Acquire(2400), 0);
  EXPECT_EQ(limiter.Acquire(1), 10);
  t.ms += 1000;
  EXPECT_EQ(limiter.Acquire(10240), 0);
  EXPECT_EQ(limiter.Acquire(1), 10);
}

TEST(RateLimiterTest, LargeDeficitWaitsItsWholeSecondsPlusOne) {
  FakeTime t;
  RateLimiter limiter(102400, 10240, t.clock());
  EXPECT_EQ(limiter.Acquire(102400), 10001);
  EXPECT_EQ(limiter.Acquire(20480), 2001);
  // One byte less than two seconds' worth counts as one whole second, as the division rounds down.
  EXPECT_EQ(limiter.Acquire(20479), 1001);
}

TEST(RateLimitReaderTest, ReadLargerThanTheCapacityIsServedInPiecesAndNeverHangs) {
  FakeTime t;
  // The buffer asks for 4096 bytes, more than the bucket can ever hold, so the reader has to cut
  // each request to 100 or it would wait forever.
  auto limiter = std::make_shared<RateLimiter>(100, 100, t.clock());
  std::string body(1000, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  RateLimitReader reader(std::make_shared<assist::StringReader>(body), limiter, t.sleeper());

  std::string got;
  char buffer[4096];
  int reads = 0;
  while (true) {
    auto n = reader.Read(buffer, sizeof(buffer));
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    EXPECT_LE(*n, 100u);
    got.append(buffer, *n);
    // Ten full pieces would do; the limit turns an endless loop into a failure.
    ASSERT_LT(++reads, 100) << "the reader does not progress";
  }
  EXPECT_EQ(got, body);
  // 1000 bytes at 100 bytes a second from an empty bucket: about ten
  // seconds of (fake) waiting, never less than nine.
  EXPECT_GE(t.slept, 9000);
  EXPECT_LE(t.slept, 12000);
}

TEST(RateLimitReaderTest, WithoutLimiterReadsPassThrough) {
  RateLimitReader reader(std::make_shared<assist::StringReader>("abc"), nullptr,
                         [](int64_t) { FAIL() << "must not wait"; });
  char buffer[8];
  auto n = reader.Read(buffer, sizeof(buffer));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "abc");
}

TEST(RateLimitReaderTest, ResetPassesOnOrIsUnsupported) {
  FakeTime t;
  t.ms += 0;
  auto limiter = std::make_shared<RateLimiter>(1 << 20, 1 << 20, t.clock());
  // One second fills the empty bucket, leaving plenty for both 5-byte reads.
  t.ms += 1000;
  auto inner = std::make_shared<testsupport::RewindableTextReader>("hello");
  RateLimitReaderV2 reader(inner, limiter, t.sleeper());
  char buffer[8];
  ASSERT_EQ(*reader.Read(buffer, 8), 5u);
  EXPECT_TRUE(reader.Reset().ok());
  EXPECT_EQ(inner->resets, 1);
  ASSERT_EQ(*reader.Read(buffer, 8), 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  inner->refuse = assist::Error::New("cannot seek");
  // The inner reader's error comes through unchanged.
  EXPECT_EQ(reader.Reset().Text(), "cannot seek");

  RateLimitReaderV2 stream(std::make_shared<assist::StringReader>("x"), limiter);
  EXPECT_TRUE(stream.Reset().Is(UnsupportResetError));
}

}  // namespace
}  // namespace ratelimit
