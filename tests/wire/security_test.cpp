// The instance-metadata credential source: one fetch serves every caller.
#include "wire/security.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/emulator.h"

namespace {

TEST(Providers, MetadataServiceCredentialsSignRequests) {
  testsupport::Emulator emu;
  auto tulm = std::make_shared<wire::TulmSecurityProvider>(1, emu.endpoint());
  // The replacement sleeper returns at once, so a wait that goes through it costs the test no
  // time.
  tulm->setSleeper([](std::chrono::nanoseconds) {});
  const auto sh = tulm->GetSecurity();
  EXPECT_EQ(sh.AK, "AK");
  EXPECT_EQ(sh.SK, "SK");
  // Cached: a second caller does not fetch again.
  EXPECT_EQ(tulm->GetSecurity().AK, "AK");
  EXPECT_EQ(tulm->fetchAttempts(), 1);
  EXPECT_FALSE(tulm->LastFailure());
}

TEST(Providers, ConcurrentCallersShareOneFetch) {
  testsupport::Emulator emu;
  auto tulm = std::make_shared<wire::TulmSecurityProvider>(1, emu.endpoint());
  std::vector<std::thread> threads;
  // The threads only count matches in this atomic, and the expectations run on the main thread
  // after the joins.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (tulm->GetSecurity().AK == "AK") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  // The threads start with nothing cached. A count above one would mean that several callers found
  // the cache empty and each went to fetch.
  EXPECT_EQ(tulm->fetchAttempts(), 1);
}

}  // namespace
