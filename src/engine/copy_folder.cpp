// The folder copy: the source prefix is listed page by page (through the
// source endpoint with -crr) while a job pool copies the objects already
// listed, each through the copy driver of its kind.
#include <memory>
#include <string>

#include "assist/log.h"
#include "assist/text.h"
#include "concurrent/pool.h"
#include "engine/console.h"
#include "engine/copy.h"
#include "engine/job_result.h"
#include "engine/object_meta.h"
#include "engine/run.h"
#include "engine/walk.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace engine {

using assist::Error;
using assist::UncompeletedError;

namespace {

// The three templates pair with the branches of folderCopyBar. The two byte templates differ only
// in the key given to crtime.
constexpr char kCrrFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";
constexpr char kBytesFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"tps\" }}";
constexpr char kCountFolderBarTemplate[] =
    "{{bar . | tpsBarColor}} {{percent . }} {{tps .}} {{counter . }} {{crtime . }}";

}  // namespace

// Example: listed "a/b/c.txt", cutPart "a/" and dstPrefix "x/" leave "b/c.txt" and "x", which join
// to "x/b/c.txt".
std::string getCopyTaskParams(const std::string& listed, const std::string& dstPrefix,
                              const std::string& cutPart) {
  std::string rest = listed;
  // The cut happens only at the start of the key; a key that does not begin with cutPart goes
  // below the destination whole.
  if (!cutPart.empty() && rest.rfind(cutPart, 0) == 0) rest = rest.substr(cutPart.size());
  std::string prefix = dstPrefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!rest.empty() && rest.front() == '/') rest = rest.substr(1);
  std::string dstKey = prefix + "/" + rest;
  // An empty dstPrefix leaves the joining slash in front, so it is dropped. When rest is empty
  // too, the result is an empty key, which FolderCopy::map skips.
  if (!dstKey.empty() && dstKey.front() == '/') dstKey = dstKey.substr(1);
  return dstKey;
}

namespace {

// The list prefix and the part of each listed key cut before it goes below
// the destination prefix.
void splitCopyPrefix(const std::string& srcPrefix, bool flat, std::string* listPrefix, std::string* cutPart) {
  *listPrefix = srcPrefix;
  // For the source prefix "a/b" and the key "a/b/c", flat cuts "a/b/" and gives "c"; otherwise
  // only "a/" is cut and the folder's own name stays, giving "b/c".
  if (flat) {
    // The added slash keeps siblings such as "a/bc" out of a flat listing. An empty prefix stays
    // empty, so the whole bucket is listed.
    if (!listPrefix->empty() && listPrefix->back() != '/') *listPrefix += "/";
    *cutPart = *listPrefix;
    return;
  }
  std::string trimmed = srcPrefix;
  // Without this, "a/b/" would find its own last slash and lose the folder name, as a flat copy
  // does.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  *cutPart = slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
}

// What one listed key of a folder copy becomes: its destination key and
// its copy job (through the source endpoint with -crr). `base` holds what
// every object's job shares: the buckets, -meta, -acl, -sc, the bar and the
// limiter.
struct FolderCopy {
  TransferRun& run;
  ObjectJob base;
  std::string dstPrefix, cutPart;
  bool bytes = false;

  // Runs once for a listed key and copies nothing itself: the work waits in entry.accept, which
  // builds the pool job. That closure holds `this`, so the FolderCopy must outlive the entries it
  // made.
  WalkEntry map(const zek::Content& content) const {
    WalkEntry entry;
    const std::string listedKey = content.Key;
    const std::string dstKey = getCopyTaskParams(listedKey, dstPrefix, cutPart);
    if (dstKey.empty()) {
      entry.skip = true;
      return entry;
    }
    entry.prompt = Question(
        "Do you want copy key [%s] in the bucket [%s] to key [%s] in the bucket [%s] ? Please input (y/n) to "
        "confirm:",
        listedKey, base.object.bucket, dstKey, base.destination.bucket);
    // A listing entry has no user metadata, content type or redirect location, so the copy still
    // has to read those from the source.
    MetaContext srcMeta;
    srcMeta.Size = content.Size;
    srcMeta.ETag = content.ETag;
    srcMeta.LastModified = content.LastModified;
    const int64_t estimate = copyPartCountEstimate(run.settings(), content.Size);
    entry.stream = content.Size;
    // An empty object counts as one unit on a byte bar, matching the 1 that the cross-endpoint
    // copy sends for it; with 0 the bar would run past its total.
    entry.units = bytes ? (content.Size > 0 ? content.Size : 1) : estimate;
    entry.accept = [this, listedKey, dstKey, srcMeta, estimate] {
      return job(listedKey, dstKey, srcMeta, estimate);
    };
    return entry;
  }

  WalkEntry::Job job(const std::string& listedKey, const std::string& dstKey, const MetaContext& srcMeta,
                     int64_t estimate) const {
    // The jobs capture this pointer and their own copies, not `this`, so they depend on the run
    // but not on the FolderCopy.
    TransferRun* r = &run;
    ObjectJob one = base;
    one.object.key = listedKey;
    one.destination.key = dstKey;
    one.partCountEstimate = estimate;
    if (r->options().crossEndpoint) {
      return [r, one, srcMeta]() mutable {
        // Set when the job runs, not when it is built: the pointer must refer to the srcMeta
        // inside this very closure, and moving or copying the closure would leave an earlier
        // address dangling.
        one.planned = &srcMeta;
        const Outcome code = copyObjectCrrWithMetaContext(*r, one);
        return JobResult{code, srcMeta.Size, 1};
      };
    }
    one.limiter = nullptr;
    return [r, one, srcMeta, bytes = bytes]() mutable {
      one.planned = &srcMeta;
      const Outcome code = copyObjectWithMetaContext(*r, one);
      // On a bar that counts objects or parts, no bytes are reported for the job.
      return JobResult{code, bytes ? srcMeta.Size : 0, 1};
    };
  }
};

// The bar of a folder copy: bytes with -crr or showBytesForCopy, else objects.
std::shared_ptr<progress::SingleBarChan> folderCopyBar(const TransferRun& run, bool bytes) {
  auto bar = run.progress().newBar(run.settings().showProgressBar);
  if (run.options().crossEndpoint) {
    bar->SetBytes(true);
    bar->SetTemplate(kCrrFolderBarTemplate);
  } else if (bytes) {
    bar->SetBytes(true);
    bar->SetTemplate(kBytesFolderBarTemplate);
  } else {
    bar->SetTemplate(kCountFolderBarTemplate);
  }
  return bar;
}

}  // namespace

Error copyDir(TransferRun& run, const ObjectJob& job, const WalkHooks& hooks) {
  const TransferSettings& settings = run.settings();
  const bool crr = run.options().crossEndpoint;
  const std::string& srcBucket = job.object.bucket;
  auto pool = concurrent::NewEntryPool(settings.jobs, settings.jobsCacheCount);
  const bool bytes = crr || settings.showBytesForCopy;
  auto bar = folderCopyBar(run, bytes);
  std::string listPrefix;
  std::string cutPart;
  splitCopyPrefix(job.object.key, settings.flat, &listPrefix, &cutPart);
  ObjectJob base = job;
  // A version id names one version of one key, so it cannot apply to the keys listed below the
  // prefix.
  base.object.versionId.clear();
  base.destination.versionId.clear();
  base.recordMode = RecordMode::Report;
  base.fastFailed = Error();
  base.planned = nullptr;
  // A lookup error left in the shared base would make driveCopy refuse every object of the folder.
  base.lookupErr = Error();
  base.bar = bar;
  // Each job copies this shared pointer, so one limiter caps the folder's total rate. With none
  // here, every small cross-endpoint copy would create its own and the rate would multiply by the
  // running jobs.
  base.limiter = crr ? settings.newRateLimiter() : nullptr;
  // Must stay alive until walkListing returns, as the mapper refers to it.
  const FolderCopy copies{run, std::move(base), job.destination.key, cutPart, bytes};

  WalkPlan plan;
  plan.matchFolder = run.options().matchFolder;
  plan.force = run.options().force;
  plan.streamTotal = bytes;
  plan.finishedLog = FinishedLog::NoListError;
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
  plan.hooks = hooks;
  plan.mapper = [&copies](const zek::Content& content) { return copies.map(content); };
  plan.noLister = Error::New("the storage client is not initialised");
  plan.incomplete = UncompeletedError;

  // The listing uses the endpoint that holds the source: with -crr the source client, else the
  // main one.
  auto client = crr ? run.sourceClient() : run.client();
  std::unique_ptr<ListingPages> pages;
  // Without a client, pages stays null, the case for which plan.noLister carries the error.
  if (client) {
    zek::ListObjectsInput input;
    input.Bucket = srcBucket;
    input.Prefix = listPrefix;
    input.MaxKeys = 1000;
    input.RequestPayer = settings.payer;
    pages = std::make_unique<ObjectListingPages>(*client, input);
  }
  return walkListing(pages.get(), plan, *pool, *bar);
}

}  // namespace engine
