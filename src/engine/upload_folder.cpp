// The folder and multi-source upload: folder objects, the local folder scan
// that feeds the job pool, and the runs that own the pool, the bar, the
// counters and the summary.
#include "engine/upload_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "concurrent/pool.h"
#include "engine/archive.h"
#include "engine/console.h"
#include "engine/engine_util.h"
#include "engine/job_result.h"
#include "engine/object_meta.h"
#include "engine/scan.h"
#include "engine/snapshot.h"
#include "engine/upload.h"
#include "engine/values.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace engine {

using assist::Error;
using assist::UncompeletedError;

namespace {

constexpr char kFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";

Error errnoError(int code) {
  return Error::New(std::strerror(code));
}

std::string withSlash(const std::string& text) {
  if (text.empty() || text.back() == '/') return text;
  return text + "/";
}

}  // namespace

std::string relativeFolderKey(const std::string& folder) {
  // A backslash belongs to the name, as in the keys of the folder scan.
  std::string path = folder;
  if (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(slash + 1) + "/";
}

// --- one folder object -------------------------------------------------------

namespace {

// (upload needed, error) of a folder object: a missing object (a status
// from 300 to 499 but 408) needs it; another failure leaves it unknown.
std::pair<bool, Error> folderObjectNeeded(const TransferRun& run, const std::string& bucket,
                                          const std::string& objectKey) {
  auto client = run.client();
  if (!client) return {false, Error::New("no client")};
  auto meta = getObjectMetadataByClient(bucket, objectKey, "", *client, run.settings().payer);
  if (meta.ok()) return {false, Error()};
  const auto* service = meta.error().As<assist::ServiceErrorDetail>();
  if (service && service->status() >= 300 && service->status() <= 499 && service->status() != 408) {
    return {true, meta.error()};
  }
  return {false, meta.error()};
}

// What the lines of one folder object name and where they go.
struct FolderLines {
  const ObjectJob& job;
  std::string folderKey;
  std::string sizeText;
  bool toReport = false;
  bool toConsole = false;

  const std::string& bucket() const { return job.object.bucket; }
  const std::string& folderUrl() const { return job.localPath; }
};

// The archive counterpart of an uploaded folder; problems are warnings.
void archiveFolderCommit(TransferRun& run, const FolderLines& lines) {
  const std::string& folderUrl = lines.folderUrl();
  Error err = archiveFolder(run.files(), folderUrl, lines.job.arcPath);
  if (!err) {
    assist::DoLog(assist::Level::INFO, "Archive folder %s --> %s succeed", folderUrl, lines.job.arcPath);
    return;
  }
  const std::string text =
      assist::Sprintf("Archive folder %s --> %s failed due to %s", folderUrl, lines.job.arcPath, err.Text());
  run.lines().bookWarning(text, assist::Sprintf("%s, %s --> zek://%s/%s, warn message [%s]", lines.sizeText,
                                                folderUrl, lines.bucket(), lines.folderKey, text));
}

// The -u rule of a folder object: the outcome when it ends there.
std::optional<Outcome> folderUpdateCheck(TransferRun& run, const FolderLines& lines) {
  const std::string& folderUrl = lines.folderUrl();
  const std::string& bucket = lines.bucket();
  const std::string& folderKey = lines.folderKey;
  auto [needed, err] = folderObjectNeeded(run, bucket, folderKey);
  if (needed) return std::nullopt;
  if (err) {
    if (lines.toReport) {
      run.lines().failed(
          "%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [skip since the status of source is "
          "unknown], n/a",
          lines.sizeText, folderUrl, bucket, folderKey);
    }
    if (lines.toConsole) {
      run.lines().console("\n%s --> zek://%s/%s, skip since the status of source is unknown", folderUrl,
                          bucket, folderKey);
    }
    return Outcome::Failed;
  }
  if (lines.job.bar) lines.job.bar->Send(1);
  if (lines.toReport) {
    run.lines().succeed(
        "%s, n/a, %s --> zek://%s/%s, n/a, n/a, success message [skip since the source is not changed], "
        "n/a",
        lines.sizeText, folderUrl, bucket, folderKey);
  }
  if (lines.toConsole)
    run.lines().console("\n%s --> zek://%s/%s, skip since the source is not changed", folderUrl, bucket,
                        folderKey);
  return Outcome::Skipped;
}

// What a folder object checks before its request: the fast failure, the
// abort, -u and the dry run. The outcome when it ends there.
std::optional<Outcome> folderPrecheck(TransferRun& run, const FolderLines& lines) {
  const ObjectJob& job = lines.job;
  const std::string& folderUrl = lines.folderUrl();
  const std::string& bucket = lines.bucket();
  const std::string& objectKey = job.object.key;
  if (job.fastFailed) {
    run.lines().failed("%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", lines.sizeText,
                       folderUrl, bucket, objectKey, job.fastFailed.Text());
    return Outcome::Failed;
  }
  if (job.recordMode == RecordMode::Report && run.aborted()) {
    run.lines().failed("%s, %s --> zek://%s/%s, n/a, n/a, error code [%s], error message [%s], n/a",
                       lines.sizeText, folderUrl, bucket, objectKey, "AbortError", "Task is aborted");
    return Outcome::Failed;
  }
  if (run.settings().update) {
    if (auto code = folderUpdateCheck(run, lines)) return code;
  }
  if (run.settings().dryRun) {
    if (job.bar) job.bar->Send(1);
    if (lines.toReport) {
      run.lines().succeed("%s, n/a, %s --> zek://%s/%s, n/a, n/a, success message [dry run done], n/a",
                          lines.sizeText, folderUrl, bucket, lines.folderKey);
    }
    if (lines.toConsole)
      run.lines().console("\n%s --> zek://%s/%s, dry run done", folderUrl, bucket, lines.folderKey);
    return Outcome::Done;
  }
  return std::nullopt;
}

// The PUT of the empty folder object, and its archive counterpart.
UploadOutcome putFolderObject(TransferRun& run, const FolderLines& lines) {
  UploadOutcome outcome;
  auto client = run.client();
  if (!client) {
    outcome.err = Error::New("no client");
    return outcome;
  }
  zek::PutObjectInput input;
  input.Bucket = lines.bucket();
  input.Key = lines.folderKey;
  input.ACL = lines.job.acl;
  input.StorageClass = lines.job.storageClass;
  input.ContentLength = 0;
  input.RequestPayer = run.settings().payer;
  auto out = client->PutObject(input);
  if (!out.ok()) {
    outcome.err = out.error();
    return outcome;
  }
  outcome.requestId = out->RequestId;
  outcome.status = out->StatusCode;
  if (!lines.job.arcPath.empty()) {
    assist::DoLog(assist::Level::INFO, "Start archive folder [%s]", lines.folderUrl());
    archiveFolderCommit(run, lines);
  }
  return outcome;
}

// Books a folder object's request (report line, cost, console); returns
// its outcome.
Outcome bookFolderObject(TransferRun& run, const FolderLines& lines, const UploadOutcome& outcome,
                         int64_t cost) {
  const std::string& folderUrl = lines.folderUrl();
  const std::string& bucket = lines.bucket();
  const std::string& folderKey = lines.folderKey;
  const Error& err = outcome.err;
  if (lines.toReport) {
    if (err) {
      ErrorInfo info = run.control().abortRule(err, {401, 405, 403});
      run.lines().failed(
          "%s, %s --> zek://%s/%s, cost [%d], status [%d], error code [%s], error message [%s], request id "
          "[%s]",
          lines.sizeText, folderUrl, bucket, folderKey, cost, info.status, info.code, info.message,
          info.requestId);
    } else {
      run.lines().succeed(
          "%s, n/a, %s --> zek://%s/%s, cost [%d], status [%d], success message [succeed], request id [%s]",
          lines.sizeText, folderUrl, bucket, folderKey, cost, outcome.status, outcome.requestId);
    }
  }
  if (lines.job.recordMode == RecordMode::Report) run.lines().bookRequestCost(cost);
  if (lines.toConsole) {
    if (err) {
      run.lines().logError(err, assist::Level::INFO,
                           assist::Sprintf("Upload failed, %s --> zek://%s/%s, cost [%d]", folderUrl, bucket,
                                           folderKey, cost));
    } else {
      run.lines().console("\nUpload successfully, %s --> zek://%s/%s, cost [%d]", folderUrl, bucket,
                          folderKey, cost);
      assist::DoLog(assist::Level::DEBUG,
                    "Upload successfully, %s --> zek://%s/%s, cost [%d], request id [%s]", folderUrl, bucket,
                    folderKey, cost, outcome.requestId);
    }
  }
  if (err) return Outcome::Failed;
  if (lines.job.bar) lines.job.bar->Send(1);
  return Outcome::Done;
}

}  // namespace

Outcome uploadFolder(TransferRun& run, const ObjectJob& job) {
  const std::string& objectKey = job.object.key;
  FolderLines lines{job, objectKey.empty() || objectKey.back() != '/' ? objectKey + "/" : objectKey,
                    normalizeBytes(0, run.settings().humanReadableFormat),
                    job.recordMode == RecordMode::Both || job.recordMode == RecordMode::Report,
                    job.recordMode == RecordMode::Console || job.recordMode == RecordMode::Both};
  if (auto code = folderPrecheck(run, lines)) return *code;
  const assist::TimePoint start = assist::GetUtcNow();
  const UploadOutcome outcome = putFolderObject(run, lines);
  return bookFolderObject(run, lines, outcome, costMillis(start));
}

// --- the local folder scan ----------------------------------------------------

namespace {

// What one folder or multi-source upload run shares with its jobs. The
// three counters only grow, atomically: the bytes of the files submitted;
// the progress units (a file's size, 1 for an empty file, a folder object
// or an entry that failed before upload); the files and folder objects
// submitted plus those entries.
struct UploadRunState {
  explicit UploadRunState(TransferRun& r) : run(r) {}

  TransferRun& run;
  // What every object's job carries: attributes, bar, limiter, record mode.
  ObjectJob common;
  std::shared_ptr<concurrent::Pool> pool;
  std::atomic<int64_t> totalBytes{0};
  std::atomic<int64_t> totalBytesForProgress{0};
  std::atomic<int64_t> totalFiles{0};
  // The -snapshot map of the run, loaded again by each folder scan.
  std::shared_ptr<UploadSnapshot> snapshot;
  // -at with accessTimeAccordingFolders: once one whole folder was read
  // inside the time range, the range filters nothing more in this run.
  bool timeRangeDropped = false;

  // Counts one submitted file (`size`) or folder object (no size).
  void count(std::optional<int64_t> size) {
    if (size) totalBytes.fetch_add(*size);
    const int64_t units = size.value_or(0);
    totalBytesForProgress.fetch_add(units > 0 ? units : 1);
    totalFiles.fetch_add(1);
  }
};

// Books an entry that failed before its upload.
void recordPrepareFailed(UploadRunState& state, const std::string& bucket, const std::string& objectKey,
                         const std::string& path, const std::string& message) {
  state.totalFiles.fetch_add(1);
  state.totalBytesForProgress.fetch_add(1);
  assist::DoLog(assist::Level::ERROR, "Error happened when dealing with file path [%s], error message [%s]",
                path, message);
  state.run.lines().failed("n/a, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", path, bucket,
                           objectKey, message);
  bookJobResult({Outcome::Failed, 0, 0});
}

// The whole-folder access-time check of -at: every file of the tree must
// have been read inside the time range (none is left out once dropped).
bool accessTimesInRange(TransferRun& run, const std::string& folder, bool dropped) {
  ScanOptions options;
  options.link = run.options().followLinks;
  options.sequential = true;
  options.files = &run.files();
  ScanContext ctx;
  Error err = scanLocalFolder(
      folder, options,
      [&](const ScanEntry& entry) -> Error {
        // A failed entry is booked by the upload scan itself.
        if (entry.kind != ScanEntryKind::File) return Error();
        // With -at the run's time range is one of access times.
        if (dropped || run.filters().inUploadTimeRange(entry.info)) return Error();
        const assist::TimePoint atime = assist::GetFileAccessTime(&entry.info);
        Error notMatched = Error::New("file access time not match time range");
        doLogError(notMatched, assist::Level::ERROR,
                   assist::Sprintf("file [%s] access time [%s] not in range [%s]", entry.path,
                                   assist::FormatTime(atime, assist::kIsoLayout), run.options().timeRange));
        return notMatched;
      },
      ctx);
  return !err;
}

// What every job of one folder scan shares. A queued job holds only its own
// entry's paths, key and status besides a pointer to this.
struct UploadScan {
  UploadRunState* state = nullptr;
  std::string bucket;
  std::shared_ptr<UploadSnapshot> snap;
};

// One file or folder of the scan, as its upload job needs it.
struct UploadItem {
  std::string key;
  std::string archivePath;
  std::string path;
  struct stat info {};
  // Reached through a followed link: the link to remove once archived
  // (none below a linked folder, whose links lie in its target too).
  bool throughLink = false;
  std::string link;
};

ScanOptions uploadScanOptions(TransferRun& run, const std::string& keyPrefix, const std::string& arcPrefix,
                              bool fromLink) {
  const TransferSettings& settings = run.settings();
  ScanOptions options;
  options.keyPrefix = keyPrefix;
  options.archivePrefix = arcPrefix;
  if (!arcPrefix.empty()) options.archiveDir = settings.arcDir;
  options.flat = settings.flat;
  options.link = run.options().followLinks;
  options.fromLink = fromLink;
  options.sequential = settings.memoryEconomicalScanForUpload || options.link;
  options.panicOnLinkLoop = settings.panicForSymbolicLinkCircle;
  options.abort = &run.abortFlag();
  options.files = &run.files();
  return options;
}

void submitUploadItem(const std::shared_ptr<const UploadScan>& scan, const ScanEntry& entry, bool folder) {
  UploadRunState& state = *scan->state;
  state.count(folder ? std::nullopt : std::optional<int64_t>(entry.info.st_size));
  submitJob(*state.pool, [scan, folder,
                          item = UploadItem{entry.key, entry.archivePath, entry.path, entry.info,
                                            entry.viaLink || entry.belowLink,
                                            entry.belowLink ? std::string() : entry.linkPath}]() {
    const UploadRunState& s = *scan->state;
    ObjectJob job = localUploadJob(s.common, scan->bucket, item.key, item.archivePath, item.path, item.info);
    job.throughLink = item.throughLink;
    job.localLink = item.link;
    const Outcome code = folder ? uploadFolder(s.run, job) : uploadFile(s.run, job);
    // The state the upload planned from: a file changed while it was
    // read fails its upload and so never gets an entry that would
    // skip it.
    if (scan->snap) {
      scan->snap->recordResult(item.path, code, s.run.settings().dryRun, SnapshotState::of(item.info));
    }
    return JobResult{code, folder ? 0 : item.info.st_size, 1};
  });
}

// Whether the run's filters, questions and options let an accepted entry go.
bool entryWanted(const UploadScan& scan, const ScanEntry& entry, bool folder) {
  const UploadRunState& state = *scan.state;
  TransferRun& run = state.run;
  const std::string& path = entry.path;
  if (folder) {
    if (run.options().matchFolder && (run.filters().excluded(path) || !run.filters().included(path)))
      return false;
  } else if (run.filters().excluded(path) || !run.filters().included(path)) {
    return false;
  }
  if (!state.timeRangeDropped && !run.filters().inUploadTimeRange(entry.info)) return false;
  if (!run.options().force &&
      !run.control().ask(
          Question("Do you want upload %s [%s] to bucket [%s] ? Please input (y/n) to confirm:",
                   folder ? "folder" : "file", path, scan.bucket))) {
    return false;
  }
  return !(folder && run.options().disableDirObject);
}

// Books a failed or skipped entry, or filters an accepted one and submits
// its upload job.
void takeScanEntry(const std::shared_ptr<const UploadScan>& scan, const ScanEntry& entry) {
  UploadRunState& state = *scan->state;
  const std::string& bucket = scan->bucket;
  const std::string& shownPath = entry.linkPath.empty() ? entry.path : entry.linkPath;
  if (entry.kind == ScanEntryKind::Failed) {
    recordPrepareFailed(state, bucket, entry.key, shownPath, entry.err.Text());
    return;
  }
  if (entry.kind == ScanEntryKind::Skipped) {
    const std::string text = entry.err.Text();
    state.run.lines().bookWarning(text, assist::Sprintf("n/a, %s --> zek://%s/%s, warn message [%s]",
                                                        shownPath, bucket, entry.key, text));
    return;
  }
  if (entry.key.empty() || entry.key == "/") return;
  if (scan->snap) {
    auto verdict = scan->snap->test(entry.path);
    if (!verdict.ok()) {
      // One path that vanished since the scan is one failed item.
      recordPrepareFailed(state, bucket, entry.key, entry.path, verdict.error().Text());
      return;
    }
    if (*verdict == UploadSnapshot::Verdict::Skip) return;
  }
  const bool folder = entry.kind != ScanEntryKind::File;
  if (entryWanted(*scan, entry, folder)) submitUploadItem(scan, entry, folder);
}

// Logs, once the scan is over, that an abort cut it short.
struct AbortNote {
  const TransferRun& run;
  ~AbortNote() {
    if (run.aborted()) {
      assist::DoLog(assist::Level::ERROR,
                    "Abort to scan due to unexpected 4xx error, please check the failed manifest files to "
                    "locate the root cause");
    }
  }
};

// The whole-folder access-time check of -at with accessTimeAccordingFolders;
// false after printing why the folder stays back.
bool folderAccessTimesPass(UploadRunState& state, const std::string& folder) {
  TransferRun& run = state.run;
  if (!run.options().accessTimeFilter || !run.settings().accessTimeAccordingFolders) return true;
  if (!run.settings().memoryEconomicalScanForUpload) {
    run.lines().console(
        "use the -at option, must set memoryEconomicalScanForUpload value true in config file");
    return false;
  }
  if (!accessTimesInRange(run, folder, state.timeRangeDropped)) {
    run.lines().console("the folder's sub-file access time is not in range [%s]",
                        state.timeRangeDropped ? std::string() : run.options().timeRange);
    return false;
  }
  state.timeRangeDropped = true;
  return true;
}

// Scans one local folder and hands every accepted entry to the job pool;
// returns when all are submitted. An entry that cannot be examined is one
// failed item and the scan goes on.
Error submitUploadTask(UploadRunState& state, const std::string& bucket, const std::string& keyPrefix,
                       const std::string& arcPrefix, const std::string& folder, bool fromLink) {
  TransferRun& run = state.run;
  run.local().scan().resetScan();
  AbortNote abortNote{run};
  if (!folderAccessTimesPass(state, folder)) return Error();

  const std::string& snapshotPath = run.settings().snapshot;
  if (!snapshotPath.empty()) {
    auto loaded = UploadSnapshot::load(run.files(), snapshotPath,
                                       [&run](const std::string& text) { run.lines().consoleLine(text); });
    if (!loaded.ok()) return loaded.error();
    state.snapshot = *loaded;
  }
  auto scan = std::make_shared<UploadScan>();
  scan->state = &state;
  scan->bucket = bucket;
  if (!snapshotPath.empty()) scan->snap = state.snapshot;
  std::shared_ptr<const UploadScan> shared = scan;

  // With panicForSymbolicLinkCircle the first loop stops the scan here; the
  // run still waits for the tasks already submitted and closes its reports
  // after them, so no task writes to a closed report.
  return scanLocalFolder(
      folder, uploadScanOptions(run, keyPrefix, arcPrefix, fromLink),
      [&shared](const ScanEntry& entry) -> Error {
        takeScanEntry(shared, entry);
        return Error();
      },
      run.local().scan());
}

}  // namespace

// --- the runs ------------------------------------------------------------------

namespace {

// Removes the source folders emptied by archiving, with a busy hint.
void cleanUpArchivedFolders(ProgressRole& progress, LocalFiles& files,
                            const std::vector<std::string>& folders) {
  std::atomic<int64_t> removed{0};
  HintText text;
  text.live = [&removed]() {
    const int64_t n = removed.load();
    return assist::Sprintf("Waitting for clean up archive surplus %s",
                           n > 0 ? "[" + std::to_string(n) + "]" : std::string());
  };
  const std::unique_ptr<BusyHint> hint = progress.startHint(text);
  removeEmptiedFolders(files, folders, [&removed](const std::string& path) {
    assist::DoLog(assist::Level::INFO, "Delete folder [%s] succeed", path);
    removed.fetch_add(1);
  });
  hint->end();
}

// Makes the run's job pool, bar and limiter.
void startUploadRun(UploadRunState& state, const Metadata& meta, const std::string& aclType,
                    const std::string& storageClassType) {
  const TransferSettings& settings = state.run.settings();
  auto bar = state.run.progress().newBar(settings.showProgressBar);
  bar->SetBytes(true);
  bar->SetTemplate(kFolderBarTemplate);
  if (state.run.options().force) bar->Start();
  state.pool = concurrent::NewEntryPool(settings.jobs, settings.jobsCacheCount);
  state.common.metadata = meta;
  state.common.acl = aclType;
  state.common.storageClass = storageClassType;
  state.common.bar = bar;
  state.common.limiter = settings.newRateLimiter();
  state.common.recordMode = RecordMode::Report;
}

// Once every entry is submitted: the totals go to the log, the global
// counters and the bar; waits for every task and for the bar.
void drainUploadRun(UploadRunState& state) {
  assist::DoLog(assist::Level::INFO, "Number of files to upload [%d], total size to upload [%d(B)]",
                state.totalFiles.load(), state.totalBytes.load());
  progress::SetTotalCount(state.totalFiles.load());
  progress::SetTotalStream(state.totalBytes.load());
  state.common.bar->SetTotalCount(state.totalBytesForProgress.load());
  if (!state.run.options().force) state.common.bar->Start();
  state.pool->ShutDown();
  state.common.bar->WaitToFinished();
}

// The end line and metrics of the run.
void recordUploadRunEnd(UploadRunState& state, assist::TimePoint start) {
  state.run.lines().recordRunEnd(start, state.totalFiles.load(), progress::GetSucceedStream(),
                                 progress::GetTotalStream());
}

}  // namespace

Error uploadDir(TransferRun& run, const std::string& bucket, const std::string& keyPrefix,
                const std::string& arcPrefix, const std::string& folder, bool fromLink, const Metadata& meta,
                const std::string& aclType, const std::string& storageClassType) {
  const assist::TimePoint start = run.lines().recordRunStart(RunKind::Upload);
  UploadRunState state(run);
  startUploadRun(state, meta, aclType, storageClassType);
  Error scanErr = submitUploadTask(state, bucket, keyPrefix, arcPrefix, folder, fromLink);

  drainUploadRun(state);

  if (!run.settings().snapshot.empty() && state.snapshot) {
    if (Error err = state.snapshot->rewrite()) return err;
  }
  // A dry run archives nothing, so it removes no folder either; nor does a
  // folder reached through a link, whose files are archived as copies.
  if (!arcPrefix.empty() && !fromLink && !run.aborted() && !run.settings().dryRun)
    cleanUpArchivedFolders(run.progress(), run.files(), {folder});
  recordUploadRunEnd(state, start);

  if (scanErr) {
    run.lines().logError(scanErr, assist::Level::ERROR,
                         assist::Sprintf("List local files in local folder [%s] failed", folder));
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

namespace {

// A source path of a multi-source run, absolute, as lstat (or, for a
// followed link, stat of its target) found it.
struct SourcePath {
  std::string path;  // what is uploaded (a followed link's target)
  struct stat info {};
  bool linkToFolder = false;
  std::string linkFolder;  // the link's own folder key, unless -flat
  std::string link;        // a followed link's own path
};

// Resolves one source path; the error is booked as one failed item.
assist::Result<SourcePath> resolveSourcePath(UploadRunState& state, const std::string& bucket,
                                             const std::string& keyPrefix, const std::string& path) {
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) {
    Error err = Error::New(ec.message());
    recordPrepareFailed(state, bucket, keyPrefix, path,
                        assist::Sprintf("Get file path [%s] failed, [%s]", path, err.Text()));
    return err;
  }
  LocalFiles& files = state.run.files();
  SourcePath source;
  source.path = absolute;
  if (files.statPath(absolute.c_str(), &source.info, false) != 0) {
    Error err = errnoError(errno);
    recordPrepareFailed(state, bucket, keyPrefix, path,
                        assist::Sprintf("Gte file [%s] status faied, [%s]", absolute, err.Text()));
    return err;
  }
  if (!S_ISLNK(source.info.st_mode)) return source;
  if (!state.run.options().followLinks) {
    struct stat target {};
    if (files.statPath(absolute.c_str(), &target, true) == 0 && S_ISDIR(target.st_mode)) source.info = target;
    return source;
  }
  char* real = files.realPath(absolute.c_str());
  struct stat target {};
  if (real == nullptr || files.statPath(real, &target, true) != 0) {
    Error err = errnoError(errno);
    if (real) ::free(real);
    recordPrepareFailed(state, bucket, keyPrefix, path,
                        assist::Sprintf("Get real path for path [%s] failed, [%s]", absolute, err.Text()));
    return err;
  }
  source.link = absolute;
  source.path = real;
  ::free(real);
  source.info = target;
  source.linkToFolder = S_ISDIR(target.st_mode);
  if (source.linkToFolder && !state.run.settings().flat) source.linkFolder = relativeFolderKey(absolute);
  return source;
}

// One folder among the sources: its scan under the key prefix (and the
// link's name, for a followed link).
Error uploadSourceFolder(UploadRunState& state, const std::string& bucket, const std::string& keyPrefix,
                         const SourcePath& source, std::vector<std::string>& archivedFolders) {
  TransferRun& run = state.run;
  const std::string& arcDir = run.settings().arcDir;
  const std::string& toUpload = source.path;
  if (!run.options().recursive) {
    const std::string text = assist::Sprintf("Must pass -r to upload folder [%s]!", toUpload);
    recordPrepareFailed(state, bucket, keyPrefix, toUpload, text);
    return Error::New(text);
  }
  if (!arcDir.empty() && toUpload == arcDir) {
    const std::string text =
        assist::Sprintf("The folder [%s] to be uploaded and the archive dir are same!", toUpload);
    recordPrepareFailed(state, bucket, keyPrefix, toUpload, text);
    return Error::New(text);
  }
  assist::DoLog(assist::Level::INFO,
                "Upload objects from local folder [%s] to cloud folder [%s] in the bucket [%s]", toUpload,
                keyPrefix, bucket);
  std::string prefix = keyPrefix;
  std::string arcText = arcDir;
  if (source.linkToFolder) {
    prefix += source.linkFolder;
    if (!arcText.empty()) arcText = withSlash(arcText) + source.linkFolder;
  }
  if (Error err = submitUploadTask(state, bucket, prefix, arcText, toUpload, source.linkToFolder)) {
    doLogError(err, assist::Level::ERROR,
               assist::Sprintf("List local files in folder [%s] failed", toUpload));
    return err;
  }
  // A linked folder's files are archived as copies: its tree is the link
  // target's, and nothing of it is removed.
  if (!arcText.empty() && !source.linkToFolder) archivedFolders.push_back(toUpload);
  return Error();
}

// One source path: a folder is scanned, a file is one upload job.
Error uploadFileOrFolder(UploadRunState& state, const std::string& bucket, const std::string& keyPrefix,
                         const std::string& path, std::vector<std::string>& archivedFolders) {
  auto resolved = resolveSourcePath(state, bucket, keyPrefix, path);
  if (!resolved.ok()) return resolved.error();
  const SourcePath& source = *resolved;
  if (S_ISDIR(source.info.st_mode))
    return uploadSourceFolder(state, bucket, keyPrefix, source, archivedFolders);

  const std::string& arcDir = state.run.settings().arcDir;
  const std::string name = std::filesystem::path(source.path).filename().string();
  const std::string arcPath = arcDir.empty() ? std::string() : withSlash(arcDir) + name;
  const int64_t size = source.info.st_size;
  state.count(size);
  ObjectJob job = localUploadJob(state.common, bucket, keyPrefix + name, arcPath, source.path, source.info);
  // A link given as the source: archived as a copy, and the link goes.
  job.throughLink = !source.link.empty();
  job.localLink = source.link;
  submitJob(*state.pool, [&state, job = std::move(job)]() {
    return JobResult{uploadFile(state.run, job), job.localStat.st_size, 1};
  });
  return Error();
}

}  // namespace

Error uploadMultiFilesOrFolders(TransferRun& run, const std::string& bucket, const std::string& keyPrefix,
                                const std::vector<std::string>& paths, const Metadata& meta,
                                const std::string& aclType, const std::string& storageClassType) {
  const assist::TimePoint start = run.lines().recordRunStart(RunKind::Upload);
  UploadRunState state(run);
  startUploadRun(state, meta, aclType, storageClassType);

  std::vector<std::string> archivedFolders;
  std::vector<Error> kept;
  int errorCount = 0;
  for (const std::string& raw : paths) {
    const std::string path = assist::TrimSpace(raw);
    if (Error err = uploadFileOrFolder(state, bucket, keyPrefix, path, archivedFolders)) {
      ++errorCount;
      if (kept.size() < 2) kept.push_back(err);
    }
  }

  drainUploadRun(state);

  if (!run.settings().arcDir.empty() && !archivedFolders.empty() && !run.aborted() &&
      !run.settings().dryRun) {
    cleanUpArchivedFolders(run.progress(), run.files(), archivedFolders);
  }
  recordUploadRunEnd(state, start);

  if (errorCount > 0) {
    for (const Error& err : kept) {
      if (std::string text = errorLineText(err); !text.empty()) run.lines().consoleLine(text);
    }
    if (errorCount > 2) {
      run.lines().console(
          "Upload file list failed large than max print size [%d]. Please checkout the failed records file "
          "to "
          "lookup all failed message.\n",
          2);
    }
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

}  // namespace engine
