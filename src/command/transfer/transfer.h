// The command side of the transfer commands (`cp`, `sync`, `mv`, and the
// commands that reuse their options): parallelContextCommand holds the
// options of a transfer in parts, settles them into the engine's
// TransferSettings and builds the command's TransferRun, books warnings and
// writes the parameter summary and the report frame of a run;
// ParallelRunHost is that run's host; transferCommand adds the options cp,
// sync and mv share (defineBasic, prepareUrls, checkParams), the bucket
// probes, the object helpers and the source endpoint of a cross-endpoint
// copy; downloadFolderOf starts a folder download. The drivers and the
// folder runs are the engine's (engine/upload.h, engine/download.h,
// engine/copy.h, engine/upload_folder.h, engine/download_folder.h): they
// take the run, never the command.
//
// A transfer command derives from transferCommand, calls `init` and
// `defineBasic` when its option set is built and, in its action,
// `prepareOptions` and `checkParams` before it hands objects to a driver:
//
//   if (!prepareOptions()) return InvalidArgsError;
//   auto params = checkParams();
//   if (!params.ok) return InvalidArgsError;
//   ObjectJob job;
//   job.object = {bucket, key, ""};
//   job.localPath = path;
//   job.localStat = st;
//   job.hasStat = true;
//   job.metadata = params.metadata;
//   Outcome code = uploadFile(run(), job);
//
// A driver returns its Outcome (Failed, Done or Skipped); the jobs of a
// folder run return it as a JobResult and are handed to their pool with
// submitJob (engine/job_result.h), which books it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "command/command_run_host.h"
#include "command/listing.h"
#include "command/recursive.h"
#include "engine/checkpoint.h"
#include "engine/copy.h"
#include "engine/download.h"
#include "engine/download_folder.h"
#include "engine/job.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "engine/upload.h"
#include "engine/upload_checks.h"
#include "engine/upload_folder.h"

namespace concurrent {
class Pool;
}
namespace progress {
class SingleBarChan;
}
namespace ratelimit {
class RateLimiter;
}
namespace zek {
class ZekClient;
}

namespace command {

// The direction of a transfer, from its two URLs (prepareUrls); None when
// they name no transfer.
enum class TransferMode { None, Upload, Download, Copy };

inline constexpr int64_t kDefaultBigfileThreshold = 52428800;
inline constexpr int64_t kDefaultPartSize = 9437184;
inline constexpr int kDefaultParallelsValue = 5;
inline constexpr char kCheckpointFolderName[] = "/.zektool_checkpoint";

// The settings of a transfer in parts shared by every transfer command.
class parallelContextCommand : public recursiveCommand {
 public:
  int parallel = 0;
  std::string bigfileThresholdStr;
  std::string partSizeStr;
  std::string checkpointDir;
  std::string tempFileDir;
  std::string arcDir;
  std::string snapshot;
  bool verifyLength = false;
  bool verifyMd5 = false;
  bool dryRun = false;
  bool flat = false;
  bool update = false;
  int64_t partSize = 0;  // -1: automatic; never above 5 GiB once settled
  int64_t bigfileThreshold = 0;
  // When the checkpoint of an upload in parts is rewritten.
  engine::CheckpointFlushPolicy checkpointFlushPolicy;

  // Resets the command for a run (the base's init, the scan context, the
  // settled sizes, the first warning and the run).
  void init();

  // Settles -p, -ps, -threshold, -j, the filters, the archive, checkpoint and
  // temporary folders; false after printing the first problem.
  bool prepareOptions();
  bool preparePartSize();
  Error ensureCheckpointDirectory();
  Error ensureTempFileDirectory();
  // The run's rate limiter from `rateLimitThreshold`; null below 10240 B/s.
  std::shared_ptr<ratelimit::RateLimiter> createRateLimiter() const;

  // Books one warning: tool log, warned counter, warning report, and the
  // first warning of the run kept for the single-object summary.
  void recordWarnMessage(const std::string& logText, const std::string& reportText);
  // The first warning of the run, or no error.
  Error firstWarning() const;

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
  using RunAction = std::function<Error()>;
  Error ensureOuputAndStartLogger(const RunAction& runAction, bool withRecordEnd);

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

 protected:
  // Called at the end of a successful prepareOptions, once the settings
  // are settled: the run is built again.
  virtual void settled() { settleRun(); }
  // Builds the run again from the settings and options as they stand now.
  void settleRun();
  // The run options of the command's options: -mf, no folder objects, -f;
  // a transfer command adds its own.
  virtual engine::RunOptions runOptions() const;
  // The run's host, made once at the first run: ParallelRunHost; a
  // transfer command's answers for its source endpoint and folder map too.
  virtual std::unique_ptr<CommandRunHost> makeHost();

 private:
  // The settings of the options and configuration as they stand now.
  engine::TransferSettings settleSettings() const;

  engine::TransferSettings settings_;
  std::unique_ptr<CommandRunHost> host_;
  std::unique_ptr<engine::TransferRun> run_;
  mutable std::mutex warnMutex_;
  Error warn_;
  std::atomic<int32_t> warnFlag_{0};
};

// The host of the engine run of a command with the transfer options that
// is no transfer command (archive, share-cp, download; see
// parallelContextCommand::run): the shared host, and the command's warnings
// and report start lines. It has no source endpoint and keeps no folder
// map.
class ParallelRunHost : public CommandRunHost {
 public:
  explicit ParallelRunHost(parallelContextCommand& cmd) : CommandRunHost(cmd), cmd_(cmd) {}

  std::shared_ptr<zek::ZekClient> sourceClient() const override { return nullptr; }
  void bookWarning(const std::string& logText, const std::string& reportText) override;
  Error firstWarning() const override;
  assist::TimePoint recordRunStart(engine::RunKind kind) override;
  void rememberFolder(const std::string& /*key*/, const std::string& /*folder*/) override {}

 private:
  parallelContextCommand& cmd_;
};

// The checked object options of an upload or copy.
struct ObjectParams {
  std::string acl;
  std::string sc;
  engine::Metadata metadata;
  bool ok = false;
};

class transferCommand : public parallelContextCommand {
 public:
  std::string acl;
  std::string sc;
  std::string metadata;
  std::string versionId;
  std::string rec;
  bool link = false;
  bool crr = false;
  std::map<std::string, std::string> folderMap;
  std::mutex folderMapLock;

  void init();
  // Defines the options shared by cp, sync and mv on the current option set.
  void defineBasic(const FeatureMap& constraints, const FeatureMap& globals);
  // Classifies the first two arguments; the mode is -1 on an error. The two
  // become the roots of the run that its failed report names.
  struct Urls {
    std::string src;
    std::string dst;
    TransferMode mode = TransferMode::None;
    Error err;
  };
  Urls prepareUrls(const std::vector<std::string>& args);
  // The roots of an upload of listed files: with mode 1 `source` is the
  // comma-separated list of paths, with mode 2 the list file.
  void setSourceListRoots(const std::string& source, int multiSourceMode);
  // -acl, -sc and -meta; ok false after printing the problem.
  ObjectParams checkParams() const;

  // The buckets are probed (when the configuration holds keys): a failure
  // prints and gives CheckBucketStatusError. Then ensureOuputAndStartLogger.
  Error ensureBucketsAndStartAction(const std::vector<std::string>& buckets, const RunAction& runAction,
                                    bool withRecordEnd);

  // --- object helpers -------------------------------------------------------

  // The key prefix of a local folder: its last element and "/".
  static std::string getRelativeFolder(const std::string& folder);
  // The object and multipart requests of the run's main client and payer.
  engine::UploadRequests requests() const;
  // Books a listed key outside the prefix a folder run asked for
  // (zek::CheckListedKey) as a failed item: counted as finished and failed,
  // nothing sent or written for it, and a failed-report line without a
  // destination, which a re-run of the failed items does not act on.
  void refuseListedKey(const std::string& bucket, const std::string& objectKey, int64_t size,
                       const Error& why);
  // Writes the folder objects above the key ("a/" and "a/b/" for "a/b/c")
  // that do not exist yet; failures are only logged.
  void ensureParentFolder(const std::string& bucket, const std::string& objectKey) const;

  // --- copy (engine/copy.h): what stays with the command ---------------------

  // Whether two buckets are in one location (a failed lookup counts as
  // equal); prints the difference otherwise.
  bool compareLocation(const std::string& srcBucket, const std::string& dstBucket) const;

  // The v2 client of the source endpoint, built from the "Crr" settings by
  // createZekClientCrr; null before. Tests override it.
  virtual std::shared_ptr<zek::ZekClient> getCrrClient() const;
  // Builds the source endpoint's clients; false after printing why.
  bool createZekClientCrr();
  Error ensureBucketCrr(const std::string& bucket);
  Error ensureBucketsAndStartActionCrr(const std::string& srcBucket, const std::string& dstBucket,
                                       const RunAction& runAction, bool withRecordEnd);

 protected:
  engine::RunOptions runOptions() const override;
  std::unique_ptr<CommandRunHost> makeHost() override;
};

// The folder download (cp -r) of the objects under `keyPrefix` into
// `folder` on the command's run: the start lines of the reports, then the
// engine's walk with the command's hooks.
Error downloadFolderOf(transferCommand& cmd, const std::string& bucket, const std::string& keyPrefix,
                       const std::string& folder);

}  // namespace command
