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
#include "command/client.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/result.h"
#include "command/transfer/engine_util.h"
#include "command/transfer/range_reply.h"
#include "command/transfer/retry.h"
#include "command/transfer/transfer.h"
#include "command/value_map.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "progress/reader.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace command {

namespace {

// Copies objects from one endpoint to another by streaming a GET of the source client into a PUT
// or part upload of the main client. copyObjectCrr looks the source up and passes it to
// copyObjectCrrWithMetaContext, which chooses between one streamed PUT and a copy in parts and
// then runs checkCrrCopy on a success. Each attempt opens its own GET and builds its own reader
// chain; retried takes the progress of a failed one back. Part attempts also share an abort flag,
// checked before each attempt, through which one part can end the others.
int retryLimit() {
  // A setting that is missing, not a number or outside the range of int gives 3 retries.
  auto parsed = assist::ParseInt64InRange(configGet("maxRetryCount"), INT32_MIN, INT32_MAX);
  return parsed.ok() ? static_cast<int>(parsed.value) : 3;
}

// The source's reply body as an upload body: it delivers exactly `length`
// bytes and fails (rather than end early) when the reply is cut short. It
// cannot rewind, so the client sends it once.
class sourceStream : public assist::ByteReader {
 public:
  sourceStream(std::shared_ptr<zek::ResponseBody> body, int64_t length)
      : body_(std::move(body)), remaining_(length), length_(length) {}

  // For a length of 10 and a buffer of 8, the reads give at most 8 bytes, then the rest, then 0. A
  // read of 0 with room in the buffer therefore means that the full length was delivered.
  assist::Result<size_t> Read(char* buffer, size_t size) override {
    if (remaining_ <= 0 || size == 0) return size_t{0};
    // The request is capped at what remains, so bytes beyond the planned length are never passed
    // to the upload.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), remaining_));
    auto n = body_->Read(buffer, want);
    if (!n.ok()) {
      // The error is kept as well as returned, because the upload reports a failure in its own
      // words and failedWrite must still be able to tell that the source was the cause.
      err_ = n.error();
      return err_;
    }
    // The body ended while bytes were still owed. Passing the 0 on would look like a normal end,
    // so it becomes an error: with 60 of 100 bytes read, the text says "after 60 of 100 bytes".
    if (*n == 0) {
      err_ =
          Error::New(assist::Sprintf("the source ended after %d of %d bytes", length_ - remaining_, length_));
      return err_;
    }
    remaining_ -= static_cast<int64_t>(*n);
    return *n;
  }
  // Counts the bytes taken from the source, whether or not the upload went on to succeed. It
  // serves both the length checks and the amount taken back after a failure.
  int64_t delivered() const { return length_ - remaining_; }
  const Error& error() const { return err_; }

 private:
  std::shared_ptr<zek::ResponseBody> body_;
  int64_t remaining_;
  int64_t length_;
  Error err_;
};

// Closes a reply body on every way out.
struct bodyCloser {
  std::shared_ptr<zek::ResponseBody> body;
  ~bodyCloser() {
    if (body) body->Close();
  }
};

// The reader chain of one stream: the source, counted into the bar and the
// counters (with an MD5 when asked), then the limiter.
struct streamChain {
  // The source is kept by its own type so that delivered() and error() can be asked after the
  // upload, and the counter for its MD5. The upload itself reads from `top` only.
  std::shared_ptr<sourceStream> source;
  std::shared_ptr<progress::SingleProgressReader> counter;
  std::shared_ptr<assist::ByteReader> top;
};

streamChain makeChain(std::shared_ptr<zek::ResponseBody> body, int64_t length, bool md5,
                      std::shared_ptr<progress::SingleBarChan> bar,
                      std::shared_ptr<ratelimit::RateLimiter> limiter) {
  streamChain chain;
  chain.source = std::make_shared<sourceStream>(std::move(body), length);
  chain.counter = progress::NewSingleProgressReader(chain.source, -1, md5, std::move(bar));
  chain.top = chain.counter;
  // The limiter sits outermost, so the upload's reads go through it before they reach the counter.
  // Without a limiter the counter stays on top.
  if (limiter) chain.top = ratelimit::NewRateLimitReaderWithLimiter(chain.counter, std::move(limiter));
  return chain;
}

// Takes back the progress of a failed attempt.
void takeBack(progress::SingleBarChan* bar, int64_t counted) {
  // An attempt that failed before reading anything has nothing to undo.
  if (counted <= 0) return;
  // Progress is undone by sending the negative amount: 300 counted bytes send -300 to the bar and
  // to both counters. The bar may be null, but the counters are corrected either way.
  if (bar) bar->Send64(-counted);
  progress::AddEffectiveStream(-counted);
  progress::AddFinishedStream(-counted);
}

Error sourceChanged(const std::string& bucket, const std::string& key, const Error& cause) {
  return Error::New(
      assist::Sprintf("Source object [%s] in the bucket [%s] changed, %s", key, bucket, cause.Text()));
}

// One attempt's outcome. `stop` says another attempt would not do better
// (retry.h's `retry` is set from it once the attempt is over).
struct attempt : Attempt {
  int status = 0;
  std::string requestId;
  std::string etag;
  // Stays empty unless an MD5 was asked for; checkCrrCopy reads an empty value as "nothing to
  // store".
  std::string md5;
  Metadata sourceMetadata;
  // Left false, the failure counts as one that a new GET may cure, so each final failure has to
  // set it.
  bool stop = false;
};

// What the attempts of one streamed copy read from and write through.
struct streamEnds {
  std::shared_ptr<zek::ZekClient> src;
  std::shared_ptr<zek::ZekClient> dst;
  std::string payer;
  bool md5 = false;
  std::shared_ptr<progress::SingleBarChan> bar;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
};

// A GET of the source that failed: a 412 is a replaced source; both it and a
// status of the abort list end the attempts.
attempt failedGet(const Error& err, const std::string& bucket, const std::string& key) {
  attempt a;
  a.err = err;
  // The GETs here carry If-Match, and 412 is the answer when the ETag no longer fits. The planned
  // object is gone, so another attempt would only fail in the same way.
  if (hasStatus(err, 412)) {
    a.err = sourceChanged(bucket, key, err);
    a.stop = true;
  } else {
    a.stop = isNeedAbort(err);
  }
  return a;
}

// A write that failed: a failed read of the source is the cause, whatever
// the upload says; only the upload's own status of the abort list ends the
// attempts.
attempt failedWrite(const sourceStream& source, const Error& err, int64_t counted) {
  attempt a;
  // The bytes read before the write failed are already in the bar and the counters, so they are
  // handed back for retried to subtract.
  a.counted = counted;
  // A broken source read makes the upload fail as well, and the upload's own error would hide the
  // real reason.
  a.err = source.error() ? source.error() : err;
  // When the source broke, the upload's status says nothing about the destination, so it must not
  // end the attempts.
  a.stop = !source.error() && isNeedAbort(err);
  return a;
}

// Runs `once` under retry.h's loop with maxRetryCount retries; a failed
// attempt's counted bytes are taken back before the next. With an
// `abortFlag`, a raised flag ends the run with AbortError before an attempt;
// `giveUp` sees the error that ends the attempts.
template <class Once, class GiveUp>
attempt retried(const Once& once, progress::SingleBarChan* bar, const std::atomic<int32_t>* abortFlag,
                const char* againText, const GiveUp& giveUp) {
  RetryPolicy policy;
  policy.limit = retryLimit();
  // A null flag, as the single PUT passes, means that the run cannot be aborted from outside.
  policy.stop = abortFlag;
  policy.stopped = AbortError;
  policy.againText = againText;
  return retryAttempts(
      policy,
      [&] {
        attempt a = once();
        a.retry = !a.stop;
        return a;
      },
      [bar](int64_t counted) { takeBack(bar, counted); }, giveUp);
}

// The attributes of a streamed PUT (all but its body) as the copy carries
// them over.
zek::PutObjectInput putOf(const transferCommand::CopyAttributes& attrs, const std::string& dstBucket,
                          const std::string& dstKey, const std::string& aclType,
                          const std::string& storageClassType, bool withMeta, int64_t size,
                          const std::string& payer) {
  zek::PutObjectInput put;
  put.Bucket = dstBucket;
  put.Key = dstKey;
  put.ACL = aclType;
  put.ContentLength = size;
  auto [headers, userMeta] = zek::GetHttpHeader(attrs.metadata);
  // Assigns only the header part of the request, but all of it, so whatever fills single header
  // fields, such as fillFromSource, has to come after this line.
  static_cast<zek::HttpHeader&>(put) = headers;
  attrs.fillFromSource(put, withMeta);
  // A storage class given for the copy wins; an empty one keeps that of the source.
  put.StorageClass = storageClassType.empty() ? attrs.storageClass : storageClassType;
  put.WebsiteRedirectLocation = attrs.websiteRedirectLocation;
  put.Metadata = std::move(userMeta);
  put.RequestPayer = payer;
  return put;
}

// After a streamed PUT whose ETag is not the MD5 of what was read: the copy
// is deleted again (a failed delete is a warning) and the attempt fails.
Error putMd5Mismatch(transferCommand& cmd, const transferCommand::CopyRecordNames& names,
                     const std::string& md5, const std::string& etag, const std::string& requestId) {
  assist::doLog(
      assist::Level::ERROR,
      "Verify md5 failed after copying key [%s] in the bucket [%s], source md5 [%s] destination md5 "
      "[%s], will try to delete copied key",
      names.srcKey, names.srcBucket, md5, etag);
  // The outcome of the delete only decides between a warning and a log line. The mismatch is
  // returned in both cases, so a copy that could not be removed is still reported as failed.
  auto deleted = cmd.requests().deleteObject(names.dstBucket, names.dstKey, "");
  if (!deleted.ok()) {
    ErrorInfo info = getErrorInfo(deleted.error());
    cmd.copyWarn(
        names,
        assist::Sprintf("Delete key [%s] in the bucket [%s] failed - status [%d] - error code "
                        "[%s] - error message [%s] - request id [%s]",
                        names.dstKey, names.dstBucket, info.status, info.code, info.message, info.requestId));
  } else {
    assist::doLog(assist::Level::INFO, "Delete key [%s] in the bucket [%s] successfully, request id [%s]",
                  names.dstKey, names.dstBucket, *deleted);
  }
  return wrapWithRequestId(Error(std::make_shared<verifyMd5Error>(assist::Sprintf(
                               "Verify md5 failed after copying key [%s] in the bucket [%s], source md5 [%s] "
                               "destination md5 [%s]",
                               names.srcKey, names.srcBucket, md5, etag))),
                           requestId);
}

// One attempt of a streamed PUT: the GET of the whole source bound to its
// ETag, its body streamed into `put`, then the checks after the write.
attempt putStreamOnce(transferCommand& cmd, const streamEnds& ends, const zek::GetObjectInput& get,
                      zek::PutObjectInput put, int64_t lastModified,
                      const transferCommand::CopyRecordNames& names) {
  // The length comes from the request built for the planned size. `put` is taken by value, so the
  // body set below belongs to this attempt alone and the caller's request stays without one.
  const int64_t size = put.ContentLength;
  auto got = ends.src->GetObject(get);
  if (!got.ok()) return failedGet(got.error(), get.Bucket, get.Key);
  bodyCloser closer{got->Body};
  attempt a;
  // The PUT has already been given the planned length as its ContentLength, so a source of another
  // size cannot be sent with it. A new attempt would use the same request, hence the stop.
  if (got->ContentLength != size) {
    a.err = Error::New(
        assist::Sprintf("Object size changed, expect [%d], actual [%d], get object request id [%s]", size,
                        got->ContentLength, got->RequestId));
    a.stop = true;
    return a;
  }
  // The end is inclusive: an object of 100 bytes gives 0 to 99 of 100.
  const ByteRange range{0, size - 1, size};
  if (Error err = CheckRangedReply(*got, range)) {
    a.err = err;
    // Only a mismatch that IsFinalRangeError names as final ends the attempts; after any other a
    // new GET is tried.
    a.stop = IsFinalRangeError(err);
    return a;
  }
  streamChain chain = makeChain(got->Body, size, ends.md5, ends.bar, ends.limiter);
  // An empty object is sent without a stream, so its reader chain is never read.
  if (size > 0) put.Body = zek::Body::Stream(chain.top);
  auto out = ends.dst->PutObject(put);
  if (!out.ok()) return failedWrite(*chain.source, out.error(), chain.source->delivered());
  // Set before the checks below, so that an attempt which wrote its data but fails a check also
  // has its progress taken back.
  a.counted = chain.source->delivered();
  // An upload may report success without having read the whole stream. The attempt then fails, but
  // may be repeated.
  if (Error err = CheckRangedBodyLength(chain.source->delivered(), range)) {
    a.err = wrapWithRequestId(err, out->RequestId);
    return a;
  }
  // If-Match covers the moment of the GET; this looks at the source again once the data is
  // written. Another attempt would read the same changed source, so the failure is final.
  if (Error changed = checkSourceChangedForCopyByClient(get.Bucket, get.Key, get.VersionId, lastModified,
                                                        nullptr, *ends.src, ends.payer)) {
    a.err = wrapWithRequestId(changed, out->RequestId);
    a.stop = true;
    return a;
  }
  // For an empty object the counter has seen no read, so the digest is taken from empty input
  // directly instead of from the chain.
  if (ends.md5) a.md5 = size > 0 ? chain.counter->HexMd5() : assist::HexMd5("");
  if (ends.md5 && !etagMatchesMd5(out->ETag, a.md5)) {
    // `stop` stays false here: the bad copy has been asked to be deleted and the next attempt
    // streams the object afresh.
    a.err = putMd5Mismatch(cmd, names, a.md5, out->ETag, out->RequestId);
    return a;
  }
  a.status = out->StatusCode;
  a.requestId = out->RequestId;
  return a;
}

// The checks of a part after its upload: the bytes read, the source still
// the planned one, an ETag at all and (with -vmd5) the ETag the MD5 of the
// bytes read.
Error checkStreamedPart(const streamEnds& ends, const CopyObjectCheckpoint& record, const CopyPart& part,
                        const ByteRange& range, const streamChain& chain, const zek::UploadPartOutput& out,
                        std::atomic<int32_t>* abortFlag, bool* stop) {
  // Comes first because the checks after it mean little for a part that was not read in full. A
  // short read leaves `stop` false, so the part is tried again.
  if (Error err = CheckRangedBodyLength(chain.source->delivered(), range)) {
    return wrapWithRequestId(err, out.RequestId);
  }
  // The comparison uses the time stored in the record, so parts copied in different attempts are
  // all held to the same planned source.
  if (Error changed = checkSourceChangedForCopyByClient(
          record.SourceBucket, record.SourceKey, record.SourceVersionId, record.ObjectInfo.LastModified,
          abortFlag, *ends.src, ends.payer)) {
    *stop = true;
    return wrapWithRequestId(changed, out.RequestId);
  }
  // The ETag is what copyPartCrrWithRetry hands back for the part, so a success without one is
  // treated as a failure that may be retried.
  if (out.ETag.empty()) {
    return wrapWithRequestId(
        Error::New(assist::Sprintf("Get invalid etag value after copying part [%d] of key "
                                   "[%s] in the bucket [%s]",
                                   part.PartNumber, record.SourceKey, record.SourceBucket)),
        out.RequestId);
  }
  if (!ends.md5) return Error();
  // The counter was built with the same md5 setting, so the digest may be read only past the test
  // above.
  const std::string md5 = chain.counter->HexMd5();
  if (etagMatchesMd5(out.ETag, md5)) return Error();
  return wrapWithRequestId(
      Error(std::make_shared<verifyMd5Error>(
          assist::Sprintf("Verify md5 failed after copying part [%d] of key [%s] in the bucket [%s], source "
                          "md5 [%s] destination md5 [%s]",
                          part.PartNumber, record.SourceKey, record.SourceBucket, md5, out.ETag))),
      out.RequestId);
}

// One attempt of a part: a ranged GET of the source bound to the planned
// ETag, streamed into the part upload. A stopping failure raises `abortFlag`.
attempt partStreamOnce(const streamEnds& ends, const CopyObjectCheckpoint& record, const CopyPart& part,
                       std::atomic<int32_t>* abortFlag) {
  // Start and end are both included: a part from 5242880 to 10485759 covers 5242880 bytes. The
  // total is the planned size, against which the reply is checked.
  const ByteRange range{part.RangeStart, part.RangeEnd, record.ObjectInfo.Size};
  zek::GetObjectInput get;
  get.Bucket = record.SourceBucket;
  get.Key = record.SourceKey;
  get.VersionId = record.SourceVersionId;
  get.RangeStart = part.RangeStart;
  get.RangeEnd = part.RangeEnd;
  // Ties each part to the one object that was planned. Without it, a source replaced midway would
  // give a copy mixed from two objects; with it the GET fails with 412 and failedGet ends the
  // attempts.
  get.IfMatch = record.ObjectInfo.ETag;
  get.RequestPayer = ends.payer;
  auto got = ends.src->GetObject(get);
  if (!got.ok()) {
    attempt a = failedGet(got.error(), record.SourceBucket, record.SourceKey);
    // Parts running beside this one see the flag before their next attempt and end with AbortError
    // instead of copying data that cannot be used.
    if (a.stop) raise(abortFlag);
    return a;
  }
  bodyCloser closer{got->Body};
  attempt a;
  if (Error err = CheckRangedReply(*got, range)) {
    a.err = err;
    a.stop = IsFinalRangeError(err);
    return a;
  }
  streamChain chain = makeChain(got->Body, range.length(), ends.md5, ends.bar, ends.limiter);
  zek::UploadPartInput up;
  up.Bucket = record.DestinationBucket;
  up.Key = record.DestinationKey;
  up.UploadId = record.UploadId;
  up.PartNumber = part.PartNumber;
  // The declared size has to equal the length given to the chain, as the source stream delivers
  // that many bytes or fails.
  up.PartSize = range.length();
  up.Body = zek::Body::Stream(chain.top);
  up.RequestPayer = ends.payer;
  auto out = ends.dst->UploadPart(up);
  if (!out.ok()) {
    a = failedWrite(*chain.source, out.error(), chain.source->delivered());
    if (a.stop) raise(abortFlag);
    return a;
  }
  // Counted before the checks, so that a part rejected by them has its progress subtracted too.
  a.counted = chain.source->delivered();
  a.err = checkStreamedPart(ends, record, part, range, chain, *out, abortFlag, &a.stop);
  // The ETag and the source metadata are filled in only for a part that passed its checks.
  if (a.err) return a;
  a.etag = out->ETag;
  a.sourceMetadata = got->Metadata;
  return a;
}

}  // namespace

// --- the source endpoint ----------------------------------------------------------

std::shared_ptr<zek::ZekClient> transferCommand::getCrrClient() const {
  // Gives null while no source client has been built. Each call wraps the client in a new shared
  // pointer, so callers hold their own for as long as they use it.
  zek::ZekClient client = zekClientCrr();
  if (!client) return nullptr;
  return std::make_shared<zek::ZekClient>(std::move(client));
}

bool transferCommand::createZekClientCrr() {
  const std::string endpointCrr = configGet("endpointCrr");
  // A key or endpoint still at its placeholder counts as not configured, and so does a blank
  // endpoint. Empty keys are let through, in line with ensureBucketCrr, which skips its probe for
  // them.
  if (configGet("akCrr") == kAkPlaceholder || configGet("skCrr") == kSkPlaceholder ||
      endpointCrr == kEndpointPlaceholder || assist::TrimSpace(endpointCrr).empty()) {
    printf("Warn: Please set akCrr, skCrr and endpointCrr in the configuration file!");
    return false;
  }
  if (Error err = refreshZekClientCrr(configTrue("autoChooseSecurityProvider"))) {
    printError(err);
    return false;
  }
  return true;
}

Error transferCommand::ensureBucketCrr(const std::string& bucket) {
  // The probe is skipped as a success only when both keys are empty; with just one of them set it
  // still runs.
  if (configGet("akCrr").empty() && configGet("skCrr").empty()) return Error();
  auto client = getCrrClient();
  // The local shared pointer keeps the client alive during the call. It may be null, and the raw
  // pointer is then passed on as null.
  return ensureBucketByClient(bucket, client.get());
}

Error transferCommand::ensureBucketsAndStartActionCrr(const std::string& srcBucket,
                                                      const std::string& dstBucket,
                                                      const RunAction& runAction, bool withRecordEnd) {
  // The source is probed first, and the destination only if that worked, so at most one problem is
  // reported. The destination follows the same rule for keys: it is probed when at least one is
  // set.
  Error err = ensureBucketCrr(srcBucket);
  if (!err && (!configGet("ak").empty() || !configGet("sk").empty())) {
    auto client = getMainClient();
    err = ensureBucketByClient(dstBucket, client.get());
  }
  if (err) {
    // The caller gets the general CheckBucketStatusError, so the actual cause has to be printed
    // and logged here or it would be lost.
    printError(err);
    assist::doLog(assist::Level::ERROR, "%s", err.Text());
    return CheckBucketStatusError;
  }
  return ensureOuputAndStartLogger(runAction, withRecordEnd);
}

// --- the per-object driver ----------------------------------------------------------

int transferCommand::copyObjectCrr(const std::string& srcBucket, const std::string& srcKey,
                                   const std::string& srcVersionId, const std::string& dstBucket,
                                   const std::string& dstKey, const Metadata& meta,
                                   const std::string& aclType, const std::string& storageClassType,
                                   std::shared_ptr<progress::SingleBarChan> barCh,
                                   std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode,
                                   const Error& fastFailed) {
  MetaContext srcMeta;
  const Error lookupErr =
      headCopySource(getCrrClient().get(), "the client of the source endpoint is not initialised", srcBucket,
                     srcKey, srcVersionId, srcMeta);
  // A failed lookup does not return early: it travels on with a null srcMeta, so that driveCopy
  // deals with it under the names of this copy like any other failure.
  return copyObjectCrrWithMetaContext(srcBucket, srcKey, srcVersionId, lookupErr ? nullptr : &srcMeta, meta,
                                      lookupErr, dstBucket, dstKey, aclType, storageClassType,
                                      std::move(barCh), std::move(limiter), recordMode, fastFailed);
}

int transferCommand::copyObjectCrrWithMetaContext(
    const std::string& srcBucket, const std::string& srcKey, const std::string& srcVersionId,
    const MetaContext* srcMeta, const Metadata& meta, const Error& lookupErr, const std::string& dstBucket,
    const std::string& dstKey, const std::string& aclType, const std::string& storageClassType,
    std::shared_ptr<progress::SingleBarChan> barCh, std::shared_ptr<ratelimit::RateLimiter> limiter,
    int recordMode, const Error& fastFailed) {
  // Without metadata the size is unknown and counts as 0.
  const int64_t size = srcMeta ? srcMeta->Size : 0;
  // Moves the progress on for an object as a whole. The bar gets 1 for an empty or unknown object,
  // matching the units that a folder run plans, while the stream counter gets the true 0.
  const auto advance = [&] {
    if (barCh) barCh->Send64(size > 0 ? size : 1);
    progress::AddFinishedStream(size);
  };
  const CopyRecordNames names =
      CopyRecordNames::Of(srcMeta, srcBucket, srcKey, srcVersionId, dstBucket, dstKey, recordMode);
  // The callback dereferences srcMeta, so it may run only when the lookup succeeded.
  return driveCopy(names, srcMeta, lookupErr, fastFailed, advance, true, [&] {
    // Both limits must hold for a single PUT. With a threshold of 50 MB, an object of 20 MB is
    // sent in one request and one of exactly 50 MB in parts. A threshold set above
    // kMaxSinglePutSize does not help: from that size on, parts are used anyway.
    CopyOutcome outcome =
        size < bigfileThreshold && size < kMaxSinglePutSize
            ? copySmallObjectCrrWithRetry(srcBucket, srcKey, srcVersionId, dstBucket, dstKey, *srcMeta, meta,
                                          aclType, storageClassType, barCh, limiter)
            : copyBigObjectCrr(srcBucket, srcKey, srcVersionId, dstBucket, dstKey, *srcMeta, meta, aclType,
                               storageClassType, barCh, limiter);
    if (!outcome.err) checkCrrCopy(names, size, meta, barCh.get(), outcome);
    return outcome;
  });
}

void transferCommand::copyWarn(const CopyRecordNames& names, const std::string& text) {
  recordWarnMessage(
      text, assist::Sprintf("%s, zek://%s/%s%s --> zek://%s/%s, warn message [%s]", names.sizeText,
                            names.srcBucket, names.srcKey, names.vs, names.dstBucket, names.dstKey, text));
}

void transferCommand::checkCrrCopy(const CopyRecordNames& names, int64_t size, const Metadata& meta,
                                   progress::SingleBarChan* barCh, CopyOutcome& outcome) {
  // A copy with data has moved the bar through its reader chain. An empty one has read nothing, so
  // its single unit is sent here.
  if (barCh && size < 1) barCh->Send64(1);
  // The length is compared only when no MD5 was obtained to store, so with both options on, a copy
  // with an MD5 skips the length check.
  if (verifyMd5 && !outcome.md5.empty()) {
    storeCrrMd5(names, meta, outcome.md5);
  } else if (verifyLength) {
    // This runs only after a copy without an error, so the assignment cannot hide an earlier one;
    // a length mismatch turns the success into a failure.
    outcome.err = verifyCrrLength(names, size, outcome.requestId);
  }
}

void transferCommand::storeCrrMd5(const CopyRecordNames& names, const Metadata& meta,
                                  const std::string& md5) {
  const std::string& dstBucket = names.dstBucket;
  // Uses find so that asking about a bucket does not add an entry for it to the map. Whatever goes
  // wrong in this method ends in a warning, and the copy still counts as done.
  auto it = bucketsVersionMap.find(dstBucket);
  // Has to be tested before the version comparison, since "unknown" is a marker and not a version
  // number.
  if (it != bucketsVersionMap.end() && it->second == "unknown") {
    copyWarn(names, assist::Sprintf("Bucket [%s] cannot support setObjectMetadata interface, because of zek "
                                    "version check failed - so skip set object md5",
                                    dstBucket));
  } else if (it != bucketsVersionMap.end() && bucketVersionAtLeast(it->second, "3.0")) {
    auto set = requests().setObjectMd5(dstBucket, names.dstKey, "", md5, meta);
    if (!set.ok()) {
      ErrorInfo info = getErrorInfo(set.error());
      copyWarn(names,
               assist::Sprintf("Copy key [%s] in the bucket [%s] as key [%s] in the bucket [%s] "
                               "successfully - but set object md5 failed status [%d] - error code [%s] - "
                               "error message [%s] - request id [%s]",
                               names.srcKey, names.srcBucket, names.dstKey, dstBucket, info.status, info.code,
                               info.message, info.requestId));
    }
  } else {
    // Reached when the bucket has no entry in the map or its version is below 3.0.
    copyWarn(names, assist::Sprintf(
                        "Bucket [%s] cannot support setObjectMetadata interface - so skip set object md5",
                        dstBucket));
  }
}

Error transferCommand::verifyCrrLength(const CopyRecordNames& names, int64_t size,
                                       const std::string& requestId) {
  // The binding must name every field of CopyRecordNames in order, so a field added there needs a
  // name here before this compiles.
  const auto& [sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, recordMode] = names;
  auto client = getMainClient();
  // The error branch spells out its Result type so that both sides of the conditional have the
  // same type.
  auto head = client ? getObjectMetadataByClient(dstBucket, dstKey, "", *client, payer)
                     : assist::Result<MetaContext>(Error::New("the storage client is not initialised"));
  if (!head.ok()) {
    // A failed HEAD says nothing about the copy itself, so it is only a warning and the copy stays
    // a success.
    copyWarn(names, assist::Sprintf("Copy key [%s] in the bucket [%s] as key [%s] in the bucket [%s] "
                                    "successfully - but can not verify length - %s",
                                    srcKey, srcBucket, dstKey, dstBucket, head.error().Text()));
    return Error();
  }
  // With a source of 100 bytes and a destination of 100, nothing more happens; with 90, the copy
  // is deleted and an error returned.
  if (head->Size == size) return Error();
  assist::doLog(assist::Level::ERROR,
                "Verify length failed after copying key [%s] in the bucket [%s], source length [%d] "
                "destination length [%d], will try to delete copied key",
                srcKey, srcBucket, size, head->Size);
  auto deleted = requests().deleteObject(dstBucket, dstKey, "");
  if (!deleted.ok()) {
    ErrorInfo info = getErrorInfo(deleted.error());
    copyWarn(names,
             assist::Sprintf("Delete key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - "
                             "error message [%s] - request id [%s]",
                             dstKey, dstBucket, info.status, info.code, info.message, info.requestId));
  } else {
    assist::doLog(assist::Level::INFO, "Delete key [%s] in the bucket [%s] successfully, request id [%s]",
                  dstKey, dstBucket, *deleted);
  }
  // Returned whether or not the delete worked, so an object of the wrong length is never reported
  // as copied.
  return wrapWithRequestId(
      Error(std::make_shared<verifyLengthError>(
          assist::Sprintf("Verify length failed after copying key [%s] in the bucket [%s], source length "
                          "[%d] destination length [%d]",
                          srcKey, srcBucket, size, head->Size))),
      requestId);
}

// --- one streamed PUT -----------------------------------------------------------------

transferCommand::CopyOutcome transferCommand::copySmallObjectCrrWithRetry(
    const std::string& srcBucket, const std::string& srcKey, const std::string& srcVersionId,
    const std::string& dstBucket, const std::string& dstKey, const MetaContext& srcMeta, const Metadata& meta,
    const std::string& aclType, const std::string& storageClassType,
    std::shared_ptr<progress::SingleBarChan> barCh, std::shared_ptr<ratelimit::RateLimiter> limiter) {
  CopyOutcome outcome;
  auto src = getCrrClient();
  auto dst = getMainClient();
  if (!src || !dst) {
    outcome.err = Error::New("the storage client is not initialised");
    return outcome;
  }
  // The planned metadata may come from a listing, which holds only size, ETag and time. This HEAD
  // supplies the other attributes that the copy has to carry.
  auto head = getObjectMetadataByClient(srcBucket, srcKey, srcVersionId, *src, payer);
  if (!head.ok()) {
    outcome.err = head.error();
    return outcome;
  }
  // The request and the bar work with the planned size, so a source that has changed its size is
  // refused before any data is read.
  if (head->Size != srcMeta.Size) {
    outcome.err = Error::New(
        assist::Sprintf("Object size changed, expect [%d], actual [%d], get object request id [%s]",
                        srcMeta.Size, head->Size, head->RequestId));
    return outcome;
  }
  // The attributes come from the HEAD just made; without them the copy
  // fails rather than drop metadata, content type or storage class.
  CopyAttributes attrs = ensureObjectAttributesByClient(srcBucket, srcKey, srcVersionId, &*head, meta, *src);
  if (attrs.err) {
    outcome.err = attrs.err;
    return outcome;
  }
  const int64_t size = srcMeta.Size;
  zek::GetObjectInput get;
  get.Bucket = srcBucket;
  get.Key = srcKey;
  get.VersionId = srcVersionId;
  // The stream is bound to the version whose attributes the copy carries.
  get.IfMatch = head->ETag.empty() ? srcMeta.ETag : head->ETag;
  get.RequestPayer = payer;
  // Kept const and without a body; each attempt works on its own copy of it.
  const zek::PutObjectInput put =
      putOf(attrs, dstBucket, dstKey, aclType, storageClassType, !meta.empty(), size, payer);

  std::shared_ptr<progress::SingleBarChan> ownBar;
  // A bar is made only when the caller brought none and there are bytes to show.
  if (!barCh && head->Size > 0) {
    ownBar = newObjectBar(head->Size, settings().showProgressBar);
    ownBar->Start();
    barCh = ownBar;
  }
  // A folder run passes its shared limiter; a copy on its own gets one here, so it is limited too.
  if (!limiter) limiter = createRateLimiter();
  const streamEnds ends{src, dst, payer, verifyMd5, barCh, limiter};
  const auto names =
      CopyRecordNames::Of(&srcMeta, srcBucket, srcKey, srcVersionId, dstBucket, dstKey, kRecordBoth);
  // Taken from the planned metadata and not from the HEAD, so the check after the PUT also notices
  // a source replaced between the two.
  const int64_t lastModified = unixSeconds(srcMeta.LastModified);
  // The callback for giving up does nothing, because the last error reaches the caller through the
  // outcome.
  attempt a = retried([&] { return putStreamOnce(*this, ends, get, put, lastModified, names); }, barCh.get(),
                      nullptr, "Failed to copy object and will try again, err:", [](const Error&) {});
  // Only a bar made here is finished here, and only after the last attempt, since a retry still
  // moves it. A bar passed in is still in use by the caller's other objects.
  if (ownBar) ownBar->WaitToFinished();
  outcome.status = a.status;
  outcome.requestId = a.requestId;
  outcome.md5 = a.md5;
  outcome.err = a.err;
  return outcome;
}

// --- in parts -------------------------------------------------------------------------

transferCommand::CopyOutcome transferCommand::copyBigObjectCrr(
    const std::string& srcBucket, const std::string& srcKey, const std::string& srcVersionId,
    const std::string& dstBucket, const std::string& dstKey, const MetaContext& srcMeta, const Metadata& meta,
    const std::string& aclType, const std::string& storageClassType,
    std::shared_ptr<progress::SingleBarChan> barCh, std::shared_ptr<ratelimit::RateLimiter> limiter) {
  // An empty object can get here when the threshold is 0, as 0 < 0 is false. It has no bytes to
  // split into parts, so it goes back to the single PUT.
  if (srcMeta.Size == 0) {
    return copySmallObjectCrrWithRetry(srcBucket, srcKey, srcVersionId, dstBucket, dstKey, srcMeta, meta,
                                       aclType, storageClassType, std::move(barCh), std::move(limiter));
  }
  return copyInParts(srcBucket, srcKey, srcVersionId, dstBucket, dstKey, srcMeta, meta, aclType,
                     storageClassType, std::move(barCh), std::move(limiter), true);
}

transferCommand::CrrPart transferCommand::copyPartCrrWithRetry(
    const CopyObjectCheckpoint& record, const CopyPart& part, std::atomic<int32_t>* abortFlag,
    std::shared_ptr<progress::SingleBarChan> barCh, std::shared_ptr<ratelimit::RateLimiter> limiter) {
  CrrPart result;
  auto src = getCrrClient();
  auto dst = getMainClient();
  if (!src || !dst) {
    result.err = Error::New("the storage client is not initialised");
    return result;
  }
  // Unlike the single PUT, no limiter is made when none is given, because one made here would hold
  // for this part alone; makeChain then leaves it out.
  const streamEnds ends{src, dst, payer, verifyMd5, barCh, std::move(limiter)};
  // The error text alone does not say which part failed, so the log line adds both objects, the
  // upload id and the part number.
  const auto giveUp = [&](const Error& err) {
    doLogError(err, assist::Level::ERROR,
               assist::Sprintf("SrcBucket [%s], SrcKey [%s], DstBucket [%s], DstKey [%s], UploadId [%s], "
                               "PartNumber [%d]",
                               record.SourceBucket, record.SourceKey, record.DestinationBucket,
                               record.DestinationKey, record.UploadId, part.PartNumber));
  };
  // The flag is passed twice: the attempt raises it on a final failure, and the loop reads it
  // before each attempt to stop when another part has raised it.
  attempt a = retried([&] { return partStreamOnce(ends, record, part, abortFlag); }, barCh.get(), abortFlag,
                      "Failed to copy part crr and will try again, err:", giveUp);
  // On a failure the result holds the error only, so the ETag may be used only after the error has
  // been checked.
  if (a.err) {
    result.err = a.err;
    return result;
  }
  result.etag = a.etag;
  result.sourceMetadata = std::move(a.sourceMetadata);
  return result;
}

}  // namespace command
