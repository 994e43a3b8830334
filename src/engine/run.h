// One run of the transfer engine: the settled settings, the clients and what
// the drivers need of the command that runs them (RunHost). The drivers take
// the TransferRun by reference; they never see the command.
//
//   TransferRun run(settings, options, host);   // the command builds it once settled
//   Outcome code = uploadFile(run, job);
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "engine/error_info.h"
#include "engine/errors.h"
#include "engine/job.h"
#include "engine/settings.h"

namespace assist {
class recorder;
}
namespace zek {
class ZekClient;
}

namespace engine {

class scanContext;

// What the start lines of a run's reports name.
enum class RunKind { Upload, Download, Copy };

// What the engine needs of the command that runs it. Everything here is the
// command's state shared with code outside the engine (report files,
// counters, the abort flag, the user's filters and answers).
class RunHost {
 public:
  virtual ~RunHost() = default;

  // The clients of the main endpoint and of the source endpoint (-crr); null
  // when not built. Asked each time: a command may build them late.
  virtual std::shared_ptr<zek::ZekClient> mainClient() const = 0;
  virtual std::shared_ptr<zek::ZekClient> sourceClient() const = 0;

  // The report files; never null once the run's reports are open.
  virtual std::shared_ptr<assist::recorder> succeedReport() const = 0;
  virtual std::shared_ptr<assist::recorder> failedReport() const = 0;
  virtual std::shared_ptr<assist::recorder> warningReport() const = 0;

  // Books one warning (tool log, warned counter, warning report) and keeps
  // the first of the run; the first warning, or no error.
  virtual void bookWarning(const std::string& logText, const std::string& reportText) = 0;
  virtual Error firstWarning() const = 0;
  // Books one request's cost (milliseconds) into the run's statistics.
  virtual void bookRequestCost(int64_t cost) = 0;

  // The run's abort flag: 1 once the run stops taking objects.
  virtual std::atomic<int32_t>& abortFlag() = 0;
  // The rule of a failed object: its error's details; the abort flag is
  // raised when the failure allowance is spent and the status is one of
  // `statuses`.
  virtual ErrorInfo abortRule(const Error& err, const std::vector<int>& statuses) = 0;

  // The filters of -include, -exclude and -timeRange.
  virtual bool included(const std::string& text) const = 0;
  virtual bool excluded(const std::string& text) const = 0;
  virtual bool inUploadTimeRange(const struct stat& info) const = 0;
  // Whether a listed key stays out of a download, copy or move.
  virtual bool listedKeyExcluded(const std::string& key, assist::TimePoint lastModified) const = 0;
  // A yes/no question to the user (without -f); true when confirmed.
  virtual bool ask(const std::string& prompt) = 0;

  // The start and header lines of the run's reports; the start time.
  virtual assist::TimePoint recordRunStart(RunKind kind) = 0;
  // The end line and metrics of a run of `jobCount` objects since `start`.
  virtual int64_t recordRunEnd(assist::TimePoint start, int64_t jobCount, int64_t succeedBytes,
                               int64_t totalBytes) = 0;

  // The version of the bucket's service, looked up once per bucket; the
  // version already known without a lookup ("" when none).
  virtual std::string bucketVersion(const std::string& bucket) = 0;
  virtual std::string knownBucketVersion(const std::string& bucket) const = 0;
  // The local folder names of a move in progress, by key (the folder map).
  virtual void rememberFolder(const std::string& key, const std::string& folder) = 0;

  // The context of the local scans (counters, link loops) of the run.
  virtual scanContext& scan() = 0;
};

// The options of a run that are not settings of the transfer itself.
struct RunOptions {
  bool matchFolder = false;       // -mf: the filters apply to folders too
  bool disableDirObject = false;  // no folder objects
  bool followLinks = false;       // -link
  bool crossEndpoint = false;     // -crr
  bool force = false;             // -f: no questions
  bool recursive = false;         // -r: a folder among listed sources is uploaded
  bool accessTimeFilter = false;  // -at: the time range is one of access times
  std::string timeRange;          // -timeRange as given, for messages
};

// (Not named Run: command::Run is the program's entry.)
class TransferRun {
 public:
  TransferRun(TransferSettings settings, RunOptions options, RunHost& host)
      : settings_(std::move(settings)), options_(options), host_(&host) {}

  const TransferSettings& settings() const { return settings_; }
  const RunOptions& options() const { return options_; }
  RunHost& host() const { return *host_; }

  std::shared_ptr<zek::ZekClient> client() const { return host_->mainClient(); }
  // The client of the source endpoint of a cross-endpoint copy; may be null.
  std::shared_ptr<zek::ZekClient> sourceClient() const { return host_->sourceClient(); }

  std::atomic<int32_t>& abortFlag() const { return host_->abortFlag(); }
  bool aborted() const { return host_->abortFlag().load() == 1; }

 private:
  TransferSettings settings_;
  RunOptions options_;
  RunHost* host_;
};

}  // namespace engine
