// The upload of one local file: the per-object driver, the one-request
// upload and the resumable upload in parts.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "assist/digest.h"
#include "assist/log.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/result.h"
#include "command/transfer/checkpoint.h"
#include "command/transfer/engine_util.h"
#include "command/transfer/transfer.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "progress/reader.h"
#include "ratelimit/ratelimit.h"
#include "repeatable/reader.h"
#include "wire/transport.h"
#include "zek/client.h"

namespace command {

namespace {

// The read buffer of an upload body: readBufferIoSize (8192 when it is no
// size), at least 4096, at most `limit`.
int readBufferSize(int64_t limit) {
  // A value that does not parse falls back to 8192, but one that parses is still subject to the
  // bounds below.
  auto parsed = assist::TranslateToInt64(configGet("readBufferIoSize"));
  int64_t size = parsed.ok() ? parsed.value : 8192;
  size = std::max<int64_t>(size, 4096);
  // The limit comes after the floor and so wins over it: a body of 100 bytes gets a buffer of 100,
  // not 4096. The last step then keeps the result at 1 or more for a limit of 0.
  size = std::min<int64_t>(size, limit);
  return static_cast<int>(std::max<int64_t>(size, 1));
}

// The body chain of an upload: the file from `offset`, buffered and
// rewindable, counted (at most `length` bytes, MD5 when asked) and limited.
struct UploadBody {
  // Kept beside `top` because the byte count and the MD5 are read from it once the request is
  // over, and `top` may be the rate limiter wrapped around it.
  std::shared_ptr<progress::SingleProgressReaderV2> counter;
  std::shared_ptr<assist::ByteReader> top;
};

// Stacks the readers from the inside out: file, buffer, counter, limiter. A failure to open the
// file is returned before any request exists. The bar and the limiter may both be null; without a
// limiter, `top` and `counter` are the same reader.
assist::Result<UploadBody> openUploadBody(const std::string& path, int64_t offset, int64_t length, bool md5,
                                          std::shared_ptr<progress::SingleBarChan> bar,
                                          std::shared_ptr<ratelimit::RateLimiter> limiter) {
  auto file = repeatable::File::Open(path, offset);
  if (!file.ok()) return file.error();
  // The buffer is bounded by the body's length, so a short part does not allocate the full
  // configured size. The offset is handed over as well, since the body starts in the middle of the
  // file for every part but the first.
  auto buffered =
      repeatable::NewReaderSize(*file, readBufferSize(length), offset, configTrue("faultTolerantMode"));
  UploadBody body;
  body.counter = progress::NewSingleProgressReaderV2(buffered, length, md5, std::move(bar));
  body.top = body.counter;
  if (limiter) body.top = ratelimit::NewRateLimitReaderWithLimiterV2(body.counter, std::move(limiter));
  return body;
}

// A request body that ended before its length: the file shrank while it
// was sent, which is a changed source.
Error changedIfCutShort(const Error& err, const std::string& fileUrl) {
  // Any other error passes through as it is, so callers can wrap every failed request in this
  // call.
  if (!err.As<zek::ShortRequestBodyError>()) return err;
  return Error::New(assist::Sprintf("Source file [%s] changed", fileUrl));
}

// One part of one object, run once on the part pool.
struct uploadPartTask {
  std::string bucket;
  std::string key;
  std::string fileUrl;
  std::string uploadId;
  int partNumber = 0;
  int64_t offset = 0;
  int64_t partSize = 0;
  bool verifyMd5 = false;
  // Shared by the parts of one run and not owned here: 0 while the run goes on, 1 once a part has
  // found a reason to stop. It has to outlive the task.
  std::atomic<int32_t>* abort = nullptr;
  std::shared_ptr<progress::SingleBarChan> barCh;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  // The state of the file that the plan was made for. It is compared with the file after the part
  // is sent, so it must not be refreshed per part.
  struct stat fileStat {};
  std::string payer;

  // The part's ETag, AbortError, or the error.
  assist::Result<PartEtag> Run(const zek::ZekClient& client) const {
    // Parts that are still queued when another one raises the flag end here, before they open the
    // file or send anything.
    if (abort->load() == 1) return AbortError;
    auto body = openUploadBody(fileUrl, offset, partSize, verifyMd5, barCh, limiter);
    if (!body.ok()) return body.error();
    zek::UploadPartInput input;
    input.Bucket = bucket;
    input.Key = key;
    input.UploadId = uploadId;
    input.PartNumber = partNumber;
    input.PartSize = partSize;
    input.Body = zek::Body::Stream(body->top);
    input.RequestPayer = payer;
    auto out = client.UploadPart(input);
    if (!out.ok()) {
      // A short body means the source has changed, so the parts still to come are pointless and
      // the flag is raised. This is tested before the general case because the error is replaced
      // by the "changed" message and is not logged as a request failure.
      if (out.error().As<zek::ShortRequestBodyError>()) {
        int32_t expected = 0;
        // The exchange only moves the flag from 0 to 1. If another part got there first it does
        // nothing, and the failed exchange is fine to ignore.
        abort->compare_exchange_strong(expected, 1);
        return changedIfCutShort(out.error(), fileUrl);
      }
      // Only errors of this class stop the other parts. After any other error the flag stays down
      // and the remaining parts are still sent, so that part alone fails.
      if (isNeedAbort(out.error())) {
        int32_t expected = 0;
        abort->compare_exchange_strong(expected, 1);
      }
      doLogError(out.error(), assist::Level::ERROR,
                 assist::Sprintf("Bucket [%s], Key [%s], UploadId [%s], PartNumber [%d]", bucket, key,
                                 uploadId, partNumber));
      return out.error();
    }
    // Every byte of the part must have come from one state of the file.
    Error changed = checkSourceChangedForUpload(fileUrl, fileStat, abort);
    // The count is checked as well as the file's state: a part of 9437184 bytes whose reader
    // delivered fewer must not be recorded as done, even if the file looks unchanged. The flag is
    // raised here by hand, whereas the check above is given the flag itself.
    if (!changed && body->counter->ReadedCount != partSize) {
      int32_t expected = 0;
      abort->compare_exchange_strong(expected, 1);
      changed = Error::New(assist::Sprintf("Source file [%s] changed", fileUrl));
    }
    if (changed) return wrapWithRequestId(changed, out->RequestId);
    // The ETag is what the checkpoint keeps for the part and what the completion sends, so a part
    // without one cannot count as done. This fails the part alone and leaves the abort flag as it
    // is.
    if (out->ETag.empty()) {
      return wrapWithRequestId(
          Error(std::make_shared<verifyEtagError>(assist::Sprintf(
              "Get invalid etag value after uploading part [%d] of file [%s]", partNumber, fileUrl))),
          out->RequestId);
    }
    // The MD5 was computed from the bytes as they were read for sending, so the file is not read a
    // second time. A mismatch fails this part without stopping the others.
    if (verifyMd5) {
      const std::string local = body->counter->HexMd5();
      if (!etagMatchesMd5(out->ETag, local)) {
        return wrapWithRequestId(
            Error(std::make_shared<verifyMd5Error>(assist::Sprintf(
                "Verify md5 failed after uploading part [%d] of file [%s], local md5 [%s] remote md5 [%s]",
                partNumber, fileUrl, local, out->ETag))),
            out->RequestId);
      }
    }
    return PartEtag{partNumber, out->ETag};
  }
};

// The plan of parts of a file: -ps when above 0, else by size; never more
// than 10000 parts.
assist::Result<std::vector<UploadPart>> planUploadParts(const std::string& fileUrl, int64_t size,
                                                        int64_t configuredPartSize) {
  // Without a configured size the part grows with the file: 9 MiB below 100 MiB, 20 MiB below 500
  // MiB, 30 MiB below 1 GiB, 40 MiB below 5 GiB and 50 MiB from there on. A file of 200 MiB thus
  // goes in 10 parts of 20 MiB.
  int64_t ps = configuredPartSize;
  if (ps <= 0) {
    if (size < 104857600) {
      ps = 9437184;
    } else if (size < 524288000) {
      ps = 20971520;
    } else if (size < 1073741824) {
      ps = 31457280;
    } else if (size < 5368709120) {
      ps = 41943040;
    } else {
      ps = 52428800;
    }
  }
  int64_t n = size / ps;
  // Equality counts too, because a remainder would add one part more than the maximum. The size is
  // rounded up for the same reason: 107374182400 bytes in parts of 5242880 would need 20480 parts,
  // so the size becomes 10737419, which gives 9999 full parts and a shorter last one, 10000 in
  // all.
  if (n >= kMaxUploadParts) {
    ps = ceilDiv(size, kMaxUploadParts);
    n = size / ps;
  }
  // Tested after the size was raised, so it catches a configured size above the maximum as well as
  // a file that would not fit into the allowed number of parts.
  if (ps > kMaxPartSize) return Error::New(assist::Sprintf("The source file [%s] is too large", fileUrl));
  std::vector<UploadPart> parts;
  // An empty file would get no parts at all; uploadBigFile sends such files in one request before
  // it comes to a plan.
  const int64_t count = n + (size % ps != 0 ? 1 : 0);
  parts.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    UploadPart part;
    part.PartNumber = static_cast<int>(i + 1);
    part.Offset = ps * i;
    // Only the last part can be shorter. 26214400 bytes in parts of 9437184 give offsets 0,
    // 9437184 and 18874368, and the last part holds the remaining 7340032 bytes.
    part.PartSize = std::min(ps, size - part.Offset);
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

// --- the per-object driver ---------------------------------------------------

int transferCommand::uploadFile(const std::string& bucket, const std::string& objectKey,
                                const std::string& arcPath, const std::string& fileUrl,
                                const struct stat& fileStat, const Metadata& meta, const std::string& aclType,
                                const std::string& storageClassType,
                                std::shared_ptr<progress::SingleBarChan> barCh,
                                std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode,
                                const Error& fastFailed) {
  // A link is uploaded with its target's size and content.
  struct stat st = fileStat;
  // The first error wins: once it is set, the checks below are skipped. It is not returned at once
  // but handed to beforeUploadFile, which writes the report line for it.
  Error prepared = fastFailed;
  if (!prepared && S_ISLNK(st.st_mode) && ::stat(fileUrl.c_str(), &st) != 0) {
    prepared = Error::New(assist::Sprintf("Source file [%s] doesnot exist", fileUrl));
  }
  // Comes after the link was resolved, so a link to a regular file passes and a link to a folder
  // is refused.
  if (!prepared && !S_ISREG(st.st_mode)) {
    prepared = Error::New(assist::Sprintf("Source file [%s] is not a regular file", fileUrl));
  }
  const int64_t size = st.st_size;
  const std::string sizeText = normalizeBytes(size);
  // Taken before the upload, so that the archive step below is given the time and size of the
  // state that was sent, not of whatever the file is by then.
  const int64_t modSeconds = st.st_mtim.tv_sec;

  // Both of these steps return -1 for "go on" and a final result code otherwise. The update check
  // comes before the dry run, so a dry run also skips files that need no upload.
  int code = beforeUploadFile(bucket, objectKey, arcPath, fileUrl, st, size, sizeText, barCh.get(),
                              recordMode, prepared);
  if (code != -1) return code;
  code = dryRunUploadFile(bucket, objectKey, fileUrl, size, recordMode, sizeText, barCh.get());
  if (code != -1) return code;

  const assist::TimePoint start = assist::GetUtcNow();
  // One request is used only below both bounds. A threshold set above kMaxSinglePutSize therefore
  // cannot push a file into a single request that is too large for it; such a file goes in parts.
  UploadOutcome outcome =
      size < bigfileThreshold && size < kMaxSinglePutSize
          ? uploadSmallFile(bucket, objectKey, fileUrl, st, meta, aclType, storageClassType, barCh, limiter)
          : uploadBigFile(bucket, objectKey, fileUrl, st, meta, aclType, storageClassType, barCh, limiter,
                          recordMode);
  Error err = outcome.err;
  // The request has succeeded, but the upload is not settled yet: a failed length check turns it
  // into an error here, and the archive step is then left out.
  if (!err) {
    err = afterUploadFile(bucket, objectKey, fileUrl, meta, size, sizeText, outcome.requestId, outcome.md5,
                          barCh.get());
  }
  // Runs last so that the local file is touched only after the object has passed the checks. An
  // error here makes the whole file count as failed although its object stays in the bucket.
  if (!err && !arcPath.empty()) {
    assist::doLog(assist::Level::INFO, "Start archive file [%s]", fileUrl);
    err = archiveFileCommit(bucket, objectKey, arcPath, fileUrl, sizeText, modSeconds, size, true);
  }
  const int64_t cost = costMillis(start);
  // The MD5 is empty when it was not asked for, and also when the file sent in parts could not be
  // read again for it.
  const std::string md5Text = outcome.md5.empty() ? "n/a" : outcome.md5;

  if (err) {
    // kRecordReport writes to the report, kRecordConsole to the console and kRecordBoth to both.
    // The cost is booked for kRecordReport alone, after failures as well as after successes.
    if (recordMode == kRecordBoth || recordMode == kRecordReport) {
      ErrorInfo info = checkAbort(err, {401, 405, 403});
      failedLogger->doRecord(
          "%s, %s --> zek://%s/%s, cost [%d], status [%d], error code [%s], error message [%s], request id "
          "[%s]",
          sizeText, fileUrl, bucket, objectKey, cost, info.status, info.code, info.message, info.requestId);
    }
    if (recordMode == kRecordReport) bookCost(cost);
    if (recordMode == kRecordConsole || recordMode == kRecordBoth) {
      logError(err, assist::Level::INFO,
               assist::Sprintf("\nUpload failed, %s --> zek://%s/%s, cost [%d]", fileUrl, bucket, objectKey,
                               cost));
    }
    return kResultFailed;
  }
  if (recordMode == kRecordBoth || recordMode == kRecordReport) {
    succeedLogger->doRecord(
        "%s, %s, %s --> zek://%s/%s, cost [%d], status [%d], success message [upload succeed], request id "
        "[%s]",
        sizeText, md5Text, fileUrl, bucket, objectKey, cost, outcome.status, outcome.requestId);
  }
  if (recordMode == kRecordReport) bookCost(cost);
  if (recordMode == kRecordConsole || recordMode == kRecordBoth) {
    const std::string text = assist::Sprintf(
        "Upload successfully, %s, %s, %s --> zek://%s/%s, cost [%d], status [%d], request id [%s]", sizeText,
        md5Text, fileUrl, bucket, objectKey, cost, outcome.status, outcome.requestId);
    printf("\n" + text);
    assist::doLog(assist::Level::DEBUG, "%s", text);
  }
  return kResultDone;
}

// Decides whether the file has to be sent: -1 means go on, anything else is the final result,
// already reported. The order matters: a known error is settled first, then an aborted run, and
// only then is the bucket asked about the object.
int transferCommand::beforeUploadFile(const std::string& bucket, const std::string& objectKey,
                                      const std::string& arcPath, const std::string& fileUrl,
                                      const struct stat& fileStat, int64_t size, const std::string& sizeText,
                                      progress::SingleBarChan* barCh, int recordMode,
                                      const Error& fastFailed) {
  // This line is written in every record mode, unlike the later ones, which look at the mode
  // first.
  if (fastFailed) {
    failedLogger->doRecord("%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", sizeText,
                           fileUrl, bucket, objectKey, fastFailed.Text());
    return kResultFailed;
  }
  if (recordMode == kRecordReport && isAborted()) {
    failedLogger->doRecord("%s, %s --> zek://%s/%s, n/a, n/a, error code [%s], error message [%s], n/a",
                           sizeText, fileUrl, bucket, objectKey, "AbortError", "Task is aborted");
    return kResultFailed;
  }
  if (!update) return -1;
  // There are three outcomes. A needed upload goes on whatever the error says; not needed and no
  // error means unchanged; not needed with an error means the state could not be found out, and
  // the file then counts as failed rather than skipped.
  auto [needed, err] = ensureKeyForFile(bucket, objectKey, fileStat);
  if (needed) return -1;
  if (!err) {
    // An unchanged file is still archived, since its content is already in the bucket. The last
    // argument is false here and true after a real upload.
    if (!arcPath.empty()) {
      assist::doLog(assist::Level::INFO, "Source is not change, start archive file [%s]", fileUrl);
      if (Error arcErr = archiveFileCommit(bucket, objectKey, arcPath, fileUrl, sizeText,
                                           fileStat.st_mtim.tv_sec, size, false)) {
        if (recordMode == kRecordBoth || recordMode == kRecordReport) {
          failedLogger->doRecord("%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", sizeText,
                                 fileUrl, bucket, objectKey, arcErr.Text());
        }
        if (recordMode == kRecordConsole || recordMode == kRecordBoth) {
          printf("%s, %s --> zek://%s/%s, %s", sizeText, fileUrl, bucket, objectKey, arcErr.Text());
        }
        return kResultFailed;
      }
    }
    // Nothing is read for a skipped file, so its whole size is credited at once. An empty file
    // sends 1, as it does after a real upload, so that it moves the bar too.
    if (barCh) barCh->Send64(size > 0 ? size : 1);
    progress::AddFinishedStream(size);
    if (recordMode == kRecordBoth || recordMode == kRecordReport) {
      succeedLogger->doRecord(
          "%s, n/a, %s --> zek://%s/%s, n/a, n/a, success message [skip since the source is not changed], "
          "n/a",
          sizeText, fileUrl, bucket, objectKey);
    }
    if (recordMode == kRecordConsole || recordMode == kRecordBoth) {
      printf("%s, %s --> zek://%s/%s, skip since the source is not changed", sizeText, fileUrl, bucket,
             objectKey);
    }
    return kResultSkipped;
  }
  if (recordMode == kRecordBoth || recordMode == kRecordReport) {
    failedLogger->doRecord(
        "%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [skip since the status of source is unknown], "
        "n/a",
        sizeText, fileUrl, bucket, objectKey);
  }
  if (recordMode == kRecordConsole || recordMode == kRecordBoth) {
    printf("%s, %s --> zek://%s/%s, skip since the status of source is unknown", sizeText, fileUrl, bucket,
           objectKey);
  }
  return kResultFailed;
}

// Stands in for the transfer: it credits the progress and writes the result lines without sending
// the object. Outside a dry run it returns -1 before it touches anything.
int transferCommand::dryRunUploadFile(const std::string& bucket, const std::string& objectKey,
                                      const std::string& fileUrl, int64_t size, int recordMode,
                                      const std::string& sizeText, progress::SingleBarChan* barCh) {
  if (!dryRun) return -1;
  if (barCh) barCh->Send64(size > 0 ? size : 1);
  progress::AddFinishedStream(size);
  std::string md5 = "n/a";
  Error err;
  // The only step of a dry run that reads the content. A read error does not end the method here,
  // because it still has to be reported in the lines below.
  if (verifyMd5) {
    auto sum = md5File(fileUrl);
    if (sum.ok()) {
      md5 = assist::Hex(*sum);
    } else {
      err = sum.error();
    }
  }
  if (recordMode == kRecordBoth || recordMode == kRecordReport) {
    if (err) {
      failedLogger->doRecord(
          "%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [dry run done with error - %s], n/a",
          sizeText, fileUrl, bucket, objectKey, err.Text());
    } else {
      succeedLogger->doRecord("%s, %s, %s --> zek://%s/%s, n/a, n/a, success message [dry run done], n/a",
                              sizeText, md5, fileUrl, bucket, objectKey);
    }
  }
  if (recordMode == kRecordConsole || recordMode == kRecordBoth) {
    if (err) {
      printf("\nUpload dry run failed, %s, %s --> zek://%s/%s, error [%s]", sizeText, fileUrl, bucket,
             objectKey, err.Text());
    } else {
      printf("\nUpload dry run successfully, %s, %s, %s --> zek://%s/%s", sizeText, md5, fileUrl, bucket,
             objectKey);
    }
  }
  // A file whose MD5 could not be read would fail the real upload too.
  return err ? kResultFailed : kResultDone;
}

// The same text serves twice: bare for the log, and inside a line with size, source and target for
// the report.
void transferCommand::uploadWarn(const std::string& sizeText, const std::string& fileUrl,
                                 const std::string& bucket, const std::string& objectKey,
                                 const std::string& logText) {
  recordWarnMessage(logText, assist::Sprintf("%s, %s --> zek://%s/%s, warn message [%s]", sizeText, fileUrl,
                                             bucket, objectKey, logText));
}

// Takes back an object that was stored but did not pass a check. If the deletion fails the object
// stays, and that becomes a warning only; the caller returns its own error in either case.
void transferCommand::deleteAfterFailedVerify(const std::string& bucket, const std::string& objectKey,
                                              const std::string& fileUrl, const std::string& sizeText) {
  auto deleted = deleteObject(bucket, objectKey, "");
  if (!deleted.ok()) {
    ErrorInfo info = getErrorInfo(deleted.error());
    uploadWarn(
        sizeText, fileUrl, bucket, objectKey,
        assist::Sprintf("Delete key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - error "
                        "message [%s] - request id [%s]",
                        objectKey, bucket, info.status, info.code, info.message, info.requestId));
    return;
  }
  assist::doLog(assist::Level::INFO, "Delete key [%s] in the bucket [%s] successfully, request id [%s]",
                objectKey, bucket, *deleted);
}

// --- one request -------------------------------------------------------------

transferCommand::UploadOutcome transferCommand::uploadSmallFile(
    const std::string& bucket, const std::string& objectKey, const std::string& fileUrl,
    const struct stat& fileStat, const Metadata& meta, const std::string& aclType,
    const std::string& storageClassType, std::shared_ptr<progress::SingleBarChan> barCh,
    std::shared_ptr<ratelimit::RateLimiter> limiter) {
  UploadOutcome outcome;
  auto client = getMainClient();
  if (!client) {
    outcome.err = Error::New("no client");
    return outcome;
  }
  const int64_t size = fileStat.st_size;
  zek::PutObjectInput input;
  input.Bucket = bucket;
  input.Key = objectKey;
  input.ACL = aclType;
  input.StorageClass = storageClassType;
  input.ContentLength = size;
  input.RequestPayer = payer;
  auto [headers, userMeta] = zek::GetHttpHeader(meta);
  // Assigning through the base reference replaces just the HttpHeader part of the input and leaves
  // the members outside it as they were set above.
  static_cast<zek::HttpHeader&>(input) = headers;
  input.Metadata = std::move(userMeta);

  std::shared_ptr<progress::SingleBarChan> ownBar;
  std::shared_ptr<progress::SingleProgressReaderV2> counter;
  // An empty file is sent without a body. It then has no counter, which is why the checks after
  // the request test for one.
  if (size > 0) {
    // A bar of its own is made only if the caller brought none. It is created before the body,
    // which feeds it, but started only after the body was opened, so the early return below leaves
    // no running bar behind.
    if (!barCh) {
      ownBar = newOwnBar(size);
      barCh = ownBar;
    }
    // A limiter passed in is kept, so that files sharing it share its rate; a new one covers this
    // upload alone.
    if (!limiter) limiter = createRateLimiter();
    auto body = openUploadBody(fileUrl, 0, size, verifyMd5, barCh, limiter);
    if (!body.ok()) {
      outcome.err = body.error();
      return outcome;
    }
    counter = body->counter;
    input.Body = zek::Body::Stream(body->top);
  }
  if (ownBar) ownBar->Start();
  auto out = client->PutObject(input);
  // Waits before the result is looked at, so the bar is finished on the failure path too.
  if (ownBar) ownBar->WaitToFinished();
  if (!out.ok()) {
    outcome.err = changedIfCutShort(out.error(), fileUrl);
    return outcome;
  }
  const std::string sizeText = normalizeBytes(size);
  // The object must hold one state of the file, read whole.
  Error changed = checkSourceChangedForUpload(fileUrl, fileStat, nullptr);
  // Comparing the file's state alone would not show that the reader delivered fewer bytes than
  // announced. A file without a body has no count to compare.
  if (!changed && counter && counter->ReadedCount != size) {
    changed = Error::New(assist::Sprintf("Source file [%s] changed", fileUrl));
  }
  if (changed) {
    assist::doLog(assist::Level::ERROR, "%s during the upload, will try to delete uploaded key",
                  changed.Text());
    // Unlike a part of an unfinished upload, this object is already visible under its key, so it
    // has to be removed when it may mix two states of the file.
    deleteAfterFailedVerify(bucket, objectKey, fileUrl, sizeText);
    outcome.err = wrapWithRequestId(changed, out->RequestId);
    return outcome;
  }
  if (verifyMd5 && counter) outcome.md5 = counter->HexMd5();
  // There was no reader to compute it, so the MD5 of empty content is used; without this the
  // comparison below would see an empty text.
  if (verifyMd5 && size == 0) outcome.md5 = assist::HexMd5("");
  if (verifyMd5 && !etagMatchesMd5(out->ETag, outcome.md5)) {
    assist::doLog(
        assist::Level::ERROR,
        "Verify md5 failed after uploading file [%s], local md5 [%s] remote md5 [%s], will try to delete "
        "uploaded key",
        fileUrl, outcome.md5, out->ETag);
    deleteAfterFailedVerify(bucket, objectKey, fileUrl, sizeText);
    outcome.err =
        wrapWithRequestId(Error(std::make_shared<verifyMd5Error>(assist::Sprintf(
                              "Verify md5 failed after uploading file [%s], local md5 [%s] remote md5 [%s]",
                              fileUrl, outcome.md5, out->ETag))),
                          out->RequestId);
    return outcome;
  }
  // The request id and the status are set on success alone. On the failures after the request, the
  // id travels inside the error.
  outcome.requestId = out->RequestId;
  outcome.status = out->StatusCode;
  return outcome;
}

// Does one of two things. With an MD5 at hand it tries to store it in the object's metadata, and
// trouble there is only a warning. Otherwise, if asked to, it compares the lengths, and a mismatch
// is the one case in which this method returns an error.
Error transferCommand::afterUploadFile(const std::string& bucket, const std::string& objectKey,
                                       const std::string& fileUrl, const Metadata& meta, int64_t size,
                                       const std::string& sizeText, const std::string& requestId,
                                       const std::string& md5, progress::SingleBarChan* barCh) {
  // An empty body sends no bytes through the counter, so the bar gets its one step here.
  if (barCh && size == 0) barCh->Send64(1);
  if (verifyMd5 && !md5.empty()) {
    // The map decides whether the metadata can be set: "unknown" gives a warning, 3.0 or higher
    // sets it, and a lower version or a bucket that is not in the map ends in the last branch with
    // another warning.
    auto it = bucketsVersionMap.find(bucket);
    if (it != bucketsVersionMap.end() && it->second == "unknown") {
      uploadWarn(
          sizeText, fileUrl, bucket, objectKey,
          assist::Sprintf("Bucket [%s] cannot support setObjectMetadata interface, because of zek version "
                          "check failed - so skip set object md5",
                          bucket));
    } else if (it != bucketsVersionMap.end() && bucketVersionAtLeast(it->second, "3.0")) {
      auto set = setObjectMd5(bucket, objectKey, "", md5, meta);
      if (!set.ok()) {
        ErrorInfo info = getErrorInfo(set.error());
        uploadWarn(sizeText, fileUrl, bucket, objectKey,
                   assist::Sprintf(
                       "Upload file [%s] as key [%s] in the bucket [%s] successfully - but set object md5 "
                       "failed - status [%d] - error code [%s] - error message [%s] - request id [%s]",
                       fileUrl, objectKey, bucket, info.status, info.code, info.message, info.requestId));
      }
    } else {
      uploadWarn(
          sizeText, fileUrl, bucket, objectKey,
          assist::Sprintf("Bucket [%s] cannot support setObjectMetadata interface - so skip set object md5",
                          bucket));
    }
    // The length check below is skipped once there is an MD5, even if storing it failed.
    return Error();
  }
  if (!verifyLength) return Error();
  auto client = getMainClient();
  if (!client) return Error();
  auto head = getObjectMetadataByClient(bucket, objectKey, "", *client, payer);
  // Not being able to look is no proof of a bad object, so the upload stands and only a warning is
  // booked.
  if (!head.ok()) {
    uploadWarn(
        sizeText, fileUrl, bucket, objectKey,
        assist::Sprintf("Upload file [%s] as key [%s] in the bucket [%s] successfully - but can not verify "
                        "length - %s",
                        fileUrl, objectKey, bucket, head.error().Text()));
    return Error();
  }
  if (head->Size != size) {
    assist::doLog(
        assist::Level::ERROR,
        "Verify length failed after uploading file [%s], local length [%d] remote length [%d], will try to "
        "delete uploaded key",
        fileUrl, size, head->Size);
    deleteAfterFailedVerify(bucket, objectKey, fileUrl, sizeText);
    // Carries the request id of the upload, not that of the lookup that found the mismatch.
    return wrapWithRequestId(
        Error(std::make_shared<verifyLengthError>(assist::Sprintf(
            "Verify length failed after uploading file [%s], local length [%d] remote length [%d]", fileUrl,
            size, head->Size))),
        requestId);
  }
  return Error();
}

// --- in parts ----------------------------------------------------------------

// The upload of one file in parts: a multipart upload whose plan is on disk
// before it is initiated, completed once every part is sent from one state
// of the file.
class UploadParts : public PartJob<UploadFileCheckpoint, UploadPart> {
 public:
  UploadParts(transferCommand& cmd, std::shared_ptr<zek::ZekClient> client, const std::string& bucket,
              const std::string& objectKey, const std::string& fileUrl, const struct stat& fileStat,
              const Metadata& meta, const std::string& aclType, const std::string& storageClassType)
      : cmd_(cmd),
        client_(std::move(client)),
        bucket_(bucket),
        key_(objectKey),
        fileUrl_(fileUrl),
        fileStat_(fileStat),
        meta_(meta),
        acl_(aclType),
        storageClass_(storageClassType),
        cpPath_(getCheckpointFile(cmd.checkpointDir, bucket, objectKey, "", CheckpointKind::Upload)) {}

  // Filled by finish with the MD5, request id and status. The error is not set in this class;
  // uploadBigFile adds it from the result of the run.
  transferCommand::UploadOutcome outcome;

  std::string checkpointPath() const override { return cpPath_; }
  std::string folderText() const override {
    return assist::Sprintf("Checkpoint file for uploading [%s]-[%s] is a folder", bucket_, key_);
  }
  // The callback holds a reference to the command, so it must not be used after the command is
  // gone. It passes on only the first value of the abort's result and drops the error.
  AbortUploadFn abortForUnreadable() const override {
    return abortOnlyUploadOf(
        bucket_, key_, [&cmd = cmd_](const std::string& b, const std::string& k, const std::string& id) {
          return cmd.abortMultipartUpload(b, k, id).first;
        });
  }
  // Clears what an earlier run of the same job may have left, so that its MD5 or request id cannot
  // appear in the result of this one.
  void startRun() override { outcome = {}; }
  TakeUp judge(UploadFileCheckpoint& loaded) override {
    // A record without an upload id is a plan that was saved before the initiation, whose answer
    // never reached the disk. An upload may or may not exist for it, so it can neither be resumed
    // nor simply dropped.
    if (loaded.UploadId.empty()) return TakeUp::SettleInitiation;
    return loaded.isValid(bucket_, key_, fileUrl_, fileStat_) ? TakeUp::Resume : TakeUp::Drop;
  }
  // Works with the bucket, key and id stored in the record rather than those of the job, because a
  // record that failed the validity check may differ from them.
  Error dropLoaded(const UploadFileCheckpoint& loaded, TakeUp why) override {
    if (why == TakeUp::SettleInitiation) {
      return settleInitiation(cmd_, cpPath_, loaded.Bucket, loaded.Key, loaded.KnownUploadIds);
    }
    return cmd_.dropCheckpoint(cpPath_, loaded.Bucket, loaded.Key, loaded.UploadId);
  }
  // Plan first, so that nothing is initiated for a file that cannot go.
  assist::Result<UploadFileCheckpoint> plan() override {
    auto parts = planUploadParts(fileUrl_, fileStat_.st_size, cmd_.partSize);
    if (!parts.ok()) return parts.error();
    UploadFileCheckpoint record;
    record.Bucket = bucket_;
    record.Key = key_;
    record.FileUrl = fileUrl_;
    record.FileInfo = FileInfo::Of(fileStat_);
    record.UploadParts = std::move(*parts);
    return record;
  }
  // The plan goes to disk first, still without an upload id, and only then is the upload
  // initiated. If the process dies in between, the next run finds that record, and judge sends it
  // to be settled. Initiating first could leave an upload that no file on disk knows of.
  Error beforeFirstFlush(UploadFileCheckpoint& record) override {
    auto planRecorded = recordPlanBeforeInitiation(cmd_, cpPath_, record, bucket_, key_);
    if (!planRecorded.ok()) return planRecorded.error();
    zek::InitiateMultipartUploadInput input;
    input.Bucket = bucket_;
    input.Key = key_;
    input.ACL = acl_;
    input.StorageClass = storageClass_;
    auto [headers, userMeta] = zek::GetHttpHeader(meta_);
    static_cast<zek::HttpHeader&>(input) = headers;
    input.Metadata = std::move(userMeta);
    input.RequestPayer = cmd_.payer;
    return initiateRecordedPlan(*client_, input, cpPath_, record, *planRecorded);
  }
  // The upload exists by now, but its id could not be saved. It is aborted here because a later
  // run would have no way to take it up.
  Error undoBeforeFirstFlush(const UploadFileCheckpoint& record, const Error& flushErr) override {
    return abortAfterFailedFirstFlush(cmd_, record.Bucket, record.Key, record.UploadId, flushErr);
  }
  std::vector<UploadPart>& parts(UploadFileCheckpoint& record) override { return record.UploadParts; }
  std::shared_ptr<progress::SingleBarChan> newOwnBar(const UploadFileCheckpoint&) override {
    return ::command::newOwnBar(fileStat_.st_size);
  }
  std::shared_ptr<ratelimit::RateLimiter> newLimiter() override { return cmd_.createRateLimiter(); }
  // Parts finished in an earlier run are not read again, so their size is added by hand; otherwise
  // a resumed upload would end short of its full size.
  void creditDone(const UploadPart& part, progress::SingleBarChan& bar) override {
    bar.Send64(part.PartSize);
    progress::AddFinishedStream(part.PartSize);
  }
  // Copies the record and the part into a task and runs it on the calling thread. The task points
  // to the abort flag inside `run`, which lives on beyond this call, so one failing part can stop
  // the others.
  assist::Result<std::string> transfer(const UploadFileCheckpoint& record, const UploadPart& part,
                                       PartsRun& run) override {
    uploadPartTask task;
    task.bucket = record.Bucket;
    task.key = record.Key;
    task.fileUrl = record.FileUrl;
    task.uploadId = record.UploadId;
    task.partNumber = part.PartNumber;
    task.offset = part.Offset;
    task.partSize = part.PartSize;
    task.verifyMd5 = cmd_.verifyMd5;
    task.abort = &run.state.abort;
    task.barCh = run.bar;
    task.limiter = run.limiter;
    // The state comes from this run, not from the record. For a resumed upload both describe the
    // same file, since judge resumes only a record that is valid for this state.
    task.fileStat = fileStat_;
    task.payer = cmd_.payer;
    auto result = task.Run(*client_);
    if (!result.ok()) return result.error();
    return result->ETag;
  }
  Error abandon(const UploadFileCheckpoint& record, const Error& cause) override {
    return abandonUpload(cmd_, record.Bucket, record.Key, record.UploadId, cpPath_, cause);
  }
  std::string notDoneText(int partNumber) const override {
    return assist::Sprintf("Part [%d] of file [%s] was not uploaded", partNumber, fileUrl_);
  }
  Error finish(const UploadFileCheckpoint& done, PartsRun& run) override;
  void checkpointNotRemoved(const std::string& cpPath) override {
    assist::doLog(
        assist::Level::WARN,
        "Upload big file [%s] as key [%s] in the bucket [%s] successfully, but remove checkpoint file [%s] "
        "failed",
        fileUrl_, key_, bucket_, cpPath);
  }
  bool multipart() const override { return true; }
  // Tries to remove the upload so that its parts do not stay behind. A failure is logged and not
  // passed on.
  void onException(const UploadFileCheckpoint& record) override {
    auto [gone, abortErr] = cmd_.abortMultipartUpload(record.Bucket, record.Key, record.UploadId);
    if (abortErr) assist::doLog(assist::Level::WARN, "Abort multipart upload failed with error.");
    (void)gone;
  }

 private:
  transferCommand& cmd_;
  const std::shared_ptr<zek::ZekClient> client_;
  const std::string bucket_;
  const std::string key_;
  const std::string fileUrl_;
  const struct stat fileStat_;
  // A reference, unlike the strings around it: the caller's metadata must outlive the job.
  // uploadBigFile keeps to this by running the job within the call that received it.
  const Metadata& meta_;
  const std::string acl_;
  const std::string storageClass_;
  const std::string cpPath_;
};

Error UploadParts::finish(const UploadFileCheckpoint& done, PartsRun& run) {
  // Parts of an earlier run came from this same state of the file (the
  // checkpoint was valid for it); it must still be that state now.
  if (Error changed = checkSourceChangedForUpload(fileUrl_, fileStat_, nullptr))
    return abandon(done, changed);
  // The parts carry only their own MD5s, and some may have been sent by an earlier run, so the
  // whole file is read again. If that fails the upload still goes on with a warning and an empty
  // MD5, and afterUploadFile then falls to the length check, if that is on.
  if (cmd_.verifyMd5) {
    // The lambda limits the life of the hint to the calculation; it ends before the completion
    // below shows its own.
    auto sum = [&] {
      const waitHint hint(run.ownBar, "Waiting to caculate the md5 value");
      return md5File(fileUrl_);
    }();
    if (sum.ok()) {
      outcome.md5 = assist::Hex(*sum);
    } else {
      const std::string text = assist::Sprintf("Get local md5 failed after uploading file [%s] - %s",
                                               fileUrl_, sum.error().Text());
      cmd_.uploadWarn(normalizeBytes(fileStat_.st_size), fileUrl_, bucket_, key_, text);
    }
  }
  auto completed = [&] {
    const waitHint hint(run.ownBar, "Waiting for the uploaded key to be completed on server side");
    return completeParts(*client_, done.Bucket, done.Key, done.UploadId, cmd_.payer, done.UploadParts);
  }();
  // Only an error that calls for an abort gives up the upload. Any other is returned as it is,
  // without abandoning the parts already sent.
  if (!completed.ok()) {
    return isNeedAbort(completed.error()) ? abandon(done, completed.error()) : completed.error();
  }
  outcome.requestId = completed->RequestId;
  outcome.status = completed->StatusCode;
  return Error();
}

transferCommand::UploadOutcome transferCommand::uploadBigFile(
    const std::string& bucket, const std::string& objectKey, const std::string& fileUrl,
    const struct stat& fileStat, const Metadata& meta, const std::string& aclType,
    const std::string& storageClassType, std::shared_ptr<progress::SingleBarChan> barCh,
    std::shared_ptr<ratelimit::RateLimiter> limiter, int /*recordMode*/) {
  // Reached when bigfileThreshold is 0 or less, since an empty file is then not below it. A
  // multipart upload of no parts could not be completed.
  if (fileStat.st_size == 0) {
    return uploadSmallFile(bucket, objectKey, fileUrl, fileStat, meta, aclType, storageClassType, barCh,
                           limiter);
  }
  auto client = getMainClient();
  if (!client) {
    UploadOutcome outcome;
    outcome.err = Error::New("no client");
    return outcome;
  }
  // The job refers to this command and to `meta`, so it stays on the stack and must be done when
  // this method returns.
  UploadParts job(*this, client, bucket, objectKey, fileUrl, fileStat, meta, aclType, storageClassType);
  PartsContext ctx;
  ctx.parallel = parallel;
  ctx.flushPolicy = checkpointFlushPolicy;
  ctx.bar = std::move(barCh);
  ctx.limiter = std::move(limiter);
  // The error that stands for a stopped run, the same one that a part returns when it finds the
  // abort flag raised.
  ctx.stopped = AbortError;
  Error err = runInParts(job, ctx);
  // The outcome is copied only after the run, because finish fills it. After a late failure it can
  // already hold an MD5, so the error set next is what tells success from failure.
  UploadOutcome outcome = job.outcome;
  outcome.err = err;
  return outcome;
}

}  // namespace command
