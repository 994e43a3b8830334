/*
 * Keeps the record of a command run: its report files, cost figures, abort flag and closing
 * summary. ensureOutputDirectory must come first because it sets the paths that startLogger opens;
 * then follow the start lines, the actions run through simpleAction, the counts and end lines, and
 * endLogger, which closes the reports and removes those without entries. The succeed, failed and
 * warning counts live in progress, not here. Costs and the abort flag are updated atomically, so
 * actions can run on several threads at once.
 */
#include "command/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "assist/files.h"
#include "assist/shutdown.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/wildcard.h"
#include "command/config_file.h"
#include "command/value_map.h"
#include "progress/bar.h"
#include "progress/context.h"

namespace command {

using engine::ErrorInfo;
using engine::ErrorInfoFunc;
using engine::getErrorInfo;

using assist::Error;

using engine::RecordMode;

// With outDir out, key cp and kind failed, the name begins out/cp_failed_report_ and goes on with
// stamp and task id. The id keeps apart runs that share a stamp.
std::string reportFileName(const std::string& outDir, const std::string& key, const std::string& kind,
                           const std::string& stamp, const std::string& taskId) {
  return assist::Sprintf("%s/%s_%s_report_%s_%s.txt", outDir, key, kind, stamp, taskId);
}

// Makes itself the frame's recorder and keeps a reference to the frame, so the frame must outlive
// this object.
ReportFiles::ReportFiles(DefaultCommand& frame) : frame_(frame) {
  frame.recorder_ = this;
  resetReport();
}

// Withdraws the interrupt step, whose captured references would otherwise keep the recorders
// alive. Closing the reports is left to endLogger.
ReportFiles::~ReportFiles() {
  removeInterruptStep();
}

// Returns to the state before a run; outDir and reportRoots are kept.
void ReportFiles::resetReport() {
  // The two initial values also mean that no cost has been booked: metricsText shows n/a as long
  // as it finds them.
  minCost = kInitialMinCost;
  maxCost = kInitialMaxCost;
  totalCost = 0;
  costCount = 0;
  abort = 0;
  // Recorders that stand in until startLogger replaces them, so the record methods need no null
  // test.
  succeedLogger = std::make_shared<assist::NilRecorder>();
  failedLogger = std::make_shared<assist::NilRecorder>();
  warningLogger = std::make_shared<assist::NilRecorder>();
  taskId.clear();
  succeedReportFile.clear();
  failedReportFile.clear();
  warningReportFile.clear();
  autoCleanRecord = true;
}

Error ReportFiles::ensureOutputDirectory() {
  outDir = assist::TrimSpace(outDir);
  if (outDir.empty()) {
    auto home = assist::Home();
    if (!home.ok()) return home.error();
    // Joined as they are, so any separator has to come from the constant.
    outDir = *home + kDefaultOutputFolder;
  }
  struct stat info {};
  // A failing stat is no error here: the directory may not exist yet, and MkdirAll reports real
  // trouble. The test gives a clear message when the path is taken by something else.
  if (::stat(outDir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return Error::New(assist::Sprintf("output directory [%s] is a file", outDir));
  }
  if (Error err = assist::MkdirAll(outDir, 0750)) return err;

  // One id and one stamp serve the three names, so the reports of a run can be matched to each
  // other.
  taskId = assist::NewUuid();
  const std::string stamp = assist::FormatUtcNow(assist::kCompactLayout);
  const std::string failed = reportFileName(outDir, frame_.key, "failed", stamp, taskId);
  const std::string succeed = reportFileName(outDir, frame_.key, "succeed", stamp, taskId);
  const std::string warning = reportFileName(outDir, frame_.key, "warning", stamp, taskId);
  for (const std::string* path : {&failed, &succeed, &warning}) {
    // Created only: an existing file is neither truncated nor written.
    auto file = assist::OpenFile(*path, O_WRONLY | O_CREAT, 0640);
    if (!file.ok()) return file.error();
    if (Error err = file->Close()) {
      assist::DoLog(assist::Level::WARN, "Failed to close file with error [%v].", err);
    }
  }
  // Set once the three files exist, so after a failure the members keep their former paths.
  failedReportFile = failed;
  succeedReportFile = succeed;
  warningReportFile = warning;
  return Error();
}

namespace {

// Whether a line of a failed report is an item, not one of the lines the
// report frame writes around the items (start, roots, header, count, end).
bool isFailedItemLine(std::string_view line) {
  // Skips the first word of the line before comparing. A word followed by "Failed count: 2/10" is
  // frame text, one followed by "Bucket [b], key [k]" is an item; "[" covers both the root lines
  // and the column header.
  const size_t space = line.find(' ');
  const std::string_view body = space == std::string_view::npos ? line : line.substr(space + 1);
  for (const std::string_view frame : {"Start at ", "[", "Failed count: ", "End at "}) {
    if (body.starts_with(frame)) return false;
  }
  return true;
}

}  // namespace

Error ReportFiles::startLogger(bool withWarningReport) {
  int backups = kDefaultRecordBackups;
  // A missing or unreadable value leaves the default; zero and negative numbers are taken as
  // given, unlike the size below, which must be positive.
  if (auto parsed = assist::ParseInt64InRange(configGet("recordBackups"), INT32_MIN, INT32_MAX);
      parsed.ok()) {
    backups = static_cast<int>(parsed.value);
  }
  int64_t maxSize = kDefaultRecordMaxLogSize;
  if (auto parsed = assist::TranslateToInt64(configGet("recordMaxLogSize"));
      parsed.ok() && parsed.value > 0) {
    maxSize = parsed.value;
  }

  // Points to the members themselves, so storing through logger replaces the recorder that the
  // record methods use.
  struct Slot {
    const std::string* path;
    std::shared_ptr<assist::Recorder>* logger;
  };
  std::vector<Slot> slots = {{&succeedReportFile, &succeedLogger}, {&failedReportFile, &failedLogger}};
  if (withWarningReport) slots.push_back({&warningReportFile, &warningLogger});
  Error failure;
  for (const Slot& slot : slots) {
    auto logger = assist::newLogger(*slot.path, maxSize, backups, assist::Level::DEBUG, 50, ".txt");
    if (!logger.ok()) {
      // The first failure stops the loop, yet the step below is still registered for the reports
      // already opened. Slots not reached keep the recorder they had.
      failure = logger.error();
      break;
    }
    // Only items count as lost lines in the failed report; endLogger reads that number to warn
    // about an incomplete report.
    if (slot.logger == &failedLogger) (*logger)->setLostLineFilter(isFailedItemLine);
    *slot.logger = *logger;
  }
  // Whatever was opened must reach the disk if the run is interrupted.
  registerInterruptStep();
  return failure;
}

void ReportFiles::registerInterruptStep() {
  std::lock_guard<std::mutex> lock(interruptMutex_);
  // Replaces an earlier step, so at most one is registered per object; 0 means none.
  if (interruptStep_ != 0) assist::RemoveInterruptStep(interruptStep_);
  // The step holds its own references, so it stays valid whatever the
  // command does with its slots meanwhile.
  std::vector<std::shared_ptr<assist::Recorder>> open = {succeedLogger, failedLogger, warningLogger};
  interruptStep_ = assist::AddInterruptStep([open] {
    for (const auto& logger : open) {
      if (logger) logger->doClose();
    }
  });
}

void ReportFiles::removeInterruptStep() {
  std::lock_guard<std::mutex> lock(interruptMutex_);
  if (interruptStep_ != 0) assist::RemoveInterruptStep(interruptStep_);
  // Back to 0, so a second call does nothing; endLogger and the destructor may both come here.
  interruptStep_ = 0;
}

// Call it when the actions are finished: the counts are read once, when the slots are built, and
// decide which files are deleted.
void ReportFiles::endLogger() {
  // Withdrawn first, since from here on this method closes the reports itself.
  removeInterruptStep();
  struct Slot {
    std::shared_ptr<assist::Recorder>& logger;
    const std::string& path;
    int64_t count;
    const char* name;
  };
  const Slot slots[] = {
      {succeedLogger, succeedReportFile, progress::GetSucceedCount(), "succeed"},
      {failedLogger, failedReportFile, progress::GetFailedCount(), "failed"},
      {warningLogger, warningReportFile, progress::GetWarningCount(), "warning"},
  };
  int64_t lostItems = 0;
  for (const Slot& slot : slots) {
    if (!slot.logger) continue;
    slot.logger->doClose();
    // Compares the addresses of the members, not the recorders they hold. The number is read after
    // doClose, when nothing more is to be written to the report.
    if (&slot.logger == &failedLogger && slot.count > 0) lostItems = failedLogger->lostLines();
    // The count decides, not the file size: a report holding just start, header and end lines is
    // deleted. This also removes the warning file that ensureOutputDirectory created when no
    // warning was counted. A file already gone is not worth a message.
    if (autoCleanRecord && slot.count == 0 && !slot.path.empty()) {
      if (::unlink(slot.path.c_str()) != 0 && errno != ENOENT) {
        assist::DoLog(assist::Level::WARN,
                      std::string("Delete ") + slot.name + " report file [%s] failed, %s", slot.path,
                      std::string(std::strerror(errno)));
      }
    }
  }
  printTaskId();
  // The items a full disk (or another write failure) kept out of the failed
  // report are not lost silently: a re-run reads only that report.
  if (lostItems > 0) {
    const bool reRunnable = frame_.key == "cp" || frame_.key == "sync" || frame_.key == "mv";
    printf("Warn: The failed report [%s] is incomplete: %d failed items could not be written to it%s",
           failedReportFile, lostItems, reRunnable ? ", so cp -recover cannot see them" : "");
  }
}

void ReportFiles::printTaskId() const {
  // The id is empty until ensureOutputDirectory has run, and a run without a counted item prints
  // none.
  if (!taskId.empty() && progress::GetSucceedCount() + progress::GetFailedCount() > 0) {
    printf("\nTask id: %s", taskId);
  }
}

// The returned time is what recordEnd needs to work out the cost of the run.
assist::TimePoint ReportFiles::recordStart() {
  const assist::TimePoint now = assist::GetUtcNow();
  failedLogger->doRecord("Start at %s\n", now);
  succeedLogger->doRecord("Start at %s\n", now);
  for (const auto& [label, text] : reportRoots) {
    // The roots go to the failed report alone. The leading "[" lets isFailedItemLine tell them
    // from items.
    failedLogger->doRecordHeaderText(assist::Sprintf("[%s] %s", label, assist::EscapeRecordText(text)));
  }
  return now;
}

namespace {
int64_t millisSince(assist::TimePoint start, assist::TimePoint now) {
  // The cast drops fractions: 1.9 ms becomes 1, and anything quicker than a millisecond counts as
  // 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}
}  // namespace

int64_t ReportFiles::recordEnd(assist::TimePoint start) {
  // Taken once, so both reports show the same end time and cost.
  const assist::TimePoint now = assist::GetUtcNow();
  const int64_t cost = millisSince(start, now);
  failedLogger->doRecord("End at %s, cost [%d]", now, cost);
  succeedLogger->doRecord("End at %s, cost [%d]", now, cost);
  return cost;
}

void ReportFiles::recordCnt() {
  const int64_t succeed = progress::GetSucceedCount();
  const int64_t failed = progress::GetFailedCount();
  // With nothing succeeded or failed, no count line reaches the reports and warnings are not shown
  // either. Otherwise 8 successes and 2 failures are recorded as 8/10 and 2/10.
  if (succeed == 0 && failed == 0) {
    printf("Warn: No task to run");
    return;
  }
  failedLogger->doRecord("Failed count: %d/%d", failed, succeed + failed);
  succeedLogger->doRecord("Succeed count: %d/%d", succeed, succeed + failed);
  printf("%-20s%-10d%-20s%-10d", "Succeed count: ", succeed, "Failed count: ", failed);
  if (const int64_t warning = progress::GetWarningCount(); warning > 0) {
    printf("%-20s%-10d", "Warning count: ", warning);
  }
}

// Differs from recordCnt in two ways: it prints the skipped items, which are not added to the
// total here, and it also writes the warning count to the warning report.
void ReportFiles::recordCntV2() {
  const int64_t succeed = progress::GetSucceedCount();
  const int64_t failed = progress::GetFailedCount();
  if (succeed == 0 && failed == 0) {
    printf("Warn: No task to run");
    return;
  }
  failedLogger->doRecord("Failed count: %d/%d", failed, succeed + failed);
  succeedLogger->doRecord("Succeed count: %d/%d", succeed, succeed + failed);
  if (const int64_t skipped = progress::GetResumeCount(); skipped > 0) {
    printf("%-20s%-10d%-20s%-10d%-20s%-10d", "Succeed count: ", succeed, "Failed count: ", failed,
           "Skip count:", skipped);
  } else {
    printf("%-20s%-10d%-20s%-10d", "Succeed count: ", succeed, "Failed count: ", failed);
  }
  if (const int64_t warning = progress::GetWarningCount(); warning > 0) {
    warningLogger->doRecord("Warning count: %d", warning);
    printf("%-20s%-10d", "Warning count: ", warning);
  }
}

int64_t ReportFiles::recordEndAndCnt(assist::TimePoint start) {
  // Counts come first, so the end line closes the report.
  recordCnt();
  return recordEnd(start);
}

int64_t ReportFiles::recordEndAndCntV2(assist::TimePoint start, int64_t succeedBytes, int64_t totalBytes) {
  recordCntV2();
  // A negative value on either side leaves out the byte lines, in the report and on the console.
  if (succeedBytes >= 0 && totalBytes >= 0) {
    succeedLogger->doRecord("Succeed bytes: %s/%s", normalizeBytes(succeedBytes), normalizeBytes(totalBytes));
    printf("%-20s%-10s", "Succeed bytes:", assist::normalizeBytes(succeedBytes, "B"));
  }
  return recordEnd(start);
}

// Builds the summary from the booked costs. It is meant for the end of a run, since the figures
// are loaded one after another and could shift between loads.
std::string ReportFiles::metricsText(int64_t cost, double transactions, bool withSize,
                                     int64_t succeedBytes) const {
  const int64_t max = maxCost.load();
  const int64_t min = minCost.load();
  const std::string maxText = max == kInitialMaxCost ? "n/a" : std::to_string(max) + " ms";
  const std::string minText = min == kInitialMinCost ? "n/a" : std::to_string(min) + " ms";
  const int64_t costs = costCount.load();
  // Guards the division when no cost was booked.
  const double averageCost = costs > 0 ? static_cast<double>(totalCost.load()) / costs : 0;
  // cost is in milliseconds, so the factor 1000 turns the rate into one per second: 50
  // transactions in 2000 ms give 25. A run shorter than 1 ms shows 0 instead of dividing by zero.
  const double tps = cost < 1 ? 0 : transactions / static_cast<double>(cost) * 1000;
  if (withSize) {
    return assist::Sprintf(
        "Metrics [max cost:%s, min cost:%s, average cost:%.2f ms, average tps:%.2f, transfered size:%s]",
        maxText, minText, averageCost, tps, assist::normalizeBytes(succeedBytes, "B"));
  }
  return assist::Sprintf("Metrics [max cost:%s, min cost:%s, average cost:%.2f ms, average tps:%.2f]",
                         maxText, minText, averageCost, tps);
}

int64_t ReportFiles::recordEndWithMetrics(assist::TimePoint start, int64_t jobCount) {
  const int64_t cost = recordEndAndCnt(start);
  if (jobCount > 0) printf(std::string_view(metricsText(cost, static_cast<double>(jobCount), false, 0)));
  return cost;
}

int64_t ReportFiles::recordEndWithMetricsV2(assist::TimePoint start, int64_t jobCount, int64_t succeedBytes,
                                            int64_t totalBytes) {
  const int64_t cost = recordEndAndCntV2(start, succeedBytes, totalBytes);
  // jobCount only decides whether metrics are printed; the rate is based on the transaction count
  // of progress, unlike recordEndWithMetrics, which uses jobCount itself.
  if (jobCount > 0) {
    printf(std::string_view(
        metricsText(cost, static_cast<double>(progress::GetTransaction()), true, succeedBytes)));
  }
  return cost;
}

ErrorInfo ReportFiles::checkAbort(const Error& err, const std::vector<int>& statuses) {
  return checkAbortInfo(getErrorInfo(err), statuses);
}

// Returns info unchanged, so callers can use it for their report line. As a side effect it uses up
// the frame's failure allowance and may raise the abort flag, so call it once per failure.
ErrorInfo ReportFiles::checkAbortInfo(const ErrorInfo& info, const std::vector<int>& statuses) {
  if (abort.load() == 1) return info;
  // failedCount is not itself atomic, so while workers run, other accesses to it have to go
  // through an atomic_ref as well.
  std::atomic_ref<int64_t> allowance(frame_.failedCount);
  bool applies = allowance.load() < 0;
  // With an allowance of 2, the first failure leaves 1, the second 0 and the third -1, which makes
  // the status test apply. Failures of any status use it up; a value negative from the start
  // applies at once.
  if (!applies) applies = allowance.fetch_sub(1) - 1 < 0;
  if (applies) {
    for (int status : statuses) {
      if (status == info.status) {
        int32_t expected = 0;
        // The flag goes from 0 to 1 and stays there until resetReport.
        abort.compare_exchange_strong(expected, 1);
        break;
      }
    }
  }
  return info;
}

void ReportFiles::bookCost(int64_t cost) {
  int64_t current = maxCost.load();
  // A failed exchange reloads current, so the loop ends once a larger value is stored. If 120 and
  // 100 race against 80 and 120 lands first, the other thread sees 120 and gives up.
  while (current < cost && !maxCost.compare_exchange_weak(current, cost)) {
  }
  current = minCost.load();
  while (current > cost && !minCost.compare_exchange_weak(current, cost)) {
  }
  totalCost.fetch_add(cost);
  costCount.fetch_add(1);
}

// The mode decides what follows the action: Report records and books the cost without printing,
// Console only prints, and a mode that is neither does both recording and printing without
// booking. Callbacks run on the calling thread, before the return.
bool ReportFiles::simpleAction(RecordMode mode, const std::function<void()>& abortCallback,
                               const std::function<ActionResult()>& timedAction,
                               const ResultCallback& recordCallback, const ResultCallback& printCallback) {
  // The abort flag is honoured in Report mode alone. The action is then not started and no cost is
  // booked, while actions already under way run to their end.
  if (mode == RecordMode::Report && abort.load() == 1) {
    if (abortCallback) abortCallback();
    return false;
  }
  const assist::TimePoint start = assist::GetUtcNow();
  const ActionResult result = timedAction();
  const int64_t cost = millisSince(start, assist::GetUtcNow());
  if (mode != RecordMode::Console && recordCallback) recordCallback(cost, result.result, result.err);
  if (mode == RecordMode::Report) {
    bookCost(cost);
  } else if (printCallback) {
    printCallback(cost, result.result, result.err);
  }
  return !result.err;
}

std::string ReportFiles::versionField(const std::string& versionId) {
  // The filler keeps the column occupied when there is no version id; v1 gives version id [v1].
  return versionId.empty() ? std::string("n/a") : assist::Sprintf("version id [%s]", versionId);
}

std::string ReportFiles::objectText(const std::string& objectKey, const std::string& versionId) {
  const std::string object = assist::Sprintf("object [%s]", objectKey);
  return versionId.empty() ? object : assist::Sprintf("%s with version id [%s]", object, versionId);
}

// The column order must match the lines objectAction writes, so change both together. The opening
// "[" also marks the header as frame text for isFailedItemLine.
assist::TimePoint ReportFiles::recordStartObjects(const std::string& idColumn) {
  const assist::TimePoint start = recordStart();
  succeedLogger->doRecord("[%s, %s, %s, %s, %s, %s]", "bucket name", "object key", idColumn, "cost(ms)",
                          "status code", "request id");
  failedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s, %s]", "bucket name", "object key", idColumn,
                         "cost(ms)", "status code", "error code", "error message", "request id");
  return start;
}

bool ReportFiles::objectAction(RecordMode mode, const std::string& bucket, const std::string& objectKey,
                               const std::string& idField, const ObjectRequest& request,
                               ErrorInfoFunc errorInfo, const ResultCallback& printCallback) {
  // Filled by request through the pointer before recordCallback reads it. This and the captures by
  // reference hold because simpleAction finishes everything before it returns.
  int statusCode = 0;
  auto abortCallback = [&] {
    // Has the same eight fields as a failed line, with n/a for cost, status and request id because
    // no request was sent.
    failedLogger->doRecord("Bucket [%s], key [%s], %s, n/a, n/a, error code [%s], error message [%s], n/a",
                           bucket, objectKey, idField, "AbortError", "Task is aborted");
  };
  auto timedAction = [&]() -> ActionResult { return request(&statusCode); };
  auto recordCallback = [&](int64_t cost, const std::string& requestId, const Error& err) {
    if (!err) {
      succeedLogger->doRecord("Bucket [%s], key [%s], %s, cost [%d], status [%d], request id [%s]", bucket,
                              objectKey, idField, cost, statusCode, requestId);
      return;
    }
    // 401 and 405 can stop the run once the allowance is used up. errorInfo comes from the caller,
    // so errors of different client lines can share this path.
    const ErrorInfo info = checkAbortInfo(errorInfo(err), {401, 405});
    failedLogger->doRecord(
        "Bucket [%s], key [%s], %s, cost [%d], status [%d], error code [%s], error message [%s], request id "
        "[%s]",
        bucket, objectKey, idField, cost, info.status, info.code, info.message, info.requestId);
  };
  return simpleAction(mode, abortCallback, timedAction, recordCallback, printCallback);
}

}  // namespace command
