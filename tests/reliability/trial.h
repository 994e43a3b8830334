// The frame of the kill-and-resume and fault trials of `cp`: an emulator (a
// second one for cross-endpoint copies) with small parts, a private home,
// runs of the tool that a trial kills with SIGKILL at a chosen moment, and
// the checks every trial ends with.
//
// The number of trials per kind comes from ZEKTOOL_TRIALS (default 3, the
// short form `make test` runs; `make reliability` sets 100), the random
// seed from ZEKTOOL_TRIAL_SEED (default: from the clock, printed so a failed
// trial can be replayed).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/transfer_e2e.h"
#include "support/wait.h"

namespace reliability {

using e2e::Emulator;
using e2e::RunResult;

// The four transfers in parts that a trial drives.
enum class Kind { Upload, Download, Copy, CrossEndpointCopy };

inline const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Upload:
      return "Upload";
    case Kind::Download:
      return "Download";
    case Kind::Copy:
      return "Copy";
    default:
      return "CrossEndpointCopy";
  }
}

inline int trialCount() {
  const char* text = std::getenv("ZEKTOOL_TRIALS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

inline uint64_t trialSeed() {
  if (const char* text = std::getenv("ZEKTOOL_TRIAL_SEED")) return std::strtoull(text, nullptr, 10);
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// What a run that may be killed came to.
struct KilledRun {
  RunResult result;
  bool killed = false;    // the signal reached the tool while it ran
  int64_t elapsedMs = 0;  // from the start to the end of the run
};

// Parts are small, so that an object of a few hundred KiB goes in many
// parts and a trial takes a fraction of a second.
inline constexpr int64_t kPartSize = 20 * 1024;

class TrialFixture : public e2e::TransferE2E {
 protected:
  void SetUp() override {
    e2e::TransferE2E::SetUp();
    emu_.SetMinPartSize(kPartSize);
    seed_ = trialSeed();
    rng_.seed(seed_);
    std::printf("trial seed %llu (ZEKTOOL_TRIAL_SEED replays it)\n", static_cast<unsigned long long>(seed_));
  }

  // The second endpoint of cross-endpoint copies, with keys of its own.
  Emulator& far() {
    if (!far_) {
      far_ = std::make_unique<Emulator>(e2e::WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
      far_->SetMinPartSize(kPartSize);
      writeConfig({{"akCrr", "FARAK"}, {"skCrr", "FARSK"}, {"endpointCrr", far_->endpoint()}});
    }
    return *far_;
  }

  int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

  // Content that differs from trial to trial in size and bytes.
  std::string randomContent(int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    for (auto& c : out) c = static_cast<char>(rng_() & 0xff);
    return out;
  }

  // Runs the tool and kills it `afterMs` after its start (never when
  // negative).
  KilledRun runKilled(const std::vector<std::string>& args, int64_t afterMs) {
    const std::string pidFile = box_.path("zektool.pid");
    std::filesystem::remove(pidFile);
    e2e::RunOptions options;
    // The shell execs the tool, so its pid is the tool's.
    options.preamble = "echo $$ > '" + pidFile + "'";
    options.timeoutSeconds = 120;
    std::atomic<bool> done{false};
    KilledRun out;
    const auto started = std::chrono::steady_clock::now();
    std::thread runner([&] {
      out.result = box_.Zektool(args, options);
      out.elapsedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
              .count();
      done = true;
    });
    if (afterMs >= 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs);
      pid_t pid = 0;
      while (!done && std::chrono::steady_clock::now() < deadline) {
        if (pid == 0) pid = static_cast<pid_t>(std::atoi(testsupport::ReadFile(pidFile).c_str()));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      testsupport::WaitFor(
          [&] {
            if (pid == 0) pid = static_cast<pid_t>(std::atoi(testsupport::ReadFile(pidFile).c_str()));
            return done || pid != 0;
          },
          {.within = std::chrono::seconds(options.timeoutSeconds), .every = std::chrono::microseconds(100)});
      if (!done && pid > 0 && ::kill(pid, SIGKILL) == 0) out.killed = true;
    }
    runner.join();
    // A kill that came after the tool's end did nothing.
    if (out.killed && out.result.exitCode != -1 && out.result.exitCode != 137) out.killed = false;
    return out;
  }

  // Files that a finished transfer must not leave: temporary download files
  // anywhere in the home folder, and any checkpoint file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(box_.home(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string path = it->path().string();
      if (!it->is_regular_file()) continue;
      if (path.ends_with(".zek.temp") || e2e::Contains(path, "/.zektool_checkpoint/")) found.push_back(path);
    }
    return found;
  }

  std::unique_ptr<Emulator> far_;
  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace reliability
