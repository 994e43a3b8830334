// The v3 line's instance-metadata credential source: a fetch makes one
// attempt plus the retry count, and its lines go to the v3 library log, not
// the v2 one (whose source makes one attempt more).
#include "wire/security.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/sandbox.h"
#include "wire/log.h"
#include "zekv3/client.h"
#include "zekv3/log.h"

namespace {

using testsupport::ReadFile;

// Counts matches, resuming one character after the start of the last one, so overlapping matches
// count separately: "aa" occurs twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class V3Credentials : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so neither log stays open into the next test or
  // outlives dir_.
  void TearDown() override {
    zekv3::CloseLog();
    wire::CloseLog();
  }

  // A provider of either line aimed at the emulator.
  template <class Make>
  static auto Aimed(const testsupport::Emulator& emu, Make make) {
    ::setenv("ZEK_TULM_ENDPOINT", emu.endpoint().c_str(), 1);
    // The argument is the retry count, one for either line. The provider has to pick up the
    // endpoint while it is being made, because the variable is removed again right after.
    auto provider = make(1);
    ::unsetenv("ZEK_TULM_ENDPOINT");
    return provider;
  }

  // Counts the credential requests that reached the emulator since the journal was last cleared,
  // adding each comparison as 0 or 1.
  static int Fetches(testsupport::Emulator& emu) {
    int n = 0;
    for (const auto& r : emu.Journal()) n += r.method == "GET" && r.target == "/openstack/latest/securitykey";
    return n;
  }

  testsupport::TempDir dir_;
};

TEST_F(V3Credentials, FailedFetchMakesTwoAttemptsAndLogsToTheV3Log) {
  testsupport::Emulator emu;
  emu.AddRule(
      R"({"method":"GET","bucket":"openstack","key":"latest/securitykey","status":500,"code":"InternalError",)"
      R"("times":-1})");
  ASSERT_TRUE(wire::InitLogWithCacheCnt(dir_ / "v2.log", 0, 0, wire::LEVEL_DEBUG, false, 1).ok());
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir_ / "v3.log", 0, 0, wire::LEVEL_DEBUG, false, 1).ok());

  struct Case {
    const char* line;
    std::shared_ptr<wire::TulmSecurityProvider> provider;
    int attempts;
  };
  // With a retry count of one, v3 makes 1 + 1 = 2 attempts and v2 makes 3.
  const Case cases[] = {
      {"v3", Aimed(emu, zekv3::NewTulmSecurityProvider), 2},
      {"v2", Aimed(emu, wire::NewTulmSecurityProvider), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both providers share one emulator, so the journal is cleared to keep the first case's
    // requests out of the second's count.
    emu.ClearJournal();
    std::vector<std::chrono::nanoseconds> waits;
    // The waits are recorded instead of slept, which keeps the test fast.
    c.provider->setSleeper([&](std::chrono::nanoseconds d) { waits.push_back(d); });
    EXPECT_EQ(c.provider->GetSecurity().AK, "");
    EXPECT_TRUE(c.provider->LastFailure());
    EXPECT_EQ(Fetches(emu), c.attempts);
    EXPECT_EQ(c.provider->fetchAttempts(), c.attempts);
    // There is a wait between attempts but none after the last, so two attempts give one wait.
    // This is an ASSERT because the next line reads the first element.
    ASSERT_EQ(waits.size(), static_cast<size_t>(c.attempts - 1));
    EXPECT_LT(waits[0], std::chrono::seconds(2));
  }
  // Both logs are closed before the files are read, so that lines still held in memory are written
  // out.
  zekv3::CloseLog();
  wire::CloseLog();
  const std::string v3 = ReadFile(dir_ / "v3.log");
  const std::string v2 = ReadFile(dir_ / "v2.log");
  // Each failed attempt logs one line, and giving up adds one more. The texts part after "failed",
  // so neither search counts the other's lines.
  EXPECT_EQ(Count(v3, "Try to get security from tulm failed, cost"), 2) << v3;
  EXPECT_EQ(Count(v3, "Try to get security from tulm failed and exceed the max retry count"), 1) << v3;
  EXPECT_EQ(Count(v2, "Try to get security from tulm failed, cost"), 3) << v2;
  EXPECT_EQ(Count(v2, "Try to get security from tulm failed and exceed the max retry count"), 1) << v2;
}

// A fetch that works asks once and logs its success to the v3 log only.
TEST_F(V3Credentials, GoodFetchAsksOnce) {
  testsupport::Emulator emu;
  ASSERT_TRUE(wire::InitLogWithCacheCnt(dir_ / "v2.log", 0, 0, wire::LEVEL_DEBUG, false, 1).ok());
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir_ / "v3.log", 0, 0, wire::LEVEL_DEBUG, false, 1).ok());
  auto provider = Aimed(emu, zekv3::NewTulmSecurityProvider);
  EXPECT_EQ(provider->GetSecurity().AK, "AK");
  EXPECT_EQ(provider->GetSecurity().SK, "SK");
  // Two calls for the credentials led to one request, so the second was answered from the stored
  // result.
  EXPECT_EQ(Fetches(emu), 1);
  zekv3::CloseLog();
  wire::CloseLog();
  EXPECT_EQ(Count(ReadFile(dir_ / "v3.log"), "Get security from tulm succeed, cost"), 1);
  EXPECT_EQ(Count(ReadFile(dir_ / "v2.log"), "tulm"), 0);
}

}  // namespace
