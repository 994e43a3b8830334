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
#include "command/transfer/mv.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

namespace {

// Whole milliseconds since `start`; duration_cast truncates, so 1.9 ms gives 1.
int64_t costMillis(assist::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(assist::GetUtcNow() - start).count();
}

// Reads the queue size handed to the routine pool. A setting that does not parse or lies outside 1
// to INT32_MAX, such as 0, gives 1000000; the range is also what makes the narrowing to int
// lossless.
int jobsCacheCount() {
  auto parsed = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), 1, INT32_MAX);
  return parsed.ok() ? static_cast<int>(parsed.value) : 1000000;
}

// Counts the slashes of a folder key: "a/" gives 1 and "a/b/" gives 2. A subfolder's key therefore
// scores higher than its parent's, which is what the sort in cleanEmptyDir relies on.
size_t depthOf(const std::string& folderKey) {
  return static_cast<size_t>(std::count(folderKey.begin(), folderKey.end(), '/'));
}

}  // namespace

// Works out the folder's new key and leaves the rename to movePosixDir. With `flat` the
// destination key is taken as it stands; otherwise the last segment of the source key is put under
// it, so source "a/b/" and destination "x" give "x/b".
Error mvCommand::moveIfCanRename(const MoveRequestInput& input) {
  if (flat) return movePosixDir(input, input.dst.key);
  std::string name = input.src.key;
  // Without dropping the closing slash, rfind below would find that one, and the name of "a/b/"
  // would come out empty instead of "b".
  if (!name.empty() && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string newKey = input.dst.key;
  if (!assist::HasSuffix(newKey, "/")) newKey += "/";
  return movePosixDir(input, newKey + name);
}

// Moves the whole folder with a single RenameFolder request, so no object is listed or copied one
// by one here. A failed rename is logged with its cost and returned as ExecutedError.
Error mvCommand::movePosixDir(const MoveRequestInput& input, const std::string& newKey) {
  const auto& s = input.src;
  const auto& d = input.dst;
  // A declined prompt returns no error, so the caller sees a folder left alone and not a failed
  // move.
  if (!force &&
      !confirm(assist::Sprintf(
          "Do you want move key [%s] in the bucket [%s] to key [%s] in the bucket [%s] ? Please input "
          "(y/n) to confirm:",
          s.key, s.bucket, newKey, d.bucket))) {
    return Error();
  }
  // The dry run returns before the client is fetched and before ensureParentFolder, so neither the
  // parent folder nor the rename is attempted. It comes after the prompt, so a dry run without
  // `force` still asks.
  if (dryRun) {
    const std::string text =
        assist::Sprintf("Move dry run done, zek://%s/%s --> zek://%s/%s", s.bucket, s.key, d.bucket, newKey);
    printf("\n" + text);
    assist::doLog(assist::Level::DEBUG, "%s", text);
    return Error();
  }
  auto client = getMainClient();
  if (!client) {
    printError(Error::New("the storage client is not initialised"));
    return ExecutedError;
  }
  // The parent is seen to before the clock starts, so the logged cost covers the rename request
  // alone.
  ensureParentFolder(d.bucket, d.key);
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
  printf("\n" + text);
  assist::doLog(assist::Level::DEBUG, "%s", text);
  return Error();
}

// Lists the source prefix on the calling thread and queues one pool task for each object accepted.
// Once the listing ends it publishes the totals, waits for the tasks and, for a file-system
// bucket, removes the emptied folders. A listing error or any failed object turns the result into
// UncompeletedError, though the other objects may have moved.
Error mvCommand::moveDir(const MoveRequestInput& input) {
  const assist::TimePoint start = recordStartFuncForCopy();
  auto pool = concurrent::NewRoutinePool(jobs, jobsCacheCount());
  std::shared_ptr<progress::SingleBarChan> bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  bar->SetTemplate(kRecursiveBarTemplate);
  // With `force` no prompt is shown, so the bar can run during the listing. Otherwise it starts
  // after the last prompt, further down, so that the two do not mix on the terminal.
  if (force) bar->Start();

  const std::string relativePrefix = relativePrefixOf(input.src.key, flat);
  // Two different counts: taskTotal adds up the estimated parts and feeds the bar, while
  // objectTotal counts objects. Three objects estimated at 1, 1 and 4 parts give 6 and 3.
  int64_t taskTotal = 0;
  int64_t objectTotal = 0;
  Error listErr;
  std::string lastMarker;
  auto client = getMainClient();
  if (!client) {
    listErr = Error::New("the storage client is not initialised");
  } else {
    // No delimiter is set, so keys at every depth under the prefix come back as plain contents.
    zek::ListObjectsInput list;
    list.Bucket = input.src.bucket;
    list.Prefix = input.src.key;
    list.MaxKeys = kListPageSize;
    list.RequestPayer = payer;
    zek::ObjectPager pager(*client, list);
    bool stopped = false;
    while (!pager.done() && !isAborted() && !stopped) {
      const assist::TimePoint pageStart = assist::GetUtcNow();
      // Read before Next, so that the closing log line names the marker as it stood before the
      // last page was fetched.
      lastMarker = pager.marker();
      auto page = pager.Next();
      if (!page.ok()) {
        listErr = page.error();
        break;
      }
      assist::doLog(assist::Level::INFO,
                    "List objects in the bucket [%s] to [%s] successfully, cost [%d], request id [%s]",
                    input.src.bucket, "move", costMillis(pageStart), page->RequestId);
      for (const zek::Content& content : page->Contents) {
        // Checked for each object as well as each page, so an abort raised by a running task stops
        // the queueing in the middle of a page. The break leaves only the inner loop; `stopped`
        // ends the outer one.
        if (isAborted()) {
          stopped = true;
          break;
        }
        const std::string& listedKey = content.Key;
        // A key the pager refuses never becomes a task. It is handed to refuseListedKey and
        // counted as an object, but adds nothing to taskTotal.
        if (Error refused = pager.check(listedKey)) {
          refuseListedKey(input.src.bucket, listedKey, content.Size, refused);
          objectTotal += 1;
          continue;
        }
        const bool folderKey = !listedKey.empty() && listedKey.back() == '/';
        // Folder objects skip the filters unless `matchFolder` is set. With it off, "a/b/" goes on
        // whatever the filters say, while "a/b.txt" must pass them.
        if ((!folderKey || matchFolder) && ifNotMatchDownload(listedKey, content.LastModified)) continue;
        const std::string dstKey = getCopyTaskParams(listedKey, input.dst.key, relativePrefix);
        if (dstKey.empty()) continue;
        // A declined object is left out of both totals and is no failure. It stays at the source,
        // so the clean-up finds its folder not empty and keeps it.
        if (!force &&
            !confirm(assist::Sprintf(
                "Do you want [%s] key [%s] in the bucket [%s] to key [%s] in the bucket [%s] ? Please "
                "input (y/n) to confirm:",
                "move", listedKey, input.src.bucket, dstKey, input.dst.bucket))) {
          continue;
        }
        // Each task gets its own copy of the request, because the loop goes on to the next key
        // while earlier tasks may be running. The version id is cleared since the one in `input`
        // was not given for this listed key.
        MoveRequestInput one = input;
        one.src.key = listedKey;
        one.src.versionId.clear();
        one.dst.key = dstKey;
        // The size, ETag and time from the listing travel with the task through a shared pointer,
        // which keeps them alive after the page is gone.
        auto meta = std::make_shared<MetaContext>();
        meta->Size = content.Size;
        meta->ETag = content.ETag;
        meta->LastModified = content.LastModified;
        one.src.metaContext = meta;
        one.src.count = copyPartCountEstimate(content.Size);
        taskTotal += one.src.count;
        objectTotal += 1;
        // `one` and `bar` are captured by value because both the loop's locals and the page may be
        // gone when the task runs. `this` is a bare pointer, so the command has to outlive the
        // pool's work.
        pool->ExecuteFunc([this, one, bar]() -> std::any {
          const int code = moveObjectWithMetaContext(Error(), bar, kRecordReport, one);
          return handleExecResultTransAction(std::any(code), 0, 1);
        });
      }
    }
    if (!listErr) {
      assist::doLog(assist::Level::INFO,
                    "List objects to [%s] finished, bucket [%s], folder [%s] prefix [%s], marker [%s]",
                    "move", input.src.bucket, input.src.key, input.src.key, lastMarker);
    }
  }
  if (isAborted()) {
    assist::doLog(
        assist::Level::ERROR,
        "Abort to scan due to unexpected 4xx error, please check the failed manifest files to locate the "
        "root cause");
  }
  // The totals are known only now, although tasks may have been running since the first page.
  assist::doLog(assist::Level::INFO, "Number of objects to move [%d]", objectTotal);
  progress::SetTotalCount(objectTotal);
  bar->SetTotalCount(taskTotal);
  progress::SetTotalStream(-1);
  if (!force) bar->Start();
  // The shutdown comes after the last ExecuteFunc, and the failure count below is read only after
  // both waits. Read earlier, it could miss a late failure and let the clean-up start too soon.
  pool->ShutDown();
  bar->WaitToFinished();

  // Folder objects of a file-system bucket stay behind their moved files;
  // they are removed only after a complete listing whose every object moved,
  // and only those that a listing then shows empty.
  // A dry run moved nothing, and removes nothing either.
  if (input.isPosix && !isAborted() && !dryRun) {
    if (listErr || progress::GetFailedCount() > 0) {
      assist::doLog(
          assist::Level::WARN,
          "Skip to clean up the source folders in the bucket [%s], since not every object was moved",
          input.src.bucket);
    } else {
      // Atomic because the hint's message function may read it while cleanEmptyDir adds to it. It
      // is declared before `hint`, which holds a reference to it, and so is destroyed after it.
      std::atomic<int64_t> deleted{0};
      assist::HintV2 hint;
      hint.MessageFunc = [&deleted]() {
        const int64_t n = deleted.load();
        return assist::Sprintf("Waitting for clean up move surplus %s",
                               n > 0 ? "[" + std::to_string(n) + "]" : std::string());
      };
      hint.Start();
      Error cleanErr = cleanEmptyDir(input.src.bucket, input.src.key, &deleted);
      hint.End();
      if (cleanErr) {
        logError(cleanErr, assist::Level::ERROR,
                 assist::Sprintf("\nList source dir from bucket [%s] to clean failed", input.src.bucket));
        return UncompeletedError;
      }
    }
  }
  recordEndWithMetricsV2(start, objectTotal, progress::GetSucceedStream(), progress::GetTotalStream());
  // The listing error is reported last, after the objects queued before it have been dealt with
  // and the end line is written.
  if (listErr) {
    logError(listErr, assist::Level::ERROR,
             assist::Sprintf("\nList objects from bucket [%s] to move failed", input.src.bucket));
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

// Works in two passes: the first collects the folder keys level by level, the second lists each
// one again and deletes those found empty. A listing that fails does not stop the rest; the first
// such error is kept and returned at the end.
Error mvCommand::cleanEmptyDir(const std::string& bucket, const std::string& prefix,
                               std::atomic<int64_t>* deleted) {
  auto client = getMainClient();
  if (!client) return Error::New("the storage client is not initialised");
  Error firstErr;
  // Every folder level under the prefix, found through listings with "/"
  // as delimiter; the folder itself when its key names one.
  std::vector<std::string> folders;
  // A prefix such as "a/b" is still searched for subfolders below, but is not itself a candidate
  // for deletion.
  if (assist::HasSuffix(prefix, "/")) folders.push_back(prefix);
  // A stack of folders still to be listed takes the place of recursion, so deep trees do not use
  // up the call stack.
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
      lastMarker = pager.marker();
      auto page = pager.Next();
      if (!page.ok()) {
        // Subfolders found on earlier pages stay collected. That does no harm, since the second
        // pass deletes nothing without its own listing.
        if (!firstErr) firstErr = page.error();
        failed = true;
        break;
      }
      assist::doLog(assist::Level::INFO,
                    "List objects in the bucket [%s] to delete successfully, cost [%d], request id [%s]",
                    bucket, costMillis(pageStart), page->RequestId);
      for (const std::string& sub : page->CommonPrefixes) {
        // Only the folders under this one are cleaned; anything else a
        // listing names is left alone.
        if (Error refused = zek::CheckListedFolder(sub, folder)) {
          assist::doLog(assist::Level::WARN, "Bucket [%s], %s", bucket, refused.Text());
          continue;
        }
        folders.push_back(sub);
        pending.push_back(sub);
      }
    }
    if (!failed) {
      assist::doLog(assist::Level::INFO,
                    "List objects to delete finished, bucket [%s], folder [%s], marker [%s]", bucket, folder,
                    lastMarker);
    }
  }
  // Deepest first, so that a folder is empty once its subfolders are gone.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return depthOf(a) > depthOf(b); });
  // The check is made again right before each deletion, because a parent's state depends on what
  // this loop has just removed below it.
  for (const std::string& folder : folders) {
    zek::ListObjectsInput list;
    list.Bucket = bucket;
    list.Prefix = folder;
    // Two keys are enough to decide: the folder's own object and one other. With a limit of 1 the
    // page could hold just "a/" and hide "a/x".
    list.MaxKeys = 2;
    list.RequestPayer = payer;
    auto page = client->ListObjects(list);
    // A folder that cannot be listed is kept, since nothing shows it to be empty.
    if (!page.ok()) {
      if (!firstErr) firstErr = page.error();
      continue;
    }
    bool empty = page->CommonPrefixes.empty();
    for (const zek::Content& content : page->Contents) {
      if (content.Key != folder) empty = false;
    }
    if (!empty) {
      assist::doLog(assist::Level::INFO,
                    "Keep source key [%s] in the bucket [%s], since the folder is not empty", folder, bucket);
      continue;
    }
    deleted->fetch_add(1);
    auto gone = deleteObject(bucket, folder, "");
    if (gone.ok()) {
      assist::doLog(assist::Level::INFO,
                    "Delete source key [%s] in the bucket [%s] successfully - request id [%s]", folder,
                    bucket, *gone);
    } else {
      const ErrorInfo info = getErrorInfo(gone.error());
      assist::doLog(
          assist::Level::INFO,
          "Delete source key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - error "
          "message [%s] - request id [%s]",
          folder, bucket, info.status, info.code, info.message, info.requestId);
    }
  }
  return firstErr;
}

}  // namespace command
