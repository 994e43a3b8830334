// The download of one object: the per-object driver, the one-request
// download and the resumable download in byte ranges.
#include "engine/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "concurrent/pool.h"
#include "engine/another_keys_file.h"
#include "engine/checkpoint.h"
#include "engine/console.h"
#include "engine/download_bookings.h"
#include "engine/download_checkpoint.h"
#include "engine/download_checks.h"
#include "engine/download_claims.h"
#include "engine/download_sink.h"
#include "engine/engine_util.h"
#include "engine/job.h"
#include "engine/object_meta.h"
#include "engine/part_plan.h"
#include "engine/parts.h"
#include "engine/range_fetch.h"
#include "engine/range_reply.h"
#include "engine/retry.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "engine/values.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "wire/types.h"
#include "zek/client.h"

namespace engine {

using assist::Error;

namespace {

// How much of a part is written before its writing to the disk is started.
constexpr int64_t kWritebackStep = 8 << 20;

Error osError(const std::string& op, const std::string& path, int code) {
  return assist::MakeOsError(op, path, code);
}

// Waits until the limiter grants `n` bytes (never more than its capacity at
// once).
void throttle(ratelimit::RateLimiter* limiter, int64_t n) {
  if (!limiter) return;
  while (n > 0) {
    const int64_t take = std::min<int64_t>(n, std::max<int64_t>(limiter->capacity(), 1));
    int64_t wait = 0;
    while ((wait = limiter->Acquire(take)) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    n -= take;
  }
}

// The largest read that the limiter can grant at once.
size_t readSize(ratelimit::RateLimiter* limiter) {
  if (!limiter) return kCopyBuffer;
  return static_cast<size_t>(std::clamp<int64_t>(limiter->capacity(), 1, kCopyBuffer));
}

void countProgress(progress::SingleBarChan* bar, int64_t n) {
  if (bar) bar->Send64(n);
  progress::AddEffectiveStream(n);
  progress::AddFinishedStream(n);
}

// Whether the service refused a condition of the request (412): the
// object changed since it was planned.
bool isPreconditionFailed(const Error& err) {
  return serviceStatus(err) == 412;
}

// --- one object ---------------------------------------------------------------

// Closes a reply body on every way out.
struct ReplyCloser {
  wire::ResponseBody* body;
  ~ReplyCloser() {
    if (body) body->Close();
  }
};

// What the parts of one object share besides the run's stop flag and first
// error: the object their replies must come from, whether the source
// changed, and the first reply.
struct PartState {
  SourcePin pin;
  std::atomic<int32_t> changed{0};
  std::mutex mu;
  bool haveFirst = false;
  std::map<std::string, std::string> metadata;
  int status = 0;
  std::string requestId;

  void setFirst(const zek::GetObjectOutput& out) {
    std::lock_guard<std::mutex> lock(mu);
    if (haveFirst) return;
    haveFirst = true;
    metadata = out.Metadata;
    status = out.StatusCode;
    requestId = out.RequestId;
  }
};

// A request slot held for the fetch of one object; none: nothing to hold.
class HeldSlot {
 public:
  explicit HeldSlot(RequestSlots* slots) : slots_(slots) {
    if (slots_) slots_->acquire();
  }
  ~HeldSlot() { release(); }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  void release() {
    if (slots_) slots_->release();
    slots_ = nullptr;
  }

 private:
  RequestSlots* slots_;
};

// One download of one object: its destination and what it was planned from.
class ObjectDownload {
 public:
  ObjectDownload(TransferRun& run, const zek::ZekClient& client, std::string bucket, std::string key,
                 std::string versionId, const MetaContext& meta, Destination& dest,
                 std::shared_ptr<progress::SingleBarChan> bar,
                 std::shared_ptr<ratelimit::RateLimiter> limiter, std::string sizeText,
                 const SignedSource* source = nullptr)
      : run_(run),
        client_(client),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        versionId_(std::move(versionId)),
        meta_(meta),
        dest_(dest),
        bar_(std::move(bar)),
        limiter_(std::move(limiter)),
        sizeText_(std::move(sizeText)),
        source_(source) {}

  // `slot` is given back once the bytes are in (null: none held).
  DownloadOutcome single(HeldSlot* slot = nullptr);
  DownloadOutcome inParts(RecordMode recordMode);

 private:
  Attempt singleAttempt(TempFile& temp, std::string& md5Remote, DownloadOutcome& out);
  Attempt partAttempt(const PartSink& sink, const DownloadPart& part, const ObjectInfo& planned,
                      PartRunState& run, PartState& state);
  Error runPart(const PartSink& sink, const DownloadPart& part, const ObjectInfo& planned, PartRunState& run,
                PartState& state);
  friend class DownloadParts;
  void warn(const std::string& message);
  // A GET of the object (of `range` when given) from the bucket or, for a
  // signed source, from its URL; `etag` guards against a changed object.
  assist::Result<zek::GetObjectOutput> fetch(const std::string& etag, const DownloadPart* range) const;
  // Whether `reply` carries the planned ETag (or either has none). A server
  // that ignores If-Match answers a replaced object with its new bytes.
  bool fromPlannedObject(const zek::GetObjectOutput& reply, const std::string& planned) const;
  // Logs why `reply` is not of the object the parts are held to (see
  // SourcePin); `again`: it is asked for once more.
  void logOtherObject(const zek::GetObjectOutput& reply, const SourceMismatch& other, bool again) const;
  // What lines show for the object.
  std::string sourceText() const;
  // The bucket in the place of which a signed source's checkpoint is named.
  std::string checkpointBucket() const;
  std::string remoteMd5(const std::map<std::string, std::string>& metadata);
  Error checkMd5(const std::string& remote, const std::string& local);

  TransferRun& run_;
  const zek::ZekClient& client_;
  const std::string bucket_;
  const std::string key_;
  const std::string versionId_;
  const MetaContext& meta_;
  Destination& dest_;
  std::shared_ptr<progress::SingleBarChan> bar_;
  std::shared_ptr<ratelimit::RateLimiter> limiter_;
  const std::string sizeText_;
  const SignedSource* source_;
};

std::string ObjectDownload::sourceText() const {
  if (source_) return source_->display;
  return assist::Sprintf("zek://%s/%s%s", bucket_, key_, versionIdSuffix(versionId_));
}

std::string ObjectDownload::checkpointBucket() const {
  if (!source_) return bucket_;
  std::string text = source_->display;
  if (text.starts_with("http://")) {
    text.erase(0, 7);
  } else if (text.starts_with("https://")) {
    text.erase(0, 8);
  }
  return text;
}

assist::Result<zek::GetObjectOutput> ObjectDownload::fetch(const std::string& etag,
                                                           const DownloadPart* range) const {
  if (source_) {
    wire::HeaderMap headers;
    // A weak tag cannot guard the bytes; a strong one makes a changed object
    // answer 412 rather than other bytes.
    if (const std::string strong = StrongTagOrNone(etag); !strong.empty()) headers["If-Match"] = {strong};
    if (range) headers["Range"] = {assist::Sprintf("bytes=%d-%d", range->RangeStart, range->RangeEnd)};
    return client_.GetObjectWithSignedUrl(source_->url, headers);
  }
  zek::GetObjectInput input;
  input.Bucket = bucket_;
  input.Key = key_;
  input.VersionId = versionId_;
  // A weak tag never matches in If-Match: it is compared, never sent.
  input.IfMatch = StrongTagOrNone(etag);
  if (range) {
    input.RangeStart = range->RangeStart;
    input.RangeEnd = range->RangeEnd;
  }
  input.RequestPayer = run_.settings().payer;
  return client_.GetObject(input);
}

bool ObjectDownload::fromPlannedObject(const zek::GetObjectOutput& reply, const std::string& planned) const {
  if (SameObjectETag(planned, reply.ETag)) return true;
  assist::DoLog(assist::Level::ERROR,
                "The reply to download key [%s] carries the ETag [%s], the download was planned for [%s], "
                "request id [%s]",
                key_, reply.ETag, planned, reply.RequestId);
  return false;
}

void ObjectDownload::logOtherObject(const zek::GetObjectOutput& reply, const SourceMismatch& other,
                                    bool again) const {
  if (other.kind == SourceMismatch::Kind::ETag) {
    assist::DoLog(assist::Level::ERROR,
                  "The reply to download key [%s] carries the ETag [%s], the download was planned for [%s], "
                  "request id [%s]",
                  key_, other.replied, other.held, reply.RequestId);
  } else if (again) {
    assist::DoLog(assist::Level::WARN,
                  "The reply to download key [%s] does not show the object the download is held to, %s, "
                  "asking once more, request id [%s]",
                  key_, other.text, reply.RequestId);
  } else {
    assist::DoLog(assist::Level::ERROR,
                  "The reply to download key [%s] is of another object than the download was planned for, "
                  "%s, request id [%s]",
                  key_, other.text, reply.RequestId);
  }
}

void ObjectDownload::warn(const std::string& message) {
  run_.lines().bookWarning(message, assist::Sprintf("%s, %s --> %s, warn message [%s]", sizeText_,
                                                    sourceText(), dest_.path(), message));
}

// The md5chksum of the object, or empty after a warning.
std::string ObjectDownload::remoteMd5(const std::map<std::string, std::string>& metadata) {
  auto it = metadata.find("md5chksum");
  if (it != metadata.end() && !it->second.empty()) return it->second;
  warn(source_ ? assist::Sprintf("Cannot get the valid md5 value of key [%s] to check", key_)
               : assist::Sprintf("Cannot get the valid md5 value of key [%s] in bucket [%s] to check", key_,
                                 bucket_));
  return {};
}

Error ObjectDownload::checkMd5(const std::string& remote, const std::string& local) {
  if (remote.empty() || local == remote) return Error();
  const std::string target = dest_.path();
  assist::DoLog(
      assist::Level::ERROR,
      "Verify md5 failed after downloading file [%s], local md5 [%s] remote md5 [%s], will try to delete "
      "downloaded file",
      target, local, remote);
  return Error(std::make_shared<VerifyMd5Error>(
      assist::Sprintf("Verify md5 failed after downloading file [%s], local md5 [%s] remote md5 [%s]", target,
                      local, remote)));
}

Attempt ObjectDownload::singleAttempt(TempFile& temp, std::string& md5Remote, DownloadOutcome& out) {
  Attempt r;
  auto reply = fetch(meta_.ETag, nullptr);
  if (!reply.ok()) {
    r.err = isPreconditionFailed(reply.error()) ? sourceChangedError(bucket_, key_) : reply.error();
    r.retry = !run_.settings().abortsOn(reply.error()) && !isPreconditionFailed(reply.error());
    return r;
  }
  const ReplyCloser close{reply->Body.get()};
  if (!fromPlannedObject(*reply, meta_.ETag)) {
    r.err = sourceChangedError(bucket_, key_);
    return r;
  }
  const std::string requestId = reply->RequestId;
  const int fd = temp.file.fd();
  LocalFiles& files = *dest_.files;
  if (temp.written && files.truncate(fd, 0) != 0) {
    r.err = wrapWithRequestId(osError("truncate", temp.path, errno), requestId);
    return r;
  }
  const int64_t expected = meta_.Size;
  if (reply->StatusCode != 200 || reply->ContentLength != expected) {
    r.err =
        wrapWithRequestId(Error::New(assist::Sprintf(
                              "Invalid reply to download key [%s], status [%d], length [%d], expected [%d]",
                              key_, reply->StatusCode, reply->ContentLength, expected)),
                          requestId);
    r.retry = true;
    return r;
  }
  const bool digest = run_.settings().verifyMd5;
  if (digest) md5Remote = remoteMd5(reply->Metadata);
  assist::Md5Hasher md5;
  char* buf = copyBuffer();
  const size_t chunk = readSize(limiter_.get());
  for (;;) {
    auto n = reply->Body->Read(buf, chunk);
    if (!n.ok()) {
      r.err = wrapWithRequestId(n.error(), requestId);
      r.retry = true;
      return r;
    }
    if (*n == 0) break;
    if (r.counted + static_cast<int64_t>(*n) > expected) {
      r.err = wrapWithRequestId(
          Error::New(assist::Sprintf("The reply to download key [%s] is longer than [%d]", key_, expected)),
          requestId);
      r.retry = true;
      return r;
    }
    throttle(limiter_.get(), static_cast<int64_t>(*n));
    temp.written = true;
    if (Error err = writeAt(files, fd, buf, *n, r.counted, temp.path)) {
      r.err = wrapWithRequestId(err, requestId);
      return r;
    }
    if (digest && !md5Remote.empty()) {
      if (Error err = md5.Write(buf, *n))
        assist::DoLog(assist::Level::WARN, "Write md5 value failed, %s", err.Text());
    }
    r.counted += static_cast<int64_t>(*n);
    countProgress(bar_.get(), static_cast<int64_t>(*n));
  }
  if (r.counted != expected) {
    r.err = wrapWithRequestId(
        Error::New(assist::Sprintf("Read [%d] bytes of key [%s], expected [%d]", r.counted, key_, expected)),
        requestId);
    r.retry = true;
    return r;
  }
  if (run_.settings().fsyncForDownload && files.syncData(fd) != 0) {
    r.err = wrapWithRequestId(osError("sync", temp.path, errno), requestId);
    return r;
  }
  if (!source_ && run_.settings().checkSourceChange) {
    if (Error changed = checkSourceChangedForDownload(client_, bucket_, key_, versionId_,
                                                      PlannedTime::Of(meta_.LastModified), nullptr,
                                                      run_.settings().payer)) {
      r.err = wrapWithRequestId(changed, requestId);
      return r;
    }
  }
  if (digest && !md5Remote.empty()) {
    if (Error err = checkMd5(md5Remote, assist::Hex(md5.Sum()))) {
      r.err = wrapWithRequestId(err, requestId);
      r.retry = true;
      return r;
    }
  }
  out.requestId = requestId;
  out.status = reply->StatusCode;
  return r;
}

DownloadOutcome ObjectDownload::single(HeldSlot* slot) {
  DownloadOutcome out;
  std::shared_ptr<progress::SingleBarChan> ownBar;
  if (!bar_ && meta_.Size >= 1) {
    ownBar = newObjectBar(run_.progress(), meta_.Size, run_.settings().showProgressBar);
    bar_ = ownBar;
    ownBar->Start();
  }
  auto temp = createDownloadFile(dest_);
  if (!temp.ok()) {
    out.err = temp.error();
    if (ownBar) ownBar->WaitToFinished();
    return out;
  }
  RetryPolicy policy;
  policy.limit = run_.settings().downloadRetries;
  policy.againText = "Failed to download object and will try again, err:";
  std::string md5Remote;
  const Attempt r = retryAttempts(
      policy,
      [&] {
        md5Remote.clear();
        return singleAttempt(*temp, md5Remote, out);
      },
      [&](int64_t n) { countProgress(bar_.get(), -n); }, [](const Error&) {});
  // Making the file durable needs no request: the next object's may start.
  if (slot) slot->release();
  Error err = r.err;
  if (!err && dest_.settled) err = nameTempFile(dest_, *temp);
  if (!err) err = dest_.settled ? commitTempFile(dest_, *temp) : placeNewFile(dest_, *temp, key_);
  if (err) removeTempFile(dest_, temp->name, temp->path);
  if (ownBar) ownBar->WaitToFinished();
  out.err = err;
  if (!err) out.md5 = md5Remote;
  return out;
}

Attempt ObjectDownload::partAttempt(const PartSink& sink, const DownloadPart& part, const ObjectInfo& planned,
                                    PartRunState& run, PartState& state) {
  Attempt r;
  const ByteRange range{part.RangeStart, part.RangeEnd, planned.Size};
  const auto failed = [&](const Error& err) {
    if (isPreconditionFailed(err)) {
      state.changed.store(1);
      raise(&run.abort);
      r.err = sourceChangedError(bucket_, key_);
    } else if (run_.settings().abortsOn(err)) {
      raise(&run.abort);
      r.err = err;
    } else {
      r.err = err;
      r.retry = true;
    }
    return r;
  };
  auto reply = fetch(state.pin.ifMatch(), &part);
  if (!reply.ok()) return failed(reply.error());
  SourceMismatch other = state.pin.admit(*reply);
  if (other.kind == SourceMismatch::Kind::Untagged) {
    // A reply without the tag that earlier ones carried proves nothing, and
    // one more without it is taken as another object.
    logOtherObject(*reply, other, true);
    if (reply->Body) reply->Body->Close();
    reply = fetch(state.pin.ifMatch(), &part);
    if (!reply.ok()) return failed(reply.error());
    other = state.pin.admit(*reply);
  }
  const ReplyCloser close{reply->Body.get()};
  if (other) {
    logOtherObject(*reply, other, false);
    state.changed.store(1);
    raise(&run.abort);
    r.err = sourceChangedError(bucket_, key_);
    return r;
  }
  const std::string requestId = reply->RequestId;
  if (Error err = CheckRangedReply(*reply, range)) {
    r.err = wrapWithRequestId(err, requestId);
    r.retry = !IsFinalRangeError(err);
    return r;
  }
  // Bytes go from the reply into the copy buffer and from there into the
  // file at their offset. Each piece is what one read brought (all that had
  // arrived, up to the buffer, or under a rate limit as much as the limiter
  // grants): written at once, it keeps the parts' receiving and writing
  // interleaved. Gathering whole buffers inside the transport's callbacks
  // instead was measured slower for a large object on a fast link.
  const int64_t length = range.length();
  int64_t flushed = 0;
  bool writeFailed = false;
  const wire::ResponseBody::Take take = [&](const char* data, size_t size) -> Error {
    const int64_t n = static_cast<int64_t>(size);
    const int64_t in = std::min(n, length - r.counted);
    if (in > 0) {
      throttle(limiter_.get(), in);
      if (Error err = sink.writeAt(data, static_cast<size_t>(in), part.RangeStart + r.counted)) {
        writeFailed = true;
        return err;
      }
      r.counted += in;
      countProgress(bar_.get(), in);
      if (r.counted - flushed >= kWritebackStep) {
        sink.startWriteback(part.RangeStart + flushed, r.counted - flushed);
        flushed = r.counted;
      }
    }
    // A body that runs on past the range is an error.
    if (in < n) return CheckRangedBodyLength(length + 1, range);
    return Error();
  };
  const Error drained = reply->Body->Drain(take, copyBuffer(), readSize(limiter_.get()));
  if (drained) {
    if (writeFailed) {
      // A write into the temporary file failed (a full disk, a device
      // error): the other parts stop and the download is abandoned, so that
      // a full disk is not left fuller by a temporary file nobody may come
      // back for.
      raise(&run.abort);
      // The file's reservation failed: an error of the file, not of a reply.
      if (sink.reservationFailed()) {
        r.err = drained;
        return r;
      }
    } else {
      r.retry = true;
    }
    r.err = wrapWithRequestId(drained, requestId);
    return r;
  }
  if (Error err = CheckRangedBodyLength(r.counted, range)) {
    r.err = wrapWithRequestId(err, requestId);
    r.retry = true;
    return r;
  }
  if (run_.settings().fsyncForDownload && dest_.files->syncData(sink.fd()) != 0) {
    r.err = wrapWithRequestId(osError("sync", dest_.path(), errno), requestId);
    return r;
  }
  if (!source_ && run_.settings().checkSourceChange) {
    if (Error changed = checkSourceChangedForDownload(
            client_, bucket_, key_, versionId_, state.pin.plannedTime(), &run.abort, run_.settings().payer)) {
      state.changed.store(1);
      r.err = wrapWithRequestId(changed, requestId);
      return r;
    }
  }
  state.setFirst(*reply);
  return r;
}

Error ObjectDownload::runPart(const PartSink& sink, const DownloadPart& part, const ObjectInfo& planned,
                              PartRunState& run, PartState& state) {
  RetryPolicy policy;
  policy.limit = run_.settings().downloadRetries;
  policy.stop = &run.abort;
  policy.stopped = AbortError;
  policy.againText = "Failed to download part and will try again, err:";
  return retryAttempts(
             policy, [&] { return partAttempt(sink, part, planned, run, state); },
             [&](int64_t n) { countProgress(bar_.get(), -n); },
             [&](const Error& err) {
               doLogError(err, assist::Level::ERROR,
                          assist::Sprintf("Bucket [%s], Key [%s], VersionId [%s], PartNumber [%d]", bucket_,
                                          key_, versionId_, part.PartNumber));
             })
      .err;
}

// The download of one object in parts: ranged GETs into a temporary file
// that the checkpoint names before it exists, moved into place once whole.
class DownloadParts : public PartJob<DownloadFileCheckpoint, DownloadPart> {
 public:
  DownloadParts(ObjectDownload& dl, std::string cpPath, Destination tempHome, RecordMode recordMode)
      : dl_(dl), cpPath_(std::move(cpPath)), tempHome_(std::move(tempHome)), recordMode_(recordMode) {}

  PartState state;
  std::string md5;  // the remote MD5 that was compared, else empty

  std::string checkpointPath() const override { return cpPath_; }
  std::string folderText() const override {
    // A shared or direct URL names no bucket.
    if (dl_.bucket_.empty())
      return assist::Sprintf("Checkpoint file for downloading [%s] is a folder", dl_.key_);
    return assist::Sprintf("Checkpoint file for downloading [%s]-[%s] is a folder", dl_.bucket_, dl_.key_);
  }
  AbortUploadFn abortForUnreadable() const override {
    return [](const std::string&, const std::string&, const std::string&) { return true; };
  }
  TakeUp judge(DownloadFileCheckpoint& loaded) override;
  // Deletes the temporary file of the record, then the record.
  Error dropLoaded(const DownloadFileCheckpoint& loaded, TakeUp) override {
    removeStaleTemp(dl_.dest_, tempHome_, loaded.TempFileInfo.TempFileUrl, loaded.TempFileInfo.Size);
    return removeCheckpointFile(dl_.run_.files(), cpPath_);
  }
  // The checkpoint names the temporary file before the file exists, so a
  // run killed at any point leaves no temporary file that nothing names.
  assist::Result<DownloadFileCheckpoint> plan() override {
    const int64_t size = dl_.meta_.Size;
    temp_ = newTempName(tempHome_);
    DownloadFileCheckpoint record;
    record.Bucket = dl_.bucket_;
    record.Key = dl_.key_;
    record.VersionId = dl_.versionId_;
    record.FileUrl = dl_.dest_.path();
    record.ObjectInfo.LastModified = assist::ToUnixSeconds(dl_.meta_.LastModified);
    record.ObjectInfo.Size = size;
    record.ObjectInfo.ETag = dl_.meta_.ETag;
    record.TempFileInfo.TempFileUrl = temp_.path;
    record.TempFileInfo.Size = size;
    record.DownloadParts =
        planDownloadParts(PartPlanInput::Of(dl_.run_.settings(), PartTable::Download), size);
    holdTo(record);
    return record;
  }
  Error afterFirstFlush(DownloadFileCheckpoint& record) override;
  Error reopen(DownloadFileCheckpoint&) override {
    return sink_.prepare(*tempHome_.files, temp_.file.fd(), dl_.meta_.Size, temp_.path, false);
  }
  std::vector<DownloadPart>& parts(DownloadFileCheckpoint& record) override { return record.DownloadParts; }
  std::shared_ptr<progress::SingleBarChan> newOwnBar(const DownloadFileCheckpoint&) override {
    dl_.bar_ = newObjectBar(dl_.run_.progress(), dl_.meta_.Size, dl_.run_.settings().showProgressBar);
    return dl_.bar_;
  }
  std::shared_ptr<ratelimit::RateLimiter> newLimiter() override {
    dl_.limiter_ = dl_.run_.settings().newRateLimiter();
    return dl_.limiter_;
  }
  void creditDone(const DownloadPart& part, progress::SingleBarChan& bar) override {
    const int64_t n = part.RangeEnd - part.RangeStart + 1;
    bar.Send64(n);
    progress::AddFinishedStream(n);
  }
  assist::Result<std::string> transfer(const DownloadFileCheckpoint& record, const DownloadPart& part,
                                       PartsRun& run) override {
    // A part with spare streams is fetched as several sub-ranges at once.
    const auto one = [&](const DownloadPart& range) {
      return dl_.runPart(sink_, range, record.ObjectInfo, run.state, state);
    };
    if (Error err = subRanges_.run(record.DownloadParts, part, one, AbortError)) return err;
    return std::string();
  }
  // What the replies fixed goes into the record with the first part done
  // after they did.
  void amend(DownloadFileCheckpoint& record) override {
    const RepliedObject replied = state.pin.replied();
    record.RepliedInfo.ETag = replied.etag;
    record.RepliedInfo.LastModified = replied.lastModified;
  }
  bool catchesPartExceptions() const override { return true; }
  Error stopCause(const Error& first) override {
    if (!first && state.changed.load() == 1) return sourceChangedError(dl_.bucket_, dl_.key_);
    return first;
  }
  // The temporary file and the checkpoint go.
  Error abandon(const DownloadFileCheckpoint&, const Error& cause) override {
    sink_.stop();
    removeTempFile(tempHome_, temp_.name, temp_.path);
    if (!sameFolder(tempHome_, dl_.dest_))
      removeTempFile(dl_.dest_, temp_.name, pathIn(dl_.dest_, temp_.name));
    if (Error err = removeCheckpointFile(dl_.run_.files(), cpPath_)) return err;
    return cause;
  }
  std::string notDoneText(int partNumber) const override {
    return assist::Sprintf("Part [%d] of key [%s] was not downloaded", partNumber, dl_.key_);
  }
  Error finish(const DownloadFileCheckpoint& done, PartsRun& run) override;
  void checkpointNotRemoved(const std::string& cpPath) override {
    assist::DoLog(
        assist::Level::WARN,
        "Download big file [%s] from key [%s] in the bucket [%s] successfully, but remove checkpoint file "
        "[%s] failed",
        dl_.dest_.path(), dl_.key_, dl_.bucket_, cpPath);
  }

 private:
  // The parts' replies are held to the object the record was planned from
  // (to the milliseconds of a listing's time, which the plan is of when
  // the record's second is), and to what replies of it fixed before.
  void holdTo(const DownloadFileCheckpoint& record) {
    state.pin.hold(record.ObjectInfo.ETag, record.ObjectInfo.LastModified, record.ObjectInfo.Size,
                   MillisPast(dl_.meta_.LastModified, record.ObjectInfo.LastModified));
    state.pin.holdReplied({record.RepliedInfo.ETag, record.RepliedInfo.LastModified});
  }
  Error verifyMd5(const DownloadFileCheckpoint& done, bool ownBar);
  Error commit(const DownloadFileCheckpoint& done);

  ObjectDownload& dl_;
  const std::string cpPath_;
  Destination tempHome_;
  const RecordMode recordMode_;
  TempFile temp_;
  PartSink sink_;
  SubRangeFetch subRanges_{dl_.run_.settings().parallel};
};

TakeUp DownloadParts::judge(DownloadFileCheckpoint& loaded) {
  const std::string& tempUrl = loaded.TempFileInfo.TempFileUrl;
  const std::string name = ownTempName(tempUrl);
  if (!loaded.isValid(*dl_.dest_.files, dl_.bucket_, dl_.key_, dl_.versionId_, dl_.dest_.path(), dl_.meta_) ||
      name.empty()) {
    return TakeUp::Drop;
  }
  // Parts that no tag ties to one object may be of an object replaced since
  // (same size, same second): they are fetched again.
  if (assist::TrimSpace(unquote(loaded.ObjectInfo.ETag)).empty() &&
      assist::TrimSpace(unquote(loaded.RepliedInfo.ETag)).empty()) {
    assist::DoLog(assist::Level::INFO,
                  "The checkpoint of key [%s] names no ETag to hold its parts to, downloading it again",
                  dl_.key_);
    return TakeUp::Drop;
  }
  // The download goes on where its temporary file is, whatever folder of
  // temporary files this run names.
  auto folder = openTempFolderOf(tempUrl, dl_.dest_, tempHome_);
  LocalFiles& files = *dl_.dest_.files;
  const int fd =
      folder.ok() ? files.openAt(folder->dir.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0) : -1;
  struct stat st {};
  if (fd >= 0 && files.statOf(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == dl_.meta_.Size) {
    temp_.file = assist::File(fd, tempUrl);
    temp_.name = name;
    temp_.path = tempUrl;
    tempHome_ = std::move(*folder);
    holdTo(loaded);
    return TakeUp::Resume;
  }
  if (fd >= 0) files.close(fd);
  return TakeUp::Drop;
}

Error DownloadParts::afterFirstFlush(DownloadFileCheckpoint&) {
  const int64_t size = dl_.meta_.Size;
  Error err;
  {
    const WaitHint hint(dl_.run_.progress(), !dl_.bar_,
                        assist::Sprintf("Waiting to prepare the temp file [%d]", size));
    err = openTempFile(tempHome_, temp_);
    if (!err) {
      err = sink_.prepare(*tempHome_.files, temp_.file.fd(), size, temp_.path, true);
      if (err) removeTempFile(tempHome_, temp_.name, temp_.path);
    }
  }
  if (err) return err;
  if (dl_.source_) {
    assist::DoLog(assist::Level::DEBUG, "Create a temp file [%s] to download key [%s] successfully",
                  temp_.path, dl_.key_);
  } else {
    assist::DoLog(assist::Level::DEBUG,
                  "Create a temp file [%s] to download key [%s] in the bucket [%s] successfully", temp_.path,
                  dl_.key_, dl_.bucket_);
  }
  return Error();
}

// -vmd5: the remote digest against the temporary file's; a mismatch
// abandons the download, since the bytes are whole but not the object's.
Error DownloadParts::verifyMd5(const DownloadFileCheckpoint& done, bool ownBar) {
  // A run that only finishes an earlier one fetched no part: the digest
  // then comes from the planning HEAD, or from a new one of the same object.
  std::map<std::string, std::string> metadata = state.haveFirst ? state.metadata : dl_.meta_.Metadata;
  if (!state.haveFirst && !metadata.count("md5chksum")) {
    auto head = dl_.source_ ? getObjectMetadataBySignedUrl(dl_.client_, *dl_.source_)
                            : getObjectMetadataByClient(dl_.bucket_, dl_.key_, dl_.versionId_, dl_.client_,
                                                        dl_.run_.settings().payer);
    if (head.ok() && head->ETag == done.ObjectInfo.ETag) metadata = head->Metadata;
  }
  const std::string remote = dl_.remoteMd5(metadata);
  if (remote.empty()) return Error();
  assist::Result<std::string> local = [&] {
    const WaitHint hint(dl_.run_.progress(), ownBar, "Waiting to caculate the md5 value");
    return md5OfFile(*tempHome_.files, temp_.path, tempHome_.dir.fd(), temp_.name);
  }();
  if (!local.ok()) {
    return Error(std::make_shared<VerifyMd5Error>(assist::Sprintf(
        "Verify md5 failed after downloading file [%s], %s", dl_.dest_.path(), local.error().Text())));
  }
  if (Error err = dl_.checkMd5(remote, *local)) return abandon(done, err);
  md5 = remote;
  return Error();
}

// Moves the temporary file into place. On a failure the checkpoint and the
// finished temporary file stay (a later run only moves it), except when a
// folder took the file's place in a folder run, or the name is another
// key's file: the file can never go there, and nothing is kept.
Error DownloadParts::commit(const DownloadFileCheckpoint& done) {
  Destination& dest = dl_.dest_;
  if (recordMode_ != RecordMode::Report) dl_.run_.lines().console("Waiting to rename temporary file...");
  const assist::TimePoint start = assist::GetUtcNow();
  const bool besideTarget = sameFolder(tempHome_, dest);
  if (Error err = besideTarget ? commitTempFile(dest, temp_)
                               : moveFromTempHome(dest, tempHome_, temp_, dl_.meta_.Size)) {
    if (err.As<AnotherKeysFileError>()) return abandon(done, err);
    struct stat now {};
    if (dest.folderRun &&
        dest.files->statAt(dest.dir.fd(), dest.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(now.st_mode)) {
      return abandon(done, Error::New(assist::Sprintf("Cannot download the key [%s] to [%s], it is a folder",
                                                      dl_.key_, dest.path())));
    }
    return err;
  }
  assist::DoLog(assist::Level::DEBUG, "Rename temporary file [%s] to [%s] successfully, cost [%d]",
                temp_.path, dest.path(), costMillis(start));
  return Error();
}

Error DownloadParts::finish(const DownloadFileCheckpoint& done, PartsRun& run) {
  if (Error err = sink_.reserved()) return abandon(done, err);
  if (dl_.run_.settings().verifyMd5) {
    if (Error err = verifyMd5(done, run.ownBar)) return err;
  }
  return commit(done);
}

DownloadOutcome ObjectDownload::inParts(RecordMode recordMode) {
  DownloadOutcome out;
  const std::string target = dest_.path();
  const std::string cpPath =
      getDownloadCheckpointFile(run_.settings().checkpointDir, checkpointBucket(), key_, versionId_, target);

  // One run at a time downloads into a checkpoint: a second one would take
  // up the same temporary file.
  DownloadLock lock;
  bool busy = false;
  if (Error err = DownloadLock::TryAcquire(run_.files(), downloadLockFile(cpPath), lock, busy)) {
    out.err = err;
    return out;
  }
  if (busy) {
    out.err = Error::New(assist::Sprintf(
        "Cannot download the key [%s] to [%s], it is being downloaded by another run", key_, target));
    return out;
  }
  takeUpOldDownloadCheckpoint(run_.files(),
                              getCheckpointFile(run_.settings().checkpointDir, checkpointBucket(), key_,
                                                versionId_, CheckpointKind::Download),
                              cpPath, target);

  // The folder of the temporary file of a new plan.
  auto home = openTempHome(dest_, run_.settings().tempFileDir);
  if (!home.ok()) {
    out.err = home.error();
    return out;
  }
  DownloadParts job(*this, cpPath, std::move(*home), recordMode);
  PartsContext ctx;
  ctx.files = &run_.files();
  ctx.parallel = run_.settings().parallel;
  ctx.flushPolicy = run_.settings().flushPolicy;
  ctx.bar = bar_;
  ctx.limiter = limiter_;
  ctx.stopped = AbortError;
  out.err = runInParts(job, ctx);
  out.status = job.state.status;
  out.requestId = job.state.requestId;
  out.md5 = job.md5;
  return out;
}

}  // namespace

// --- the per-object driver -------------------------------------------------------

namespace {

// The object's bytes into the destination; `target` becomes the path the
// destination settled on.
DownloadOutcome downloadObjectBytes(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts,
                                    std::string& target) {
  DownloadOutcome outcome;
  const MetaContext& meta = *job.planned;
  auto client = run.client();
  // A key whose path reaches an entry under another name fails before its
  // bytes are fetched (and before it takes a request slot).
  if (job.bookings) {
    if (Error err = job.bookings->refuseReached(run.files(), job.localPath, job.root, job.object.key)) {
      outcome.err = err;
      return outcome;
    }
  }
  auto dest = openDestination(run.files(), job.localPath, job.root, job.bookings);
  if (!client) {
    outcome.err = Error::New("no client");
    return outcome;
  }
  if (!dest.ok()) {
    outcome.err = dest.error();
    return outcome;
  }
  dest->key = job.object.key;
  // A download in one request looks at the destination only when it is
  // done (placeNewFile); one in parts needs to know first where its
  // temporary file and checkpoint belong.
  const bool whole =
      PartPlanInput::Of(run.settings(), PartTable::Download).whole(meta.Size) || meta.Size == 0;
  if (whole) {
    dest->settled = false;
  } else if (Error err = settleDestination(*dest, job.object.key)) {
    outcome.err = err;
    return outcome;
  }
  target = dest->path();
  ObjectDownload dl(run, *client, job.object.bucket, job.object.key, job.object.versionId, meta, *dest,
                    job.bar, job.limiter, texts.size, job.signedSource);
  HeldSlot slot(job.requestSlots.get());
  outcome = whole ? dl.single(&slot) : dl.inParts(job.recordMode);
  target = dest->path();
  return outcome;
}

}  // namespace

Outcome downloadFile(TransferRun& run, const ObjectJob& job) {
  auto client = run.client();
  if (!client) return Outcome::Failed;
  auto head = getObjectMetadataByClient(job.object.bucket, job.object.key, job.object.versionId, *client,
                                        run.settings().payer);
  ObjectJob looked = job;
  if (head.ok()) {
    looked.planned = &*head;
    looked.lookupErr = Error();
  } else {
    looked.planned = nullptr;
    looked.lookupErr = head.error();
  }
  return downloadFileWithMetaContext(run, looked);
}

Outcome downloadFileWithMetaContext(TransferRun& run, const ObjectJob& job) {
  const ObjectRef& object = job.object;
  const MetaContext* meta = job.planned;
  const Error& headErr = job.lookupErr;
  // What the lines show for the object: never a signed URL's query.
  DownloadTexts texts;
  if (job.signedSource) {
    texts.object = job.signedSource->display;
  } else {
    texts.object = assist::Sprintf("zek://%s/%s", object.bucket, object.key);
    texts.version = versionIdSuffix(object.versionId);
  }
  texts.source = texts.object + texts.version;
  texts.size = meta ? normalizeBytes(meta->Size, run.settings().humanReadableFormat) : "n/a";
  if (const auto code = precheckDownload(run, job, texts)) return *code;

  const int64_t size = meta ? meta->Size : 0;
  const assist::TimePoint start = assist::GetUtcNow();
  DownloadOutcome outcome;
  // A folder marker makes a local folder, never a file.
  const bool isObject = !headErr && !object.key.ends_with("/");
  std::string target = job.localPath;
  if (headErr) {
    outcome.err = headErr;
  } else if (!isObject) {
    outcome.err = makeMarkerFolder(run.files(), job.localPath, statOf(job), job.root, job.bookings);
    if (!outcome.err && job.bar) job.bar->Send(1);
  } else {
    outcome = downloadObjectBytes(run, job, texts, target);
    if (!outcome.err) {
      if (job.bar && size <= 0) job.bar->Send(1);
      const TransferSettings& s = run.settings();
      if (s.verifyLength && !(s.verifyMd5 && !outcome.md5.empty())) {
        outcome.err = verifyDownloadedLength(run, job, size, target, outcome.requestId, texts);
      }
    }
  }
  return bookDownload(run, outcome, job.recordMode, isObject, start, target, texts);
}

}  // namespace engine
