// The upload of one local file: the per-object driver, the one-request
// upload and the resumable upload in parts.
#include "engine/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assist/digest.h"
#include "assist/log.h"
#include "assist/text.h"
#include "concurrent/pool.h"
#include "engine/archive.h"
#include "engine/checkpoint.h"
#include "engine/console.h"
#include "engine/engine_util.h"
#include "engine/file_identity.h"
#include "engine/job.h"
#include "engine/local_files.h"
#include "engine/object_meta.h"
#include "engine/part_plan.h"
#include "engine/parts.h"
#include "engine/run.h"
#include "engine/service.h"
#include "engine/settings.h"
#include "engine/upload_checks.h"
#include "engine/upload_one.h"
#include "engine/upload_requests.h"
#include "engine/values.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "progress/reader.h"
#include "ratelimit/ratelimit.h"
#include "repeatable/reader.h"
#include "wire/transport.h"
#include "zek/client.h"

namespace engine {

using assist::Error;

// A descriptor the caller already holds (`held` of 0 or more) is borrowed: `owned` stays empty and
// the caller must keep it open. Otherwise the file is opened here and the shared File in `owned`
// holds the descriptor for all copies of the result.
assist::Result<SourceFile> holdSource(LocalFiles& files, const std::string& path, int held) {
  SourceFile source;
  if (held >= 0) {
    source.fd = held;
    return source;
  }
  auto opened = openFile(files, path, O_RDONLY, 0);
  if (!opened.ok()) return opened.error();
  source.owned = std::make_shared<assist::File>(std::move(*opened));
  source.fd = source.owned->fd();
  return source;
}

// False has two meanings, told apart by `err`: it is set when the stat failed and left as it was
// when the file is no longer the planned one. The status in `opened` is that of the descriptor, so
// a file put at the same path later does not affect it.
bool holdsPlannedSource(LocalFiles& files, const SourceFile& source, const std::string& path,
                        const struct stat& planned, struct stat* opened, Error* err) {
  if (files.statOf(source.fd, opened) != 0) {
    *err = assist::MakeOsError("stat", path, errno);
    return false;
  }
  return isPlannedFile(files, source.fd, planned, *opened);
}

namespace {

// The read buffer of an upload body: readBufferIoSize (8192 when it is no
// size), at least 4096, at most `limit`.
int readBufferSize(const TransferSettings& settings, int64_t limit) {
  // With a setting of 1000 and a limit of 100000 the buffer is 4096 bytes; with a limit of 10 it
  // is 10. The last floor of 1 covers a limit of zero.
  int64_t size = std::max<int64_t>(settings.readBufferIoSize, 4096);
  size = std::min<int64_t>(size, limit);
  return static_cast<int>(std::max<int64_t>(size, 1));
}

// The source of the upload of `path`, its descriptor checked against the
// file the upload examined: a file replaced, or written, since is a changed
// source, and nothing of it is sent. One only touched since (a chmod, a
// link, a rename) is read as it is now: `opened` gets its status, the state
// every later question about its bytes starts from.
assist::Result<SourceFile> openSource(LocalFiles& files, const std::string& path, int held,
                                      const struct stat& planned, struct stat* opened) {
  auto source = holdSource(files, path, held);
  if (!source.ok()) return source.error();
  Error err;
  if (!holdsPlannedSource(files, *source, path, planned, opened, &err)) {
    // An empty `err` means that the stat worked but the file is not the planned one any more,
    // which is told as a change.
    return err ? err : Error::New(assist::Sprintf("Source file [%s] changed", path));
  }
  return source;
}

// The body chain of an upload: the source from `offset`, buffered and
// rewindable, counted (at most `length` bytes, MD5 when asked) and limited.
struct UploadBody {
  // `counter` is kept beside `top` because the checks after sending ask it for the byte count and
  // the MD5, while the request reads from `top`, which may be a limiter around it.
  std::shared_ptr<progress::SingleProgressReaderV2> counter;
  std::shared_ptr<assist::ByteReader> top;
};

// Each read names its own position, starting from `offset`, so parts sent at the same time can
// share one descriptor without moving a common file position. `files` is captured by reference and
// must outlive the returned body.
UploadBody openUploadBody(LocalFiles& files, const TransferSettings& settings, const std::string& path,
                          const SourceFile& source, int64_t offset, int64_t length, bool md5,
                          std::shared_ptr<progress::SingleBarChan> bar,
                          std::shared_ptr<ratelimit::RateLimiter> limiter) {
  auto file = repeatable::File::Share(
      source.fd, path, offset,
      [&files](int fd, char* buffer, size_t size, int64_t at) { return files.readAt(fd, buffer, size, at); },
      source.owned);
  auto buffered =
      repeatable::NewReaderSize(file, readBufferSize(settings, length), offset, settings.faultTolerantMode);
  UploadBody body;
  body.counter = progress::NewSingleProgressReaderV2(buffered, length, md5, std::move(bar));
  body.top = body.counter;
  // Without a limiter `top` remains the counter itself, so an unlimited run has no extra layer to
  // pass through.
  if (limiter) body.top = ratelimit::NewRateLimitReaderWithLimiterV2(body.counter, std::move(limiter));
  return body;
}

// The MD5 of a source, through its descriptor when the caller holds it (a
// dry run opens no source).
assist::Result<std::string> md5Source(LocalFiles& files, const std::string& path, int held) {
  return held >= 0 ? md5Descriptor(files, held, path) : md5File(files, path);
}

// A request body that ended before its length: the file shrank while it
// was sent, which is a changed source.
Error changedIfCutShort(const Error& err, const std::string& fileUrl) {
  // Any other error passes through unchanged, so callers can send every request error through
  // here.
  if (!err.As<wire::ShortRequestBodyError>()) return err;
  return Error::New(assist::Sprintf("Source file [%s] changed", fileUrl));
}

// One part of one object, run once on the part pool.
struct UploadPartTask {
  std::string bucket;
  std::string key;
  std::string fileUrl;
  // The raw pointers of this task (source, settings, abort, files) are borrowed; what they point
  // to must stay alive until Run returns.
  const SourceFile* source = nullptr;
  std::string uploadId;
  int partNumber = 0;
  int64_t offset = 0;
  int64_t partSize = 0;
  const TransferSettings* settings = nullptr;
  // Shared by the parts of one run: once it is 1, parts that have not started yet give up at the
  // top of Run.
  std::atomic<int32_t>* abort = nullptr;
  std::shared_ptr<progress::SingleBarChan> barCh;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  // The state the upload was planned with, compared with the held descriptor after the part is
  // sent.
  struct stat fileStat {};
  std::string payer;
  LocalFiles* files = nullptr;

  // The part's ETag, AbortError, or the error. With -vmd5, `sentMd5` gets
  // the MD5 of the bytes sent once it matched the ETag.
  assist::Result<PartEtag> Run(const zek::ZekClient& client, std::string* sentMd5 = nullptr) const {
    // The flag is read before the body is opened, so a part stopped here has read and sent
    // nothing.
    if (abort->load() == 1) return AbortError;
    const bool verifyMd5 = settings->verifyMd5;
    auto body =
        openUploadBody(*files, *settings, fileUrl, *source, offset, partSize, verifyMd5, barCh, limiter);
    zek::UploadPartInput input;
    input.Bucket = bucket;
    input.Key = key;
    input.UploadId = uploadId;
    input.PartNumber = partNumber;
    input.PartSize = partSize;
    input.Body = wire::Body::Stream(body.top);
    input.RequestPayer = payer;
    auto out = client.UploadPart(input);
    if (!out.ok()) {
      // A file that shrank spoils the other parts as well, so the flag is raised for the whole run
      // and not just this part failed.
      if (out.error().As<wire::ShortRequestBodyError>()) {
        int32_t expected = 0;
        // The exchange succeeds only from 0, so a value that another part stored first is kept.
        abort->compare_exchange_strong(expected, 1);
        return changedIfCutShort(out.error(), fileUrl);
      }
      // Only a status named in the abort setting raises the flag here; after any other error this
      // part fails and the flag stays as it is.
      if (settings->abortsOn(out.error())) {
        int32_t expected = 0;
        abort->compare_exchange_strong(expected, 1);
      }
      doLogError(out.error(), assist::Level::ERROR,
                 assist::Sprintf("Bucket [%s], Key [%s], UploadId [%s], PartNumber [%d]", bucket, key,
                                 uploadId, partNumber));
      return out.error();
    }
    // Every byte of the part must have come from one state of the file: a
    // size or time that moved says it did not; a change time alone is asked
    // of the bytes once every part is sent.
    Error changed = checkHeldSourceChangedForUpload(*files, source->fd, fileUrl, fileStat, abort);
    // The request may succeed although the reader delivered another number of bytes than planned;
    // the part then does not hold its range of the file, and the run is stopped like for any
    // changed source.
    if (!changed && body.counter->ReadedCount != partSize) {
      int32_t expected = 0;
      abort->compare_exchange_strong(expected, 1);
      changed = Error::New(assist::Sprintf("Source file [%s] changed", fileUrl));
    }
    // From here on the server has answered, so each error carries the request id of that answer.
    if (changed) return wrapWithRequestId(changed, out->RequestId);
    // Completing the upload names each part by its ETag, so a part without one cannot be used even
    // though the request succeeded.
    if (out->ETag.empty()) {
      return wrapWithRequestId(
          Error(std::make_shared<VerifyEtagError>(assist::Sprintf(
              "Get invalid etag value after uploading part [%d] of file [%s]", partNumber, fileUrl))),
          out->RequestId);
    }
    // A part the server took otherwise than it was read is never booked
    // as done: a later run sends it again.
    if (verifyMd5) {
      const std::string local = body.counter->HexMd5();
      if (!etagMatchesMd5(out->ETag, local)) {
        return wrapWithRequestId(md5Mismatch(md5MismatchText(partNumber, fileUrl, local, out->ETag)),
                                 out->RequestId);
      }
      // Handed out only after the match, so `UploadParts` may take it as the MD5 of what the
      // server holds for this part.
      if (sentMd5) *sentMd5 = local;
    }
    return PartEtag{partNumber, out->ETag};
  }
};

}  // namespace

// --- the per-object driver ---------------------------------------------------

std::optional<Outcome> OneUpload::before(const Error& prepared) {
  // Each check below either settles the file, with its result already written to the lines, or
  // lets it go on with nullopt. A prepared error comes first, so it is told with its own text even
  // when the run is aborted; the service is asked last.
  if (prepared) {
    run_.lines().failed("%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", sizeText_, fileUrl_,
                        bucket_, key_, prepared.Text());
    return Outcome::Failed;
  }
  // An aborted run ends only jobs in Report mode at this point; jobs in the other modes go on.
  if (job_.recordMode == RecordMode::Report && run_.aborted()) {
    run_.lines().failed("%s, %s --> zek://%s/%s, n/a, n/a, error code [%s], error message [%s], n/a",
                        sizeText_, fileUrl_, bucket_, key_, "AbortError", "Task is aborted");
    return Outcome::Failed;
  }
  if (!settings_.update) return std::nullopt;
  // `needed` sends the file on to the upload. Not needed and no error means that the object is up
  // to date. Not needed with an error means that the comparison itself failed: the file is not
  // sent, and it counts as Failed, not as Skipped.
  auto [needed, err] = uploadRequests(run_).ensureKeyForFile(bucket_, key_, st_);
  if (needed) return std::nullopt;
  if (!err) return skipUnchanged();
  const RecordMode recordMode = job_.recordMode;
  if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
    run_.lines().failed(
        "%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [skip since the status of source is unknown], "
        "n/a",
        sizeText_, fileUrl_, bucket_, key_);
  }
  if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
    run_.lines().console("%s, %s --> zek://%s/%s, skip since the status of source is unknown", sizeText_,
                         fileUrl_, bucket_, key_);
  }
  return Outcome::Failed;
}

// Closes an unchanged file much like an uploaded one: archive first, then progress, then the
// result lines. The order matters, because a failed archive step turns the skip into Failed before
// any progress is credited.
Outcome OneUpload::skipUnchanged() {
  const RecordMode recordMode = job_.recordMode;
  if (!job_.arcPath.empty()) {
    assist::DoLog(assist::Level::INFO, "Source is not change, start archive file [%s]", fileUrl_);
    // The argument is false because this run sent nothing; uploadFile passes true after a
    // transfer.
    if (Error arcErr = archive(false)) {
      if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
        run_.lines().failed("%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", sizeText_,
                            fileUrl_, bucket_, key_, arcErr.Text());
      }
      if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
        run_.lines().console("%s, %s --> zek://%s/%s, %s", sizeText_, fileUrl_, bucket_, key_, arcErr.Text());
      }
      return Outcome::Failed;
    }
  }
  // An empty file counts as 1 on the bar, as 0 would not move it, while the finished stream gets
  // the true size.
  if (job_.bar) job_.bar->Send64(size_ > 0 ? size_ : 1);
  progress::AddFinishedStream(size_);
  if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
    run_.lines().succeed(
        "%s, n/a, %s --> zek://%s/%s, n/a, n/a, success message [skip since the source is not changed], "
        "n/a",
        sizeText_, fileUrl_, bucket_, key_);
  }
  if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
    run_.lines().console("%s, %s --> zek://%s/%s, skip since the source is not changed", sizeText_, fileUrl_,
                         bucket_, key_);
  }
  return Outcome::Skipped;
}

// Nullopt means a real run. Otherwise the file is booked without being sent, and its content is
// read only when an MD5 is wanted. Since uploadFile calls `before` first, a dry run with the
// update option still asks the service whether the file is needed.
std::optional<Outcome> OneUpload::dryRun() {
  if (!settings_.dryRun) return std::nullopt;
  const RecordMode recordMode = job_.recordMode;
  // Credited before the MD5 is read, so a file whose MD5 fails has moved the bar all the same.
  if (job_.bar) job_.bar->Send64(size_ > 0 ? size_ : 1);
  progress::AddFinishedStream(size_);
  std::string md5 = "n/a";
  Error err;
  if (settings_.verifyMd5) {
    // `heldFd_` may be negative here, in which case the file is read through its path.
    auto sum = md5Source(run_.files(), fileUrl_, heldFd_);
    if (sum.ok()) {
      md5 = assist::Hex(*sum);
    } else {
      err = sum.error();
    }
  }
  if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
    if (err) {
      run_.lines().failed(
          "%s, %s --> zek://%s/%s, n/a, n/a, n/a, error message [dry run done with error - %s], n/a",
          sizeText_, fileUrl_, bucket_, key_, err.Text());
    } else {
      run_.lines().succeed("%s, %s, %s --> zek://%s/%s, n/a, n/a, success message [dry run done], n/a",
                           sizeText_, md5, fileUrl_, bucket_, key_);
    }
  }
  if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
    if (err) {
      run_.lines().console("\nUpload dry run failed, %s, %s --> zek://%s/%s, error [%s]", sizeText_, fileUrl_,
                           bucket_, key_, err.Text());
    } else {
      run_.lines().console("\nUpload dry run successfully, %s, %s, %s --> zek://%s/%s", sizeText_, md5,
                           fileUrl_, bucket_, key_);
    }
  }
  // A file whose MD5 could not be read would fail the real upload too.
  return err ? Outcome::Failed : Outcome::Done;
}

// Books the bare text for the log together with a line that adds size, source and target. It
// returns nothing, so a warning does not change the result of the upload.
void OneUpload::warn(const std::string& logText) {
  run_.lines().bookWarning(logText, assist::Sprintf("%s, %s --> zek://%s/%s, warn message [%s]", sizeText_,
                                                    fileUrl_, bucket_, key_, logText));
}

// A delete that fails is only a warning, so the caller still returns the verification error that
// led here and not the error of the delete.
void OneUpload::deleteAfterFailedVerify() {
  auto deleted = uploadRequests(run_).deleteObject(bucket_, key_, "");
  if (!deleted.ok()) {
    ErrorInfo info = getErrorInfo(deleted.error());
    warn(
        assist::Sprintf("Delete key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - error "
                        "message [%s] - request id [%s]",
                        key_, bucket_, info.status, info.code, info.message, info.requestId));
    return;
  }
  assist::DoLog(assist::Level::INFO, "Delete key [%s] in the bucket [%s] successfully, request id [%s]", key_,
                bucket_, *deleted);
}

// --- one request -------------------------------------------------------------

UploadOutcome OneUpload::small() {
  // Sends the whole file in one request, then checks the number of bytes read and hands the
  // acknowledged range to finishSent. The `undo` below exists only once the server has accepted
  // the object; failures before that leave nothing to delete.
  UploadOutcome outcome;
  auto client = run_.client();
  if (!client) {
    outcome.err = Error::New("no client");
    return outcome;
  }
  zek::PutObjectInput input;
  input.Bucket = bucket_;
  input.Key = key_;
  input.ACL = job_.acl;
  input.StorageClass = job_.storageClass;
  input.ContentLength = size_;
  input.RequestPayer = settings_.payer;
  auto [headers, userMeta] = zek::GetHttpHeader(job_.metadata);
  // The cast assigns just the header base of the input, so the members of the derived type set
  // above keep their values.
  static_cast<zek::HttpHeader&>(input) = headers;
  input.Metadata = std::move(userMeta);

  // The bar and the limiter of the job are preferred, so files that share them share one total and
  // one rate; this file gets its own only when the job brings none.
  std::shared_ptr<progress::SingleBarChan> barCh = job_.bar;
  std::shared_ptr<ratelimit::RateLimiter> limiter = job_.limiter;
  std::shared_ptr<progress::SingleBarChan> ownBar;
  std::shared_ptr<progress::SingleProgressReaderV2> counter;
  // An empty file gets no body, no bar of its own and no counter, so the checks after the request
  // must allow for a null `counter`.
  if (size_ > 0) {
    if (!barCh) {
      ownBar = newObjectBar(run_.progress(), size_, settings_.showProgressBar);
      barCh = ownBar;
    }
    if (!limiter) limiter = settings_.newRateLimiter();
    auto body = openUploadBody(run_.files(), settings_, fileUrl_, source_, 0, size_, settings_.verifyMd5,
                               barCh, limiter);
    counter = body.counter;
    input.Body = wire::Body::Stream(body.top);
  }
  // Only a bar made here is started and waited for; the bar of the job belongs to whoever made the
  // job.
  if (ownBar) ownBar->Start();
  auto out = client->PutObject(input);
  if (ownBar) ownBar->WaitToFinished();
  if (!out.ok()) {
    // No delete on this path: the server has not acknowledged an object.
    outcome.err = changedIfCutShort(out.error(), fileUrl_);
    return outcome;
  }
  const std::string requestId = out->RequestId;
  // Deletes the object just written, then returns the cause with the request id of the upload, not
  // that of the delete.
  const Undo undo = [&](const Error& err, const std::string& why) {
    assist::DoLog(assist::Level::ERROR, "%s, will try to delete uploaded key", why);
    deleteAfterFailedVerify();
    return wrapWithRequestId(err, requestId);
  };
  // The object must hold one state of the file, read whole.
  if (counter && counter->ReadedCount != size_) {
    outcome.err = undo(changedError(), changedError().Text() + " during the upload");
    return outcome;
  }
  // One request is described as a single range from 0 to the file size, so finishSent can serve
  // this path and the upload in parts alike.
  Acknowledged put;
  put.range = SentRange{0, size_, out->ETag};
  if (settings_.verifyMd5) put.sentMd5 = counter ? counter->HexMd5() : assist::HexMd5("");
  Finished finished = finishSent({put}, ownBar != nullptr, undo);
  if (finished.err) {
    outcome.err = finished.err;
    return outcome;
  }
  outcome.md5 = finished.md5;
  outcome.requestId = out->RequestId;
  outcome.status = out->StatusCode;
  return outcome;
}

// Runs only after a transfer without error. With an MD5 at hand it tries to store it on the object
// and returns, so the length is checked only when there is no MD5. Of all that can go wrong here
// only a length that differs is an error; steps that cannot be carried out leave the upload
// successful.
Error OneUpload::after(const UploadOutcome& outcome) {
  // An empty file had no body to move the shared bar, so its one step is added here.
  if (job_.bar && size_ == 0) job_.bar->Send64(1);
  if (settings_.verifyMd5 && !outcome.md5.empty()) {
    const std::string version = run_.service().knownBucketVersion(bucket_);
    // Needs its own branch before the comparison: bucketVersionAtLeast is false for "unknown" too,
    // and the user would be told that the interface is missing when only the version check failed.
    if (version == "unknown") {
      warn(
          assist::Sprintf("Bucket [%s] cannot support setObjectMetadata interface, because of zek version "
                          "check failed - so skip set object md5",
                          bucket_));
    } else if (!version.empty() && bucketVersionAtLeast(version, "3.0")) {
      auto set = uploadRequests(run_).setObjectMd5(bucket_, key_, "", outcome.md5, job_.metadata);
      // The object is already stored and checked by now, so failing to attach the MD5 is a
      // warning.
      if (!set.ok()) {
        ErrorInfo info = getErrorInfo(set.error());
        warn(assist::Sprintf(
            "Upload file [%s] as key [%s] in the bucket [%s] successfully - but set object md5 "
            "failed - status [%d] - error code [%s] - error message [%s] - request id [%s]",
            fileUrl_, key_, bucket_, info.status, info.code, info.message, info.requestId));
      }
    } else {
      warn(assist::Sprintf("Bucket [%s] cannot support setObjectMetadata interface - so skip set object md5",
                           bucket_));
    }
    return Error();
  }
  if (!settings_.verifyLength) return Error();
  auto client = run_.client();
  if (!client) return Error();
  auto head = getObjectMetadataByClient(bucket_, key_, "", *client, settings_.payer);
  // A failed query says nothing about the object, so the object is kept and the user is only
  // warned.
  if (!head.ok()) {
    warn(
        assist::Sprintf("Upload file [%s] as key [%s] in the bucket [%s] successfully - but can not verify "
                        "length - %s",
                        fileUrl_, key_, bucket_, head.error().Text()));
    return Error();
  }
  if (head->Size != size_) {
    assist::DoLog(
        assist::Level::ERROR,
        "Verify length failed after uploading file [%s], local length [%d] remote length [%d], will try to "
        "delete uploaded key",
        fileUrl_, size_, head->Size);
    // The object goes before the error is returned, so that a wrong copy does not stay under the
    // key. The error carries the request id of the upload.
    deleteAfterFailedVerify();
    return wrapWithRequestId(
        Error(std::make_shared<VerifyLengthError>(assist::Sprintf(
            "Verify length failed after uploading file [%s], local length [%d] remote length [%d]", fileUrl_,
            size_, head->Size))),
        outcome.requestId);
  }
  return Error();
}

// --- in parts ----------------------------------------------------------------

// The upload of one file in parts: a multipart upload whose plan is on disk
// before it is initiated, completed once every part is sent from one state
// of the file.
class UploadParts : public PartJob<UploadFileCheckpoint, UploadPart> {
 public:
  // The order of the members matters: `requests_` is declared before `client_`, so it copies the
  // client before `client_` moves it away. `cpPath_` likewise depends on `settings_`, `bucket_`
  // and `key_` being declared before it.
  UploadParts(OneUpload& upload, std::shared_ptr<zek::ZekClient> client)
      : upload_(upload),
        settings_(upload.settings_),
        requests_(client, upload.settings_.payer, upload.settings_.abortStatuses, upload.run_.files()),
        client_(std::move(client)),
        bucket_(upload.bucket_),
        key_(upload.key_),
        fileUrl_(upload.fileUrl_),
        fileStat_(upload.st_),
        cpPath_(getCheckpointFile(settings_.checkpointDir, bucket_, key_, "", CheckpointKind::Upload)) {}

  // Filled by `finish` and read by `big` after runInParts returns; `big` sets the `err` in its own
  // copy.
  UploadOutcome outcome;

  std::string checkpointPath() const override { return cpPath_; }
  std::string folderText() const override {
    return assist::Sprintf("Checkpoint file for uploading [%s]-[%s] is a folder", bucket_, key_);
  }
  // The inner function holds a copy of `requests_`, not a pointer to this object, and passes on
  // only the first half of the abort's result.
  AbortUploadFn abortForUnreadable() const override {
    return abortOnlyUploadOf(
        bucket_, key_,
        [requests = requests_](const std::string& b, const std::string& k, const std::string& id) {
          return requests.abortMultipartUpload(b, k, id).first;
        });
  }
  // Clears what an earlier run of this object left, so that MD5s of parts sent then are not mixed
  // with those of the new run. The map is locked because the part tasks write to it.
  void startRun() override {
    outcome = {};
    const std::lock_guard<std::mutex> lock(sentMu_);
    sentMd5s_.clear();
  }
  TakeUp judge(UploadFileCheckpoint& loaded) override {
    // A record without an UploadId was written before the upload was initiated, so an upload may
    // exist on the server that the record does not know. This test comes first because such a
    // record must be settled, whether or not it still fits the file.
    if (loaded.UploadId.empty()) return TakeUp::SettleInitiation;
    if (!loaded.isValid(bucket_, key_, fileUrl_, fileStat_)) return TakeUp::Drop;
    // Parts of an earlier run were read from the state the record names,
    // the planned one: a change time moved since is asked of their bytes.
    upload_.baseline_.st_ctim = fileStat_.st_ctim;
    return TakeUp::Resume;
  }
  Error dropLoaded(const UploadFileCheckpoint& loaded, TakeUp why) override {
    // Without an UploadId there is nothing to abort directly, so settleInitiation works from the
    // recorded KnownUploadIds; a record that has an id is dropped by that id.
    if (why == TakeUp::SettleInitiation) {
      return settleInitiation(requests_, cpPath_, loaded.Bucket, loaded.Key, loaded.KnownUploadIds);
    }
    return requests_.dropCheckpoint(cpPath_, loaded.Bucket, loaded.Key, loaded.UploadId);
  }
  // Plan first, so that nothing is initiated for a file that cannot go.
  assist::Result<UploadFileCheckpoint> plan() override {
    auto parts =
        planUploadParts(PartPlanInput::Of(settings_, PartTable::Multipart), fileStat_.st_size, fileUrl_);
    if (!parts.ok()) return parts.error();
    UploadFileCheckpoint record;
    record.Bucket = bucket_;
    record.Key = key_;
    record.FileUrl = fileUrl_;
    // The planned state goes into the record so that `judge` can hold a later run's file against
    // it.
    record.FileInfo = FileInfo::Of(fileStat_);
    record.UploadParts = std::move(*parts);
    return record;
  }
  Error beforeFirstFlush(UploadFileCheckpoint& record) override {
    // The order is the point: the plan reaches the checkpoint first and the upload is initiated
    // after. A run that dies in between leaves a record with an empty UploadId, which `judge`
    // answers with SettleInitiation.
    auto planRecorded = recordPlanBeforeInitiation(requests_, cpPath_, record, bucket_, key_);
    if (!planRecorded.ok()) return planRecorded.error();
    const ObjectJob& job = upload_.job_;
    zek::InitiateMultipartUploadInput input;
    input.Bucket = bucket_;
    input.Key = key_;
    input.ACL = job.acl;
    input.StorageClass = job.storageClass;
    auto [headers, userMeta] = zek::GetHttpHeader(job.metadata);
    static_cast<zek::HttpHeader&>(input) = headers;
    input.Metadata = std::move(userMeta);
    input.RequestPayer = settings_.payer;
    // Takes over what recording the plan returned, so this call may only follow a successful
    // recordPlanBeforeInitiation.
    return initiateRecordedPlan(requests_.files(), *client_, input, cpPath_, record, *planRecorded);
  }
  // When the new UploadId cannot be written to disk a later run could not find the upload, so it
  // is aborted at once.
  Error undoBeforeFirstFlush(const UploadFileCheckpoint& record, const Error& flushErr) override {
    return abortAfterFailedFirstFlush(requests_, record.Bucket, record.Key, record.UploadId, flushErr);
  }
  std::vector<UploadPart>& parts(UploadFileCheckpoint& record) override { return record.UploadParts; }
  std::shared_ptr<progress::SingleBarChan> newOwnBar(const UploadFileCheckpoint&) override {
    return newObjectBar(upload_.run_.progress(), fileStat_.st_size, settings_.showProgressBar);
  }
  std::shared_ptr<ratelimit::RateLimiter> newLimiter() override { return settings_.newRateLimiter(); }
  // A part taken over from an earlier run sends no bytes now. Its size is credited here, or the
  // progress of a resumed upload would stop short of the file size.
  void creditDone(const UploadPart& part, progress::SingleBarChan& bar) override {
    bar.Send64(part.PartSize);
    progress::AddFinishedStream(part.PartSize);
  }
  // Works on one part from the record and the shared state of the run. The only member it writes
  // is `sentMd5s_`, under its lock, since several parts may be sent at once.
  assist::Result<std::string> transfer(const UploadFileCheckpoint& record, const UploadPart& part,
                                       PartsRun& run) override {
    UploadPartTask task;
    task.bucket = record.Bucket;
    task.key = record.Key;
    task.fileUrl = record.FileUrl;
    // The borrowed pointers stay valid because Run finishes before this method returns.
    task.source = &upload_.source_;
    task.uploadId = record.UploadId;
    task.partNumber = part.PartNumber;
    task.offset = part.Offset;
    task.partSize = part.PartSize;
    task.settings = &settings_;
    task.abort = &run.state.abort;
    task.barCh = run.bar;
    task.limiter = run.limiter;
    task.fileStat = fileStat_;
    task.payer = settings_.payer;
    task.files = &upload_.run_.files();
    std::string sentMd5;
    auto result = task.Run(*client_, &sentMd5);
    if (!result.ok()) return result.error();
    // Stays empty without MD5 checking, and then the map gets no entry for this part.
    if (!sentMd5.empty()) {
      const std::lock_guard<std::mutex> lock(sentMu_);
      sentMd5s_[part.PartNumber] = sentMd5;
    }
    return result->ETag;
  }
  // Gives the whole upload up, with its id and its checkpoint path, because of `cause`. `finish`
  // uses it both as the undo of a failed source check and for a status that ends the upload.
  Error abandon(const UploadFileCheckpoint& record, const Error& cause) override {
    return abandonUpload(requests_, record.Bucket, record.Key, record.UploadId, cpPath_, cause);
  }
  std::string notDoneText(int partNumber) const override {
    return assist::Sprintf("Part [%d] of file [%s] was not uploaded", partNumber, fileUrl_);
  }
  Error finish(const UploadFileCheckpoint& done, PartsRun& run) override;
  // The object is complete at this point, so a checkpoint file left behind is only logged and does
  // not turn the success into an error.
  void checkpointNotRemoved(const std::string& cpPath) override {
    assist::DoLog(
        assist::Level::WARN,
        "Upload big file [%s] as key [%s] in the bucket [%s] successfully, but remove checkpoint file [%s] "
        "failed",
        fileUrl_, key_, bucket_, cpPath);
  }
  bool multipart() const override { return true; }
  // There is no way to return an error from here, so a failed abort can only be logged.
  void onException(const UploadFileCheckpoint& record) override {
    auto [gone, abortErr] = requests_.abortMultipartUpload(record.Bucket, record.Key, record.UploadId);
    if (abortErr) assist::DoLog(assist::Level::WARN, "Abort multipart upload failed with error.");
    (void)gone;
  }

 private:
  // Refers to the OneUpload whose `big` created this object as a local variable, so the reference
  // stays valid for the life of this object.
  OneUpload& upload_;
  const TransferSettings& settings_;
  const UploadRequests requests_;
  const std::shared_ptr<zek::ZekClient> client_;
  const std::string bucket_;
  const std::string key_;
  const std::string fileUrl_;
  const struct stat fileStat_;
  const std::string cpPath_;
  // -vmd5: the MD5 of each part this run sent, by part number, as it was
  // read while sent (the part's ETag matched it).
  std::mutex sentMu_;
  // Parts taken over from an earlier run have no entry here.
  std::map<int, std::string> sentMd5s_;
};

// Gathers the acknowledged ranges, lets finishSent check them, and only then asks the server to
// put the parts together. Completing comes last because it creates the object; until then a
// changed source can still be answered by abandoning the upload.
Error UploadParts::finish(const UploadFileCheckpoint& done, PartsRun& run) {
  // Parts of an earlier run came from the state the checkpoint was valid
  // for; it must still be that state now.
  std::vector<OneUpload::Acknowledged> acked;
  {
    // The lock ends with this block, so the checks and the completing request run without it.
    const std::lock_guard<std::mutex> lock(sentMu_);
    for (const UploadPart& part : done.UploadParts) {
      OneUpload::Acknowledged one;
      one.range = SentRange{part.Offset, part.PartSize, part.ETag};
      one.partNumber = part.PartNumber;
      const auto sent = sentMd5s_.find(part.PartNumber);
      // For a part sent by an earlier run `sentMd5` stays empty, which sets it apart from the
      // parts whose bytes were hashed in this run.
      if (sent != sentMd5s_.end()) one.sentMd5 = sent->second;
      acked.push_back(std::move(one));
    }
  }
  // Undoing means abandoning the multipart upload here, as no object exists yet; in `small` it
  // means deleting the object.
  auto finished = upload_.finishSent(
      std::move(acked), run.ownBar, [&](const Error& err, const std::string&) { return abandon(done, err); });
  if (finished.err) return finished.err;
  outcome.md5 = finished.md5;
  // The lambda bounds the life of the hint: it lasts for the completing request and is gone before
  // the result is looked at.
  auto completed = [&] {
    const WaitHint hint(upload_.run_.progress(), run.ownBar,
                        "Waiting for the uploaded key to be completed on server side");
    return completeParts(*client_, done.Bucket, done.Key, done.UploadId, settings_.payer, done.UploadParts);
  }();
  if (!completed.ok()) {
    // A status named in the abort setting gives the upload up; any other error is returned as it
    // is, so the parts already sent can serve the next run.
    return settings_.abortsOn(completed.error()) ? abandon(done, completed.error()) : completed.error();
  }
  outcome.requestId = completed->RequestId;
  outcome.status = completed->StatusCode;
  return Error();
}

UploadOutcome OneUpload::big() {
  // An empty file has no bytes to divide into parts, so it goes in one request whatever the
  // settings say.
  if (size_ == 0) return small();
  auto client = run_.client();
  if (!client) {
    UploadOutcome outcome;
    outcome.err = Error::New("no client");
    return outcome;
  }
  UploadParts parts(*this, client);
  PartsContext ctx;
  ctx.files = &run_.files();
  ctx.parallel = settings_.parallel;
  ctx.flushPolicy = settings_.flushPolicy;
  ctx.bar = job_.bar;
  ctx.limiter = job_.limiter;
  // The same value that a part returns when it finds the abort flag set, so parts that were
  // stopped can be told from parts that failed by themselves.
  ctx.stopped = AbortError;
  Error err = runInParts(parts, ctx);
  // Holds the MD5, request id and status as far as `finish` got; whether the upload succeeded is
  // told by `err` alone.
  UploadOutcome outcome = parts.outcome;
  outcome.err = err;
  return outcome;
}

// Opens and checks the source before choosing how to send it, so both ways read the same held
// descriptor. `baseline_` receives the status found at opening; a resumed upload in parts later
// puts the planned change time into it.
UploadOutcome OneUpload::transfer() {
  auto opened = openSource(run_.files(), fileUrl_, heldFd_, st_, &baseline_);
  if (!opened.ok()) {
    UploadOutcome outcome;
    outcome.err = opened.error();
    return outcome;
  }
  source_ = std::move(*opened);
  UploadOutcome outcome = PartPlanInput::Of(settings_, PartTable::Multipart).whole(size_) ? small() : big();
  // Held for the archive step, which moves this very file.
  if (outcome.err || job_.arcPath.empty()) source_ = SourceFile();
  return outcome;
}

// Writes the result where the record mode asks: Report gets a record line and the request cost,
// Console the console text, Both the record line and the console text. `err` is passed apart from
// `outcome` because the transfer may have succeeded and a later step failed.
Outcome OneUpload::book(const UploadOutcome& outcome, Error err, int64_t cost) {
  const RecordMode recordMode = job_.recordMode;
  const std::string md5Text = outcome.md5.empty() ? "n/a" : outcome.md5;
  if (err) {
    if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
      // Only Report and Both go through abortRule, which gets the statuses 401, 405 and 403; an
      // error in Console mode does not reach it.
      ErrorInfo info = run_.control().abortRule(err, {401, 405, 403});
      run_.lines().failed(
          "%s, %s --> zek://%s/%s, cost [%d], status [%d], error code [%s], error message [%s], request id "
          "[%s]",
          sizeText_, fileUrl_, bucket_, key_, cost, info.status, info.code, info.message, info.requestId);
    }
    if (recordMode == RecordMode::Report) run_.lines().bookRequestCost(cost);
    if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
      run_.lines().logError(
          err, assist::Level::INFO,
          assist::Sprintf("\nUpload failed, %s --> zek://%s/%s, cost [%d]", fileUrl_, bucket_, key_, cost));
    }
    return Outcome::Failed;
  }
  if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
    run_.lines().succeed(
        "%s, %s, %s --> zek://%s/%s, cost [%d], status [%d], success message [upload succeed], request id "
        "[%s]",
        sizeText_, md5Text, fileUrl_, bucket_, key_, cost, outcome.status, outcome.requestId);
  }
  if (recordMode == RecordMode::Report) run_.lines().bookRequestCost(cost);
  if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
    const std::string text = assist::Sprintf(
        "Upload successfully, %s, %s, %s --> zek://%s/%s, cost [%d], status [%d], request id [%s]", sizeText_,
        md5Text, fileUrl_, bucket_, key_, cost, outcome.status, outcome.requestId);
    // The console copy starts with a line break, while the log gets the text without it.
    run_.lines().console("\n%s", text);
    assist::DoLog(assist::Level::DEBUG, "%s", text);
  }
  return Outcome::Done;
}

// `common` is taken by value, so the caller can use one template for many files; only the fields
// of this file are filled in here.
ObjectJob localUploadJob(ObjectJob common, const std::string& bucket, const std::string& key,
                         const std::string& arcPath, const std::string& path, const struct stat& info) {
  common.object = {bucket, key, ""};
  common.localPath = path;
  common.localStat = info;
  common.hasStat = true;
  common.arcPath = arcPath;
  return common;
}

// Leads one file through its steps: status, early checks, dry run, transfer, follow-up, archive,
// booking. After the transfer a step runs only while there is no error, so the source is archived
// only once the upload and its checks have succeeded.
Outcome uploadFile(TransferRun& run, const ObjectJob& job) {
  // A link is uploaded with its target's size and content.
  struct stat st = job.localStat;
  const std::string& fileUrl = job.localPath;
  // An error known before the upload starts skips the checks below and is booked by `before`, so
  // such a file still gets its result line.
  Error prepared = job.fastFailed;
  // The link is followed only when no descriptor was handed in; with one, `localStat` is taken as
  // it is. On success `st` is overwritten with the status of the target, which the next test and
  // the upload then use.
  if (!prepared && job.localFd < 0 && S_ISLNK(st.st_mode) &&
      run.files().statPath(fileUrl.c_str(), &st, true) != 0) {
    prepared = Error::New(assist::Sprintf("Source file [%s] doesnot exist", fileUrl));
  }
  // Stops folders, devices and pipes, whose size is no measure of what a read would deliver.
  if (!prepared && !S_ISREG(st.st_mode)) {
    prepared = Error::New(assist::Sprintf("Source file [%s] is not a regular file", fileUrl));
  }
  OneUpload upload(run, job, st);
  // `before` has to come first: an error in `prepared` is also told in a dry run, and a file
  // skipped as unchanged is not booked a second time.
  if (const auto code = upload.before(prepared)) return *code;
  if (const auto code = upload.dryRun()) return *code;

  // The clock starts after the checks, so the cost covers transfer, follow-up and archive but not
  // the question whether the file is needed.
  const assist::TimePoint start = assist::GetUtcNow();
  UploadOutcome outcome = upload.transfer();
  Error err = outcome.err;
  if (!err) err = upload.after(outcome);
  if (!err && !job.arcPath.empty()) {
    assist::DoLog(assist::Level::INFO, "Start archive file [%s]", fileUrl);
    err = upload.archive(true);
  }
  return upload.book(outcome, err, costMillis(start));
}

}  // namespace engine
