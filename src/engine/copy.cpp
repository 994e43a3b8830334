// The copy of one object on the main endpoint: the per-object driver, the
// one-request copy, and the resumable copy in parts that server-side and
// cross-endpoint copies share (plan, checkpoint, part pool, completion).
#include "engine/copy.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assist/log.h"
#include "assist/text.h"
#include "concurrent/pool.h"
#include "engine/checkpoint.h"
#include "engine/console.h"
#include "engine/copy_common.h"
#include "engine/download.h"
#include "engine/engine_util.h"
#include "engine/job.h"
#include "engine/object_meta.h"
#include "engine/part_plan.h"
#include "engine/parts.h"
#include "engine/run.h"
#include "engine/upload_requests.h"
#include "engine/values.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace engine {

using assist::Error;

namespace {

// The bar template newOwnBar uses when progress is counted in parts. A bar that counts bytes comes
// from newObjectBar and does not use it.
constexpr char kCountBarTemplate[] = "{{bar .}} {{percent . }} {{counter . }} {{crtime . }}";

// Gives the piece that record lines put right after the source key: "abc" becomes
// "?srcVersionId=abc", and an empty id adds nothing, so lines of unversioned copies keep their
// plain form.
std::string versionSuffix(const std::string& srcVersionId) {
  return srcVersionId.empty() ? std::string() : "?srcVersionId=" + srcVersionId;
}

// What a HEAD of the source shows against the plan of `record`: none when
// it shows the planned tag (which the plan must have), size and
// Last-Modified, else why not. A failed HEAD shows nothing: its error.
struct SourceLook {
  // Can be set together with `changed`: a 404 sets both. A caller that treats the two differently
  // has to test `changed` first, as finish does.
  Error failed;  // the HEAD failed
  bool changed = false;
  // True means the planned object was not confirmed, for either reason, so refusedUnjudged can
  // treat a failed HEAD and a changed source alike.
  explicit operator bool() const { return failed || changed; }
};
SourceLook lookAtSource(const TransferRun& run, const zek::ZekClient& client,
                        const CopyObjectCheckpoint& record, const PlannedTime& planned) {
  auto head = getObjectMetadataByClient(record.SourceBucket, record.SourceKey, record.SourceVersionId, client,
                                        run.settings().payer);
  // A source that is gone (404) counts as changed, so finish abandons the upload. Any other failed
  // HEAD leaves `changed` false, and finish then returns the error without abandoning, because
  // nothing was learned about the object.
  if (!head.ok()) return {head.error(), hasStatus(head.error(), 404)};
  const std::string tag = StrongTagOrNone(record.ObjectInfo.ETag);
  // Both tags must be non-empty once unquoted. Without that test two missing tags could pass as
  // equal and confirm a source nobody has identified.
  const bool sameTag =
      !unquote(tag).empty() && !unquote(head->ETag).empty() && SameObjectETag(tag, head->ETag);
  const int64_t modified = unixSeconds(head->LastModified);
  // A reply whose time comes out as 0 gives nothing to compare, so tag and size decide alone. Any
  // other time has to match the planned one.
  const bool sameTime = modified == 0 || ReplyTimeMatches(planned, modified);
  return {Error(), !(sameTag && head->Size == record.ObjectInfo.Size && sameTime)};
}

// Whether the parts of one server-side copy name the planned tag as their
// source's condition. A server that cannot judge the condition (one refuses
// it on every source made of parts, whatever the tag) answers 412 as for a
// changed source: the refusal is a question for the source's HEAD. When
// that shows the planned object, the copy goes on without the condition
// (and so does the rest of the run), and the source's HEAD is asked once
// more before the completion.
class CopyCondition {
 public:
  // Keeps a reference to the run, because the finding that conditions cannot be judged belongs to
  // the run and is shared by its objects, while `unsent_` belongs to this one copy.
  explicit CopyCondition(const TransferRun& run) : run_(run) {}
  // Forgets only what this object's parts did. The run's own note stays, so later parts still go
  // without the condition and mark themselves again through ifMatch.
  void reset() { unsent_.store(false); }
  // The tag a part copy sends as its condition, or empty.
  std::string ifMatch(const CopyObjectCheckpoint& record) {
    // A weak tag never matches: the server would refuse every part.
    std::string tag = StrongTagOrNone(record.ObjectInfo.ETag);
    // Only a copy with a strong tag is marked as having dropped its condition. Without such a tag
    // lookAtSource can never report the source as unchanged, so marking that copy would make
    // finish abandon it each time.
    if (!tag.empty() && run_.copyConditionsUnjudged()) {
      dropped();
      tag.clear();
    }
    return tag;
  }
  // A part that could name the planned tag went without it.
  void dropped() { unsent_.store(true); }
  // Read by finish, once the parts are over, to decide whether the source needs one more HEAD.
  bool anyDropped() const { return unsent_.load(); }
  // After a 412 to a part copy that named the planned tag: true when the
  // source's HEAD shows the planned object (the server could not judge the
  // condition), false when it shows another one or fails. One HEAD answers
  // for every part refused before it.
  bool refusedUnjudged(const zek::ZekClient& client, const CopyObjectCheckpoint& record,
                       const PlannedTime& planned) {
    // Held across the HEAD on purpose: parts refused at the same moment wait here, and once the
    // first has noted its finding on the run they return at the next line without a request of
    // their own.
    std::lock_guard<std::mutex> lock(mu_);
    if (run_.copyConditionsUnjudged()) return true;
    // Changed or unknown both give false, so the caller keeps the 412 and treats the source as
    // changed. Only a confirmed source lets the part go again without its condition.
    if (lookAtSource(run_, client, record, planned)) return false;
    assist::DoLog(
        assist::Level::WARN,
        "The copy condition on key [%s] in the bucket [%s] was refused while the source is unchanged, "
        "copying without it",
        record.SourceKey, record.SourceBucket);
    // From here on ifMatch returns an empty tag for the whole run, which spares later parts a
    // refused request and the repeat after it.
    run_.noteCopyConditionsUnjudged();
    return true;
  }

 private:
  // Only read through const methods here; the run must outlive this object.
  const TransferRun& run_;
  std::mutex mu_;
  // Atomic because parts running side by side set it without taking `mu_`.
  std::atomic<bool> unsent_{false};  // a part went without the condition
};

// One server-side part copy. Every part names the ETag the plan was made
// for, so a source replaced meanwhile fails the part (412) rather than mix
// two versions in one object; where the server cannot judge that
// condition, the part goes without it (see CopyCondition).
assist::Result<std::string> copyPartOnServer(const TransferRun& run, const zek::ZekClient& client,
                                             const CopyObjectCheckpoint& record, const CopyPart& part,
                                             const PlannedTime& planned, CopyCondition& condition,
                                             std::atomic<int32_t>* abortFlag) {
  const std::string& payer = run.settings().payer;
  // Once another part has raised the flag, no new request is sent. The flag is tested again below
  // after the HEAD, which may have taken a while.
  if (abortFlag->load() == 1) return AbortError;
  zek::CopyPartInput input;
  input.Bucket = record.DestinationBucket;
  input.Key = record.DestinationKey;
  input.UploadId = record.UploadId;
  input.PartNumber = part.PartNumber;
  input.CopySourceBucket = record.SourceBucket;
  input.CopySourceKey = record.SourceKey;
  input.CopySourceVersionId = record.SourceVersionId;
  // Asked for each part at the time it is sent, so parts that start after the run has noted
  // unjudged conditions leave the condition out at once.
  input.CopySourceIfMatch = condition.ifMatch(record);
  input.CopySourceRangeStart = part.RangeStart;
  input.CopySourceRangeEnd = part.RangeEnd;
  input.RequestPayer = payer;
  auto out = client.CopyPart(input);
  // Only a part that really sent a condition may ask this question. With an empty condition the
  // 412 cannot stem from the tag, and a repeat would send the very same request.
  if (!out.ok() && hasStatus(out.error(), 412) && !input.CopySourceIfMatch.empty() &&
      condition.refusedUnjudged(client, record, planned)) {
    if (abortFlag->load() == 1) return AbortError;
    input.CopySourceIfMatch.clear();
    // Marked before the repeat is sent, so finish looks at the source again whatever comes of this
    // request.
    condition.dropped();
    out = client.CopyPart(input);
  }
  if (!out.ok()) {
    Error err = out.error();
    // A 412 still standing here means the source is not the planned object, or could not be
    // confirmed as it. The other parts would meet the same refusal, so the flag stops them, and
    // the error is reworded to name the source with the server's text at its end.
    if (hasStatus(err, 412)) {
      raise(abortFlag);
      err = Error::New(assist::Sprintf("Source object [%s] in the bucket [%s] changed, %s", record.SourceKey,
                                       record.SourceBucket, err.Text()));
    } else if (run.settings().abortsOn(err)) {
      raise(abortFlag);
    }
    doLogError(err, assist::Level::ERROR,
               assist::Sprintf("SrcBucket [%s], SrcKey [%s], DstBucket [%s], DstKey [%s], UploadId [%s], "
                               "PartNumber [%d]",
                               record.SourceBucket, record.SourceKey, record.DestinationBucket,
                               record.DestinationKey, record.UploadId, part.PartNumber));
    return err;
  }
  const ObjectRef source{record.SourceBucket, record.SourceKey, record.SourceVersionId};
  // A second guard, in force only when the settings ask for it: it compares the source with the
  // planned time after the part was copied. Its error carries the request id of the part copy, so
  // the log can be matched to that request.
  if (Error changed = checkSourceChangedForCopy(run.settings(), source, planned, abortFlag, client)) {
    return wrapWithRequestId(changed, out->RequestId);
  }
  // The tag is needed twice later: verifyCopiedParts compares it with the listing, and the
  // completion names it for the part. A part without one is therefore a failure even though the
  // request succeeded.
  if (out->ETag.empty()) {
    return wrapWithRequestId(
        Error::New(assist::Sprintf("Get invalid etag value after copying part [%d] of "
                                   "key [%s] in the bucket [%s]",
                                   part.PartNumber, record.SourceKey, record.SourceBucket)),
        out->RequestId);
  }
  return out->ETag;
}

// Checks, before the completion, that the service holds every planned part
// with the planned length and the ETag it answered for it. A server that
// ignored the source range of a part copy (and so stored the whole object,
// or another range, as the part) is caught here, before any object exists.
// A mismatch is final (the upload cannot be mended); a failed listing is not.
struct PartsCheck {
  // No error means that each planned part was found as expected; `final` has a meaning only beside
  // an error.
  Error err;
  bool final = false;
};
PartsCheck verifyCopiedParts(const zek::ZekClient& client, const CopyObjectCheckpoint& record,
                             const std::string& payer) {
  // Keyed by part number, so the planned parts can be looked up in any order, and a number listed
  // twice keeps its last entry.
  std::map<int, zek::Part> listed;
  zek::ListPartsInput input;
  input.Bucket = record.DestinationBucket;
  input.Key = record.DestinationKey;
  input.UploadId = record.UploadId;
  // The most parts asked for in one page. A larger upload is read in several rounds, for instance
  // 2500 parts in three full or partly filled pages.
  input.MaxParts = 1000;
  input.RequestPayer = payer;
  for (;;) {
    auto page = client.ListParts(input);
    if (!page.ok()) return {page.error(), false};
    for (const zek::Part& p : page->Parts) listed[p.PartNumber] = p;
    if (!page->IsTruncated) break;
    int next = page->NextPartNumberMarker;
    // Some replies may carry no usable marker. With a marker of 1000, a reply of 0 and a last
    // listed part 2000, the listing goes on from 2000.
    if (next <= input.PartNumberMarker && !page->Parts.empty()) next = page->Parts.back().PartNumber;
    // Neither the reply's marker nor its last part leads past the current position, so the next
    // request would return the same page. Ending with an error keeps the loop from running
    // forever.
    if (next <= input.PartNumberMarker) {
      return {Error::New("the part listing of the upload does not advance"), false};
    }
    input.PartNumberMarker = next;
  }
  // Only planned parts are checked. A part the service lists beyond the plan is not looked at
  // here.
  for (const CopyPart& part : record.CopyParts) {
    // Ranges include both ends: a part from 0 to 9 is 10 bytes long, hence the added 1.
    const int64_t length = part.RangeEnd - part.RangeStart + 1;
    auto it = listed.find(part.PartNumber);
    // A missing part is not final: the caller returns the error without abandoning the upload,
    // unlike a part that is there with the wrong content.
    if (it == listed.end()) {
      return {Error::New(assist::Sprintf("Part [%d] of the copy of key [%s] in the bucket [%s] is missing in "
                                         "the upload [%s]",
                                         part.PartNumber, record.SourceKey, record.SourceBucket,
                                         record.UploadId)),
              false};
    }
    // The length shows a source range that was ignored, the tag a part stored from another
    // request. Quotes are removed from both tags, since the two replies may differ in them.
    if (it->second.Size != length || unquote(it->second.ETag) != unquote(part.ETag)) {
      return {Error::New(assist::Sprintf("Part [%d] of the copy of key [%s] in the bucket [%s] holds [%d] "
                                         "bytes with ETag [%s], [%d] bytes with ETag [%s] expected",
                                         part.PartNumber, record.SourceKey, record.SourceBucket,
                                         it->second.Size, it->second.ETag, length, part.ETag)),
              true};
    }
  }
  return {};
}

// One object copied in parts, by the service (part copies) or, `streamed`,
// through this process from the source endpoint (ranged GETs streamed into
// part uploads). Both share the record, the plan and the completion.
class CopyParts final : public PartJob<CopyObjectCheckpoint, CopyPart> {
 public:
  // What is copied. `meta` is borrowed and must stay valid for the whole job; judge and plan read
  // it without a null test.
  struct Source {
    std::string bucket;
    std::string key;
    std::string versionId;
    const MetaContext* meta = nullptr;
  };
  // Where the copy goes. `meta` is the metadata the user gave, borrowed as well and read by plan
  // without a null test; an empty map stands for "nothing given".
  struct Destination {
    std::string bucket;
    std::string key;
    std::string acl;
    std::string storageClass;
    const Metadata* meta = nullptr;
  };

  // `cpPath_` is built from `dst_` and `src_` after the arguments were moved into them. Members
  // are initialised in the order of their declaration, so those two must stay declared ahead of
  // `cpPath_`.
  CopyParts(TransferRun& run, std::shared_ptr<zek::ZekClient> client,
            std::shared_ptr<zek::ZekClient> srcClient, Source src, Destination dst, bool streamed)
      : run_(run),
        client_(std::move(client)),
        srcClient_(std::move(srcClient)),
        src_(std::move(src)),
        dst_(std::move(dst)),
        streamed_(streamed),
        bytes_(streamed || run.settings().showBytesForCopy),
        cpPath_(getCheckpointFile(run.settings().checkpointDir, dst_.bucket, dst_.key, src_.versionId,
                                  CheckpointKind::Copy)) {}

  // Filled by finish once the completion has succeeded, apart from the MD5 text, which is set just
  // before it. Its error is never set in this class; copyInParts adds the result of the run.
  const CopyOutcome& outcome() const { return outcome_; }

  std::string checkpointPath() const override { return cpPath_; }
  std::string folderText() const override {
    return assist::Sprintf("Checkpoint file for copying [%s]-[%s] is a folder", dst_.bucket, dst_.key);
  }
  // The callback keeps its own copy of the requests object, because it is called after this
  // method, and with it the local, is gone. It passes on just the first half of the abort's
  // answer.
  AbortUploadFn abortForUnreadable() const override {
    const UploadRequests requests = uploadRequests(run_);
    return abortOnlyUploadOf(dst_.bucket, dst_.key,
                             [requests](const std::string& b, const std::string& k, const std::string& id) {
                               return requests.abortMultipartUpload(b, k, id).first;
                             });
  }
  // Clears what an earlier run of this job may have left. The pin is not cleared here: plan sets
  // it anew, and so does judge when it resumes a record.
  void startRun() override {
    outcome_ = {};
    firstMetadata_.reset();
    ownBar_ = false;
    initiate_.reset();
    condition_.reset();
  }

  TakeUp judge(CopyObjectCheckpoint& loaded) override {
    // The plan is written before the upload is initiated, so a record without an upload id comes
    // from a run that ended in between. The service may hold an upload whose id was never
    // recorded, and that has to be settled before anything else.
    if (loaded.UploadId.empty()) return TakeUp::SettleInitiation;
    // The loaded record is resumed only if it fits the same source, version, destination and
    // current source attributes. Otherwise its parts could belong to other content, and it is
    // dropped.
    if (loaded.isValid(src_.bucket, src_.key, src_.versionId, dst_.bucket, dst_.key, *src_.meta)) {
      // Must happen before any part runs: transfer takes the planned time and, when streaming, the
      // expected object from the pin.
      holdTo(loaded);
      return TakeUp::Resume;
    }
    return TakeUp::Drop;
  }
  // Clears away a record that is not resumed, in the way judge's verdict asks for. Both ways use
  // the destination named in the record, since that is where its upload was initiated.
  Error dropLoaded(const CopyObjectCheckpoint& loaded, TakeUp why) override {
    if (why == TakeUp::SettleInitiation) {
      return settleInitiation(uploadRequests(run_), cpPath_, loaded.DestinationBucket, loaded.DestinationKey,
                              loaded.KnownUploadIds);
    }
    return uploadRequests(run_).dropCheckpoint(cpPath_, loaded.DestinationBucket, loaded.DestinationKey,
                                               loaded.UploadId);
  }

  assist::Result<CopyObjectCheckpoint> plan() override;
  Error beforeFirstFlush(CopyObjectCheckpoint& record) override;
  // Undoes the initiation when the record holding the new upload id could not be written, as no
  // later run could find that upload through the checkpoint.
  Error undoBeforeFirstFlush(const CopyObjectCheckpoint& record, const Error& flushErr) override {
    return abortAfterFailedFirstFlush(uploadRequests(run_), record.DestinationBucket, record.DestinationKey,
                                      record.UploadId, flushErr);
  }

  std::vector<CopyPart>& parts(CopyObjectCheckpoint& record) override { return record.CopyParts; }
  std::shared_ptr<progress::SingleBarChan> newOwnBar(const CopyObjectCheckpoint& record) override;
  // Parts copied by the service send no object data through this process, so there is nothing to
  // throttle.
  std::shared_ptr<ratelimit::RateLimiter> newLimiter() override {
    return streamed_ ? run_.settings().newRateLimiter() : nullptr;
  }
  // Credits a part that an earlier run had finished. It adds to the finished totals but not to the
  // effective stream, which transfer feeds, because no bytes are moved for this part now.
  void creditDone(const CopyPart& part, progress::SingleBarChan& bar) override {
    const int64_t length = part.RangeEnd - part.RangeStart + 1;
    if (bytes_) {
      bar.Send64(length);
      progress::AddFinishedStream(length);
    } else {
      bar.Send64(1);
      // Finished parts are counted only when this job made the bar itself, as newOwnBar is also
      // what sets the total they are counted against.
      if (ownBar_) progress::AddFinishedCount(1);
    }
  }
  assist::Result<std::string> transfer(const CopyObjectCheckpoint& record, const CopyPart& part,
                                       PartsRun& run) override;

  Error abandon(const CopyObjectCheckpoint& record, const Error& cause) override {
    return abandonUpload(uploadRequests(run_), record.DestinationBucket, record.DestinationKey,
                         record.UploadId, cpPath_, cause);
  }
  std::string notDoneText(int partNumber) const override {
    return assist::Sprintf("Part [%d] of key [%s] in the bucket [%s] was not copied", partNumber, src_.key,
                           src_.bucket);
  }
  Error finish(const CopyObjectCheckpoint& done, PartsRun& run) override;
  // Only a warning: the object exists by now, so a leftover checkpoint file does not turn the copy
  // into a failure.
  void checkpointNotRemoved(const std::string& cpPath) override {
    assist::DoLog(assist::Level::WARN,
                  "Copy key [%s] in the bucket [%s] to key [%s] in the bucket [%s] successfully, but remove "
                  "checkpoint file [%s] failed",
                  src_.key, src_.bucket, dst_.key, dst_.bucket, cpPath);
  }

  bool multipart() const override { return true; }
  // Tries to give up the upload after an exception. A failed abort is merely logged, since the
  // exception is already the outcome, and whether the upload is gone changes nothing here.
  void onException(const CopyObjectCheckpoint& record) override {
    auto [gone, abortErr] = uploadRequests(run_).abortMultipartUpload(record.DestinationBucket,
                                                                      record.DestinationKey, record.UploadId);
    if (abortErr) assist::DoLog(assist::Level::WARN, "Abort multipart upload failed with error.");
    (void)gone;
  }

 private:
  // The streamed parts' replies are held to the object the record was
  // planned from (to the milliseconds of a listing's time).
  void holdTo(const CopyObjectCheckpoint& record) {
    // The record stores whole seconds only, so the part below a second is taken from the source
    // attributes at hand, or is 0 without them.
    pin_.hold(record.ObjectInfo.ETag, record.ObjectInfo.LastModified, record.ObjectInfo.Size,
              src_.meta ? MillisPast(src_.meta->LastModified, record.ObjectInfo.LastModified) : 0);
  }
  // Keeps the source metadata of the first streamed part that is done.
  void keepFirstMetadata(const Metadata& meta) {
    // Streamed parts finish on several threads. The first to arrive sets the value and later ones
    // leave it alone, so one reply supplies the metadata that md5OfSource reads.
    std::lock_guard<std::mutex> lock(mu_);
    if (!firstMetadata_) firstMetadata_ = meta;
  }
  // The MD5 text of the source as the first part's GET reported it, else a warning.
  void md5OfSource(const CopyObjectCheckpoint& done);

  // Must stay declared ahead of `condition_`, whose initialiser binds to it.
  TransferRun& run_;
  std::shared_ptr<zek::ZekClient> client_;
  std::shared_ptr<zek::ZekClient> srcClient_;
  Source src_;
  Destination dst_;
  bool streamed_;
  bool bytes_;  // the bar counts bytes, else parts
  std::string cpPath_;
  bool ownBar_ = false;
  // Built by plan and sent by beforeFirstFlush. It is empty in a run that resumes a record, since
  // such a run initiates nothing.
  std::optional<zek::InitiateMultipartUploadInput> initiate_;
  std::mutex mu_;
  std::optional<Metadata> firstMetadata_;  // the first part's source metadata (streamed)
  SourcePin pin_;                          // what the streamed parts' replies must come from
  CopyCondition condition_{run_};          // of the server-side parts
  CopyOutcome outcome_;
};

assist::Result<CopyObjectCheckpoint> CopyParts::plan() {
  // What the destination carries over is read, and the parts planned,
  // before anything is initiated: a failure here leaves nothing behind.
  const MetaContext& srcMeta = *src_.meta;
  // Read through the source client, which for a streamed copy is the client of the other endpoint.
  // The request to initiate goes through `client_` instead.
  CopyAttributes attrs = ensureObjectAttributesByClient(run_, {src_.bucket, src_.key, src_.versionId},
                                                        &srcMeta, *dst_.meta, *srcClient_);
  if (attrs.err) return attrs.err;
  auto parts = planCopyParts(PartPlanInput::Of(run_.settings(), PartTable::Multipart), srcMeta.Size,
                             src_.bucket, src_.key);
  if (!parts.ok()) return parts.error();
  zek::InitiateMultipartUploadInput& input = initiate_.emplace();
  input.Bucket = dst_.bucket;
  input.Key = dst_.key;
  auto [headers, userMeta] = zek::GetHttpHeader(attrs.metadata);
  // This assignment replaces all header fields at once, so it has to come before fillFromSource,
  // which then fills only the ones still empty. The other way round the source's values would be
  // lost.
  static_cast<zek::HttpHeader&>(input) = headers;
  attrs.fillFromSource(input, !dst_.meta->empty());
  input.Metadata = std::move(userMeta);
  input.WebsiteRedirectLocation = attrs.websiteRedirectLocation;
  input.ACL = dst_.acl;
  input.RequestPayer = run_.settings().payer;
  // The class asked for wins; without one the new object takes the class the source reports.
  input.StorageClass = dst_.storageClass.empty() ? attrs.storageClass : dst_.storageClass;
  CopyObjectCheckpoint record;
  record.SourceBucket = src_.bucket;
  record.SourceKey = src_.key;
  record.SourceVersionId = src_.versionId;
  record.DestinationBucket = dst_.bucket;
  record.DestinationKey = dst_.key;
  record.ObjectInfo.Size = srcMeta.Size;
  record.ObjectInfo.ETag = srcMeta.ETag;
  // Kept in whole seconds, the form a checkpoint can be compared in later; holdTo adds the
  // milliseconds back from the attributes.
  record.ObjectInfo.LastModified = unixSeconds(srcMeta.LastModified);
  record.CopyParts = std::move(*parts);
  holdTo(record);
  return record;
}

// Works in two steps whose order matters: first the plan goes to disk without an upload id, then
// the upload is initiated and its id put into the record. A run that dies in between leaves a
// record judge can recognise. Needs a preceding plan, which fills `initiate_`.
Error CopyParts::beforeFirstFlush(CopyObjectCheckpoint& record) {
  auto planRecorded =
      recordPlanBeforeInitiation(uploadRequests(run_), cpPath_, record, dst_.bucket, dst_.key);
  if (!planRecorded.ok()) return planRecorded.error();
  return initiateRecordedPlan(run_.files(), *client_, *initiate_, cpPath_, record, *planRecorded);
}

std::shared_ptr<progress::SingleBarChan> CopyParts::newOwnBar(const CopyObjectCheckpoint& record) {
  // Tells creditDone to count finished parts as well, since the totals set below are then this
  // job's own.
  ownBar_ = true;
  const bool show = run_.settings().showProgressBar;
  if (bytes_) return newObjectBar(run_.progress(), record.ObjectInfo.Size, show);
  auto bar = run_.progress().newBar(show);
  bar->SetTemplate(kCountBarTemplate);
  // One step per planned part, resumed ones included: creditDone sends 1 for each part already
  // done and transfer 1 for each part copied now.
  bar->SetTotalCount(static_cast<int64_t>(record.CopyParts.size()));
  progress::SetTotalCount(static_cast<int64_t>(record.CopyParts.size()));
  return bar;
}

assist::Result<std::string> CopyParts::transfer(const CopyObjectCheckpoint& record, const CopyPart& part,
                                                PartsRun& run) {
  if (streamed_) {
    // The retrying part copy gets the bar and the limiter itself, so a streamed part returns
    // before the accounting below and is not counted there a second time.
    CrrPart result = copyPartCrrWithRetry(run_, record, part, pin_, &run.state.abort, run.bar, run.limiter);
    if (result.err) return result.err;
    // Only a part that succeeded may supply the metadata; a failed reply could hold attributes of
    // something else.
    keepFirstMetadata(result.sourceMetadata);
    return result.etag;
  }
  auto result =
      copyPartOnServer(run_, *client_, record, part, pin_.plannedTime(), condition_, &run.state.abort);
  // A server-side part is counted when its request is over, whatever it gave.
  const int64_t length = part.RangeEnd - part.RangeStart + 1;
  if (bytes_) {
    run.bar->Send64(length);
    progress::AddEffectiveStream(length);
    progress::AddFinishedStream(length);
  } else {
    run.bar->Send64(1);
  }
  // The part count is kept beside the bytes, and only with an own bar, as in creditDone.
  if (run.ownBar) progress::AddFinishedCount(1);
  return result;
}

// Sets the outcome's MD5 text from the metadata entry "md5chksum". When no part was streamed in
// this run, or the entry is missing or empty, it books a warning and the copy goes on.
void CopyParts::md5OfSource(const CopyObjectCheckpoint& done) {
  std::optional<Metadata> first;
  {
    // The metadata is copied out under the lock, so the search and the warning below run without
    // holding it.
    std::lock_guard<std::mutex> lock(mu_);
    first = firstMetadata_;
  }
  if (first) {
    auto it = first->find("md5chksum");
    if (it != first->end() && !it->second.empty()) {
      outcome_.md5 = it->second;
      return;
    }
  }
  // A job made up only to build the names of the warning line. The record mode does not matter,
  // because copyWarn does not read it.
  ObjectJob job;
  job.object = {src_.bucket, src_.key, src_.versionId};
  job.destination = {dst_.bucket, dst_.key, ""};
  const auto names = CopyRecordNames::Of(run_.settings(), src_.meta, job, RecordMode::Both);
  copyWarn(run_, names,
           assist::Sprintf("Cannot get the valid md5 value of key [%s] in bucket [%s] to check",
                           done.SourceKey, done.SourceBucket));
}

// Runs after the last part, in an order that keeps a doubtful object from being created: source,
// then stored parts, then the completion. Each failure is either abandoned, which gives up upload
// and checkpoint, or just returned, which leaves them for another run.
Error CopyParts::finish(const CopyObjectCheckpoint& done, PartsRun& run) {
  // Parts that went without the condition are of the planned object only
  // if the source still is it now, after the last of them.
  if (!streamed_ && condition_.anyDropped()) {
    SourceLook look = lookAtSource(run_, *client_, done, pin_.plannedTime());
    // Tested before `failed`, because a 404 sets both and must end in abandoning the upload.
    if (look.changed) {
      return abandon(done, sourceChangedError(done.SourceBucket, done.SourceKey));
    }
    if (look.failed) return look.failed;
  }
  PartsCheck checked = verifyCopiedParts(*client_, done, run_.settings().payer);
  if (checked.err) return checked.final ? abandon(done, checked.err) : checked.err;
  if (streamed_ && run_.settings().verifyMd5) md5OfSource(done);
  // Wrapped in a lambda so that the waiting hint lives exactly as long as the request and is gone
  // before the result is judged.
  auto completed = [&] {
    const WaitHint hint(run_.progress(), run.ownBar,
                        streamed_ ? "Waiting for the copied object to be completed on server side"
                                  : "Waiting for the copied key to be completed on server side");
    return completeParts(*client_, done.DestinationBucket, done.DestinationKey, done.UploadId,
                         run_.settings().payer, done.CopyParts);
  }();
  if (!completed.ok()) {
    // Only errors the settings count as aborting give up the upload. After any other one the
    // copied parts stay, and a later run can try the completion again.
    return run_.settings().abortsOn(completed.error()) ? abandon(done, completed.error()) : completed.error();
  }
  outcome_.status = completed->StatusCode;
  outcome_.requestId = completed->RequestId;
  outcome_.versionId = completed->VersionId;
  return Error();
}

}  // namespace

// --- shared helpers ------------------------------------------------------------

Error checkSourceChangedForCopy(const TransferSettings& settings, const ObjectRef& source,
                                const PlannedTime& planned, std::atomic<int32_t>* abortFlag,
                                const zek::ZekClient& client) {
  // With the check switched off no request is made, so the caller's test for a change costs
  // nothing.
  if (!settings.checkSourceChange) return Error();
  return checkSourceChangedForDownload(client, source.bucket, source.key, source.versionId, planned,
                                       abortFlag, settings.payer);
}

CopyRecordNames CopyRecordNames::Of(const TransferSettings& settings, const MetaContext* srcMeta,
                                    const ObjectJob& job, RecordMode recordMode) {
  // Without source attributes, as after a failed lookup, the size column reads "n/a" rather than a
  // false 0.
  return {srcMeta ? normalizeBytes(srcMeta->Size, settings.humanReadableFormat) : std::string("n/a"),
          job.object.bucket,
          job.object.key,
          versionSuffix(job.object.versionId),
          job.destination.bucket,
          job.destination.key,
          recordMode};
}

CopyAttributes ensureObjectAttributesByClient(const TransferRun& run, const ObjectRef& source,
                                              const MetaContext* srcMeta, const Metadata& meta,
                                              const zek::ZekClient& client) {
  CopyAttributes out;
  out.metadata = meta;
  // A context from a HEAD carries its request id; one made from a listing
  // entry carries neither it nor the user metadata.
  MetaContext headed;
  const MetaContext* used = srcMeta;
  // Having neither metadata nor a request id marks attributes that came from a listing. One of the
  // two is enough to trust them as a HEAD's and save the request.
  if (!srcMeta || (srcMeta->Metadata.empty() && srcMeta->RequestId.empty())) {
    auto head =
        getObjectMetadataByClient(source.bucket, source.key, source.versionId, client, run.settings().payer);
    if (!head.ok()) {
      if (source.versionId.empty()) {
        assist::DoLog(assist::Level::WARN, "Cannot get object metadata of object [%s] in the bucket [%s]",
                      source.key, source.bucket);
      } else {
        assist::DoLog(assist::Level::WARN,
                      "Cannot get object metadata of object [%s] with version id [%s] in the bucket [%s]",
                      source.key, source.versionId, source.bucket);
      }
      out.err = head.error();
      return out;
    }
    // `headed` is declared outside this block because `used` points to it until the end of the
    // function.
    headed = std::move(*head);
    used = &headed;
  }
  for (const auto& [name, value] : used->Metadata) {
    // The user's entries win over the source's, except for "md5chksum", which describes the
    // content and so always follows the source. Given a=1 and a source with a=2, b=3 and
    // md5chksum=x, the result is a=1, b=3, md5chksum=x.
    if (name == "md5chksum") {
      out.metadata[name] = value;
    } else {
      out.metadata.emplace(name, value);
    }
  }
  out.contentType = used->ContentType;
  out.sourceHeaders = used->ContentHeaders;
  // The type is held twice: in `contentType`, which copySmallObject and fillFromSource use, and
  // here, so that the set of source headers is complete by itself.
  out.sourceHeaders.ContentType = used->ContentType;
  out.storageClass = used->StorageClass;
  out.websiteRedirectLocation = used->WebsiteRedirectLocation;
  return out;
}

// Fills only empty fields. The content type always falls back to the source's; the other five do
// so only when the user gave no metadata, since giving some replaces the source's headers as a
// whole.
void CopyAttributes::fillFromSource(zek::HttpHeader& to, bool withMeta) const {
  if (to.ContentType.empty()) to.ContentType = contentType;
  if (withMeta) return;
  const auto keep = [](std::string& field, const std::string& source) {
    if (field.empty()) field = source;
  };
  keep(to.CacheControl, sourceHeaders.CacheControl);
  keep(to.ContentDisposition, sourceHeaders.ContentDisposition);
  keep(to.ContentEncoding, sourceHeaders.ContentEncoding);
  keep(to.ContentLanguage, sourceHeaders.ContentLanguage);
  keep(to.Expires, sourceHeaders.Expires);
}

// The number of steps the progress bar allots to an object before it is copied. It is never below
// 1: an object copied in one request, one without a fitting part size and one with a count of 0
// all take one step.
int64_t copyPartCountEstimate(const TransferSettings& settings, int64_t size) {
  const PartPlanInput input = PartPlanInput::Of(settings, PartTable::Multipart);
  if (input.whole(size)) return 1;
  const std::optional<int64_t> ps = input.partSizeFor(size);
  const int64_t count = ps ? partCount(size, *ps) : 0;
  return count > 0 ? count : 1;
}

// Books the warning twice in one call: the bare text, and the same text within a full record line
// naming size, source and destination.
void copyWarn(TransferRun& run, const CopyRecordNames& names, const std::string& text) {
  run.lines().bookWarning(
      text, assist::Sprintf("%s, zek://%s/%s%s --> zek://%s/%s, warn message [%s]", names.sizeText,
                            names.srcBucket, names.srcKey, names.vs, names.dstBucket, names.dstKey, text));
}

namespace {

// The incremental rule of copies: (copy needed, error); the error is the
// lookup error handed in.
std::pair<bool, Error> ensureKeyForCopy(const TransferRun& run, const MetaContext* srcMeta,
                                        const Error& lookupErr, const ObjectRef& destination) {
  // Without source attributes nothing can be compared. A service answer from 300 to 499 other than
  // 408, such as 404, still says "copy needed", so that driveCopy goes on and records the lookup
  // error itself. A 503, a 408 or an error without a status says "not needed" and is recorded as
  // an unknown source.
  if (lookupErr || !srcMeta) {
    const auto* service = lookupErr.As<assist::ServiceErrorDetail>();
    const bool needed =
        service && service->status() >= 300 && service->status() <= 499 && service->status() != 408;
    return {needed, lookupErr};
  }
  auto client = run.client();
  // Whatever cannot be compared counts as needing a copy: no client, a failed HEAD of the
  // destination, or another size. The copy then does the work or reports its own error.
  if (!client) return {true, lookupErr};
  auto dst =
      getObjectMetadataByClient(destination.bucket, destination.key, "", *client, run.settings().payer);
  if (!dst.ok()) return {true, lookupErr};
  if (dst->Size != srcMeta->Size) return {true, lookupErr};
  // Only a source strictly newer than the destination is copied again; with equal size and equal
  // time the object is skipped.
  return {srcMeta->LastModified > dst->LastModified, lookupErr};
}

// The HEAD of a copy's source through `client`: its attributes into
// `srcMeta`, else the error (`noClient` without a client).
Error headCopySource(const TransferRun& run, const zek::ZekClient* client, const char* noClient,
                     const ObjectRef& source, MetaContext& srcMeta) {
  if (!client) return Error::New(noClient);
  auto head =
      getObjectMetadataByClient(source.bucket, source.key, source.versionId, *client, run.settings().payer);
  if (!head.ok()) return head.error();
  // Written only on success, so after an error the caller's attributes are unchanged and must not
  // be used.
  srcMeta = std::move(*head);
  return Error();
}

// --- the records every copy writes ------------------------------------------------

// The incremental skip of a copy with -u: the outcome when the copy
// ends there.
std::optional<Outcome> skipUnchanged(TransferRun& run, const CopyRecordNames& names, const ObjectJob& job,
                                     const std::function<void()>& advance) {
  const auto& [sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, recordMode] = names;
  const bool toReport = recordMode == RecordMode::Both || recordMode == RecordMode::Report;
  const bool toConsole = recordMode == RecordMode::Console || recordMode == RecordMode::Both;
  auto [needed, err] = ensureKeyForCopy(run, job.planned, job.lookupErr, job.destination);
  if (needed) return std::nullopt;
  // "Not needed" with an error means the source's state is unknown. It ends as a failure and does
  // not advance the bar, unlike the skip below.
  if (err) {
    if (toReport) {
      run.lines().failed(
          "%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, n/a, error message [skip since the status of "
          "source "
          "is unknown], n/a",
          sizeText, srcBucket, srcKey, vs, dstBucket, dstKey);
    }
    if (toConsole) {
      run.lines().console("zek://%s/%s%s --> zek://%s/%s, skip since the status of source is unknown",
                          srcBucket, srcKey, vs, dstBucket, dstKey);
    }
    return Outcome::Failed;
  }
  // A skipped object sends no bytes, so its whole share of the bar is credited here at once.
  advance();
  if (toReport) {
    run.lines().succeed(
        "%s, n/a, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, success message [skip since the source is not "
        "changed], n/a",
        sizeText, srcBucket, srcKey, vs, dstBucket, dstKey);
  }
  if (toConsole) {
    run.lines().console("%s, zek://%s/%s%s --> zek://%s/%s, skip since the source is not changed", sizeText,
                        srcBucket, srcKey, vs, dstBucket, dstKey);
  }
  return Outcome::Skipped;
}

// What both kinds of copy check before any request: the fast failure, the
// abort, the incremental skip and a dry run whose source lookup failed.
// The outcome when the copy ends there.
std::optional<Outcome> copyPrecheck(TransferRun& run, const CopyRecordNames& names, const ObjectJob& job,
                                    const std::function<void()>& advance) {
  const auto& [sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, recordMode] = names;
  const bool toReport = recordMode == RecordMode::Both || recordMode == RecordMode::Report;
  const bool toConsole = recordMode == RecordMode::Console || recordMode == RecordMode::Both;
  if (job.fastFailed) {
    run.lines().failed("%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", sizeText,
                       srcBucket, srcKey, vs, dstBucket, dstKey, job.fastFailed.Text());
    return Outcome::Failed;
  }
  // Only copies that write to the report alone are stopped by the run's abort at this point, each
  // with a line of its own, so the report still accounts for the object.
  if (recordMode == RecordMode::Report && run.aborted()) {
    run.lines().failed(
        "%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, error code [%s], error message [%s], n/a", sizeText,
        srcBucket, srcKey, vs, dstBucket, dstKey, "AbortError", "Task is aborted");
    return Outcome::Failed;
  }
  // The skip comes before the dry-run test, so a dry run with -u reports unchanged objects as
  // skipped, not as copied.
  if (run.settings().update) {
    if (auto done = skipUnchanged(run, names, job, advance)) return done;
  }
  // Has to end here: driveCopy's own dry-run branch may read the source metadata, which a failed
  // lookup does not provide.
  if (run.settings().dryRun && job.lookupErr) {
    if (toReport) {
      run.lines().failed(
          "%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, n/a, error message [dry run done], n/a", sizeText,
          srcBucket, srcKey, vs, dstBucket, dstKey);
    }
    if (toConsole) {
      run.lines().logError(job.lookupErr, assist::Level::INFO,
                           assist::Sprintf("\nCopy dry run failed, zek://%s/%s%s --> zek://%s/%s", srcBucket,
                                           srcKey, vs, dstBucket, dstKey));
    }
    return Outcome::Failed;
  }
  return std::nullopt;
}

// Books a failed copy (report line, cost, console) and returns Outcome::Failed.
Outcome recordCopyFailure(TransferRun& run, const CopyRecordNames& names, const Error& err, int64_t cost) {
  const auto& [sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, recordMode] = names;
  const bool toReport = recordMode == RecordMode::Both || recordMode == RecordMode::Report;
  const bool toConsole = recordMode == RecordMode::Console || recordMode == RecordMode::Both;
  if (toReport) {
    // The error passes through the run's abort rule only when a report line is written; a copy
    // that writes to the console alone goes straight to logError.
    ErrorInfo info = run.control().abortRule(err, {401, 405});
    run.lines().failed(
        "%s, zek://%s/%s%s --> zek://%s/%s, cost [%d], status [%d], error code [%s], error message [%s], "
        "request "
        "id [%s]",
        sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, cost, info.status, info.code, info.message,
        info.requestId);
  }
  // The cost is booked only in the pure report mode, and for failures as well as successes, so
  // both count in the run's request costs.
  if (recordMode == RecordMode::Report) run.lines().bookRequestCost(cost);
  if (toConsole) {
    run.lines().logError(err, assist::Level::INFO,
                         assist::Sprintf("\nCopy failed, zek://%s/%s%s --> zek://%s/%s, cost [%d]", srcBucket,
                                         srcKey, vs, dstBucket, dstKey, cost));
  }
  return Outcome::Failed;
}

// Books a dry run (with the MD5 text of a cross-endpoint copy, else none)
// and returns Outcome::Done.
Outcome recordCopyDryRun(TransferRun& run, const CopyRecordNames& names, const std::string* md5Text) {
  // The MD5 text is a pointer so that "not applicable" can be told from a value: null prints "n/a"
  // in the report and leaves the column out on the console.
  const auto& [sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, recordMode] = names;
  if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
    run.lines().succeed(
        "%s, %s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, success message [dry run done], n/a", sizeText,
        md5Text ? *md5Text : std::string("n/a"), srcBucket, srcKey, vs, dstBucket, dstKey);
  }
  if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
    const std::string md5Part = md5Text ? *md5Text + ", " : std::string();
    run.lines().console("\nCopy dry run successfully, %s, %szek://%s/%s%s --> zek://%s/%s", sizeText, md5Part,
                        srcBucket, srcKey, vs, dstBucket, dstKey);
  }
  return Outcome::Done;
}

// Books a successful copy (report line, cost, console) and returns Outcome::Done.
Outcome recordCopySuccess(TransferRun& run, const CopyRecordNames& names, const CopyOutcome& outcome,
                          bool streamed, int64_t cost) {
  const auto& [sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, recordMode] = names;
  // A server-side copy never sets an MD5 text, so its report column reads "n/a".
  const std::string md5Text = outcome.md5.empty() ? "n/a" : outcome.md5;
  if (recordMode == RecordMode::Both || recordMode == RecordMode::Report) {
    run.lines().succeed(
        "%s, %s, zek://%s/%s%s --> zek://%s/%s, cost [%d], status [%d], success message [%s], request id "
        "[%s]",
        sizeText, md5Text, srcBucket, srcKey, vs, dstBucket, dstKey, cost, outcome.status,
        streamed ? "copy done" : "copy succeed", outcome.requestId);
  }
  if (recordMode == RecordMode::Report) run.lines().bookRequestCost(cost);
  if (recordMode == RecordMode::Console || recordMode == RecordMode::Both) {
    // Built without a leading line break or the MD5 text, because the same text also goes to the
    // tool log for both kinds of copy.
    const std::string text = assist::Sprintf(
        "Copy successfully, %s, zek://%s/%s%s --> zek://%s/%s, cost [%d], status [%d], request id [%s]",
        sizeText, srcBucket, srcKey, vs, dstBucket, dstKey, cost, outcome.status, outcome.requestId);
    if (streamed) {
      run.lines().console(
          "\nCopy successfully, %s, %s, zek://%s/%s%s --> zek://%s/%s, cost [%d], status [%d], request id "
          "[%s]",
          sizeText, md5Text, srcBucket, srcKey, vs, dstBucket, dstKey, cost, outcome.status,
          outcome.requestId);
    } else {
      // The line break stands in the format and not in the text: a value filled into a console
      // line has its control bytes escaped, so a break inside it would show as "\x0a".
      run.lines().console("\n%s", text);
    }
    assist::DoLog(assist::Level::DEBUG, "%s", text);
  }
  return Outcome::Done;
}

// --- one request -----------------------------------------------------------------

CopyOutcome copySmallObject(TransferRun& run, const ObjectJob& job, const MetaContext& srcMeta) {
  // The copy in a single request. It never writes a checkpoint, and any failure comes back in the
  // outcome's error, with the other fields unset.
  CopyOutcome outcome;
  auto client = run.client();
  if (!client) {
    outcome.err = Error::New("the storage client is not initialised");
    return outcome;
  }
  const ObjectRef& src = job.object;
  zek::CopyObjectInput input;
  input.Bucket = job.destination.bucket;
  input.Key = job.destination.key;
  input.CopySourceBucket = src.bucket;
  input.CopySourceKey = src.key;
  input.CopySourceVersionId = src.versionId;
  input.ACL = job.acl;
  input.RequestPayer = run.settings().payer;
  // Without metadata from the user the service takes over the source's own, so no attributes have
  // to be read first and the storage class is sent just as asked, even when empty.
  if (job.metadata.empty()) {
    input.MetadataDirective = "COPY";
    input.StorageClass = job.storageClass;
  } else {
    // Replacing drops everything the source had, so whatever is to be kept must be read and sent
    // again: the user metadata, the storage class, the redirect location and the content type.
    CopyAttributes attrs = ensureObjectAttributesByClient(run, src, &srcMeta, job.metadata, *client);
    if (attrs.err) {
      outcome.err = attrs.err;
      return outcome;
    }
    input.MetadataDirective = "REPLACE";
    input.StorageClass = job.storageClass.empty() ? attrs.storageClass : job.storageClass;
    input.WebsiteRedirectLocation = attrs.websiteRedirectLocation;
    // The six content entries are sent as headers, not as user metadata;
    // without a Content-Type entry the new object keeps the source's type.
    auto [headers, userMeta] = zek::GetHttpHeader(attrs.metadata);
    // Overwrites all header fields of the request, so the fallback for the content type can only
    // come after it.
    static_cast<zek::HttpHeader&>(input) = headers;
    if (input.ContentType.empty()) input.ContentType = attrs.contentType;
    input.Metadata = std::move(userMeta);
  }
  auto out = client->CopyObject(input);
  if (!out.ok()) {
    outcome.err = out.error();
    return outcome;
  }
  // There are no other parts to stop here, hence the null flag. The error gets the request id of
  // the copy that has just been made.
  if (Error changed = checkSourceChangedForCopy(run.settings(), src, PlannedTime::Of(srcMeta.LastModified),
                                                nullptr, *client)) {
    outcome.err = wrapWithRequestId(changed, out->RequestId);
    return outcome;
  }
  if (job.bar) {
    if (run.settings().showBytesForCopy) {
      // An empty object still moves the bar by 1, so that it shows as done, while the stream
      // totals get its true size of 0.
      job.bar->Send64(srcMeta.Size > 0 ? srcMeta.Size : 1);
      progress::AddEffectiveStream(srcMeta.Size);
      progress::AddFinishedStream(srcMeta.Size);
    } else {
      job.bar->Send(1);
    }
  }
  outcome.status = out->StatusCode;
  outcome.requestId = out->RequestId;
  outcome.versionId = out->VersionId;
  return outcome;
}

}  // namespace

// --- the per-object driver ------------------------------------------------------

Outcome copyObject(TransferRun& run, const ObjectJob& job, const std::function<void()>& sourceFound) {
  // Lives on this stack frame while `planned` points to it. That holds because the copy is over
  // before this function returns.
  MetaContext srcMeta;
  ObjectJob planned = job;
  planned.lookupErr =
      headCopySource(run, run.client().get(), "the storage client is not initialised", job.object, srcMeta);
  // The callback is optional and is called only for a source that was found, ahead of the copy
  // itself.
  if (!planned.lookupErr && sourceFound) sourceFound();
  // Either the attributes or the lookup error is set, never both; the checks in driveCopy rely on
  // that.
  planned.planned = planned.lookupErr ? nullptr : &srcMeta;
  planned.partCountEstimate = planned.lookupErr ? 1 : copyPartCountEstimate(run.settings(), srcMeta.Size);
  return copyObjectWithMetaContext(run, planned);
}

Outcome copyObjectWithMetaContext(TransferRun& run, const ObjectJob& job) {
  const MetaContext* srcMeta = job.planned;
  const int64_t size = srcMeta ? srcMeta->Size : 0;
  const bool bytes = run.settings().showBytesForCopy;
  // Credits the whole object in one go, for a skip or a dry run. A real copy moves the bar itself,
  // so this must not be called for one as well.
  const auto advance = [&] {
    if (bytes) {
      if (job.bar) job.bar->Send64(size > 0 ? size : 1);
      progress::AddFinishedStream(size);
    } else if (job.bar) {
      // Counts the same number of steps that was estimated for the object, so a bar counted in
      // parts still adds up when the object is not copied.
      job.bar->Send64(job.partCountEstimate);
    }
  };
  const CopyRecordNames names = CopyRecordNames::Of(run.settings(), srcMeta, job, job.recordMode);
  return driveCopy(run, names, job, advance, false, [&] { return copyOnServer(run, job); });
}

Outcome driveCopy(TransferRun& run, const CopyRecordNames& names, const ObjectJob& job,
                  const std::function<void()>& advance, bool streamed,
                  const std::function<CopyOutcome()>& copy) {
  // Everything that can end the copy without a request for it comes first, and those ends have
  // written their records already, so the result is returned as it is.
  if (auto done = copyPrecheck(run, names, job, advance)) return *done;
  const MetaContext* srcMeta = job.planned;
  if (run.settings().dryRun) {
    // A cross-endpoint copy names the source's own MD5 text when -vmd5 asks.
    std::string md5Text = "n/a";
    if (streamed && run.settings().verifyMd5) {
      auto it = srcMeta->Metadata.find("md5chksum");
      if (it != srcMeta->Metadata.end() && !it->second.empty()) md5Text = it->second;
    }
    advance();
    return recordCopyDryRun(run, names, streamed ? &md5Text : nullptr);
  }
  // Taken after the checks, so the cost covers the copy alone and not the HEAD requests of the
  // incremental test.
  const assist::TimePoint start = assist::GetUtcNow();
  CopyOutcome outcome;
  // A lookup error can get this far, for instance a 404 without a dry run. It is recorded like a
  // failed copy, and `copy` is not called, since copyOnServer reads the source attributes without
  // a null test.
  if (job.lookupErr || !srcMeta) {
    outcome.err = job.lookupErr ? job.lookupErr : Error::New("no source attributes");
  } else {
    outcome = copy();
  }
  const int64_t cost = costMillis(start);
  if (outcome.err) return recordCopyFailure(run, names, outcome.err, cost);
  return recordCopySuccess(run, names, outcome, streamed, cost);
}

// --- in parts ----------------------------------------------------------------------

CopyOutcome copyOnServer(TransferRun& run, const ObjectJob& job) {
  const MetaContext& srcMeta = *job.planned;
  const int64_t size = srcMeta.Size;
  // An empty object always goes in one request, because it has no byte range a part could name.
  if (PartPlanInput::Of(run.settings(), PartTable::Multipart).whole(size) || size == 0) {
    return copySmallObject(run, job, srcMeta);
  }
  return copyInParts(run, job, srcMeta, false);
}

CopyOutcome copyInParts(TransferRun& run, const ObjectJob& job, const MetaContext& srcMeta, bool streamed) {
  CopyOutcome outcome;
  auto client = run.client();
  // For a server-side copy both clients are the same one, so CopyParts can read the source through
  // `srcClient_` in either case.
  auto srcClient = streamed ? run.sourceClient() : client;
  if (!client || !srcClient) {
    outcome.err = Error::New("the storage client is not initialised");
    return outcome;
  }
  // The attributes and the job's metadata are handed over by address. Both belong to the caller,
  // and the run below ends before this function returns.
  CopyParts parts(run, client, srcClient, {job.object.bucket, job.object.key, job.object.versionId, &srcMeta},
                  {job.destination.bucket, job.destination.key, job.acl, job.storageClass, &job.metadata},
                  streamed);
  const TransferSettings& settings = run.settings();
  PartsContext ctx;
  ctx.files = &run.files();
  ctx.parallel = settings.parallel;
  ctx.flushPolicy = settings.flushPolicy;
  ctx.bar = job.bar;
  ctx.limiter = streamed ? job.limiter : nullptr;
  // The error that stands for a stopped run, the same one copyPartOnServer returns when it finds
  // the abort flag raised.
  ctx.stopped = AbortError;
  Error err = runInParts(parts, ctx);
  // Copied only after the run, as finish fills it. The error is set last, because this assignment
  // would overwrite it.
  outcome = parts.outcome();
  outcome.err = err;
  return outcome;
}

}  // namespace engine
