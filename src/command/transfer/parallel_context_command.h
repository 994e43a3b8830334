// The settings of a transfer in parts shared by every command with the
// transfer options (`cp`, `sync`, `mv`, and the commands that reuse their
// options: archive, share-cp, download): ParallelContext, a part the command
// holds as a member beside its report files and recursion, holds the
// options of a transfer in parts, settles them into the engine's
// TransferSettings and builds the command's TransferRun, books warnings and
// writes the parameter summary and the report frame of a run. Its run's host
// is ParallelRunHost (transfer_run_host.h); TransferCore
// (transfer_command.h) adds what cp, sync and mv share and, attached, the
// run options and host of a transfer command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "command/command_run_host.h"
#include "command/recursive.h"
#include "command/transfer_options.h"
#include "engine/checkpoint.h"
#include "engine/run.h"
#include "engine/settings.h"

namespace ratelimit {
class RateLimiter;
}

namespace command {

inline constexpr int64_t kDefaultBigfileThreshold = 52428800;
inline constexpr int64_t kDefaultPartSize = 9437184;
inline constexpr int kDefaultParallelsValue = 5;
inline constexpr char kCheckpointFolderName[] = "/.zektool_checkpoint";

// What a transfer command's core (TransferCore, transfer_command.h) adds to
// the run of its ParallelContext once attached: run options of its own and
// the host that answers for its source endpoint and folder map.
class RunExtension {
 public:
  virtual ~RunExtension() = default;
  virtual void addRunOptions(engine::RunOptions& options) const = 0;
  virtual std::unique_ptr<CommandRunHost> makeHost() = 0;
};

// The settings of a transfer in parts shared by every transfer command.
class ParallelContext : public TransferOptionValues {
 public:
  ParallelContext(DefaultCommand& frame, ReportFiles& reports, Recursion& rec)
      : frame_(frame), reports_(reports), rec_(rec) {}
  ParallelContext(const ParallelContext&) = delete;
  ParallelContext& operator=(const ParallelContext&) = delete;

  DefaultCommand& frame() const { return frame_; }
  ReportFiles& reports() const { return reports_; }
  Recursion& recursion() const { return rec_; }

  // The option values (TransferOptionValues) as given; settled below.
  int64_t partSize = 0;  // -1: automatic; never above 5 GiB once settled
  int64_t bigfileThreshold = 0;
  // When the checkpoint of an upload in parts is rewritten.
  engine::CheckpointFlushPolicy checkpointFlushPolicy;

  // Resets the command for a run (the base's init, the scan context, the
  // settled sizes, the first warning and the run).
  void init();

  // Settles -p, -ps, -threshold, -j, the filters, the archive, checkpoint and
  // temporary folders; false after printing the first problem. The archive
  // folder is only checked to be one or to be possible to make: it is made
  // by ensureArchiveDirectory.
  bool prepareOptions();
  bool preparePartSize();
  // Makes the archive folder (-arcDir) with its parents, once the upload's
  // checks (the nesting of the archive folder and the source among them)
  // have passed; a dry run makes nothing and only checks it could. No error
  // without -arcDir.
  assist::Error ensureArchiveDirectory() const;
  assist::Error ensureCheckpointDirectory();
  assist::Error ensureTempFileDirectory();
  // The run's rate limiter from `rateLimitThreshold`; null below 10240 B/s.
  std::shared_ptr<ratelimit::RateLimiter> createRateLimiter() const;

  // Books one warning: tool log, warned counter, warning report, and the
  // first warning of the run kept for the single-object summary.
  void recordWarnMessage(const std::string& logText, const std::string& reportText);
  // The first warning of the run, or no error.
  assist::Error firstWarning() const;

  // The parameter summary before a run.
  void printParams(bool showOutputDir, bool showVerify, bool showArcDir, bool showTempFileDir) const;
  // Start and header lines of the reports of an upload, a copy or a
  // download run (a download's have a copy's columns); the start time.
  assist::TimePoint recordStartFuncForUpload();
  assist::TimePoint recordStartFuncForCopy();
  assist::TimePoint recordStartFuncForDownload();
  // The frame of a run with report files: the output folder and the report
  // files are set up (InitializingError when they cannot be) and the action
  // runs; the reports are closed on every way out. With `withRecordEnd` the
  // end line and the cost are written after the action. The action may be
  // empty.
  using RunAction = std::function<assist::Error()>;
  assist::Error ensureOuputAndStartLogger(const RunAction& runAction, bool withRecordEnd);

  // The run's settings as the last prepareOptions settled them.
  const engine::TransferSettings& settings() const { return settings_; }
  // Settles the settings again from the option members and the
  // configuration as they stand now, without the checks of prepareOptions:
  // for a caller that set the members itself.
  void resettle() {
    settings_ = settleSettings();
    settled();
  }

  // The engine's run of this command: the settings as the last
  // prepareOptions settled them (the defaults before), the run options of
  // the command's options and the command as the run's host. It is built
  // again at every settling and at init.
  engine::TransferRun& run();

  // A transfer command's core: its run options and its host take the place
  // of the ones below (transfer_command.h).
  void attach(RunExtension& core) { core_ = &core; }

 private:
  // The reports' start and headers, whose first column is `size`.
  assist::TimePoint recordStartWithSizeColumn(const char* size);
  // Called at the end of a successful prepareOptions, once the settings
  // are settled: the run is built again.
  void settled() { settleRun(); }
  // Builds the run again from the settings and options as they stand now.
  void settleRun();
  // The run options of the command's options: -mf, no folder objects, -f;
  // an attached transfer core adds its own.
  engine::RunOptions runOptions() const;
  // The run's host, made once at the first run: ParallelRunHost
  // (transfer_run_host.h); an attached transfer core's answers for its
  // source endpoint and folder map too.
  std::unique_ptr<CommandRunHost> makeHost();

  // The settings of the options and configuration as they stand now.
  engine::TransferSettings settleSettings() const;

  engine::TransferSettings settings_;
  std::unique_ptr<CommandRunHost> host_;
  std::unique_ptr<engine::TransferRun> run_;
  mutable std::mutex warnMutex_;
  assist::Error warn_;
  std::atomic<int32_t> warnFlag_{0};
  DefaultCommand& frame_;
  ReportFiles& reports_;
  Recursion& rec_;
  RunExtension* core_ = nullptr;
};

}  // namespace command
