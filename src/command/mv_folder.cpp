// Moving folders (mv -r): the whole-folder rename of a file-system bucket,
// the move by listing, and the clean-up of the emptied folder objects.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "assist/hint.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/mv.h"
#include "command/transfer/walk_hooks.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "engine/walk.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

using engine::ErrorInfo;
using engine::getErrorInfo;
using engine::Question;

using assist::Error;
using assist::ExecutedError;
using assist::UncompeletedError;

using engine::FinishedLog;
using engine::getCopyTaskParams;
using engine::JobResult;
using engine::kListPageSize;
using engine::ListingPages;
using engine::MetaContext;
using engine::ObjectListingPages;
using engine::Outcome;
using engine::RecordMode;
using engine::WalkEntry;
using engine::walkListing;
using engine::WalkPlan;

namespace {

// Whole milliseconds only, since duration_cast drops the fraction: 1.9 ms counts as 1.
int64_t costMillis(assist::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(assist::GetUtcNow() - start).count();
}

// The upper bound INT32_MAX is what makes the narrowing cast to int lossless. A configured value
// that the parser refuses falls back to 1000000.
int jobsCacheCount() {
  auto parsed = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), 1, INT32_MAX);
  return parsed.ok() ? static_cast<int>(parsed.value) : 1000000;
}

// Depth is the number of slashes, so "a/" gives 1 and "a/b/" gives 2. The order in cleanEmptyDir
// rests on this: a subfolder's key has more slashes than its parent's, provided the keys end in
// "/".
size_t depthOf(const std::string& folderKey) {
  return static_cast<size_t>(std::count(folderKey.begin(), folderKey.end(), '/'));
}

}  // namespace

// In flat mode the destination key is used as it stands. Otherwise the source folder's last name
// is put under the destination: source "a/b/" with destination "x" gives name "b", newKey "x/" and
// the final key "x/b", without a trailing slash.
Error MvCommand::moveIfCanRename(const MoveRequestInput& input) {
  if (par_.flat) return movePosixDir(input, input.dst.key);
  std::string name = input.src.key;
  // With the trailing slash left in place, rfind would stop at it and the name would come out
  // empty. The empty check has to come first, because back() on an empty string is undefined.
  if (!name.empty() && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string newKey = input.dst.key;
  if (!assist::HasSuffix(newKey, "/")) newKey += "/";
  return movePosixDir(input, newKey + name);
}

// Moves the whole folder with a single RenameFolder request: no listing, no per-object jobs, and
// no clean-up of emptied folders afterwards. The question, the dry run and the client check come
// in that order, and each can end the move before anything is written.
Error MvCommand::movePosixDir(const MoveRequestInput& input, const std::string& newKey) {
  const auto& s = input.src;
  const auto& d = input.dst;
  if (!rec_.force &&
      !confirm("Do you want move key [%s] in the bucket [%s] to key [%s] in the bucket [%s] ? Please input "
               "(y/n) to confirm:",
               s.key, s.bucket, newKey, d.bucket)) {
    // Declining is not a failure: the caller gets an empty error although nothing moved. The
    // question comes before the dry-run test, so a dry run without force asks as well.
    return Error();
  }
  // This must stay above ensureParentFolder, which would otherwise write to the destination bucket
  // during a dry run.
  if (par_.dryRun) {
    const std::string text =
        assist::Sprintf("Move dry run done, zek://%s/%s --> zek://%s/%s", s.bucket, s.key, d.bucket, newKey);
    printf("\n%s", text);
    assist::DoLog(assist::Level::DEBUG, "%s", text);
    return Error();
  }
  auto client = getMainClient();
  if (!client) {
    printError(Error::New("the storage client is not initialised"));
    return ExecutedError;
  }
  core_.ensureParentFolder(d.bucket, d.key);
  // The clock starts after the parent folders are dealt with, so the reported cost covers the
  // rename request alone.
  const assist::TimePoint start = assist::GetUtcNow();
  zek::RenameFolderInput rename;
  rename.Bucket = s.bucket;
  rename.Key = s.key;
  rename.NewObjectKey = newKey;
  rename.RequestPayer = payer;
  auto renamed = client->RenameFolder(rename);
  const int64_t cost = costMillis(start);
  if (!renamed.ok()) {
    logError(renamed.error(), assist::Level::ERROR,
             assist::Sprintf("\nMove failed, zek://%s/%s --> zek://%s/%s, cost [%d]", s.bucket, s.key,
                             d.bucket, newKey, cost));
    return ExecutedError;
  }
  const std::string text = assist::Sprintf(
      "Move successfully, zek://%s/%s --> zek://%s/%s, cost [%d], status [%d], request id [%s]", s.bucket,
      s.key, d.bucket, newKey, cost, renamed->StatusCode, renamed->RequestId);
  printf("\n%s", text);
  assist::DoLog(assist::Level::DEBUG, "%s", text);
  return Error();
}

namespace {

// What one listed key of a folder move becomes: its destination key and its
// move job.
WalkEntry moveEntry(MvCommand& cmd, const MoveRequestInput& input, const std::string& relativePrefix,
                    const std::shared_ptr<progress::SingleBarChan>& bar, const zek::Content& content) {
  WalkEntry entry;
  const std::string& listedKey = content.Key;
  const std::string dstKey = getCopyTaskParams(listedKey, input.dst.key, relativePrefix);
  // An empty destination key means there is nothing to move for this listed key. The entry goes
  // back marked as skipped, with neither prompt nor job set.
  if (dstKey.empty()) {
    entry.skip = true;
    return entry;
  }
  entry.prompt = Question(
      "Do you want [%s] key [%s] in the bucket [%s] to key [%s] in the bucket [%s] ? Please input (y/n) to "
      "confirm:",
      "move", listedKey, input.src.bucket, dstKey, input.dst.bucket);
  // Each object gets its own copy of the request, because input still holds the folder's keys and
  // serves every other listed key too.
  MoveRequestInput one = input;
  one.src.key = listedKey;
  // A version given with the folder request would not belong to the single objects found by the
  // listing.
  one.src.versionId.clear();
  one.dst.key = dstKey;
  // Size, ETag and modification time are taken from the listing, so the job can call
  // moveObjectWithMetaContext directly with an empty head error, where moveObject would first send
  // a HEAD for the object.
  auto meta = std::make_shared<MetaContext>();
  meta->Size = content.Size;
  meta->ETag = content.ETag;
  meta->LastModified = content.LastModified;
  one.src.metaContext = meta;
  // The same estimate goes into the request and the entry, so the job and the walk count this
  // object in equal progress units.
  one.src.count = copyPartCountEstimate(cmd.par_.run().settings(), content.Size);
  entry.units = one.src.count;
  MvCommand* self = &cmd;
  // The request and the bar are captured by value because the job may run after this function has
  // returned. The command is held as a plain pointer and must outlive the jobs.
  entry.accept = [self, one, bar] {
    return WalkEntry::Job([self, one, bar] {
      const Outcome code = self->moveObjectWithMetaContext(Error(), bar, RecordMode::Report, one);
      return JobResult{code, 0, 1};
    });
  };
  return entry;
}

// Folder objects of a file-system bucket stay behind their moved files;
// they are removed only after a complete listing whose every object moved,
// and only those that a listing then shows empty.
// A dry run moved nothing, and removes nothing either.
Error cleanMovedFolders(MvCommand& cmd, const MoveRequestInput& input, const Error& listErr) {
  if (!input.isPosix || cmd.reports_.isAborted() || cmd.par_.dryRun) return Error();
  // The failure count is only final once the jobs have drained, which is why this runs from the
  // afterDrain hook. Skipping the clean-up returns no error of its own.
  if (listErr || progress::GetFailedCount() > 0) {
    assist::DoLog(assist::Level::WARN,
                  "Skip to clean up the source folders in the bucket [%s], since not every object was moved",
                  input.src.bucket);
    return Error();
  }
  // Atomic because the hint's message function may read it while cleanEmptyDir is adding to it. It
  // is declared before the hint, which holds a reference to it, and so is destroyed after it.
  std::atomic<int64_t> deleted{0};
  assist::HintV2 hint;
  hint.MessageFunc = [&deleted]() {
    const int64_t n = deleted.load();
    return assist::Sprintf("Waitting for clean up move surplus %s",
                           n > 0 ? "[" + std::to_string(n) + "]" : std::string());
  };
  hint.Start();
  Error cleanErr = cmd.cleanEmptyDir(input.src.bucket, input.src.key, &deleted);
  hint.End();
  // Only a missing client or a failed listing gets past this line; cleanEmptyDir just logs a
  // folder whose delete failed.
  if (!cleanErr) return Error();
  logError(cleanErr, assist::Level::ERROR,
           assist::Sprintf("\nList source dir from bucket [%s] to clean failed", input.src.bucket));
  return UncompeletedError;
}

}  // namespace

// Fills a WalkPlan and hands it to walkListing, which drives the move through the plan's
// callbacks. Several of them refer to locals of this function or to input, so the plan must not be
// used after this function returns.
Error MvCommand::moveDir(const MoveRequestInput& input) {
  const assist::TimePoint start = par_.recordStartFuncForCopy();
  auto pool = concurrent::NewEntryPool(rec_.jobs, jobsCacheCount());
  std::shared_ptr<progress::SingleBarChan> bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  bar->SetTemplate(kRecursiveBarTemplate);
  const std::string relativePrefix = relativePrefixOf(input.src.key, par_.flat);
  const std::string& srcBucket = input.src.bucket;

  WalkPlan plan;
  plan.matchFolder = rec_.matchFolder;
  plan.force = rec_.force;
  plan.streamTotal = false;
  plan.finishedLog = FinishedLog::NoListError;
  plan.texts.listed = [&srcBucket](const std::string& requestId, int64_t cost) {
    return assist::Sprintf("List objects in the bucket [%s] to [%s] successfully, cost [%d], request id [%s]",
                           srcBucket, "move", cost, requestId);
  };
  plan.texts.finished = [&input](const std::string& marker) {
    return assist::Sprintf("List objects to [%s] finished, bucket [%s], folder [%s] prefix [%s], marker [%s]",
                           "move", input.src.bucket, input.src.key, input.src.key, marker);
  };
  plan.texts.counted = [](int64_t count, int64_t) {
    return assist::Sprintf("Number of objects to move [%d]", count);
  };
  plan.texts.listFailed = assist::Sprintf("\nList objects from bucket [%s] to move failed", srcBucket);
  // This assigns the whole set of hooks, so it has to precede the two assignments below, which it
  // would otherwise overwrite.
  plan.hooks = commandWalkHooks(core_, srcBucket, start);
  plan.hooks.afterDrain = [this, &input](const Error& listErr) {
    return cleanMovedFolders(*this, input, listErr);
  };
  // The destination's folder objects once the listing found an object to
  // move, and before its move: a missing or empty prefix writes nothing.
  plan.hooks.beforeFirstJob = [this, &input] {
    if (!par_.dryRun) core_.ensureParentFolder(input.dst.bucket, input.dst.key);
  };
  plan.mapper = [&](const zek::Content& content) {
    return moveEntry(*this, input, relativePrefix, bar, content);
  };
  plan.noLister = Error::New("the storage client is not initialised");
  plan.incomplete = UncompeletedError;

  // Without a client, pages stays null and walkListing is still called; plan.noLister carries the
  // error for that case.
  auto client = getMainClient();
  std::unique_ptr<ListingPages> pages;
  if (client) {
    zek::ListObjectsInput list;
    // No delimiter is set, so one listing also yields the keys in nested folders, whereas
    // cleanEmptyDir goes level by level.
    list.Bucket = srcBucket;
    list.Prefix = input.src.key;
    list.MaxKeys = kListPageSize;
    list.RequestPayer = payer;
    pages = std::make_unique<ObjectListingPages>(*client, list);
  }
  return walkListing(pages.get(), plan, *pool, *bar);
}

// Works in two passes: collect the folder keys, then list each one again and delete it if empty.
// An error in either pass does not stop the work; the first one is kept and returned. The counter
// is dereferenced unchecked, so it must not be null.
Error MvCommand::cleanEmptyDir(const std::string& bucket, const std::string& prefix,
                               std::atomic<int64_t>* deleted) {
  auto client = getMainClient();
  if (!client) return Error::New("the storage client is not initialised");
  Error firstErr;
  // Every folder level under the prefix, found through listings with "/"
  // as delimiter; the folder itself when its key names one.
  std::vector<std::string> folders;
  // A prefix without a trailing "/" only serves as the starting point of the listing and is not
  // itself a candidate for deletion.
  if (assist::HasSuffix(prefix, "/")) folders.push_back(prefix);
  // A work list takes the place of recursion, so deep nesting does not use up the call stack.
  std::vector<std::string> pending{prefix};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    zek::ListObjectsInput list;
    list.Bucket = bucket;
    list.Prefix = folder;
    list.Delimiter = "/";
    list.MaxKeys = kListPageSize;
    list.RequestPayer = payer;
    zek::ObjectPager pager(*client, list);
    std::string lastMarker;
    bool failed = false;
    while (!pager.done()) {
      const assist::TimePoint pageStart = assist::GetUtcNow();
      // Read before Next() moves the pager on, so the final log line names the marker from which
      // the last page was requested.
      lastMarker = pager.marker();
      auto page = pager.Next();
      if (!page.ok()) {
        if (!firstErr) firstErr = page.error();
        // Only this folder's remaining pages are given up. Subfolders already found stay in both
        // lists, and the second pass checks each folder afresh before deleting it.
        failed = true;
        break;
      }
      assist::DoLog(assist::Level::INFO,
                    "List objects in the bucket [%s] to delete successfully, cost [%d], request id [%s]",
                    bucket, costMillis(pageStart), page->RequestId);
      for (const std::string& sub : page->CommonPrefixes) {
        // Only the folders under this one are cleaned; anything else a
        // listing names is left alone.
        if (Error refused = zek::CheckListedFolder(sub, folder)) {
          assist::DoLog(assist::Level::WARN, "Bucket [%s], %s", bucket, refused.Text());
          continue;
        }
        // Each subfolder goes into both lists: one for the delete pass, the other to be searched
        // for further levels.
        folders.push_back(sub);
        pending.push_back(sub);
      }
    }
    if (!failed) {
      assist::DoLog(assist::Level::INFO,
                    "List objects to delete finished, bucket [%s], folder [%s], marker [%s]", bucket, folder,
                    lastMarker);
    }
  }
  // Deepest first, so that a folder is empty once its subfolders are gone.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return depthOf(a) > depthOf(b); });
  // With "a/", "a/b/" and "a/b/c/" the order is "a/b/c/", "a/b/", "a/". Each folder is listed only
  // when its turn comes, so that the deletes made just before are taken into account.
  for (const std::string& folder : folders) {
    zek::ListObjectsInput list;
    list.Bucket = bucket;
    list.Prefix = folder;
    // Two keys are enough to decide: one may be the folder object itself, and a second must then
    // be something inside it.
    list.MaxKeys = 2;
    list.RequestPayer = payer;
    auto page = client->ListObjects(list);
    if (!page.ok()) {
      if (!firstErr) firstErr = page.error();
      // When the listing fails it is unknown whether the folder is empty, so it is kept.
      continue;
    }
    bool empty = page->CommonPrefixes.empty();
    for (const zek::Content& content : page->Contents) {
      // For folder "a/b/", a page holding just "a/b/" counts as empty, while one that also holds
      // "a/b/c" does not.
      if (content.Key != folder) empty = false;
    }
    if (!empty) {
      assist::DoLog(assist::Level::INFO,
                    "Keep source key [%s] in the bucket [%s], since the folder is not empty", folder, bucket);
      continue;
    }
    deleted->fetch_add(1);
    auto gone = core_.requests().deleteObject(bucket, folder, "");
    if (gone.ok()) {
      assist::DoLog(assist::Level::INFO,
                    "Delete source key [%s] in the bucket [%s] successfully - request id [%s]", folder,
                    bucket, *gone);
    } else {
      // A failed delete is logged but not put into firstErr, so it does not change the result of
      // the move.
      const ErrorInfo info = getErrorInfo(gone.error());
      assist::DoLog(
          assist::Level::INFO,
          "Delete source key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - error "
          "message [%s] - request id [%s]",
          folder, bucket, info.status, info.code, info.message, info.requestId);
    }
  }
  return firstErr;
}

}  // namespace command
