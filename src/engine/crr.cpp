// The cross-endpoint copy: every byte of the source is read from the source
// endpoint (the "Crr" settings) and written through the main endpoint. A GET
// reply body is pulled straight into the PUT or part upload, so an object of
// any size costs the transport's bounded reply buffer and one read buffer,
// never the object or the part. A consumed stream cannot be sent again, so
// the client makes one attempt of each upload and the engine's own retries
// start over from a new GET.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "assist/digest.h"
#include "assist/log.h"
#include "assist/text.h"
#include "assist/timeutil.h"
#include "engine/console.h"
#include "engine/copy.h"
#include "engine/copy_common.h"
#include "engine/download.h"
#include "engine/engine_util.h"
#include "engine/object_meta.h"
#include "engine/part_plan.h"
#include "engine/range_reply.h"
#include "engine/retry.h"
#include "engine/run.h"
#include "engine/service.h"
#include "engine/upload_checks.h"
#include "engine/upload_requests.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "progress/reader.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace engine {

using assist::Error;

namespace {

// The source's reply body as an upload body: it delivers exactly `length`
// bytes and fails (rather than end early) when the reply is cut short. It
// cannot rewind, so the client sends it once.
class SourceStream : public assist::ByteReader {
 public:
  SourceStream(std::shared_ptr<wire::ResponseBody> body, int64_t length)
      : body_(std::move(body)), remaining_(length), length_(length) {}

  assist::Result<size_t> Read(char* buffer, size_t size) override {
    if (remaining_ <= 0 || size == 0) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), remaining_));
    auto n = body_->Read(buffer, want);
    if (!n.ok()) {
      err_ = n.error();
      return err_;
    }
    if (*n == 0) {
      err_ =
          Error::New(assist::Sprintf("the source ended after %d of %d bytes", length_ - remaining_, length_));
      return err_;
    }
    remaining_ -= static_cast<int64_t>(*n);
    return *n;
  }
  int64_t delivered() const { return length_ - remaining_; }
  const Error& error() const { return err_; }

 private:
  std::shared_ptr<wire::ResponseBody> body_;
  int64_t remaining_;
  int64_t length_;
  Error err_;
};

// Closes a reply body on every way out.
struct BodyCloser {
  std::shared_ptr<wire::ResponseBody> body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

// The reader chain of one stream: the source, counted into the bar and the
// counters (with an MD5 when asked), then the limiter.
struct StreamChain {
  std::shared_ptr<SourceStream> source;
  std::shared_ptr<progress::SingleProgressReader> counter;
  std::shared_ptr<assist::ByteReader> top;
};

StreamChain makeChain(std::shared_ptr<wire::ResponseBody> body, int64_t length, bool md5,
                      std::shared_ptr<progress::SingleBarChan> bar,
                      std::shared_ptr<ratelimit::RateLimiter> limiter) {
  StreamChain chain;
  chain.source = std::make_shared<SourceStream>(std::move(body), length);
  chain.counter = progress::NewSingleProgressReader(chain.source, -1, md5, std::move(bar));
  chain.top = chain.counter;
  if (limiter) chain.top = ratelimit::NewRateLimitReaderWithLimiter(chain.counter, std::move(limiter));
  return chain;
}

// Takes back the progress of a failed attempt.
void takeBack(progress::SingleBarChan* bar, int64_t counted) {
  if (counted <= 0) return;
  if (bar) bar->Send64(-counted);
  progress::AddEffectiveStream(-counted);
  progress::AddFinishedStream(-counted);
}

Error sourceChanged(const std::string& bucket, const std::string& key, const Error& cause) {
  return Error::New(
      assist::Sprintf("Source object [%s] in the bucket [%s] changed, %s", key, bucket, cause.Text()));
}

// A reply of another object than the one `get` is bound to (its If-Match):
// a server that ignores If-Match answers a replaced object with its new
// bytes, which must not join those of the planned one. Empty when the reply's
// ETag is the planned one or either has none.
Error otherObject(const zek::GetObjectInput& get, const std::string& planned,
                  const zek::GetObjectOutput& reply) {
  if (SameObjectETag(planned, reply.ETag)) return Error();
  assist::DoLog(assist::Level::ERROR,
                "The reply to copy key [%s] in the bucket [%s] carries the ETag [%s], the copy was planned "
                "for [%s], request id [%s]",
                get.Key, get.Bucket, reply.ETag, planned, reply.RequestId);
  return wrapWithRequestId(
      sourceChanged(get.Bucket, get.Key,
                    Error::New(assist::Sprintf("the source answered with the ETag [%s] in place of [%s]",
                                               reply.ETag, planned))),
      reply.RequestId);
}

// A reply of a part of another object than the one the parts are held to
// (`other`, what SourcePin::admit found): its bytes must not join those of
// the others.
Error otherObject(const zek::GetObjectInput& get, const zek::GetObjectOutput& reply,
                  const SourceMismatch& other) {
  if (!other) return Error();
  if (other.kind == SourceMismatch::Kind::ETag) {
    assist::DoLog(assist::Level::ERROR,
                  "The reply to copy key [%s] in the bucket [%s] carries the ETag [%s], the copy was planned "
                  "for [%s], request id [%s]",
                  get.Key, get.Bucket, other.replied, other.held, reply.RequestId);
  } else {
    assist::DoLog(assist::Level::ERROR,
                  "The reply to copy key [%s] in the bucket [%s] is of another object than the copy was "
                  "planned for, %s, request id [%s]",
                  get.Key, get.Bucket, other.text, reply.RequestId);
  }
  return wrapWithRequestId(sourceChanged(get.Bucket, get.Key, Error::New(other.text)), reply.RequestId);
}

// One attempt's outcome. `stop` says another attempt would not do better
// (retry.h's `retry` is set from it once the attempt is over).
struct CopyAttempt : Attempt {
  int status = 0;
  std::string requestId;
  std::string etag;
  std::string md5;
  Metadata sourceMetadata;
  bool stop = false;
};

// What the attempts of one streamed copy read from and write through.
struct StreamEnds {
  const TransferSettings& settings;
  std::shared_ptr<zek::ZekClient> src;
  std::shared_ptr<zek::ZekClient> dst;
  bool md5 = false;
  std::shared_ptr<progress::SingleBarChan> bar;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
};

// A GET of the source that failed: a 412 is a replaced source; both it and a
// status of the abort list end the attempts.
CopyAttempt failedGet(const TransferSettings& settings, const Error& err, const std::string& bucket,
                      const std::string& key) {
  CopyAttempt a;
  a.err = err;
  if (hasStatus(err, 412)) {
    a.err = sourceChanged(bucket, key, err);
    a.stop = true;
  } else {
    a.stop = settings.abortsOn(err);
  }
  return a;
}

// A write that failed: a failed read of the source is the cause, whatever
// the upload says; only the upload's own status of the abort list ends the
// attempts.
CopyAttempt failedWrite(const TransferSettings& settings, const SourceStream& source, const Error& err,
                        int64_t counted) {
  CopyAttempt a;
  a.counted = counted;
  a.err = source.error() ? source.error() : err;
  a.stop = !source.error() && settings.abortsOn(err);
  return a;
}

// Runs `once` under retry.h's loop with `limit` retries; a failed
// attempt's counted bytes are taken back before the next. With an
// `abortFlag`, a raised flag ends the run with AbortError before an attempt;
// `giveUp` sees the error that ends the attempts.
template <class Once, class GiveUp>
CopyAttempt retried(int limit, const Once& once, progress::SingleBarChan* bar,
                    const std::atomic<int32_t>* abortFlag, const char* againText, const GiveUp& giveUp) {
  RetryPolicy policy;
  policy.limit = limit;
  policy.stop = abortFlag;
  policy.stopped = AbortError;
  policy.againText = againText;
  return retryAttempts(
      policy,
      [&] {
        CopyAttempt a = once();
        a.retry = !a.stop;
        return a;
      },
      [bar](int64_t counted) { takeBack(bar, counted); }, giveUp);
}

// The attributes of a streamed PUT (all but its body) as the copy carries
// them over.
zek::PutObjectInput putOf(const CopyAttributes& attrs, const ObjectJob& job, int64_t size,
                          const std::string& payer) {
  const std::string& storageClassType = job.storageClass;
  const bool withMeta = !job.metadata.empty();
  zek::PutObjectInput put;
  put.Bucket = job.destination.bucket;
  put.Key = job.destination.key;
  put.ACL = job.acl;
  put.ContentLength = size;
  auto [headers, userMeta] = zek::GetHttpHeader(attrs.metadata);
  static_cast<zek::HttpHeader&>(put) = headers;
  attrs.fillFromSource(put, withMeta);
  put.StorageClass = storageClassType.empty() ? attrs.storageClass : storageClassType;
  put.WebsiteRedirectLocation = attrs.websiteRedirectLocation;
  put.Metadata = std::move(userMeta);
  put.RequestPayer = payer;
  return put;
}

// After a streamed PUT whose ETag is not the MD5 of what was read: the copy
// is deleted again (a failed delete is a warning) and the attempt fails.
Error putMd5Mismatch(TransferRun& run, const CopyRecordNames& names, const std::string& md5,
                     const std::string& etag, const std::string& requestId) {
  assist::DoLog(
      assist::Level::ERROR,
      "Verify md5 failed after copying key [%s] in the bucket [%s], source md5 [%s] destination md5 "
      "[%s], will try to delete copied key",
      names.srcKey, names.srcBucket, md5, etag);
  auto deleted = uploadRequests(run).deleteObject(names.dstBucket, names.dstKey, "");
  if (!deleted.ok()) {
    ErrorInfo info = getErrorInfo(deleted.error());
    copyWarn(
        run, names,
        assist::Sprintf("Delete key [%s] in the bucket [%s] failed - status [%d] - error code "
                        "[%s] - error message [%s] - request id [%s]",
                        names.dstKey, names.dstBucket, info.status, info.code, info.message, info.requestId));
  } else {
    assist::DoLog(assist::Level::INFO, "Delete key [%s] in the bucket [%s] successfully, request id [%s]",
                  names.dstKey, names.dstBucket, *deleted);
  }
  return wrapWithRequestId(Error(std::make_shared<VerifyMd5Error>(assist::Sprintf(
                               "Verify md5 failed after copying key [%s] in the bucket [%s], source md5 [%s] "
                               "destination md5 [%s]",
                               names.srcKey, names.srcBucket, md5, etag))),
                           requestId);
}

// One attempt of a streamed PUT: the GET of the whole source bound to its
// ETag, its body streamed into `put`, then the checks after the write.
CopyAttempt putStreamOnce(TransferRun& run, const StreamEnds& ends, const zek::GetObjectInput& get,
                          const std::string& planned, zek::PutObjectInput put,
                          const PlannedTime& lastModified, const CopyRecordNames& names) {
  const int64_t size = put.ContentLength;
  auto got = ends.src->GetObject(get);
  if (!got.ok()) return failedGet(ends.settings, got.error(), get.Bucket, get.Key);
  BodyCloser closer{got->Body};
  CopyAttempt a;
  if (Error changed = otherObject(get, planned, *got)) {
    a.err = changed;
    a.stop = true;
    return a;
  }
  if (got->ContentLength != size) {
    a.err = Error::New(
        assist::Sprintf("Object size changed, expect [%d], actual [%d], get object request id [%s]", size,
                        got->ContentLength, got->RequestId));
    a.stop = true;
    return a;
  }
  const ByteRange range{0, size - 1, size};
  if (Error err = CheckRangedReply(*got, range)) {
    a.err = err;
    a.stop = IsFinalRangeError(err);
    return a;
  }
  StreamChain chain = makeChain(got->Body, size, ends.md5, ends.bar, ends.limiter);
  if (size > 0) put.Body = wire::Body::Stream(chain.top);
  auto out = ends.dst->PutObject(put);
  if (!out.ok()) return failedWrite(ends.settings, *chain.source, out.error(), chain.source->delivered());
  a.counted = chain.source->delivered();
  if (Error err = CheckRangedBodyLength(chain.source->delivered(), range)) {
    a.err = wrapWithRequestId(err, out->RequestId);
    return a;
  }
  if (Error changed = checkSourceChangedForCopy(ends.settings, {get.Bucket, get.Key, get.VersionId},
                                                lastModified, nullptr, *ends.src)) {
    a.err = wrapWithRequestId(changed, out->RequestId);
    a.stop = true;
    return a;
  }
  if (ends.md5) a.md5 = size > 0 ? chain.counter->HexMd5() : assist::HexMd5("");
  if (ends.md5 && !etagMatchesMd5(out->ETag, a.md5)) {
    a.err = putMd5Mismatch(run, names, a.md5, out->ETag, out->RequestId);
    return a;
  }
  a.status = out->StatusCode;
  a.requestId = out->RequestId;
  return a;
}

// The checks of a part after its upload: the bytes read, the source still
// the planned one, an ETag at all and (with -vmd5) the ETag the MD5 of the
// bytes read.
Error checkStreamedPart(const StreamEnds& ends, const CopyObjectCheckpoint& record, const CopyPart& part,
                        const PlannedTime& planned, const ByteRange& range, const StreamChain& chain,
                        const zek::UploadPartOutput& out, std::atomic<int32_t>* abortFlag, bool* stop) {
  if (Error err = CheckRangedBodyLength(chain.source->delivered(), range)) {
    return wrapWithRequestId(err, out.RequestId);
  }
  if (Error changed = checkSourceChangedForCopy(
          ends.settings, {record.SourceBucket, record.SourceKey, record.SourceVersionId}, planned, abortFlag,
          *ends.src)) {
    *stop = true;
    return wrapWithRequestId(changed, out.RequestId);
  }
  if (out.ETag.empty()) {
    return wrapWithRequestId(
        Error::New(assist::Sprintf("Get invalid etag value after copying part [%d] of key "
                                   "[%s] in the bucket [%s]",
                                   part.PartNumber, record.SourceKey, record.SourceBucket)),
        out.RequestId);
  }
  if (!ends.md5) return Error();
  const std::string md5 = chain.counter->HexMd5();
  if (etagMatchesMd5(out.ETag, md5)) return Error();
  return wrapWithRequestId(
      Error(std::make_shared<VerifyMd5Error>(
          assist::Sprintf("Verify md5 failed after copying part [%d] of key [%s] in the bucket [%s], source "
                          "md5 [%s] destination md5 [%s]",
                          part.PartNumber, record.SourceKey, record.SourceBucket, md5, out.ETag))),
      out.RequestId);
}

// One attempt of a part: a ranged GET of the source bound to the object the
// parts are held to, streamed into the part upload. A stopping failure
// raises `abortFlag`.
CopyAttempt partStreamOnce(const StreamEnds& ends, const CopyObjectCheckpoint& record, const CopyPart& part,
                           SourcePin& pin, std::atomic<int32_t>* abortFlag) {
  const ByteRange range{part.RangeStart, part.RangeEnd, record.ObjectInfo.Size};
  zek::GetObjectInput get;
  get.Bucket = record.SourceBucket;
  get.Key = record.SourceKey;
  get.VersionId = record.SourceVersionId;
  get.RangeStart = part.RangeStart;
  get.RangeEnd = part.RangeEnd;
  get.IfMatch = pin.ifMatch();
  get.RequestPayer = ends.settings.payer;
  auto got = ends.src->GetObject(get);
  if (!got.ok()) {
    CopyAttempt a = failedGet(ends.settings, got.error(), record.SourceBucket, record.SourceKey);
    if (a.stop) raise(abortFlag);
    return a;
  }
  SourceMismatch other = pin.admit(*got);
  if (other.kind == SourceMismatch::Kind::Untagged) {
    // A reply without the tag that earlier ones carried proves nothing, and
    // one more without it is taken as another object.
    assist::DoLog(assist::Level::WARN,
                  "The reply to copy key [%s] in the bucket [%s] does not show the object the copy is held "
                  "to, %s, asking once more, request id [%s]",
                  get.Key, get.Bucket, other.text, got->RequestId);
    if (got->Body) got->Body->Close();
    got = ends.src->GetObject(get);
    if (!got.ok()) {
      CopyAttempt a = failedGet(ends.settings, got.error(), record.SourceBucket, record.SourceKey);
      if (a.stop) raise(abortFlag);
      return a;
    }
    other = pin.admit(*got);
  }
  BodyCloser closer{got->Body};
  CopyAttempt a;
  if (Error changed = otherObject(get, *got, other)) {
    // The parts done so far are of the planned object, the rest would not
    // be: the upload is abandoned, not resumed.
    raise(abortFlag);
    a.err = changed;
    a.stop = true;
    return a;
  }
  if (Error err = CheckRangedReply(*got, range)) {
    a.err = err;
    a.stop = IsFinalRangeError(err);
    return a;
  }
  StreamChain chain = makeChain(got->Body, range.length(), ends.md5, ends.bar, ends.limiter);
  zek::UploadPartInput up;
  up.Bucket = record.DestinationBucket;
  up.Key = record.DestinationKey;
  up.UploadId = record.UploadId;
  up.PartNumber = part.PartNumber;
  up.PartSize = range.length();
  up.Body = wire::Body::Stream(chain.top);
  up.RequestPayer = ends.settings.payer;
  auto out = ends.dst->UploadPart(up);
  if (!out.ok()) {
    a = failedWrite(ends.settings, *chain.source, out.error(), chain.source->delivered());
    if (a.stop) raise(abortFlag);
    return a;
  }
  a.counted = chain.source->delivered();
  a.err = checkStreamedPart(ends, record, part, pin.plannedTime(), range, chain, *out, abortFlag, &a.stop);
  if (a.err) return a;
  a.etag = out->ETag;
  a.sourceMetadata = got->Metadata;
  return a;
}

// The checks after a cross-endpoint copy: with -vmd5 and an MD5 text the
// text is stored on the new object (storeCrrMd5; failures are warnings),
// else with -vlength the new object's length is compared with `size`
// (verifyCrrLength: a mismatch deletes the copy and fails it).
void storeCrrMd5(TransferRun& run, const CopyRecordNames& names, const Metadata& meta,
                 const std::string& md5) {
  const std::string& dstBucket = names.dstBucket;
  const std::string version = run.service().knownBucketVersion(dstBucket);
  if (version == "unknown") {
    copyWarn(run, names,
             assist::Sprintf("Bucket [%s] cannot support setObjectMetadata interface, because of zek "
                             "version check failed - so skip set object md5",
                             dstBucket));
  } else if (!version.empty() && bucketVersionAtLeast(version, "3.0")) {
    auto set = uploadRequests(run).setObjectMd5(dstBucket, names.dstKey, "", md5, meta);
    if (!set.ok()) {
      ErrorInfo info = getErrorInfo(set.error());
      copyWarn(run, names,
               assist::Sprintf("Copy key [%s] in the bucket [%s] as key [%s] in the bucket [%s] "
                               "successfully - but set object md5 failed status [%d] - error code [%s] - "
                               "error message [%s] - request id [%s]",
                               names.srcKey, names.srcBucket, names.dstKey, dstBucket, info.status, info.code,
                               info.message, info.requestId));
    }
  } else {
    copyWarn(
        run, names,
        assist::Sprintf("Bucket [%s] cannot support setObjectMetadata interface - so skip set object md5",
                        dstBucket));
  }
}

Error verifyCrrLength(TransferRun& run, const CopyRecordNames& names, int64_t size,
                      const std::string& requestId) {
  const auto& [sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, recordMode] = names;
  auto client = run.client();
  auto head = client ? getObjectMetadataByClient(dstBucket, dstKey, "", *client, run.settings().payer)
                     : assist::Result<MetaContext>(Error::New("the storage client is not initialised"));
  if (!head.ok()) {
    copyWarn(run, names,
             assist::Sprintf("Copy key [%s] in the bucket [%s] as key [%s] in the bucket [%s] "
                             "successfully - but can not verify length - %s",
                             srcKey, srcBucket, dstKey, dstBucket, head.error().Text()));
    return Error();
  }
  if (head->Size == size) return Error();
  assist::DoLog(assist::Level::ERROR,
                "Verify length failed after copying key [%s] in the bucket [%s], source length [%d] "
                "destination length [%d], will try to delete copied key",
                srcKey, srcBucket, size, head->Size);
  auto deleted = uploadRequests(run).deleteObject(dstBucket, dstKey, "");
  if (!deleted.ok()) {
    ErrorInfo info = getErrorInfo(deleted.error());
    copyWarn(run, names,
             assist::Sprintf("Delete key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - "
                             "error message [%s] - request id [%s]",
                             dstKey, dstBucket, info.status, info.code, info.message, info.requestId));
  } else {
    assist::DoLog(assist::Level::INFO, "Delete key [%s] in the bucket [%s] successfully, request id [%s]",
                  dstKey, dstBucket, *deleted);
  }
  return wrapWithRequestId(
      Error(std::make_shared<VerifyLengthError>(
          assist::Sprintf("Verify length failed after copying key [%s] in the bucket [%s], source length "
                          "[%d] destination length [%d]",
                          srcKey, srcBucket, size, head->Size))),
      requestId);
}

void checkCrrCopy(TransferRun& run, const CopyRecordNames& names, int64_t size, const Metadata& meta,
                  progress::SingleBarChan* barCh, CopyOutcome& outcome) {
  if (barCh && size < 1) barCh->Send64(1);
  if (run.settings().verifyMd5 && !outcome.md5.empty()) {
    storeCrrMd5(run, names, meta, outcome.md5);
  } else if (run.settings().verifyLength) {
    outcome.err = verifyCrrLength(run, names, size, outcome.requestId);
  }
}

// --- one streamed PUT -----------------------------------------------------------------

// The source's attributes again, just before the stream: the size must be
// the planned one, and what the copy carries over comes from this HEAD.
struct FreshSource {
  MetaContext head;
  CopyAttributes attrs;
  Error err;
};
FreshSource headAgain(TransferRun& run, const ObjectJob& job, const MetaContext& srcMeta,
                      const zek::ZekClient& src) {
  FreshSource out;
  const ObjectRef& source = job.object;
  auto head =
      getObjectMetadataByClient(source.bucket, source.key, source.versionId, src, run.settings().payer);
  if (!head.ok()) {
    out.err = head.error();
    return out;
  }
  if (head->Size != srcMeta.Size) {
    out.err = Error::New(
        assist::Sprintf("Object size changed, expect [%d], actual [%d], get object request id [%s]",
                        srcMeta.Size, head->Size, head->RequestId));
    return out;
  }
  out.head = std::move(*head);
  // Without the attributes the copy fails rather than drop metadata,
  // content type or storage class.
  out.attrs = ensureObjectAttributesByClient(run, source, &out.head, job.metadata, src);
  out.err = out.attrs.err;
  return out;
}

CopyOutcome copySmallObjectCrrWithRetry(TransferRun& run, const ObjectJob& job, const MetaContext& srcMeta) {
  CopyOutcome outcome;
  auto src = run.sourceClient();
  auto dst = run.client();
  if (!src || !dst) {
    outcome.err = Error::New("the storage client is not initialised");
    return outcome;
  }
  const FreshSource fresh = headAgain(run, job, srcMeta, *src);
  if (fresh.err) {
    outcome.err = fresh.err;
    return outcome;
  }
  const TransferSettings& settings = run.settings();
  const int64_t size = srcMeta.Size;
  zek::GetObjectInput get;
  get.Bucket = job.object.bucket;
  get.Key = job.object.key;
  get.VersionId = job.object.versionId;
  // The stream is bound to the version whose attributes the copy carries
  // (by If-Match only when the tag is strong: a weak one never matches).
  const std::string planned = fresh.head.ETag.empty() ? srcMeta.ETag : fresh.head.ETag;
  get.IfMatch = StrongTagOrNone(planned);
  get.RequestPayer = settings.payer;
  const zek::PutObjectInput put = putOf(fresh.attrs, job, size, settings.payer);

  std::shared_ptr<progress::SingleBarChan> barCh = job.bar;
  std::shared_ptr<progress::SingleBarChan> ownBar;
  if (!barCh && fresh.head.Size > 0) {
    ownBar = newObjectBar(run.progress(), fresh.head.Size, settings.showProgressBar);
    ownBar->Start();
    barCh = ownBar;
  }
  std::shared_ptr<ratelimit::RateLimiter> limiter = job.limiter ? job.limiter : settings.newRateLimiter();
  const StreamEnds ends{settings, src, dst, settings.verifyMd5, barCh, limiter};
  const auto names = CopyRecordNames::Of(settings, &srcMeta, job, RecordMode::Both);
  const PlannedTime lastModified = PlannedTime::Of(srcMeta.LastModified);
  CopyAttempt a = retried(
      settings.crossCopyRetries,
      [&] { return putStreamOnce(run, ends, get, planned, put, lastModified, names); }, barCh.get(), nullptr,
      "Failed to copy object and will try again, err:", [](const Error&) {});
  if (ownBar) ownBar->WaitToFinished();
  outcome.status = a.status;
  outcome.requestId = a.requestId;
  outcome.md5 = a.md5;
  outcome.err = a.err;
  return outcome;
}

}  // namespace

CrrPart copyPartCrrWithRetry(TransferRun& run, const CopyObjectCheckpoint& record, const CopyPart& part,
                             SourcePin& pin, std::atomic<int32_t>* abortFlag,
                             std::shared_ptr<progress::SingleBarChan> barCh,
                             std::shared_ptr<ratelimit::RateLimiter> limiter) {
  CrrPart result;
  auto src = run.sourceClient();
  auto dst = run.client();
  if (!src || !dst) {
    result.err = Error::New("the storage client is not initialised");
    return result;
  }
  const TransferSettings& settings = run.settings();
  const StreamEnds ends{settings, src, dst, settings.verifyMd5, barCh, std::move(limiter)};
  const auto giveUp = [&](const Error& err) {
    doLogError(err, assist::Level::ERROR,
               assist::Sprintf("SrcBucket [%s], SrcKey [%s], DstBucket [%s], DstKey [%s], UploadId [%s], "
                               "PartNumber [%d]",
                               record.SourceBucket, record.SourceKey, record.DestinationBucket,
                               record.DestinationKey, record.UploadId, part.PartNumber));
  };
  CopyAttempt a = retried(
      settings.crossCopyRetries, [&] { return partStreamOnce(ends, record, part, pin, abortFlag); },
      barCh.get(), abortFlag, "Failed to copy part crr and will try again, err:", giveUp);
  if (a.err) {
    result.err = a.err;
    return result;
  }
  result.etag = a.etag;
  result.sourceMetadata = std::move(a.sourceMetadata);
  return result;
}

// --- the per-object driver ----------------------------------------------------------

Outcome copyObjectCrr(TransferRun& run, const ObjectJob& job, const std::function<void()>& sourceFound) {
  MetaContext srcMeta;
  ObjectJob planned = job;
  auto src = run.sourceClient();
  if (!src) {
    planned.lookupErr = Error::New("the client of the source endpoint is not initialised");
  } else {
    auto head = getObjectMetadataByClient(job.object.bucket, job.object.key, job.object.versionId, *src,
                                          run.settings().payer);
    if (head.ok()) {
      srcMeta = std::move(*head);
    } else {
      planned.lookupErr = head.error();
    }
  }
  if (!planned.lookupErr && sourceFound) sourceFound();
  planned.planned = planned.lookupErr ? nullptr : &srcMeta;
  return copyObjectCrrWithMetaContext(run, planned);
}

Outcome copyObjectCrrWithMetaContext(TransferRun& run, const ObjectJob& job) {
  const MetaContext* srcMeta = job.planned;
  const int64_t size = srcMeta ? srcMeta->Size : 0;
  const auto advance = [&] {
    if (job.bar) job.bar->Send64(size > 0 ? size : 1);
    progress::AddFinishedStream(size);
  };
  const CopyRecordNames names = CopyRecordNames::Of(run.settings(), srcMeta, job, job.recordMode);
  return driveCopy(run, names, job, advance, true, [&] {
    const bool inOne = PartPlanInput::Of(run.settings(), PartTable::Multipart).whole(size);
    CopyOutcome outcome = inOne || size == 0 ? copySmallObjectCrrWithRetry(run, job, *srcMeta)
                                             : copyInParts(run, job, *srcMeta, true);
    if (!outcome.err) checkCrrCopy(run, names, size, job.metadata, job.bar.get(), outcome);
    return outcome;
  });
}

}  // namespace engine
