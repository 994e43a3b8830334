// The suite of the tests of a transfer command driving the engine against
// the emulator (its walk hooks, its options, its report frame): one shared
// emulator and bucket "bkt" (see EmulatorBucketSuite), a configuration of
// their own, a temporary folder, report sinks that keep their lines and a
// transfer command on the main endpoint.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../command/test_util.h"
#include "engine/checkpoint.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "zek/client.h"

namespace command {

template <class Suite>
class TransferSuite : public zektest::EmulatorBucketSuite<Suite> {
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
  static void quietConfig() {
    setConfigValue("showProgressBar", "false");
    setConfigValue("checkSourceChange", "false");
  }

  // The set-up of a transfer suite: the shared emulator and bucket, the
  // abort statuses of resumable tasks, a quiet configuration and fresh
  // progress counters.
  void transferSetUp() {
    zektest::EmulatorBucketSuite<Suite>::SetUp();
    setConfigValue("abortHttpStatusForResumableTasks", "401,403,404,405,409");
    quietConfig();
    progress::ResetContext();
  }

  // A command whose client talks to the main emulator with `retries`
  // retries (no waiting between them), its checkpoints in the temporary
  // folder and its reports in the suite's sinks.
  std::unique_ptr<ClientTransferCommand> newCommand(int retries) {
    auto cmd = std::make_unique<ClientTransferCommand>();
    auto c = zek::New("AK", "SK", this->emu_->endpoint(),
                      {zek::WithMaxRetryCount(retries), zek::WithSleeper([](std::chrono::nanoseconds) {})});
    EXPECT_TRUE(c.ok());
    cmd->client = std::make_shared<zek::ZekClient>(*c);
    cmd->par_.checkpointDir = dir_ / "cp";
    EXPECT_FALSE(cmd->par_.ensureCheckpointDirectory());
    cmd->reports_.succeedLogger = succeed_;
    cmd->reports_.failedLogger = failed_;
    cmd->reports_.warningLogger = warning_;
    cmd->par_.resettle();
    return cmd;
  }

  ConfigGuard guard_;
  testsupport::TempDir dir_;
  std::shared_ptr<memoryRecorder> succeed_ = std::make_shared<memoryRecorder>();
  std::shared_ptr<memoryRecorder> failed_ = std::make_shared<memoryRecorder>();
  std::shared_ptr<memoryRecorder> warning_ = std::make_shared<memoryRecorder>();
  std::unique_ptr<ClientTransferCommand> cmd_;
};

}  // namespace command
