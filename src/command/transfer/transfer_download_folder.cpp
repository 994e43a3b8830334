// The download of every object under a key prefix into a local folder.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/result.h"
#include "command/transfer/download_claims.h"
#include "command/transfer/transfer.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

// Lists a bucket page by page under a key prefix and queues pool jobs that download the accepted
// objects below a local root. The prefix is split into a part to list by and a part to cut from
// each key, and the rest of the key is checked element by element before it becomes a path.
// Filters, prompts and path claims run in the listing loop, while the transfers and the booking of
// their results run in the jobs. Totals grow during the listing and reach the bar and the summary
// after it, so a listing error is returned once the pool is drained.
bool downloadLocalPath(const std::string& root, const std::string& objectKey, const std::string& cut,
                       std::string* localPath) {
  *localPath = root;
  if (!objectKey.starts_with(cut)) return false;
  const std::string relative = objectKey.substr(cut.size());
  auto rel = downloadRelativePath(relative);
  if (!rel.ok()) {
    // Named as asked, never cleaned into another path.
    *localPath = root + "/" + relative;
    return false;
  }
  if (!rel->empty()) *localPath = root == "/" ? "/" + *rel : root + "/" + *rel;
  return true;
}

// Null stands both for "not needed" and for a failed lstat, so a target that does not exist yet
// also gives null, with a warning in the log. lstat describes a symbolic link itself, not the file
// it points to.
std::shared_ptr<struct stat> statDownloadTarget(const std::string& localPath, bool needed) {
  if (!needed) return nullptr;
  auto st = std::make_shared<struct stat>();
  if (::lstat(localPath.c_str(), st.get()) == 0) return st;
  assist::doLog(assist::Level::WARN, "Stat file failed, %s",
                assist::MakeOsError("lstat", localPath, errno).Text());
  return nullptr;
}

namespace {

constexpr char kDownloadBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";

int64_t jobsCacheCount() {
  const std::string text = assist::TrimSpace(configGet("defaultJobsCacheCount"));
  // Twelve digits at most keep the value below 10^12, so the loop cannot overflow int64_t. Empty,
  // longer or non-digit text such as "-5" or "10k" falls back to 1000000, while "0" is taken as 0.
  if (text.empty() || text.size() > 12) return 1000000;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 1000000;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The list prefix and the cut prefix of a download's key prefix.
struct prefixSplit {
  std::string list;
  std::string cut;
};

// A flat download drops the whole prefix, any other keeps its last element as a folder. For "a/b",
// flat lists and cuts "a/b/", so "a/b/c.txt" becomes "c.txt". Otherwise the list prefix stays
// "a/b" and the cut is "a/", so the same key becomes "b/c.txt", and a sibling such as "a/bc" is
// listed as well.
prefixSplit splitDownloadPrefix(const std::string& prefix, bool flat) {
  if (flat) {
    std::string p = prefix;
    if (!p.empty() && !p.ends_with("/")) p += "/";
    return {p, p};
  }
  std::string search = prefix;
  // With its trailing slash left in, "a/b/" would be cut whole. Without it the last slash found is
  // the one after "a", which gives the cut "a/". A prefix with no other slash cuts nothing.
  if (search.ends_with("/")) search.pop_back();
  const size_t slash = search.rfind('/');
  return {prefix, slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1)};
}

}  // namespace

// Rebuilds the key part from its checked elements. "." and ".." are refused under either setting,
// which keeps the joined path from climbing out of the root. One trailing slash is dropped first,
// so "a/b/" gives "a/b"; "" and "/" give an empty path without an error, which downloadLocalPath
// maps to the root itself.
assist::Result<std::string> downloadRelativePath(const std::string& relative) {
  const bool skipEmpty = configTrue("skipCheckEmptyFolder");
  std::string out;
  size_t pos = 0;
  const std::string text = relative.ends_with("/") ? relative.substr(0, relative.size() - 1) : relative;
  if (text.empty()) return std::string();
  for (;;) {
    const size_t slash = text.find('/', pos);
    const std::string element =
        text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (element == "." || element == "..") return Error::New("the key holds a relative path element");
    if (element.empty() && skipEmpty) {
      // "a//b" is "a/b" once the empty element is dropped.
    } else if (assist::TrimSpace(element).empty() && !skipEmpty) {
      // Without skipCheckEmptyFolder a blank element is refused like an empty one, so "a/ /b"
      // fails here. With it, the blank element is kept as a name and just the empty one is
      // dropped.
      return Error::New("the key holds an empty path element");
    } else {
      if (!out.empty()) out += "/";
      out += element;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // Reached when dropping empty elements leaves nothing: "//" loses its last slash, and the
  // remaining "/" splits into two empty elements.
  if (out.empty()) return Error::New("the key holds no path element");
  return out;
}

Error transferCommand::downloadDir(const std::string& bucket, const std::string& keyPrefix,
                                   const std::string& folder) {
  const assist::TimePoint start = recordStartFuncForDownload();
  auto pool = concurrent::NewWalkPool(jobs, jobsCacheCount());
  auto bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  bar->SetBytes(true);
  bar->SetTemplate(kDownloadBarTemplate);
  // With force no prompt is asked, so the bar can run during the listing. Otherwise it starts
  // after the loop, when the last prompt has been answered.
  if (force) bar->Start();
  auto limiter = createRateLimiter();
  const prefixSplit split = splitDownloadPrefix(keyPrefix, flat);

  std::string root = assist::CleanPath(folder);
  if (auto abs = assist::AbsPath(folder); abs.ok()) root = *abs;

  std::atomic<int64_t> totalBytes{0};
  std::atomic<int64_t> totalProgress{0};
  std::atomic<int64_t> totalCount{0};
  Error listErr;
  auto client = getMainClient();
  if (!client) listErr = Error::New("no client");

  if (client) {
    zek::ListObjectsInput input;
    input.Bucket = bucket;
    input.Prefix = split.list;
    input.MaxKeys = kListPageSize;
    input.RequestPayer = payer;
    zek::ObjectPager pager(*client, input);
    DownloadPathClaims claims;
    std::string lastMarker;
    bool stop = false;
    while (!stop && !pager.done()) {
      if (isAborted()) break;
      // Taken before Next() moves the pager on, so the closing log line names the marker the last
      // page was requested with.
      lastMarker = pager.marker();
      const assist::TimePoint listStart = assist::GetUtcNow();
      auto page = pager.Next();
      if (!page.ok()) {
        listErr = page.error();
        break;
      }
      assist::doLog(
          assist::Level::INFO,
          "List objects from bucket [%s] to download successfully, cost [%d], request id [%s]", bucket,
          std::chrono::duration_cast<std::chrono::milliseconds>(assist::GetUtcNow() - listStart).count(),
          page->RequestId);
      for (const zek::Content& content : page->Contents) {
        if (isAborted()) {
          stop = true;
          break;
        }
        const std::string& objectKey = content.Key;
        // A key refused here gets no pool job. It is booked by refuseListedKey and still counts
        // towards the number of objects.
        if (Error refused = pager.check(objectKey)) {
          refuseListedKey(bucket, objectKey, content.Size, refused);
          totalCount.fetch_add(1);
          continue;
        }
        const bool marker = objectKey.ends_with("/");
        // Every listed key begins with the list prefix, which begins with the
        // cut prefix; a server that says otherwise is not followed.
        Error fastFailed;
        std::string localPath;
        bool placed = downloadLocalPath(root, objectKey, split.cut, &localPath);
        // The raw remainder of the key replaces the checked path, so the failed item is shown
        // under the name the key asked for.
        if (placed && checkEmptyFolder(bucket, objectKey, kTransferDownload)) {
          localPath = root + "/" + objectKey.substr(split.cut.size());
          placed = false;
        }
        if (!placed) {
          fastFailed = Error::New(assist::Sprintf("Cannot download the specified key [%s] in the bucket [%s]",
                                                  objectKey, bucket));
        }
        // The client lists a size no object can have as -1.
        if (!fastFailed && !marker && content.Size < 0) {
          fastFailed = Error::New(
              assist::Sprintf("The listed size of key [%s] in the bucket [%s] is not a possible object size",
                              objectKey, bucket));
        }
        // The local status is fetched just for update runs and folder markers, and not for an item
        // that has already failed.
        auto statCopy = statDownloadTarget(localPath, !fastFailed && (update || marker));
        if (marker) {
          if (matchFolder && ifNotMatchDownload(objectKey, content.LastModified)) continue;
        } else {
          // The filters and the prompt also apply to items with fastFailed set, so a key the user
          // excluded is not reported as a failure.
          if (ifNotMatchDownload(objectKey, content.LastModified)) continue;
          if (!force && !confirm(assist::Sprintf(
                            "Do you want download key [%s] in the bucket [%s] to [%s] ? Please input (y/n) "
                            "to confirm:",
                            objectKey, bucket, localPath))) {
            continue;
          }
        }
        // One local path per key: a later key that wants the path (or a
        // folder of the path) of an earlier one is a failed item.
        if (!fastFailed) {
          // Claimed after the filters and the prompt, so a key that was left out does not block
          // the path for a later one.
          if (Error err = claims.Claim(objectKey, localPath, marker)) {
            fastFailed = err;
            statCopy = nullptr;
          }
        }
        auto meta = std::make_shared<MetaContext>();
        meta->ETag = content.ETag;
        meta->LastModified = content.LastModified;
        meta->Size = marker || content.Size < 0 ? 0 : content.Size;
        const int64_t size = meta->Size;
        if (marker) {
          totalProgress.fetch_add(1);
        } else {
          totalBytes.fetch_add(size);
          // An empty object still counts as one unit of progress: sizes 0 and 10 add 1 and 10 to
          // the bar, but 0 and 10 to the byte total.
          totalProgress.fetch_add(size > 0 ? size : 1);
        }
        totalCount.fetch_add(1);
        transferCommand* self = this;
        // The job owns copies of the strings and shares meta and statCopy, because the page and
        // the loop variables are gone by the time it may run. Items that failed early are queued
        // too, with fastFailed carrying the reason.
        pool->ExecuteFunc([self, bucket, objectKey, meta, limiter, localPath, statCopy, bar, fastFailed, root,
                           marker, size]() -> std::any {
          int code = self->downloadFileWithMetaContext(bucket, objectKey, "", meta.get(), limiter, Error(),
                                                       localPath, statCopy.get(), bar, kRecordReport,
                                                       fastFailed, root);
          self->handleExecResultTransAction(code, marker ? 0 : size, marker ? 0 : 1);
          return {};
        });
      }
      if (pager.done()) {
        assist::doLog(assist::Level::INFO,
                      "List objects to download finished, bucket [%s], prefix [%s], marker [%s]", bucket,
                      split.list, lastMarker);
      }
    }
    if (isAborted()) {
      assist::doLog(
          assist::Level::ERROR,
          "Abort to scan due to unexpected 4xx error, please check the failed manifest files to locate the "
          "root cause");
    }
  }

  assist::doLog(assist::Level::INFO, "Number of objects to download [%d], total size to download [%d(B)]",
                totalCount.load(), totalBytes.load());
  progress::SetTotalCount(totalCount.load());
  progress::SetTotalStream(totalBytes.load());
  bar->SetTotalCount(totalProgress.load());
  if (!force) bar->Start();
  pool->ShutDown();
  bar->WaitToFinished();
  recordEndWithMetricsV2(start, totalCount.load(), progress::GetSucceedStream(), progress::GetTotalStream());

  // Checked after the drain and the summary, so objects queued before the failing page are still
  // downloaded. The run counts as incomplete even if all of those succeeded.
  if (listErr) {
    logError(listErr, assist::Level::ERROR,
             assist::Sprintf("List objects from bucket [%s] to download failed", bucket));
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

}  // namespace command
