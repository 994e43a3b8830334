// The retry loop of one request of a transfer: attempts until one succeeds,
// one says another would not do better, the run is stopped or the retries
// are spent. Between attempts the bytes an attempt counted are given back
// to the bar and the loop sleeps longer with each round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "assist/error.h"
#include "assist/log.h"
#include "assist/timeutil.h"

namespace engine {

// What one attempt gives. A kind's attempt may derive from it to carry its
// result (an ETag, the reply's metadata).
struct Attempt {
  assist::Error err;
  bool retry = false;   // another attempt may do better
  int64_t counted = 0;  // bytes this attempt counted on the bar
};

struct RetryPolicy {
  int limit = 0;                               // attempts after the first one
  const std::atomic<int32_t>* stop = nullptr;  // checked before each attempt; null: never stopped
  assist::Error stopped;                       // the error of an attempt not made for `stop`
  const char* againText = "";                  // logged before the next round, with the error's text
  std::function<void(int)> sleep = assist::SleepByCount;  // the pause after round i
};

// Runs `attempt` (returning an Attempt or a type derived from it) under
// `policy`. `giveBack(n)` takes back n counted bytes of a failed attempt
// before the next one; `giveUp(err)` is called once for the error that ends
// the loop (not for a stop). Returns the last attempt; one not made for a
// stop carries `policy.stopped`.
template <class Try, class GiveBack, class GiveUp>
auto retryAttempts(const RetryPolicy& policy, Try&& attempt, GiveBack&& giveBack, GiveUp&& giveUp) {
  using Result = std::decay_t<decltype(attempt())>;
  for (int i = 0;; ++i) {
    if (policy.stop && policy.stop->load() == 1) {
      Result stopped{};
      stopped.err = policy.stopped;
      return stopped;
    }
    Result r = attempt();
    if (!r.err) return r;
    if (!r.retry || i >= policy.limit) {
      giveUp(r.err);
      return r;
    }
    if (r.counted > 0) giveBack(r.counted);
    assist::DoLog(assist::Level::WARN, "%s%s", policy.againText, r.err.Text());
    if (policy.sleep) policy.sleep(i);
  }
}

}  // namespace engine
