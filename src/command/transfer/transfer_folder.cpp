// The folder and multi-source upload: folder objects, the local folder scan
// that feeds the job pool, and the runs that own the pool, the bar, the
// counters and the summary.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/hint.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/listing.h"
#include "command/misc.h"
#include "command/result.h"
#include "command/transfer/archive.h"
#include "command/transfer/engine_util.h"
#include "command/transfer/scan.h"
#include "command/transfer/snapshot.h"
#include "command/transfer/transfer.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"

namespace command {

namespace {

// Uploads local folders, or a list of files and folders, through a job pool. A run object holds
// the counters, and its params carry the pool, bar, limiter and pointers to those counters into
// each walk. The scan hands its entries to takeScanEntry, which books failures, applies the
// filters and the prompt, and queues a job that uploads a file or creates a folder object. A run
// has to go in the order start, submit, drain: the totals are complete only after the scan, and
// archive cleanup, snapshot rewrite and summary depend on finished jobs.
constexpr char kFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";

Error errnoError(int code) {
  return Error::New(std::strerror(code));
}

// An empty text stays empty instead of turning into "/", while "a" becomes "a/" and "a/" is left
// alone.
std::string withSlash(const std::string& text) {
  if (text.empty() || text.back() == '/') return text;
  return text + "/";
}

}  // namespace

// --- one folder object -------------------------------------------------------

std::pair<bool, Error> transferCommand::ensureKeyForFolder(const std::string& bucket,
                                                           const std::string& objectKey) const {
  // The pair has three meanings: {false, no error} says the folder object exists, {true, error}
  // says it should be created, and {false, error} says its state could not be determined. A
  // missing client falls into the last group.
  auto client = getMainClient();
  if (!client) return {false, Error::New("no client")};
  auto meta = getObjectMetadataByClient(bucket, objectKey, "", *client, payer);
  if (meta.ok()) return {false, Error()};
  const auto* service = meta.error().As<assist::ServiceErrorDetail>();
  // An answer from 300 to 499 counts as "not there", so 404 leads to an upload attempt, and so
  // does 403. A timeout status 408, a 5xx status or an error without a service status proves
  // nothing about the object and is passed on as unknown.
  if (service && service->status() >= 300 && service->status() <= 499 && service->status() != 408) {
    return {true, meta.error()};
  }
  return {false, meta.error()};
}

// Runs after the folder object has been stored, so a failed archive step is recorded as a warning
// and leaves the result of the upload as it was.
void transferCommand::archiveFolderCommit(const std::string& bucket, const std::string& objectKey,
                                          const std::string& arcPath, const std::string& folderUrl,
                                          const std::string& sizeText) {
  Error err = archiveFolder(folderUrl, arcPath);
  if (!err) {
    assist::doLog(assist::Level::INFO, "Archive folder %s --> %s succeed", folderUrl, arcPath);
    return;
  }
  const std::string text =
      assist::Sprintf("Archive folder %s --> %s failed due to %s", folderUrl, arcPath, err.Text());
  recordWarnMessage(text, assist::Sprintf("%s, %s --> zek://%s/%s, warn message [%s]", sizeText, folderUrl,
                                          bucket, objectKey, text));
}

// Creates one folder object and returns failed, skipped or done. The checks run in a fixed order:
// early failure, abort, the update test, dry run, then the request. recordMode picks the outlets:
// kRecordReport writes to the result files, kRecordConsole prints, and kRecordBoth does both.
int transferCommand::uploadFolder(const std::string& bucket, const std::string& objectKey,
                                  const std::string& arcPath, const std::string& folderUrl,
                                  const struct stat& folderStat, const std::string& aclType,
                                  const std::string& storageClassType,
                                  std::shared_ptr<progress::SingleBarChan> barCh, int recordMode,
                                  const Error& fastFailed) {
  (void)folderStat;
  const std::string sizeText = normalizeBytes(0);
  const bool toReport = recordMode == kRecordBoth || recordMode == kRecordReport;
  const bool toConsole = recordMode == kRecordConsole || recordMode == kRecordBoth;
  if (fastFailed) {
    failedLogger->doRecord("%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", sizeText,
                           folderUrl, bucket, objectKey, fastFailed.Text());
    return kResultFailed;
  }
  // The abort flag is looked at here just for kRecordReport, the mode the queued jobs use, so jobs
  // still waiting in the pool end quickly once the run is aborted.
  if (recordMode == kRecordReport && isAborted()) {
    failedLogger->doRecord("%s, %s --> zek://%s/%s, n/a, n/a, error code [%s], error message [%s], n/a",
                           sizeText, folderUrl, bucket, objectKey, "AbortError", "Task is aborted");
    return kResultFailed;
  }
  // The trailing slash is what marks the object as a folder: "photos" becomes "photos/", and an
  // empty key becomes "/".
  const std::string folderKey = objectKey.empty() || objectKey.back() != '/' ? objectKey + "/" : objectKey;

  if (update) {
    auto [needed, err] = ensureKeyForFolder(bucket, folderKey);
    if (!needed) {
      if (err) {
        if (toReport) {
          failedLogger->doRecord(
              "%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [skip since the status of source is "
              "unknown], n/a",
              sizeText, folderUrl, bucket, folderKey);
        }
        if (toConsole) {
          printf("\n%s --> zek://%s/%s, skip since the status of source is unknown", folderUrl, bucket,
                 folderKey);
        }
        return kResultFailed;
      }
      // This one unit matches the one that submitUploadItem added to the progress total for a
      // folder, whose size counts as 0. The dry run and the successful upload send the same unit.
      if (barCh) barCh->Send(1);
      if (toReport) {
        succeedLogger->doRecord(
            "%s, n/a, %s --> zek://%s/%s, n/a, n/a, success message [skip since the source is not changed], "
            "n/a",
            sizeText, folderUrl, bucket, folderKey);
      }
      if (toConsole)
        printf("\n%s --> zek://%s/%s, skip since the source is not changed", folderUrl, bucket, folderKey);
      return kResultSkipped;
    }
  }

  // Placed after the update test, so a dry run with update still asks the server and reports an
  // existing folder as skipped.
  if (dryRun) {
    if (barCh) barCh->Send(1);
    if (toReport) {
      succeedLogger->doRecord("%s, n/a, %s --> zek://%s/%s, n/a, n/a, success message [dry run done], n/a",
                              sizeText, folderUrl, bucket, folderKey);
    }
    if (toConsole) printf("\n%s --> zek://%s/%s, dry run done", folderUrl, bucket, folderKey);
    return kResultDone;
  }

  const assist::TimePoint start = assist::GetUtcNow();
  Error err;
  std::string requestId;
  int status = 0;
  auto client = getMainClient();
  if (!client) {
    err = Error::New("no client");
  } else {
    zek::PutObjectInput input;
    input.Bucket = bucket;
    input.Key = folderKey;
    input.ACL = aclType;
    input.StorageClass = storageClassType;
    input.ContentLength = 0;
    input.RequestPayer = payer;
    auto out = client->PutObject(input);
    if (out.ok()) {
      requestId = out->RequestId;
      status = out->StatusCode;
      // Archiving waits for the successful answer, so a folder whose object could not be stored
      // stays where it is.
      if (!arcPath.empty()) {
        assist::doLog(assist::Level::INFO, "Start archive folder [%s]", folderUrl);
        archiveFolderCommit(bucket, folderKey, arcPath, folderUrl, sizeText);
      }
    } else {
      err = out.error();
    }
  }
  const int64_t cost = costMillis(start);

  if (toReport) {
    if (err) {
      // checkAbort is reached just when the result goes to the report files; a run that prints to
      // the console alone logs the error further down without it.
      ErrorInfo info = checkAbort(err, {401, 405, 403});
      failedLogger->doRecord(
          "%s, %s --> zek://%s/%s, cost [%d], status [%d], error code [%s], error message [%s], request id "
          "[%s]",
          sizeText, folderUrl, bucket, folderKey, cost, info.status, info.code, info.message, info.requestId);
    } else {
      succeedLogger->doRecord(
          "%s, n/a, %s --> zek://%s/%s, cost [%d], status [%d], success message [succeed], request id [%s]",
          sizeText, folderUrl, bucket, folderKey, cost, status, requestId);
    }
  }
  // Limited to kRecordReport, so a call made with kRecordBoth writes its report line but books no
  // cost.
  if (recordMode == kRecordReport) bookCost(cost);
  if (toConsole) {
    if (err) {
      logError(err, assist::Level::INFO,
               assist::Sprintf("Upload failed, %s --> zek://%s/%s, cost [%d]", folderUrl, bucket, folderKey,
                               cost));
    } else {
      printf("\nUpload successfully, %s --> zek://%s/%s, cost [%d]", folderUrl, bucket, folderKey, cost);
      assist::doLog(assist::Level::DEBUG,
                    "Upload successfully, %s --> zek://%s/%s, cost [%d], request id [%s]", folderUrl, bucket,
                    folderKey, cost, requestId);
    }
  }
  if (err) return kResultFailed;
  if (barCh) barCh->Send(1);
  return kResultDone;
}

// --- the local folder scan ----------------------------------------------------

void transferCommand::recordPrepareFailed(const std::string& bucket, const std::string& objectKey,
                                          const std::string& path,
                                          std::atomic<int64_t>* totalBytesForProgress,
                                          std::atomic<int64_t>* totalFiles, const std::string& message) {
  // Books an item that failed before it could become a pool job. It adds one file and one unit of
  // progress, so the totals include it, and then reports the failure with 0 bytes and 0 items,
  // where a queued upload reports its size and 1. Both counters and the failed log may be null.
  if (totalFiles) totalFiles->fetch_add(1);
  if (totalBytesForProgress) totalBytesForProgress->fetch_add(1);
  assist::doLog(assist::Level::ERROR, "Error happened when dealing with file path [%s], error message [%s]",
                path, message);
  if (failedLogger) {
    failedLogger->doRecord("n/a, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", path, bucket,
                           objectKey, message);
  }
  handleExecResultTransAction(std::any(kResultFailed), 0, 0);
}

namespace {

// The whole-folder access-time check of -at: every file of the tree must
// have been read inside the time range.
bool accessTimesInRange(transferCommand& cmd, const std::string& folder) {
  // Makes a separate pass over the tree before the upload walk. The first file read outside the
  // range produces an error, and that error, like a failure of the scan itself, turns into false.
  // Folders and skipped entries are not tested.
  ScanOptions options;
  options.link = cmd.link;
  options.sequential = true;
  // A local context keeps this pass apart from the upload walk, which uses the command itself as
  // its scan context.
  scanContext ctx;
  Error err = scanLocalFolder(
      folder, options,
      [&](const ScanEntry& entry) -> Error {
        // A failed entry is booked by the upload walk itself.
        if (entry.kind != ScanEntryKind::File) return Error();
        const assist::TimePoint atime = assist::GetFileAccessTime(&entry.info);
        if (cmd.matchLastAccessTime(atime)) return Error();
        Error notMatched = Error::New("file access time not match time range");
        doLogError(notMatched, assist::Level::ERROR,
                   assist::Sprintf("file [%s] access time [%s] not in range [%s]", entry.path,
                                   assist::FormatTime(atime, assist::kIsoLayout), cmd.timeRange));
        return notMatched;
      },
      ctx);
  return !err;
}

using UploadScanParams = transferCommand::UploadScanParams;

// What every job of one upload walk shares. A queued job holds only its own
// entry's paths, key and status besides a pointer to this.
struct UploadWalk {
  // A plain pointer, so the command has to outlive the queued jobs. The same goes for the counters
  // that params points to.
  transferCommand* cmd = nullptr;
  std::string bucket;
  UploadScanParams params;
  // Null when the run uses no snapshot; both the skip test and the recording of results check for
  // that.
  std::shared_ptr<UploadSnapshot> snap;
};

// One file or folder of the walk, as its upload job needs it.
struct UploadItem {
  // Copied out of the scan entry, because the job may run after the scan callback has returned.
  // info is the status seen by the scan, not a fresh one.
  std::string key;
  std::string archivePath;
  std::string path;
  struct stat info {};
};

ScanOptions uploadScanOptions(const transferCommand& cmd, const std::string& keyPrefix,
                              const std::string& arcPrefix, bool fromLink) {
  ScanOptions options;
  options.keyPrefix = keyPrefix;
  options.archivePrefix = arcPrefix;
  options.flat = cmd.flat;
  options.link = cmd.link;
  options.fromLink = fromLink;
  // Following links forces the sequential scan whatever the setting says.
  options.sequential = configTrue("memoryEconomicalScanForUpload") || cmd.link;
  options.panicOnLinkLoop = configTrue("panicForSymbolicLinkCircle");
  // Passed by address, so an abort raised by a running job is visible to the scan while it is
  // still walking.
  options.abort = &cmd.abort;
  return options;
}

// The totals are raised before the job is queued, so a job that finishes at once is already
// counted. A folder adds 0 bytes and 1 unit, an empty file the same, and a 10-byte file adds 10 to
// both.
void submitUploadItem(const std::shared_ptr<const UploadWalk>& walk, const ScanEntry& entry, bool folder) {
  const UploadScanParams& params = walk->params;
  const int64_t size = folder ? 0 : entry.info.st_size;
  if (!folder) params.totalBytes->fetch_add(size);
  params.totalBytesForProgress->fetch_add(size > 0 ? size : 1);
  params.totalFiles->fetch_add(1);
  // The closure shares the walk and owns its item. The shared pointer keeps bucket, params and
  // snapshot alive until the last job has gone, even though submitUploadTask has returned by then.
  params.pool->ExecuteFunc(
      [walk, folder, item = UploadItem{entry.key, entry.archivePath, entry.path, entry.info}]() -> std::any {
        transferCommand& cmd = *walk->cmd;
        const UploadScanParams& p = walk->params;
        const int code =
            folder
                ? cmd.uploadFolder(walk->bucket, item.key, item.archivePath, item.path, item.info, p.aclType,
                                   p.storageClassType, p.barCh, kRecordReport, Error())
                : cmd.uploadFile(walk->bucket, item.key, item.archivePath, item.path, item.info, p.metadata,
                                 p.aclType, p.storageClassType, p.barCh, p.limiter, kRecordReport, Error());
        // The state the upload planned from: a file changed while it was read
        // fails its upload and so never gets an entry that would skip it.
        if (walk->snap) walk->snap->recordResult(item.path, code, cmd.dryRun, SnapshotState::of(item.info));
        // A folder reports 0 bytes but still counts as one item.
        return cmd.handleExecResultTransAction(std::any(code), folder ? 0 : item.info.st_size, 1);
      });
}

// Books a failed or skipped entry, or filters an accepted one and submits
// its upload job.
void takeScanEntry(const std::shared_ptr<const UploadWalk>& walk, const ScanEntry& entry) {
  transferCommand& cmd = *walk->cmd;
  const std::string& bucket = walk->bucket;
  const UploadScanParams& params = walk->params;
  // An entry reached through a link is reported under the link's path, the one the user can find
  // in the folder. The filters and the upload work on entry.path.
  const std::string& shownPath = entry.linkPath.empty() ? entry.path : entry.linkPath;
  if (entry.kind == ScanEntryKind::Failed) {
    cmd.recordPrepareFailed(bucket, entry.key, shownPath, params.totalBytesForProgress, params.totalFiles,
                            entry.err.Text());
    return;
  }
  // A skipped entry leaves a warning and is added to none of the totals, unlike a failed one.
  if (entry.kind == ScanEntryKind::Skipped) {
    const std::string text = entry.err.Text();
    cmd.recordWarnMessage(text, assist::Sprintf("n/a, %s --> zek://%s/%s, warn message [%s]", shownPath,
                                                bucket, entry.key, text));
    return;
  }
  // Such a key names no object below the prefix, so the entry is dropped without being counted or
  // reported.
  if (entry.key.empty() || entry.key == "/") return;
  // Tested ahead of the filters and the prompt, so the user is not asked about a path the snapshot
  // lets the run skip.
  if (walk->snap) {
    auto verdict = walk->snap->test(entry.path);
    if (!verdict.ok()) {
      // One path that vanished since the walk is one failed item.
      cmd.recordPrepareFailed(bucket, entry.key, entry.path, params.totalBytesForProgress, params.totalFiles,
                              verdict.error().Text());
      return;
    }
    if (*verdict == UploadSnapshot::Verdict::Skip) return;
  }

  const std::string& path = entry.path;
  // Failed and skipped entries have returned by now, so whatever is not a file is treated as a
  // folder.
  const bool folder = entry.kind != ScanEntryKind::File;
  if (folder) {
    // Folders go through the include and exclude patterns just when matchFolder is set, files in
    // any case. Entries that are filtered out return before submitUploadItem and so stay out of
    // the totals.
    if (cmd.matchFolder && (cmd.matchExclude(path) || !cmd.matchInclude(path))) return;
  } else if (cmd.matchExclude(path) || !cmd.matchInclude(path)) {
    return;
  }
  if (!cmd.matchUploadTimeRange(entry.info)) return;
  if (!cmd.force &&
      !confirm(assist::Sprintf("Do you want upload %s [%s] to bucket [%s] ? Please input (y/n) to confirm:",
                               folder ? "folder" : "file", path, bucket))) {
    return;
  }
  if (folder && cmd.disableDirObject) return;
  submitUploadItem(walk, entry, folder);
}

}  // namespace

Error transferCommand::submitUploadTask(const std::string& bucket, const std::string& keyPrefix,
                                        const std::string& arcPrefix, const std::string& folder,
                                        const UploadScanParams& params) {
  // The command serves as the scan context, and a run over several paths comes here once per
  // folder, so the state of the previous walk is cleared first.
  resetScan();
  // A destructor writes the note, so it appears on each way out of the function, early returns
  // included.
  struct AbortNote {
    const transferCommand* cmd;
    ~AbortNote() {
      if (cmd->isAborted()) {
        assist::doLog(assist::Level::ERROR,
                      "Abort to scan due to unexpected 4xx error, please check the failed manifest files to "
                      "locate the root cause");
      }
    }
  } abortNote{this};

  // Here the access-time range is judged for the folder as a whole. If the check cannot be made or
  // does not hold, the reason is printed and an empty Error is returned: nothing is queued, and
  // the caller sees no scan failure.
  if (at && configTrue("accessTimeAccordingFolders")) {
    if (!configTrue("memoryEconomicalScanForUpload")) {
      printf("use the -at option, must set memoryEconomicalScanForUpload value true in config file");
      return Error();
    }
    if (!accessTimesInRange(*this, folder)) {
      printf("the folder's sub-file access time is not in range [%s]", timeRange);
      return Error();
    }
    // The folder has passed as a whole, so the range is cleared before the upload walk tests the
    // single entries in takeScanEntry.
    timeRange.clear();
    gt = 0;
    lt = 0;
  }

  if (!snapshot.empty()) {
    auto loaded = UploadSnapshot::load(snapshot);
    // Returned before the walk begins, so an unreadable snapshot leads to no upload at all.
    if (!loaded.ok()) return loaded.error();
    snapshotMap = *loaded;
  }
  auto walk = std::make_shared<UploadWalk>();
  walk->cmd = this;
  walk->bucket = bucket;
  walk->params = params;
  // The jobs and the command share one snapshot object. That lets uploadDir write out, after the
  // drain, what the jobs recorded in it.
  if (!snapshot.empty()) walk->snap = snapshotMap;
  std::shared_ptr<const UploadWalk> shared = walk;

  // With panicForSymbolicLinkCircle the first loop stops the walk here; the
  // run still waits for the tasks already submitted and closes its reports
  // after them, so no task writes to a closed report.
  return scanLocalFolder(
      folder, uploadScanOptions(*this, keyPrefix, arcPrefix, params.fromLink),
      [&shared](const ScanEntry& entry) -> Error {
        takeScanEntry(shared, entry);
        return Error();
      },
      *this);
}

// --- the runs ------------------------------------------------------------------

namespace {

// Removes the source folders emptied by archiving, with a busy hint.
void cleanUpArchivedFolders(const std::vector<std::string>& folders) {
  // The counter is read by the hint's message function and raised by the removal callback, both
  // through a reference, so the hint is ended before the function returns. With 3 folders removed
  // the message ends in "[3]"; with none it has no number.
  std::atomic<int64_t> removed{0};
  assist::HintV2 hint;
  hint.MessageFunc = [&removed]() {
    const int64_t n = removed.load();
    return assist::Sprintf("Waitting for clean up archive surplus %s",
                           n > 0 ? "[" + std::to_string(n) + "]" : std::string());
  };
  hint.Start();
  removeEmptiedFolders(folders, [&removed](const std::string& path) {
    assist::doLog(assist::Level::INFO, "Delete folder [%s] succeed", path);
    removed.fetch_add(1);
  });
  hint.End();
}

}  // namespace

void transferCommand::startUploadRun(UploadRun& run, const Metadata& meta, const std::string& aclType,
                                     const std::string& storageClassType) {
  auto bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  bar->SetBytes(true);
  bar->SetTemplate(kFolderBarTemplate);
  // As with downloads, the bar starts early just when force rules out prompts; drainUploadRun
  // starts it otherwise. The two conditions have to stay opposites, or the bar would start twice
  // or not at all.
  if (force) bar->Start();
  run.params.metadata = meta;
  run.params.aclType = aclType;
  run.params.storageClassType = storageClassType;
  run.params.pool = concurrent::NewWalkPool(jobs, settings().jobsCacheCount);
  run.params.barCh = bar;
  run.params.limiter = createRateLimiter();
  // These point into run itself. The caller must keep run in place, neither copied nor moved,
  // until drainUploadRun has returned.
  run.params.totalBytes = &run.totalBytes;
  run.params.totalBytesForProgress = &run.totalBytesForProgress;
  run.params.totalFiles = &run.totalFiles;
}

// To be called once, after the last submit. The totals are handed over first because they are
// final only now, then the pool is shut down and the bar is waited for.
void transferCommand::drainUploadRun(UploadRun& run) {
  assist::doLog(assist::Level::INFO, "Number of files to upload [%d], total size to upload [%d(B)]",
                run.totalFiles.load(), run.totalBytes.load());
  progress::SetTotalCount(run.totalFiles.load());
  progress::SetTotalStream(run.totalBytes.load());
  run.params.barCh->SetTotalCount(run.totalBytesForProgress.load());
  if (!force) run.params.barCh->Start();
  run.params.pool->ShutDown();
  run.params.barCh->WaitToFinished();
}

Error transferCommand::uploadDir(const std::string& bucket, const std::string& keyPrefix,
                                 const std::string& arcPrefix, const std::string& folder, bool fromLink,
                                 const Metadata& meta, const std::string& aclType,
                                 const std::string& storageClassType) {
  const assist::TimePoint start = recordStartFuncForUpload();
  UploadRun run;
  startUploadRun(run, meta, aclType, storageClassType);
  // Set before the submit, since submitUploadTask copies the params into the walk.
  run.params.fromLink = fromLink;
  Error scanErr = submitUploadTask(bucket, keyPrefix, arcPrefix, folder, run.params);

  // Runs even when the scan failed: jobs queued before the error still use the counters of this
  // stack frame.
  drainUploadRun(run);

  // The rewrite needs the results of the finished jobs, hence its place after the drain. If it
  // fails, its error is returned at once, and neither the archive cleanup nor the summary takes
  // place.
  if (!snapshot.empty() && snapshotMap) {
    if (Error err = snapshotMap->rewrite()) return err;
  }
  // A dry run archives nothing, so it removes no folder either.
  if (!arcPrefix.empty() && !isAborted() && !dryRun) cleanUpArchivedFolders({folder});
  recordEndWithMetricsV2(start, run.totalFiles.load(), progress::GetSucceedStream(),
                         progress::GetTotalStream());

  // A scan error makes the run incomplete even when each queued upload succeeded.
  if (scanErr) {
    logError(scanErr, assist::Level::ERROR,
             assist::Sprintf("List local files in local folder [%s] failed", folder));
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

Error transferCommand::uploadFileOrFolder(const std::string& bucket, const std::string& keyPrefix,
                                          const std::string& path, const UploadScanParams& params,
                                          std::vector<std::string>& archivedFolders) {
  std::error_code ec;
  // Normalizing works on the text alone, so "/data/x/../a.txt" becomes "/data/a.txt" and links are
  // not resolved. That leaves the link itself for the lstat below.
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) {
    Error err = Error::New(ec.message());
    recordPrepareFailed(bucket, keyPrefix, path, params.totalBytesForProgress, params.totalFiles,
                        assist::Sprintf("Get file path [%s] failed, [%s]", path, err.Text()));
    return err;
  }
  struct stat info {};
  if (::lstat(absolute.c_str(), &info) != 0) {
    Error err = errnoError(errno);
    recordPrepareFailed(bucket, keyPrefix, path, params.totalBytesForProgress, params.totalFiles,
                        assist::Sprintf("Gte file [%s] status faied, [%s]", absolute, err.Text()));
    return err;
  }

  std::string toUpload = absolute;
  std::string linkFolder;
  bool linkToFolder = false;
  // With link set, the target takes the place of the path and its status. Without it the path
  // stays the link's own, and the target's status is used just when it is a folder, so that the
  // folder branch below handles it.
  if (S_ISLNK(info.st_mode)) {
    if (link) {
      char* real = ::realpath(absolute.c_str(), nullptr);
      struct stat target {};
      if (real == nullptr || ::stat(real, &target) != 0) {
        Error err = errnoError(errno);
        // errno has been turned into err before this call, since free could change it. realpath
        // allocates the buffer, so both outcomes have to release it.
        if (real) ::free(real);
        recordPrepareFailed(
            bucket, keyPrefix, path, params.totalBytesForProgress, params.totalFiles,
            assist::Sprintf("Get real path for path [%s] failed, [%s]", absolute, err.Text()));
        return err;
      }
      toUpload = real;
      ::free(real);
      info = target;
      linkToFolder = S_ISDIR(target.st_mode);
      // Derived from the link's path, not from the target, so the objects are filed under the
      // place where the link stands. A flat upload leaves it empty.
      if (linkToFolder && !flat) linkFolder = getRelativeFolder(absolute);
    } else {
      struct stat target {};
      if (::stat(absolute.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) info = target;
    }
  }

  std::string arcText = arcDir;
  if (S_ISDIR(info.st_mode)) {
    // A folder without recursive is booked as one failed item, and the error goes back to the
    // caller, which carries on with the next path.
    if (!recursive) {
      const std::string text = assist::Sprintf("Must pass -r to upload folder [%s]!", toUpload);
      recordPrepareFailed(bucket, keyPrefix, toUpload, params.totalBytesForProgress, params.totalFiles, text);
      return Error::New(text);
    }
    // Compares plain text, so it catches the case where both paths are spelled alike.
    if (!arcDir.empty() && toUpload == arcDir) {
      const std::string text =
          assist::Sprintf("The folder [%s] to be uploaded and the archive dir are same!", toUpload);
      recordPrepareFailed(bucket, keyPrefix, toUpload, params.totalBytesForProgress, params.totalFiles, text);
      return Error::New(text);
    }
    assist::doLog(assist::Level::INFO,
                  "Upload objects from local folder [%s] to cloud folder [%s] in the bucket [%s]", toUpload,
                  keyPrefix, bucket);
    std::string prefix = keyPrefix;
    if (linkToFolder) {
      // The same part is added to the key prefix and to the archive folder, so both trees keep the
      // same layout.
      prefix += linkFolder;
      if (!arcText.empty()) arcText = withSlash(arcText) + linkFolder;
    }
    // A copy, so fromLink applies to this path alone. Its counter pointers still lead to the
    // shared run.
    UploadScanParams scanParams = params;
    scanParams.fromLink = linkToFolder;
    if (Error err = submitUploadTask(bucket, prefix, arcText, toUpload, scanParams)) {
      doLogError(err, assist::Level::ERROR,
                 assist::Sprintf("List local files in folder [%s] failed", toUpload));
      return err;
    }
    // Noted just for a scan without an error. The folders are removed later, after the drain,
    // because the queued jobs still read from them.
    if (!arcText.empty()) archivedFolders.push_back(toUpload);
    return Error();
  }

  // The name comes from the resolved path: a followed link "latest" to "/b/v2.txt" is stored as
  // keyPrefix plus "v2.txt". keyPrefix is joined as it stands, so it has to end in a slash to act
  // as a folder.
  const std::string name = std::filesystem::path(toUpload).filename().string();
  const std::string fileKey = keyPrefix + name;
  const std::string arcPath = arcText.empty() ? std::string() : withSlash(arcText) + name;
  const int64_t size = info.st_size;
  params.totalBytes->fetch_add(size);
  params.totalBytesForProgress->fetch_add(size > 0 ? size : 1);
  params.totalFiles->fetch_add(1);
  // params is captured by value, which keeps the pool, bar and limiter handles for the job; the
  // counters behind its pointers belong to the caller's run.
  params.pool->ExecuteFunc([this, bucket, fileKey, arcPath, toUpload, info, params]() -> std::any {
    int code = uploadFile(bucket, fileKey, arcPath, toUpload, info, params.metadata, params.aclType,
                          params.storageClassType, params.barCh, params.limiter, kRecordReport, Error());
    return handleExecResultTransAction(std::any(code), info.st_size, 1);
  });
  return Error();
}

Error transferCommand::uploadMultiFilesOrFolders(const std::string& bucket, const std::string& keyPrefix,
                                                 const std::vector<std::string>& paths, const Metadata& meta,
                                                 const std::string& aclType,
                                                 const std::string& storageClassType) {
  const assist::TimePoint start = recordStartFuncForUpload();
  UploadRun run;
  startUploadRun(run, meta, aclType, storageClassType);

  std::vector<std::string> archivedFolders;
  std::vector<Error> kept;
  int errorCount = 0;
  for (const std::string& raw : paths) {
    const std::string path = assist::TrimSpace(raw);
    // A failing path does not stop the others. It was already booked as a failed item, and the
    // first two errors are kept to be printed at the end.
    if (Error err = uploadFileOrFolder(bucket, keyPrefix, path, run.params, archivedFolders)) {
      ++errorCount;
      if (kept.size() < 2) kept.push_back(err);
    }
  }

  drainUploadRun(run);

  // Placed after the drain, because the jobs do the archiving and a folder can be empty only once
  // they are done. An aborted run or a dry run leaves the source folders alone.
  if (!arcDir.empty() && !archivedFolders.empty() && !isAborted() && !dryRun) {
    cleanUpArchivedFolders(archivedFolders);
  }
  recordEndWithMetricsV2(start, run.totalFiles.load(), progress::GetSucceedStream(),
                         progress::GetTotalStream());

  // Errors are printed after the bar has finished. With 5 failed paths the first two are shown,
  // followed by the pointer to the failed records; with 2 there is no such pointer.
  if (errorCount > 0) {
    for (const Error& err : kept) printError(err);
    if (errorCount > 2) {
      printf(
          "Upload file list failed large than max print size [%d]. Please checkout the failed records file "
          "to "
          "lookup all failed message.\n",
          2);
    }
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

}  // namespace command
