// The suite of the engine tests that run against the emulator: one shared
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
#include "../zek/core_fixture.h"
#include "engine/checkpoint.h"
#include "progress/context.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "zek/client.h"

namespace command {

// True when `total` parts are booked as done but part `open` (from 1).
template <class Parts>
bool allBookedBut(const Parts& parts, int total, int open) {
  int completed = 0;
  for (const auto& p : parts) completed += p.IsCompleted ? 1 : 0;
  return completed == total && !parts[open - 1].IsCompleted;
}

// Runs `run` in a child process and kills it once the checkpoint file `cp`
// loads as a `Record` for which `booked` holds. False when the child never
// got that far.
template <class Record>
bool killOnceBooked(const std::string& cp, const std::function<void()>& run,
                    const std::function<bool(const Record&)>& booked) {
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child < 0) return false;
  if (child == 0) {
    run();
    ::_exit(0);
  }
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; ++i) {
    Record record;
    if (::access(cp.c_str(), F_OK) == 0 &&
        engine::loadCheckpoint(cp, record).status == engine::CheckpointLoad::Status::Loaded) {
      ready = booked(record);
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ready;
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
  std::unique_ptr<clientTransferCommand> newCommand(int retries) {
    auto cmd = std::make_unique<clientTransferCommand>();
    auto c = zek::New("AK", "SK", this->emu_->endpoint(),
                      {zek::WithMaxRetryCount(retries), zek::WithSleeper([](std::chrono::nanoseconds) {})});
    EXPECT_TRUE(c.ok());
    cmd->client = std::make_shared<zek::ZekClient>(*c);
    cmd->checkpointDir = dir_ / "cp";
    EXPECT_FALSE(cmd->ensureCheckpointDirectory());
    cmd->succeedLogger = succeed_;
    cmd->failedLogger = failed_;
    cmd->warningLogger = warning_;
    cmd->resettle();
    return cmd;
  }

  // The content of an object of "bkt", or a "<missing: ...>" text.
  std::string objectData(const std::string& key) {
    zek::GetObjectInput in;
    in.Bucket = "bkt";
    in.Key = key;
    auto out = this->client_.GetObject(in);
    if (!out.ok()) return "<missing: " + out.error().Text() + ">";
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = out->Body->Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) break;
      data.append(buf, *n);
    }
    out->Body->Close();
    return data;
  }

  // The requests of the journal with this method whose target holds `targetPart`.
  int count(const std::string& method, const std::string& targetPart) {
    int n = 0;
    for (const auto& r : this->emu_->Journal()) {
      if (r.method == method && r.target.find(targetPart) != std::string::npos) ++n;
    }
    return n;
  }

  // The multipart uploads the emulator holds open.
  nlohmann::json uploads() { return nlohmann::json::parse(this->emu_->Uploads()); }

  // Part numbers of the part PUTs in the journal, in arrival order.
  std::vector<int> partsSent() {
    std::vector<int> parts;
    for (const auto& r : this->emu_->Journal()) {
      if (r.method != "PUT") continue;
      const auto at = r.target.find("partNumber=");
      if (at != std::string::npos) parts.push_back(std::stoi(r.target.substr(at + 11)));
    }
    return parts;
  }

  // An upload of "big" in seven parts of `partSize` whose part 3 stalls is
  // run in a child and killed once the checkpoint books the six others;
  // the next run (on cmd_) sends part 3 alone on the same upload and leaves
  // neither upload nor checkpoint. `makeCommand` makes the child's command,
  // with the checkpoint flush policy under test.
  void uploadKilledDuringPart3Resumes(
      int64_t partSize, const std::function<std::unique_ptr<clientTransferCommand>()>& makeCommand) {
    const std::string data = zektest::Pattern(6 * partSize + 100);
    const std::string path = dir_ / "big";
    testsupport::WriteFile(path, data);
    this->emu_->AddRule(R"({"method":"PUT","part":3,"stall_after":1,"stall_ms":8000})");
    const std::string cp =
        engine::getCheckpointFile(cmd_->checkpointDir, "bkt", "big", "", engine::CheckpointKind::Upload);
    auto upload = [&](clientTransferCommand& cmd) {
      cmd.resettle();
      return engine::uploadFile(cmd.run(), uploadJobOf("bkt", "big", path));
    };
    const bool ready = killOnceBooked<engine::UploadFileCheckpoint>(
        cp, [&] { upload(*makeCommand()); },
        [](const engine::UploadFileCheckpoint& record) { return allBookedBut(record.UploadParts, 6, 3); });
    ASSERT_TRUE(ready) << "the finished parts never reached the checkpoint";
    ASSERT_EQ(uploads().size(), 1u);

    this->emu_->ClearRules();
    this->emu_->ClearJournal();
    EXPECT_EQ(upload(*cmd_), engine::Outcome::Done);
    EXPECT_EQ(partsSent(), std::vector<int>{3});
    EXPECT_EQ(count("POST", "?uploads"), 0);
    EXPECT_EQ(objectData("big"), data);
    EXPECT_TRUE(uploads().empty());
    EXPECT_NE(::access(cp.c_str(), F_OK), 0);
  }

  ConfigGuard guard_;
  testsupport::TempDir dir_;
  std::shared_ptr<memoryRecorder> succeed_ = std::make_shared<memoryRecorder>();
  std::shared_ptr<memoryRecorder> failed_ = std::make_shared<memoryRecorder>();
  std::shared_ptr<memoryRecorder> warning_ = std::make_shared<memoryRecorder>();
  std::unique_ptr<clientTransferCommand> cmd_;
};

}  // namespace command
