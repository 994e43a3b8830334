// A host of engine runs for the engine's tests, no command: it answers the
// roles from plain fields (the clients, the lines the run books, the abort
// flag, the known bucket versions) and builds runs from settings the test
// fills itself. The filters let everything through and each run has a local
// state of its own (the engine's neutral roles), on the system's local files
// unless the test puts others in `files`; bars and busy hints are recorded,
// not drawn.
//
//   EngineHost host;
//   host.client = ...;
//   TransferSettings settings = commandDefaults();
//   settings.partSize = 16 * 1024;
//   Outcome code = uploadFile(host.run(settings), job);
//   host.succeed->lines() ...
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/io.h"
#include "assist/log.h"
#include "assist/timeutil.h"
#include "engine/error_info.h"
#include "engine/host.h"
#include "engine/job.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "progress/context.h"
#include "support/engine_jobs.h"
#include "support/memory_recorder.h"
#include "support/progress_recorder.h"
#include "zek/client.h"

namespace engine {

// The settings a transfer command settles to when no option, and no
// configuration key, says otherwise (-p and -j 5, -threshold 50 MiB, -ps
// 9 MiB); the configured fields from `config` (unset keys read as "").
inline TransferSettings commandDefaults(const ConfigLookup& config = {}) {
  TransferSettings s;
  s.parallel = 5;
  s.jobs = 5;
  s.bigfileThreshold = 52428800;
  s.partSize = 9437184;
  settleConfiguredSettings(
      s, config ? config : [](const std::string&) { return std::string(); });
  return s;
}

class EngineHost final : public ServiceRole, public LinesRole, public ControlRole {
 public:
  using Lines = testsupport::MemoryRecorder;

  // The clients of the main endpoint and of the source endpoint (-crr).
  std::shared_ptr<zek::ZekClient> client;
  std::shared_ptr<zek::ZekClient> crrClient;
  // What the run booked: report lines as finished texts, the warning
  // report's lines escaped, console lines (also written to stdout, as a
  // command's are).
  std::shared_ptr<Lines> succeed = std::make_shared<Lines>();
  std::shared_ptr<Lines> failed = std::make_shared<Lines>();
  std::shared_ptr<Lines> warning = std::make_shared<Lines>();
  std::shared_ptr<Lines> console = std::make_shared<Lines>();
  std::atomic<int32_t> abort{0};
  std::atomic<int64_t> costs{0};
  PassAllFilters filters;
  // The local files of the runs built from now on; null: the system's.
  LocalFiles* files = nullptr;
  // The bars and busy hints of the runs, recorded (nothing is drawn).
  testsupport::ProgressRecorder progress;

  // A run of `settings` and `options` on this host, with a local state (scan
  // context) of its own; it lives as long as the host, so that a test may
  // build one per transfer.
  TransferRun& run(const TransferSettings& settings, const RunOptions& options = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    locals_.push_back(files ? std::make_unique<OwnLocalState>(*files) : std::make_unique<OwnLocalState>());
    runs_.push_back(std::make_unique<TransferRun>(
        settings, options, RunRoles{this, this, this, &filters, locals_.back().get(), &progress}));
    return *runs_.back();
  }

  // The version known for `bucket`; unset: the lookup asks the service.
  void setBucketVersion(const std::string& bucket, const std::string& version) {
    std::lock_guard<std::mutex> lock(mu_);
    versions_[bucket] = version;
  }
  void forgetBucketVersions() {
    std::lock_guard<std::mutex> lock(mu_);
    versions_.clear();
  }

  std::shared_ptr<zek::ZekClient> mainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> sourceClient() const override { return crrClient; }
  // Looked up once per bucket, "unknown" when the lookup fails.
  std::string bucketVersion(const std::string& bucket) override {
    if (std::string known; knownVersion(bucket, known)) return known;
    std::string version = "unknown";
    if (client) {
      zek::GetBucketMetadataInput input;
      input.Bucket = bucket;
      auto output = client->GetBucketMetadata(input);
      if (output.ok()) version = output->ZekVersion;
    }
    setBucketVersion(bucket, version);
    return version;
  }
  std::string knownBucketVersion(const std::string& bucket) const override {
    std::string known;
    knownVersion(bucket, known);
    return known;
  }

  void consoleLine(const std::string& text) override {
    console->doRecordText(text);
    const std::string line = text + "\n";
    (void)assist::WriteAll(STDOUT_FILENO, line.data(), line.size(), "stdout");
  }
  void succeedLine(const std::string& text) override { succeed->doRecordText(text); }
  void failedLine(const std::string& text) override { failed->doRecordText(text); }
  // Counted and kept as a command books them: the warned counter, the
  // first warning, the report text escaped into one line.
  void bookWarning(const std::string& logText, const std::string& reportText) override {
    if (logText.empty() && reportText.empty()) return;
    progress::AddWarningCount(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!firstWarning_) firstWarning_ = assist::Error::New(logText);
    }
    warning->doRecordText(assist::EscapeRecordText(reportText));
  }
  assist::Error firstWarning() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return firstWarning_;
  }
  void bookRequestCost(int64_t) override { costs.fetch_add(1); }
  assist::TimePoint recordRunStart(RunKind) override { return assist::GetUtcNow(); }
  int64_t recordRunEnd(assist::TimePoint, int64_t, int64_t, int64_t) override { return 0; }

  std::atomic<int32_t>& abortFlag() override { return abort; }
  // A failure whose status is one of `statuses` stops the run (a command
  // without a failure allowance does the same).
  ErrorInfo abortRule(const assist::Error& err, const std::vector<int>& statuses) override {
    const ErrorInfo info = getErrorInfo(err);
    if (std::find(statuses.begin(), statuses.end(), info.status) != statuses.end()) abort.store(1);
    return info;
  }
  // Every question is answered yes (a run with -f asks none).
  bool ask(const engine::Question&) override { return true; }

 private:
  bool knownVersion(const std::string& bucket, std::string& version) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = versions_.find(bucket);
    if (it == versions_.end()) return false;
    version = it->second;
    return true;
  }

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<OwnLocalState>> locals_;
  std::vector<std::unique_ptr<TransferRun>> runs_;
  std::map<std::string, std::string> versions_;
  assist::Error firstWarning_;
};

}  // namespace engine
