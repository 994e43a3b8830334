// Report files, task id, cost statistics, the abort flag and the run
// summaries of commands that work on many objects.
//
// A run keeps three report files in the output folder (-o, by default
// "~/.zektool_output"): one for succeeded, one for failed items and one for
// warnings, named "<dir>/<key>_<kind>_report_<UTC stamp>_<task id>.txt".
// Typical flow:
//
//   if (Error err = ensureOutputDirectory()) ...;
//   if (Error err = startLogger(true)) ...;
//   auto start = recordStart();
//   ... jobs write item lines and call checkAbort on failures ...
//   recordEndWithMetrics(start, count);
//   endLogger();
//
// While the report files are open, an interrupt closes them (writing out
// every queued line) before the process exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "assist/log.h"
#include "assist/timeutil.h"
#include "command/cloud_url.h"
#include "command/misc.h"
#include "engine/job.h"

namespace command {

// Report-line layouts. Each is filled by the recorder, which puts the UTC
// time stamp in front.
inline constexpr char kDefaultOutputFolder[] = "/.zektool_output";
inline constexpr int64_t kDefaultRecordMaxLogSize = 31457280;  // 30 MiB
inline constexpr int kDefaultRecordBackups = 1024;
inline constexpr int64_t kInitialMinCost = 9999999;
inline constexpr int64_t kInitialMaxCost = -1;

// The lines of a failed report that name the roots of its run, written right
// after its start line: "[source root] <path or zek:// url>", "[source list]
// <list file>" (an upload of the files a list names) and "[destination root]
// <path or zek:// url>". A re-run of the report's items acts only within them.
inline constexpr char kSourceRootLabel[] = "source root";
inline constexpr char kSourceListLabel[] = "source list";
inline constexpr char kDestinationRootLabel[] = "destination root";

// The report-file names of a run.
std::string reportFileName(const std::string& outDir, const std::string& key, const std::string& kind,
                           const std::string& stamp, const std::string& taskId);

// The report files of a command's run, a part the command holds as a member
// (`ReportFiles reports_{*this};`) beside the frame it reads the command's
// key and the options of from. It answers the frame's TaskRecorder role.
class ReportFiles : public TaskRecorder {
 public:
  explicit ReportFiles(DefaultCommand& frame);
  ~ReportFiles() override;
  ReportFiles(const ReportFiles&) = delete;
  ReportFiles& operator=(const ReportFiles&) = delete;

  std::string succeedReportFile;
  std::string failedReportFile;
  std::string warningReportFile;
  std::shared_ptr<assist::Recorder> succeedLogger;
  std::shared_ptr<assist::Recorder> failedLogger;
  std::shared_ptr<assist::Recorder> warningLogger;
  std::string taskId;
  std::string outDir;
  std::atomic<int64_t> maxCost{kInitialMaxCost};
  std::atomic<int64_t> minCost{kInitialMinCost};
  std::atomic<int64_t> totalCost{0};
  // The costs booked into the three above: the divisor of the average, so
  // that items booked nowhere (folder markers, items failed before they
  // ran) cannot pull it out of [min, max].
  std::atomic<int64_t> costCount{0};
  std::atomic<int32_t> abort{0};
  bool forceRecord = false;
  bool autoCleanRecord = true;
  // The roots of the run (label, text), written by recordStart into the
  // failed report; empty for commands whose items are not re-run.
  std::vector<std::pair<std::string, std::string>> reportRoots;

  // Puts the per-run fields back to their initial values (costs, abort
  // flag, discarding recorders, no task id or file names, autoCleanRecord).
  void resetReport();

  // Settles the output folder, draws a new task id and creates the three
  // empty report files (0640) in a folder made with 0750.
  assist::Error ensureOutputDirectory();
  // Opens the writers of the succeed and failed reports (and the warning
  // report when asked) and arranges for an interrupt to close them.
  assist::Error startLogger(bool withWarningReport);
  // Closes the writers (writing out queued lines), removes reports that
  // stayed without items when autoCleanRecord is set, prints the task id.
  void endLogger();

  std::string getTaskId() const override { return taskId; }
  // "\nTask id: ..." once at least one item succeeded or failed.
  void printTaskId() const override;

  // "Start at ..." in the failed and succeed reports, then the roots of the
  // run in the failed report; returns the time.
  assist::TimePoint recordStart();
  // "End at ..., cost [ms]"; returns the cost in whole milliseconds.
  int64_t recordEnd(assist::TimePoint start);
  void recordCnt();
  void recordCntV2();
  int64_t recordEndAndCnt(assist::TimePoint start);
  int64_t recordEndAndCntV2(assist::TimePoint start, int64_t succeedBytes, int64_t totalBytes);
  int64_t recordEndWithMetrics(assist::TimePoint start, int64_t jobCount);
  int64_t recordEndWithMetricsV2(assist::TimePoint start, int64_t jobCount, int64_t succeedBytes,
                                 int64_t totalBytes);
  // The metrics line ("Metrics [...]") for a run of `cost` ms; the average
  // is over the booked costs. Exposed for the summaries above and their
  // tests.
  std::string metricsText(int64_t cost, double transactions, bool withSize, int64_t succeedBytes) const;

  // Books a failure against the fast-fail allowance; once the allowance is
  // used up a failure whose status is listed aborts the run. Returns the
  // error's status, code, message and request id.
  engine::ErrorInfo checkAbort(const assist::Error& err, const std::vector<int>& statuses);
  // The same rule on error information already taken (each client line
  // reads its own service error).
  engine::ErrorInfo checkAbortInfo(const engine::ErrorInfo& info, const std::vector<int>& statuses);
  bool isAborted() const { return abort.load() == 1; }

  // Books one job cost into maxCost, minCost, totalCost and costCount.
  void bookCost(int64_t cost);

  // A timed single-object action. Console: the result printed; Both: also
  // recorded (-fr); Report: one job of a recursive run (skipped through
  // abortCallback once the run is aborted; recorded, its cost booked into
  // the statistics, nothing printed).
  struct ActionResult {
    std::string result;  // e.g. the request id
    assist::Error err;
  };
  using ResultCallback =
      std::function<void(int64_t cost, const std::string& result, const assist::Error& err)>;
  bool simpleAction(engine::RecordMode mode, const std::function<void()>& abortCallback,
                    const std::function<ActionResult()>& timedAction, const ResultCallback& recordCallback,
                    const ResultCallback& printCallback);

  // "Start at ..." and the column headers of the reports of a run of
  // objectActions; `idColumn` names the third column ("version id", ...).
  assist::TimePoint recordStartObjects(const std::string& idColumn);

  // simpleAction on one object with the report lines every such action
  // writes: "Bucket [..], key [..], <idField>, ..." where `idField` fills
  // the third column ("n/a", "version id [..]", "upload id [..]"). The
  // request sets the status code of a success; `errorInfo` reads a failure
  // (each client line knows only its own service error) and the failure is
  // booked against the abort rule for the statuses 401 and 405.
  // The third column of a version's lines: "version id [..]", or "n/a"
  // for none.
  static std::string versionField(const std::string& versionId);
  // How a console line names an object: "object [..]", followed by
  // " with version id [..]" for a version.
  static std::string objectText(const std::string& objectKey, const std::string& versionId);
  using ObjectRequest = std::function<ActionResult(int* statusCode)>;
  bool objectAction(engine::RecordMode mode, const std::string& bucket, const std::string& objectKey,
                    const std::string& idField, const ObjectRequest& request, engine::ErrorInfoFunc errorInfo,
                    const ResultCallback& printCallback);

  // The action result of a client call: its request id, its status code
  // into *statusCode (when given); the error of a call that failed.
  template <class R>
  static ActionResult replyOf(const R& output, int* statusCode = nullptr) {
    if (!output.ok()) return {"", output.error()};
    if (statusCode != nullptr) *statusCode = output->StatusCode;
    return {output->RequestId, assist::Error()};
  }

 private:
  void registerInterruptStep();
  void removeInterruptStep();

  DefaultCommand& frame_;

  std::mutex interruptMutex_;
  int interruptStep_ = 0;
};

}  // namespace command
