// The folder copy: the source prefix is listed page by page (through the
// source endpoint with -crr) while a job pool copies the objects already
// listed, each through the copy driver of its kind.
#include <memory>
#include <string>

#include "assist/log.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/transfer/engine_util.h"
#include "command/transfer/transfer.h"
#include "command/transfer/walk.h"
#include "command/transfer/walk_hooks.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

namespace {

// Copies the objects below a source prefix to a destination prefix. copyDir sets up the pool, the
// progress bar and a WalkPlan, then hands them with the source's pages to walkListing. For a
// listed object the plan's mapper calls folderCopy::map, which works out the destination key, the
// prompt and the progress units; its accept callback builds the job that runs the copy driver. The
// choice between counting bytes and counting parts is made once in copyDir and has to agree in the
// bar, the plan, the units and the job results.
constexpr char kCrrFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";
constexpr char kBytesFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"tps\" }}";
constexpr char kCountFolderBarTemplate[] =
    "{{bar . | tpsBarColor}} {{percent . }} {{tps .}} {{counter . }} {{crtime . }}";

}  // namespace

// With listed "a/b/c.txt", cutPart "a/" and dstPrefix "x/", rest becomes "b/c.txt", prefix becomes
// "x" and the result is "x/b/c.txt". With an empty dstPrefix the join gives "/b/c.txt", and the
// last step drops the slash.
std::string transferCommand::getCopyTaskParams(const std::string& listed, const std::string& dstPrefix,
                                               const std::string& cutPart) {
  std::string rest = listed;
  // The part is cut only at the very front of the key; a key that does not begin with it keeps its
  // full name.
  if (!cutPart.empty() && rest.rfind(cutPart, 0) == 0) rest = rest.substr(cutPart.size());
  std::string prefix = dstPrefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!rest.empty() && rest.front() == '/') rest = rest.substr(1);
  std::string dstKey = prefix + "/" + rest;
  // The result is empty when neither the prefix nor the rest has anything left, as the join is
  // then just "/". map relies on this to skip the key.
  if (!dstKey.empty() && dstKey.front() == '/') dstKey = dstKey.substr(1);
  return dstKey;
}

namespace {

// The list prefix and the part of each listed key cut before it goes below
// the destination prefix.
void splitCopyPrefix(const std::string& srcPrefix, bool flat, std::string* listPrefix, std::string* cutPart) {
  *listPrefix = srcPrefix;
  // A flat copy puts the content of the folder directly below the destination: "a/b" lists "a/b/"
  // and cuts "a/b/", so "a/b/c" becomes "c". An empty prefix stays empty and lists the whole
  // bucket.
  if (flat) {
    if (!listPrefix->empty() && listPrefix->back() != '/') *listPrefix += "/";
    *cutPart = *listPrefix;
    return;
  }
  // Otherwise the last element of the prefix is kept: "a/b/" is trimmed to "a/b" and "a/" is cut,
  // so "a/b/c" becomes "b/c". Without the trim the last slash would be the trailing one and "b/"
  // would be lost. A prefix with no inner slash cuts nothing.
  std::string trimmed = srcPrefix;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  *cutPart = slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
}

// What one listed key of a folder copy becomes: its destination key and
// its copy job (through the source endpoint with -crr).
struct folderCopy {
  // Jobs keep a plain pointer to this command, so it must outlive every job given to the pool.
  transferCommand& cmd;
  std::string srcBucket, dstBucket, dstPrefix, cutPart;
  Metadata meta;
  std::string aclType, storageClassType;
  bool bytes = false;
  std::shared_ptr<progress::SingleBarChan> bar;
  std::shared_ptr<ratelimit::RateLimiter> limiter;

  WalkEntry map(const zek::Content& content) const {
    WalkEntry entry;
    const std::string listedKey = content.Key;
    const std::string dstKey = transferCommand::getCopyTaskParams(listedKey, dstPrefix, cutPart);
    // Nothing is left to name the copy, as for the folder object of the source prefix in a flat
    // copy to the bucket's root.
    if (dstKey.empty()) {
      entry.skip = true;
      return entry;
    }
    entry.prompt = assist::Sprintf(
        "Do you want copy key [%s] in the bucket [%s] to key [%s] in the bucket [%s] ? Please input (y/n) to "
        "confirm:",
        listedKey, srcBucket, dstKey, dstBucket);
    // The listing already gives size, ETag and time, so the drivers get these with an empty lookup
    // error and need no lookup before they start.
    MetaContext srcMeta;
    srcMeta.Size = content.Size;
    srcMeta.ETag = content.ETag;
    srcMeta.LastModified = content.LastModified;
    const int64_t estimate = cmd.copyPartCountEstimate(content.Size);
    entry.stream = content.Size;
    // An empty object counts as 1 in byte mode, so it still moves the bar; the cross-endpoint
    // driver likewise sends 1 for it.
    entry.units = bytes ? (content.Size > 0 ? content.Size : 1) : estimate;
    // The callback holds `this`, so the folderCopy must still exist when it is called. The keys
    // and the metadata are copied, as they are locals of map.
    entry.accept = [this, listedKey, dstKey, srcMeta, estimate] {
      return job(listedKey, dstKey, srcMeta, estimate);
    };
    return entry;
  }

  WalkEntry::Job job(const std::string& listedKey, const std::string& dstKey, const MetaContext& srcMeta,
                     int64_t estimate) const {
    transferCommand* self = &cmd;
    if (cmd.crr) {
      // The captures copy the members by name, so the finished job does not depend on the
      // folderCopy; only the command is held by pointer.
      return [self, srcBucket = srcBucket, listedKey, srcMeta, meta = meta, dstBucket = dstBucket, dstKey,
              aclType = aclType, storageClassType = storageClassType, bar = bar, limiter = limiter] {
        const int code = self->copyObjectCrrWithMetaContext(srcBucket, listedKey, "", &srcMeta, meta, Error(),
                                                            dstBucket, dstKey, aclType, storageClassType, bar,
                                                            limiter, kRecordReport, Error());
        return JobResult{outcomeOf(code), srcMeta.Size, 1};
      };
    }
    return [self, srcBucket = srcBucket, listedKey, srcMeta, meta = meta, dstBucket = dstBucket, dstKey,
            aclType = aclType, storageClassType = storageClassType, bar = bar, estimate, bytes = bytes] {
      const int code = self->copyObjectWithMetaContext(srcBucket, listedKey, "", &srcMeta, meta, Error(),
                                                       dstBucket, dstKey, aclType, storageClassType, bar,
                                                       kRecordReport, estimate, Error());
      // The size is reported as 0 when parts are counted, in step with a plan whose streamTotal is
      // off.
      return JobResult{outcomeOf(code), bytes ? srcMeta.Size : 0, 1};
    };
  }
};

}  // namespace

Error transferCommand::copyDir(const std::string& srcBucket, const std::string& srcPrefix,
                               const std::string& dstBucket, const std::string& dstPrefix,
                               const Metadata& meta, const std::string& aclType,
                               const std::string& storageClassType) {
  const assist::TimePoint start = recordStartFuncForCopy();
  auto pool = concurrent::NewRoutinePool(jobs, settings().jobsCacheCount);
  auto bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  const bool bytes = crr || configTrue("showBytesForCopy");
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  if (crr) {
    bar->SetBytes(true);
    bar->SetTemplate(kCrrFolderBarTemplate);
    // One limiter is made for the whole run and shared by its jobs. Were it left null, each single
    // streamed PUT would make its own and the limit would hold per object.
    limiter = createRateLimiter();
  } else if (bytes) {
    bar->SetBytes(true);
    bar->SetTemplate(kBytesFolderBarTemplate);
  } else {
    bar->SetTemplate(kCountFolderBarTemplate);
  }
  std::string listPrefix;
  std::string cutPart;
  splitCopyPrefix(srcPrefix, flat, &listPrefix, &cutPart);
  // The values are matched to the members of folderCopy by position, so a new or moved member
  // needs the same change here.
  const folderCopy run{*this,   srcBucket,        dstBucket, dstPrefix, cutPart, meta,
                       aclType, storageClassType, bytes,     bar,       limiter};

  WalkPlan plan;
  plan.matchFolder = matchFolder;
  plan.force = force;
  plan.streamTotal = bytes;
  plan.finishedLog = FinishedLog::NoListError;
  // The text callbacks and the mapper refer to locals of copyDir, so they must not be called after
  // it has returned.
  plan.texts.listed = [&srcBucket](const std::string& requestId, int64_t cost) {
    return assist::Sprintf("List objects in the bucket [%s] to copy successfully, cost [%d], request id [%s]",
                           srcBucket, cost, requestId);
  };
  plan.texts.finished = [&](const std::string& marker) {
    return assist::Sprintf("List objects to copy finished, bucket [%s], prefix [%s], marker [%s]", srcBucket,
                           listPrefix, marker);
  };
  plan.texts.counted = [](int64_t count, int64_t) {
    return assist::Sprintf("Number of objects to copy [%d]", count);
  };
  plan.texts.listFailed = assist::Sprintf("\nList objects from bucket [%s] to copy failed", srcBucket);
  plan.hooks = commandWalkHooks(*this, srcBucket, start);
  plan.mapper = [&run](const zek::Content& content) { return run.map(content); };
  plan.noLister = Error::New("the storage client is not initialised");
  plan.incomplete = UncompeletedError;

  // Without a client, pages stays null and walkListing is called all the same; the plan's noLister
  // holds the error text for that case.
  auto client = crr ? getCrrClient() : getMainClient();
  std::unique_ptr<ListingPages> pages;
  if (client) {
    zek::ListObjectsInput input;
    input.Bucket = srcBucket;
    input.Prefix = listPrefix;
    input.MaxKeys = 1000;
    input.RequestPayer = payer;
    pages = std::make_unique<ObjectListingPages>(*client, input);
  }
  return walkListing(pages.get(), plan, *pool, *bar);
}

}  // namespace command
