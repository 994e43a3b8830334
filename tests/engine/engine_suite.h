// The suite of the engine tests that run against the emulator: one shared
// emulator and bucket "bkt" (see EmulatorBucketSuite), a temporary folder,
// and an engine host (engine_host.h) on the main endpoint whose runs take
// the settings the test fills, their configured fields from the suite's
// configuration.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assist/files.h"
#include "engine/checkpoint.h"
#include "engine/upload.h"
#include "engine/walk.h"
#include "engine_host.h"
#include "progress/context.h"
#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "zek/client.h"

namespace engine {

using testsupport::ReadFile;
using testsupport::WriteFile;

using testsupport::Captured;

// The hooks of a walk that nothing stops or filters, whose every question
// is answered yes, and that logs and measures nothing.
inline WalkHooks quietWalkHooks() {
  WalkHooks hooks;
  hooks.aborted = [] { return false; };
  hooks.excluded = [](const std::string&, assist::TimePoint) { return false; };
  hooks.confirm = [](const Question&) { return true; };
  hooks.logListError = [](const assist::Error&, const std::string&) {};
  hooks.end = [](int64_t) {};
  return hooks;
}

// True when `total` parts are booked as done but part `open` (from 1).
template <class Parts>
bool allBookedBut(const Parts& parts, int total, int open) {
  int completed = 0;
  for (const auto& p : parts) completed += p.IsCompleted ? 1 : 0;
  return completed == total && !parts[open - 1].IsCompleted;
}

template <class Suite>
class EngineSuite : public zektest::EmulatorBucketSuite<Suite> {
 public:
  // The emulator takes parts of any size, so that small objects go in parts
  // (a suite may define its own).
  static testsupport::EmulatorOptions Options() {
    testsupport::EmulatorOptions options;
    options.minPartSize = 1;
    return options;
  }

 protected:
  // No progress bar and no check of sources that change while read.
  void quietConfig() {
    config_["showProgressBar"] = "false";
    config_["checkSourceChange"] = "false";
  }

  // The set-up of a transfer suite: the shared emulator and bucket, the
  // abort statuses of resumable tasks, a quiet configuration, fresh
  // progress counters and the host's client with `retries` retries.
  void transferSetUp(int retries) {
    zektest::EmulatorBucketSuite<Suite>::SetUp();
    config_["abortHttpStatusForResumableTasks"] = "401,403,404,405,409";
    quietConfig();
    progress::ResetContext();
    hostSetUp(retries);
  }

  // The host's client talks to the main emulator with `retries` retries
  // (no waiting between them); the checkpoints go to the temporary folder
  // (made with its subfolders), the lines to the suite's recorders.
  void hostSetUp(int retries) {
    retries_ = retries;
    host_.client = newClient();
    ASSERT_TRUE(host_.client);
    checkpointDir_ = dir_ / "cp";
    for (const char* sub : {"/upload", "/download", "/copy"}) {
      ASSERT_FALSE(assist::MkdirAll(checkpointDir_ + sub, 0750));
    }
    succeed_ = host_.succeed;
    failed_ = host_.failed;
    warning_ = host_.warning;
  }

  // A client of the main endpoint with the host's retries, on connections
  // of its own; null when it cannot be built.
  std::shared_ptr<zek::ZekClient> newClient() const {
    auto c = zek::New("AK", "SK", this->emu_->endpoint(),
                      {zek::WithMaxRetryCount(retries_), zek::WithSleeper([](std::chrono::nanoseconds) {})});
    return c.ok() ? std::make_shared<zek::ZekClient>(*c) : nullptr;
  }

  // Runs `run` in a child process and kills it once the checkpoint file `cp`
  // loads as a `Record` for which `booked` holds. False when the child never
  // got that far. The child talks on connections of its own: one it took
  // over from the host's client would still be the test's after the kill,
  // and the reply to the child's last request would reach the test's next.
  template <class Record>
  bool killOnceBooked(const std::string& cp, const std::function<void()>& run,
                      const std::function<bool(const Record&)>& booked) {
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child < 0) return false;
    if (child == 0) {
      host_.client = newClient();
      if (!host_.client) ::_exit(1);
      run();
      ::_exit(0);
    }
    const bool ready = testsupport::WaitFor([&] {
      Record record;
      return ::access(cp.c_str(), F_OK) == 0 &&
             loadCheckpoint(systemFiles(), cp, record).status == CheckpointLoad::Status::Loaded &&
             booked(record);
    });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return ready;
  }

  // The settings of a command without options on this configuration, its
  // checkpoints in the suite's folder.
  TransferSettings defaults() {
    TransferSettings s = commandDefaults();
    s.checkpointDir = checkpointDir_;
    return s;
  }

  // A run of `settings` whose configured fields are read from the suite's
  // configuration as it stands now (as a command settles them).
  TransferRun& run(TransferSettings settings, const RunOptions& options = {}) {
    settleConfiguredSettings(settings, [this](const std::string& key) {
      auto it = config_.find(key);
      return it == config_.end() ? std::string() : it->second;
    });
    return host_.run(settings, options);
  }

  // An upload of "big" in seven parts of `partSize` whose part 3 stalls is
  // run in a child and killed once the checkpoint books the six others;
  // the next run (on settings_) sends part 3 alone on the same upload and
  // leaves neither upload nor checkpoint. `childSettings` are the child's,
  // with the checkpoint flush policy under test.
  void uploadKilledDuringPart3Resumes(int64_t partSize, const TransferSettings& childSettings) {
    const std::string data = zektest::Pattern(6 * partSize + 100);
    const std::string path = dir_ / "big";
    testsupport::WriteFile(path, data);
    this->emu_->AddRule(R"({"method":"PUT","part":3,"stall_after":1,"stall_ms":8000})");
    const std::string cp = getCheckpointFile(checkpointDir_, "bkt", "big", "", CheckpointKind::Upload);
    auto upload = [&](const TransferSettings& settings) {
      return uploadFile(run(settings), uploadJobOf("bkt", "big", path));
    };
    const bool ready = killOnceBooked<UploadFileCheckpoint>(
        cp, [&] { upload(childSettings); },
        [](const UploadFileCheckpoint& record) { return allBookedBut(record.UploadParts, 6, 3); });
    ASSERT_TRUE(ready) << "the finished parts never reached the checkpoint";
    ASSERT_EQ(this->uploads().size(), 1u);

    this->emu_->ClearRules();
    this->emu_->ClearJournal();
    EXPECT_EQ(upload(settings_), Outcome::Done);
    EXPECT_EQ(this->partsSent(), std::vector<int>{3});
    EXPECT_EQ(this->count("POST", "?uploads"), 0);
    EXPECT_EQ(this->objectData("big"), data);
    EXPECT_TRUE(this->uploads().empty());
    EXPECT_NE(::access(cp.c_str(), F_OK), 0);
  }

  testsupport::TempDir dir_;
  std::string checkpointDir_;
  int retries_ = 0;
  // The configuration a command would read: the configured fields of each
  // run come from it.
  std::map<std::string, std::string> config_;
  EngineHost host_;
  std::shared_ptr<EngineHost::Lines> succeed_;
  std::shared_ptr<EngineHost::Lines> failed_;
  std::shared_ptr<EngineHost::Lines> warning_;
  // The settings of the suite's runs, filled by its set-up and its tests.
  TransferSettings settings_;
};

}  // namespace engine
