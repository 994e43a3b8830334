// What the engine needs of whoever runs it (a command, a test, a library
// user), split by role so that a host answers only the roles it has an
// answer for; the engine offers neutral roles for the rest (PassAllFilters,
// OwnLocalState). A command answers every role in one class and hands it to
// the run whole:
//
//   TransferRun run(settings, options, host);   // host: every role
//   TransferRun run(settings, options, RunRoles{&service, &lines, &control, &filters, &local, &progress});
//
// The engine prints nothing itself: its console lines and report lines are
// finished texts handed to the lines role, its progress bars and busy hints
// are asked of the progress role.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"
#include "assist/log.h"
#include "assist/timeutil.h"
#include "engine/console.h"
#include "engine/error_info.h"
#include "engine/local_files.h"
#include "engine/scan.h"
#include "progress/bar_handle.h"

namespace zek {
class ZekClient;
}

namespace engine {

// The direction of a transfer: what the start lines of a run's reports
// name, and what a transfer command's two URLs make.
enum class RunKind { Upload, Download, Copy };

// The service side: the clients and what is known of the buckets.
class ServiceRole {
 public:
  virtual ~ServiceRole() = default;
  // The clients of the main endpoint and of the source endpoint (-crr); null
  // when not built. Asked each time: a command may build them late.
  virtual std::shared_ptr<zek::ZekClient> mainClient() const = 0;
  virtual std::shared_ptr<zek::ZekClient> sourceClient() const = 0;
  // The version of the bucket's service, looked up once per bucket; the
  // version already known without a lookup ("" when none).
  virtual std::string bucketVersion(const std::string& bucket) = 0;
  virtual std::string knownBucketVersion(const std::string& bucket) const = 0;
};

// The run's lines and books: the console, the report files, the warnings,
// the costs and the start and end lines of a run.
class LinesRole {
 public:
  virtual ~LinesRole() = default;
  // One console line, finished: the printer adds the line end.
  virtual void consoleLine(const std::string& text) = 0;
  // One line of the succeed report and of the failed report, finished: its
  // names are escaped (assist::RecordLine).
  virtual void succeedLine(const std::string& text) = 0;
  virtual void failedLine(const std::string& text) = 0;

  // Books one warning (tool log, warned counter, warning report) and keeps
  // the first of the run; the first warning, or no error.
  virtual void bookWarning(const std::string& logText, const std::string& reportText) = 0;
  virtual assist::Error firstWarning() const = 0;
  // Books one request's cost (milliseconds) into the run's statistics.
  virtual void bookRequestCost(int64_t cost) = 0;

  // The start and header lines of the run's reports; the start time.
  virtual assist::TimePoint recordRunStart(RunKind kind) = 0;
  // The end line and metrics of a run of `jobCount` objects since `start`.
  virtual int64_t recordRunEnd(assist::TimePoint start, int64_t jobCount, int64_t succeedBytes,
                               int64_t totalBytes) = 0;

  // Short forms of the engine's call sites. console: without values the
  // format is the line as it is (a "%" stays); with values it is filled with
  // their escaped texts (consoleSprintf). succeed, failed: the record line
  // of the format and values (assist::RecordLine).
  template <class... A>
  void console(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      consoleLine(std::string(format));
    } else {
      consoleLine(consoleSprintf(format, args...));
    }
  }
  template <class... A>
  void succeed(std::string_view format, const A&... args) {
    succeedLine(assist::RecordLine(format, args...));
  }
  template <class... A>
  void failed(std::string_view format, const A&... args) {
    failedLine(assist::RecordLine(format, args...));
  }
  // `message` with the error's details to the tool log (doLogError), and the
  // logged text as a console line (consoleLineText); the request id.
  std::string logError(const assist::Error& err, assist::Level level, const std::string& message) {
    auto [requestId, text] = doLogError(err, level, message);
    consoleLine(consoleLineText(text));
    return requestId;
  }
};

// Control of the run: when it stops, and the user's answers.
class ControlRole {
 public:
  virtual ~ControlRole() = default;
  // The run's abort flag: 1 once the run stops taking objects.
  virtual std::atomic<int32_t>& abortFlag() = 0;
  // The rule of a failed object: its error's details; the abort flag is
  // raised when the failure allowance is spent and the status is one of
  // `statuses`.
  virtual ErrorInfo abortRule(const assist::Error& err, const std::vector<int>& statuses) = 0;
  // A yes/no question to the user (without -f); true when confirmed.
  virtual bool ask(const Question& question) = 0;
};

// What a busy hint shows while the engine waits for something that has no
// bar: a fixed text, or one built anew at each redraw.
struct HintText {
  std::string message;
  std::function<std::string()> live;  // when set, used instead of `message`
  // Wiped at its end, so that the lines printed after it stay as they were
  // (and a wait too short to draw leaves nothing); else followed by a blank
  // line.
  bool wipe = false;
};

// A busy hint that is on until end(). Dropped without end(), it stops where
// it is.
class BusyHint {
 public:
  virtual ~BusyHint() = default;
  // Stops the redraws and closes the hint; only the first call counts.
  virtual void end() = 0;
};

// The run's progress: bars and busy hints. The engine says what to show and
// when; the host draws them (a command on the terminal), records them (a
// test) or shows nothing.
//
// The process-wide transfer counters (progress/context.h) are no part of it:
// they only count, and the run's results, the summaries and the bars the host
// draws all read them.
class ProgressRole {
 public:
  virtual ~ProgressRole() = default;
  // A bar handle: one that is shown when `show` (showProgressBar) and the
  // host can show it, else a silent one. The engine sets its unit, template
  // and total, starts it, sends the units done and waits for it.
  virtual std::shared_ptr<progress::SingleBarChan> newBar(bool show) = 0;
  // Starts a busy hint now (its first drawing comes at once).
  virtual std::unique_ptr<BusyHint> startHint(const HintText& text) = 0;
};

// The filters of -include, -exclude and -timeRange.
class FilterRole {
 public:
  virtual ~FilterRole() = default;
  virtual bool included(const std::string& text) const = 0;
  virtual bool excluded(const std::string& text) const = 0;
  virtual bool inUploadTimeRange(const struct stat& info) const = 0;
  // Whether a listed key stays out of a download, copy or move.
  virtual bool listedKeyExcluded(const std::string& key, assist::TimePoint lastModified) const = 0;
};

// The local state a run shares with its host.
class LocalRole {
 public:
  virtual ~LocalRole() = default;
  // The local folder names of a move in progress, by key (the folder map).
  virtual void rememberFolder(const std::string& key, const std::string& folder) = 0;
  // The context of the local scans (counters, link loops) of the run.
  virtual ScanContext& scan() = 0;
  // The local file system the run's downloads work on: the system's, unless
  // the host puts another in place (a test's).
  virtual LocalFiles& files() { return systemFiles(); }
};

// Filters that let everything through: every name included, none excluded,
// every time in range.
class PassAllFilters final : public FilterRole {
 public:
  bool included(const std::string&) const override { return true; }
  bool excluded(const std::string&) const override { return false; }
  bool inUploadTimeRange(const struct stat&) const override { return true; }
  bool listedKeyExcluded(const std::string&, assist::TimePoint) const override { return false; }
};

// A local state of its own: a scan context of the run alone, and no folder
// map (nothing moves folders afterwards).
class OwnLocalState final : public LocalRole {
 public:
  OwnLocalState() = default;
  // On `files` (which outlive it) rather than the system's.
  explicit OwnLocalState(LocalFiles& files) : files_(&files) {}
  void rememberFolder(const std::string&, const std::string&) override {}
  ScanContext& scan() override { return scan_; }
  LocalFiles& files() override { return *files_; }

 private:
  ScanContext scan_;
  LocalFiles* files_ = &systemFiles();
};

// The roles of one run; none may be null. They outlive the run.
struct RunRoles {
  ServiceRole* service = nullptr;
  LinesRole* lines = nullptr;
  ControlRole* control = nullptr;
  FilterRole* filters = nullptr;
  LocalRole* local = nullptr;
  ProgressRole* progress = nullptr;
};

// A host that answers every role itself.
template <class H>
concept EveryRole = std::derived_from<H, ServiceRole> && std::derived_from<H, LinesRole> &&
    std::derived_from<H, ControlRole> && std::derived_from<H, FilterRole> &&
    std::derived_from<H, LocalRole> && std::derived_from<H, ProgressRole>;

template <EveryRole H>
RunRoles rolesOf(H& host) {
  return {&host, &host, &host, &host, &host, &host};
}

}  // namespace engine
