// The checks around the download of one object: before its bytes (a fast
// failure, -u, a dry run), of its source while they come, and of the file
// they made.
#include "engine/download_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/text.h"
#include "engine/console.h"
#include "engine/download_bookings.h"
#include "engine/download_claims.h"
#include "engine/engine_util.h"
#include "engine/error_info.h"
#include "engine/errors.h"
#include "engine/values.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "zek/client.h"

namespace engine {

using assist::Error;

namespace {

Error osError(const std::string& op, const std::string& path, int code) {
  return assist::MakeOsError(op, path, code);
}

// The skip of -u or of a dry run: the bar and the finished bytes advance as
// for a download.
void advanceSkipped(progress::SingleBarChan* bar, int64_t size) {
  // An empty object still sends 1, so its bar moves, while the finished bytes get the true 0.
  if (bar) bar->Send64(size > 0 ? size : 1);
  progress::AddFinishedStream(size);
}

// -u: Failed or Skipped when the download is not needed, else none.
std::optional<Outcome> precheckUpdate(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts) {
  const std::string& srcText = texts.source;
  const std::string& sizeText = texts.size;
  const std::string& fileUrl = job.localPath;
  const RecordMode recordMode = job.recordMode;
  const bool reports = recordMode == RecordMode::Both || recordMode == RecordMode::Report;
  auto [needed, err] =
      ensureKeyForDownload(job.planned, job.lookupErr, statOf(job), recordMode, job.object.key);
  // A needed download may come with an error, as after a 404. That error is not booked here: the
  // download goes ahead.
  if (needed) return std::nullopt;
  if (err) {
    if (reports) {
      run.lines().failed(
          "%s, %s%s --> %s, n/a, n/a, n/a, error message [skip since the status of source is "
          "unknown], "
          "n/a",
          sizeText, texts.object, texts.version, fileUrl);
    }
    if (recordMode != RecordMode::Report) {
      run.lines().console("%s --> %s, skip since the status of source is unknown", srcText, fileUrl);
    }
    return Outcome::Failed;
  }
  // The file kept is this key's: in a folder run no later key may replace
  // it, nor keep it as its own where the file system takes two names for it.
  if (job.bookings && !job.object.key.ends_with("/")) {
    // Keys ending in "/" pass without a booking. For the others a refusal turns the skip into a
    // failure, and it comes before the bar advances, so a refused key adds no finished bytes here.
    if (Error taken = job.bookings->keepExisting(run.files(), fileUrl, job.root, job.object.key,
                                                 job.hasStat ? &job.localStat : nullptr)) {
      // Booked as a plan's refusal is (a folder run books in its reports).
      run.lines().failed("%s, %s%s --> %s, n/a, n/a, n/a, error message [%s], n/a", sizeText, texts.object,
                         texts.version, fileUrl, taken.Text());
      return Outcome::Failed;
    }
  }
  advanceSkipped(job.bar.get(), job.planned ? job.planned->Size : 0);
  if (reports) {
    run.lines().succeed(
        "%s, n/a, %s%s --> %s, n/a, n/a, success message [skip since the source is not "
        "changed], n/a",
        sizeText, texts.object, texts.version, fileUrl);
  }
  if (recordMode != RecordMode::Report) {
    run.lines().console("%s, %s --> %s, skip since the source is not changed", sizeText, srcText, fileUrl);
  }
  return Outcome::Skipped;
}

// A dry run's result: nothing is sent.
Outcome dryRunDownload(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts) {
  const std::string& srcText = texts.source;
  const std::string& sizeText = texts.size;
  const std::string& fileUrl = job.localPath;
  const RecordMode recordMode = job.recordMode;
  const bool reports = recordMode == RecordMode::Both || recordMode == RecordMode::Report;
  // Both failures of a dry run end here. Report lines are written in Both and Report mode and
  // console text in every mode but Report, so Both gets the two.
  const auto failed = [&](const Error& err) {
    if (reports) {
      run.lines().failed("%s, %s%s --> %s, n/a, n/a, n/a, error message [dry run done with error - %s], n/a",
                         sizeText, texts.object, texts.version, fileUrl, err.Text());
    }
    if (recordMode != RecordMode::Report) {
      run.lines().logError(err, assist::Level::INFO,
                           assist::Sprintf("\nDownload dry run failed, %s --> %s", srcText, fileUrl));
    }
    return Outcome::Failed;
  };
  // A failed lookup ends the dry run before the booking, so a key whose object could not be looked
  // up claims no local path here.
  if (job.lookupErr) return failed(job.lookupErr);
  // Booked as the run would put the file in place: a key the run would
  // refuse is refused here.
  if (job.bookings) {
    if (Error taken = job.bookings->plan(run.files(), fileUrl, job.root, job.object.key,
                                         job.object.key.ends_with("/"))) {
      return failed(taken);
    }
  }
  // Without planned attributes the size counts as 0, which still moves the bar by one.
  advanceSkipped(job.bar.get(), job.planned ? job.planned->Size : 0);
  if (reports) {
    run.lines().succeed("%s, n/a, %s%s --> %s, n/a, n/a, success message [dry run done], n/a", sizeText,
                        texts.object, texts.version, fileUrl);
  }
  if (recordMode != RecordMode::Report) {
    run.lines().console("\nDownload dry run successfully, %s, %s --> %s", sizeText, srcText, fileUrl);
  }
  return Outcome::Done;
}

}  // namespace

assist::Result<MetaContext> getObjectMetadataBySignedUrl(const zek::ZekClient& client,
                                                         const SignedSource& source) {
  auto reply = client.GetObjectWithSignedUrl(source.url, {});
  // A failed request returns before the reply is touched; everything below reads the headers of a
  // reply that came.
  if (!reply.ok()) return reply.error();
  // A signed GET allows no HEAD: the body is closed unread.
  if (reply->Body) reply->Body->Close();
  MetaContext meta;
  meta.Size = reply->ContentLength;
  meta.ETag = reply->ETag;
  meta.LastModified = reply->LastModified;
  meta.RequestId = reply->RequestId;
  meta.ContentType = reply->ContentType;
  meta.Metadata = reply->Metadata;
  return meta;
}

Error checkSourceChangedForDownload(const zek::ZekClient& client, const std::string& bucket,
                                    const std::string& objectKey, const std::string& versionId,
                                    const PlannedTime& planned, std::atomic<int32_t>* abortFlag,
                                    const std::string& payer) {
  // A fresh HEAD is compared with what was planned. A 404 or a time that does not match stops the
  // download, while a 503, say, proves no change and lets it go on.
  auto head = getObjectMetadataByClient(bucket, objectKey, versionId, client, payer);
  if (!head.ok()) {
    if (hasStatus(head.error(), 404)) {
      // Raised before the return, so others that watch the same flag can stop without waiting for
      // this error to reach them.
      raise(abortFlag);
      return Error::New(
          assist::Sprintf("Source object [%s] in the bucket [%s] doesnot exist", objectKey, bucket));
    }
    return Error();
  }
  if (!ReplyTimeMatches(planned, unixSeconds(head->LastModified))) {
    raise(abortFlag);
    return sourceChangedError(bucket, objectKey);
  }
  return Error();
}

// The arguments come as bucket, key but the message shows the key first, hence the swapped order
// in the format call.
Error sourceChangedError(const std::string& bucket, const std::string& key) {
  if (bucket.empty()) return Error::New(assist::Sprintf("Source object [%s] changed", key));
  return Error::New(assist::Sprintf("Source object [%s] in the bucket [%s] changed", key, bucket));
}

// The pair has three uses: {true, none} to download, {false, none} to skip, and an error whose
// flag tells whether to try the download all the same. If either the local file or the object's
// attributes are missing there is nothing to compare, and the answer is to download.
std::pair<bool, Error> ensureKeyForDownload(const MetaContext* meta, const Error& headErr,
                                            const struct stat* fileStat, RecordMode recordMode,
                                            const std::string& objectKey) {
  if (headErr) {
    // An error that is no ZekError counts as status 0. So 404 gives true and the download goes
    // ahead, while 0, 408 and 503 give false, which precheckUpdate books as a failure with the
    // source's status unknown.
    const int status = headErr.As<zek::ZekError>() ? serviceStatus(headErr) : 0;
    return {status >= 300 && status < 500 && status != 408, headErr};
  }
  if (fileStat && meta) {
    if (S_ISDIR(fileStat->st_mode)) {
      // A folder already in place satisfies a marker key such as "a/b/" in Report mode. In the
      // other modes, or for a key without the slash, the answer is still to download.
      return {!(recordMode == RecordMode::Report && objectKey.ends_with("/")), Error()};
    }
    // Another size settles it whichever side is newer: a local file of 5 bytes against an object
    // of 8 is fetched even when its own time is later.
    if (fileStat->st_size != meta->Size) return {true, Error()};
    // The nanoseconds are kept so that a file's time is not rounded down to its second. With the
    // file at 10.3 s, an object of 10 s is skipped and one of 11 s is fetched; equal times skip as
    // well.
    const auto local = std::chrono::time_point_cast<assist::TimePoint::duration>(
        std::chrono::system_clock::time_point(std::chrono::seconds(fileStat->st_mtim.tv_sec)) +
        std::chrono::nanoseconds(fileStat->st_mtim.tv_nsec));
    return {meta->LastModified > local, Error()};
  }
  return {true, Error()};
}

const struct stat* statOf(const ObjectJob& job) {
  // The pointer leads into `job` and holds only as long as the job does. Without hasStat the
  // struct is not to be read, so callers get null.
  return job.hasStat ? &job.localStat : nullptr;
}

// The order decides which result is booked: a failure of the plan, then an abort, then -u, then
// the dry run. With both settings on, an unchanged object is therefore booked as skipped, and only
// one that needs a download reaches the dry run.
std::optional<Outcome> precheckDownload(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts) {
  const std::string& sizeText = texts.size;
  const std::string& fileUrl = job.localPath;
  if (job.fastFailed) {
    run.lines().failed("%s, %s%s --> %s, n/a, n/a, n/a, error message [%s], n/a", sizeText, texts.object,
                       texts.version, fileUrl, job.fastFailed.Text());
    return Outcome::Failed;
  }
  // The abort is looked at in Report mode alone; in the other modes a job goes on to the checks
  // below.
  if (job.recordMode == RecordMode::Report && run.aborted()) {
    run.lines().failed("%s, %s%s --> %s, n/a, n/a, error code [%s], error message [%s], n/a", sizeText,
                       texts.object, texts.version, fileUrl, "AbortError", "Task is aborted");
    return Outcome::Failed;
  }
  if (run.settings().update) {
    // No value means that the download is needed, not that the checks are over: a dry run must
    // still stop it below.
    if (auto code = precheckUpdate(run, job, texts)) return code;
  }
  if (!run.settings().dryRun) return std::nullopt;
  return dryRunDownload(run, job, texts);
}

Error verifyDownloadedLength(TransferRun& run, const ObjectJob& job, int64_t size, const std::string& target,
                             const std::string& requestId, const DownloadTexts& texts) {
  struct stat st {};
  // A path that cannot be looked at proves nothing about its length, so the download keeps its
  // success and the trouble is booked as a warning. The two texts differ in how they name the
  // source: a signed URL has its display text in place of a bucket.
  if (run.files().statPath(target.c_str(), &st, false) != 0) {
    const std::string& objectKey = job.object.key;
    const std::string message =
        job.signedSource
            ? assist::Sprintf(
                  "Download file [%s] from key [%s] of [%s] successfully - but can not verify "
                  "length - %s",
                  target, objectKey, job.signedSource->display, osError("stat", target, errno).Text())
            : assist::Sprintf(
                  "Download file [%s] from key [%s] in the bucket [%s] successfully - but can not "
                  "verify "
                  "length - %s",
                  target, objectKey, job.object.bucket, osError("stat", target, errno).Text());
    run.lines().bookWarning(message, assist::Sprintf("%s, %s --> %s, warn message [%s]", texts.size,
                                                     texts.source, target, message));
    return Error();
  }
  // A folder's st_size is the file system's own figure and has no relation to the object's length,
  // so it is not compared.
  if (S_ISDIR(st.st_mode) || st.st_size == size) return Error();
  return wrapWithRequestId(
      Error(std::make_shared<VerifyLengthError>(assist::Sprintf(
          "Verify length failed after downloading file [%s], local length [%d] remote length [%d]", target,
          static_cast<int64_t>(st.st_size), size))),
      requestId);
}

Outcome bookDownload(TransferRun& run, const DownloadOutcome& outcome, RecordMode recordMode, bool isObject,
                     assist::TimePoint start, const std::string& target, const DownloadTexts& texts) {
  const std::string& srcText = texts.source;
  const std::string& sizeText = texts.size;
  const bool reports = recordMode == RecordMode::Both || recordMode == RecordMode::Report;
  const bool console = recordMode == RecordMode::Console || recordMode == RecordMode::Both;
  // Measured once, so the report, the cost figures and the console show the same number for one
  // download.
  const int64_t cost = costMillis(start);
  // The placeholder keeps the report's columns in place when no MD5 was compared.
  const std::string md5Text = outcome.md5.empty() ? "n/a" : outcome.md5;

  if (outcome.err) {
    if (reports) {
      // The abort rule is asked only where a report is written, and its answer fills the status,
      // code, message and request id of the line. A failure in Console mode does not pass through
      // it here.
      ErrorInfo info = run.control().abortRule(outcome.err, {401, 405});
      run.lines().failed(
          "%s, %s%s --> %s, cost [%d], status [%d], error code [%s], error message [%s], request id "
          "[%s]",
          sizeText, texts.object, texts.version, target, cost, info.status, info.code, info.message,
          info.requestId);
    }
  } else if (reports) {
    run.lines().succeed(
        "%s, %s, %s%s --> %s, cost [%d], status [%d], success message [download succeed], request "
        "id [%s]",
        sizeText, md5Text, texts.object, texts.version, target, cost, outcome.status, outcome.requestId);
  }
  // A folder marker is no transfer: it stays out of every cost figure.
  if (recordMode == RecordMode::Report && isObject) run.lines().bookRequestCost(cost);
  if (console) {
    if (outcome.err) {
      run.lines().logError(outcome.err, assist::Level::INFO,
                           assist::Sprintf("\nDownload failed, %s --> %s, cost [%d]", srcText, target, cost));
    } else {
      const std::string text =
          assist::Sprintf("Download successfully, %s, %s, %s --> %s, cost [%d], status [%d], request id [%s]",
                          sizeText, md5Text, srcText, target, cost, outcome.status, outcome.requestId);
      // The finished text goes in as an argument and not as the format: a key such as "50%d.txt"
      // would otherwise be read as a conversion.
      run.lines().console("\n%s", text);
      assist::DoLog(assist::Level::DEBUG, "%s", text);
    }
  }
  // The outcome follows the error alone, whichever lines the mode let through.
  return outcome.err ? Outcome::Failed : Outcome::Done;
}

}  // namespace engine
