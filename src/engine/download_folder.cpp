// The download of every object under a key prefix into a local folder.
#include "engine/download_folder.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "concurrent/pool.h"
#include "engine/console.h"
#include "engine/download.h"
#include "engine/download_bookings.h"
#include "engine/download_claims.h"
#include "engine/job.h"
#include "engine/run.h"
#include "engine/service.h"
#include "engine/settings.h"
#include "engine/walk.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace engine {

using assist::Error;
using assist::UncompeletedError;

bool downloadLocalPath(const std::string& root, const std::string& objectKey, const std::string& cut,
                       bool skipEmpty, std::string* localPath) {
  *localPath = root;
  if (!objectKey.starts_with(cut)) return false;
  const std::string relative = objectKey.substr(cut.size());
  auto rel = downloadRelativePath(relative, skipEmpty);
  if (!rel.ok()) {
    // Named as asked, never cleaned into another path.
    *localPath = root + "/" + relative;
    return false;
  }
  if (!rel->empty()) *localPath = root == "/" ? "/" + *rel : root + "/" + *rel;
  return true;
}

ListedDownload listedDownload(const zek::Content& content, bool marker) {
  ListedDownload out;
  out.meta = std::make_shared<MetaContext>();
  out.meta->ETag = content.ETag;
  out.meta->LastModified = content.LastModified;
  out.impossibleSize = !marker && content.Size < 0;
  out.meta->Size = marker || out.impossibleSize ? 0 : content.Size;
  return out;
}

std::shared_ptr<struct stat> statDownloadTarget(LocalFiles& files, const std::string& localPath,
                                                bool needed) {
  if (!needed) return nullptr;
  auto st = std::make_shared<struct stat>();
  if (files.statPath(localPath.c_str(), st.get(), false) == 0) return st;
  assist::DoLog(assist::Level::WARN, "Stat file failed, %s",
                assist::MakeOsError("lstat", localPath, errno).Text());
  return nullptr;
}

namespace {

constexpr char kDownloadBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";

// The blanks of a folder name that counts as empty.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether the local path of a key would hold an empty or blank folder name
// ("/", blanks, "/") below `bucket`.
bool holdsEmptyFolder(const std::string& bucket, const std::string& key) {
  const std::string path = bucket.empty() ? key : bucket + "/" + key;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    size_t next = slash + 1;
    while (next < path.size() && isBlank(path[next])) ++next;
    if (next < path.size() && path[next] == '/') return true;
  }
  return false;
}

// The list prefix and the cut prefix of a download's key prefix.
struct PrefixSplit {
  std::string list;
  std::string cut;
};

PrefixSplit splitDownloadPrefix(const std::string& prefix, bool flat) {
  if (flat) {
    std::string p = prefix;
    if (!p.empty() && !p.ends_with("/")) p += "/";
    return {p, p};
  }
  std::string search = prefix;
  if (search.ends_with("/")) search.pop_back();
  const size_t slash = search.rfind('/');
  return {prefix, slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1)};
}

}  // namespace

assist::Result<std::string> downloadRelativePath(const std::string& relative, bool skipEmpty) {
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
      return Error::New("the key holds an empty path element");
    } else {
      if (!out.empty()) out += "/";
      out += element;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (out.empty()) return Error::New("the key holds no path element");
  return out;
}

namespace {

// What one listed key of a folder download becomes: its local path below
// the root (one per key), its checks and its download job.
struct FolderDownload {
  TransferRun& run;
  std::string bucket;
  std::string root;
  PrefixSplit split;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  std::shared_ptr<progress::SingleBarChan> bar;
  std::shared_ptr<RequestSlots> slots;
  DownloadPathClaims claims;
  // Two names the paths keep apart may be one file where the file system
  // folds names: one key owns it, the first in listing order unless a key
  // spells it as its folder lists it.
  DownloadFileBookings bookings;

  // Every listed key begins with the list prefix, which begins with the cut
  // prefix; a server that says otherwise is not followed.
  Error placeLocally(const std::string& objectKey, std::string* localPath) const {
    const bool skipEmpty = run.settings().skipCheckEmptyFolder;
    bool placed = downloadLocalPath(root, objectKey, split.cut, skipEmpty, localPath);
    if (placed && !skipEmpty && holdsEmptyFolder(bucket, objectKey)) {
      *localPath = root + "/" + objectKey.substr(split.cut.size());
      placed = false;
    }
    if (placed) return Error();
    return Error::New(
        assist::Sprintf("Cannot download the specified key [%s] in the bucket [%s]", objectKey, bucket));
  }

  WalkEntry map(const zek::Content& content) {
    const std::string& objectKey = content.Key;
    const bool marker = objectKey.ends_with("/");
    std::string localPath;
    Error fastFailed = placeLocally(objectKey, &localPath);
    const ListedDownload listed = listedDownload(content, marker);
    if (!fastFailed && listed.impossibleSize) {
      fastFailed = Error::New(assist::Sprintf(
          "The listed size of key [%s] in the bucket [%s] is not a possible object size", objectKey, bucket));
    }
    auto statCopy =
        statDownloadTarget(run.files(), localPath, !fastFailed && (run.settings().update || marker));
    const auto& meta = listed.meta;
    const int64_t size = meta->Size;

    WalkEntry entry;
    if (!marker) {
      entry.prompt = Question(
          "Do you want download key [%s] in the bucket [%s] to [%s] ? Please input (y/n) to confirm:",
          objectKey, bucket, localPath);
    }
    entry.stream = marker ? 0 : size;
    entry.units = marker ? 1 : (size > 0 ? size : 1);
    auto late = std::make_shared<bool>(false);
    entry.late = [late] { return *late; };
    entry.accept = [this, objectKey, marker, localPath, fastFailed, statCopy, meta, size, late]() mutable {
      // One local path per key: a later key that wants the path (or a
      // folder of the path) of an earlier one is a failed item.
      if (!fastFailed) {
        if (Error err = claims.Claim(objectKey, localPath, marker)) {
          fastFailed = err;
          statCopy = nullptr;
        }
      }
      ObjectJob job;
      job.object = {bucket, objectKey, ""};
      job.localPath = localPath;
      if (statCopy) {
        job.localStat = *statCopy;
        job.hasStat = true;
      }
      job.root = root;
      job.recordMode = RecordMode::Report;
      job.fastFailed = fastFailed;
      job.bar = bar;
      job.limiter = limiter;
      job.requestSlots = slots;
      job.bookings = &bookings;
      DownloadFileBookings::Entered turn;
      if (!fastFailed) turn = bookings.enter(run.files(), localPath, root, marker);
      *late = turn.late;
      return WalkEntry::Job([run = &run, job = std::move(job), meta, marker, size, turn]() mutable {
        job.planned = meta.get();
        const Outcome code = runInTurn(turn.turn, [&] { return downloadFileWithMetaContext(*run, job); });
        return JobResult{code, marker ? 0 : size, marker ? 0 : 1};
      });
    };
    return entry;
  }
};

// Whether `path` (or the nearest folder above it that exists) lies on a file
// system held in memory, where a sync waits for nothing. It only sizes the
// pool and touches no file, so it asks the system, not the run's files.
bool syncsAreFree(std::string path) {
  for (;;) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) == 0) return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
    if (errno != ENOENT || path.empty() || path == "/") return false;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : (slash == std::string::npos ? "." : path.substr(0, slash));
  }
}

}  // namespace

Error downloadDir(TransferRun& run, const std::string& bucket, const std::string& keyPrefix,
                  const std::string& folder, const WalkHooks& hooks) {
  const TransferSettings& settings = run.settings();
  std::string root = assist::CleanPath(folder);
  if (auto abs = assist::AbsPath(folder); abs.ok()) root = *abs;
  // -j requests in flight; the other workers make finished files durable
  // meanwhile (a sync waits on the disk, not on the service).
  const int syncing = syncsAreFree(root) ? 0 : std::min(3 * std::max(settings.jobs, 1), 64);
  auto pool = concurrent::NewEntryPool(settings.jobs + syncing, settings.folderDownloadJobsCacheCount);
  auto slots = std::make_shared<RequestSlots>(std::max(settings.jobs, 1));
  auto bar = run.progress().newBar(settings.showProgressBar);
  bar->SetBytes(true);
  bar->SetTemplate(kDownloadBarTemplate);
  FolderDownload fd{
      run,   bucket, root, splitDownloadPrefix(keyPrefix, settings.flat), settings.newRateLimiter(), bar,
      slots, {},     {}};

  WalkPlan plan;
  plan.matchFolder = run.options().matchFolder;
  plan.force = run.options().force;
  plan.finishedLog = FinishedLog::LastPage;
  plan.texts.listed = [&bucket](const std::string& requestId, int64_t cost) {
    return assist::Sprintf(
        "List objects from bucket [%s] to download successfully, cost [%d], request id [%s]", bucket, cost,
        requestId);
  };
  plan.texts.finished = [&](const std::string& marker) {
    return assist::Sprintf("List objects to download finished, bucket [%s], prefix [%s], marker [%s]", bucket,
                           fd.split.list, marker);
  };
  plan.texts.counted = [](int64_t count, int64_t bytes) {
    return assist::Sprintf("Number of objects to download [%d], total size to download [%d(B)]", count,
                           bytes);
  };
  plan.texts.listFailed = assist::Sprintf("List objects from bucket [%s] to download failed", bucket);
  plan.hooks = hooks;
  plan.mapper = [&fd](const zek::Content& content) { return fd.map(content); };
  plan.noLister = Error::New("no client");
  plan.incomplete = UncompeletedError;

  auto client = run.client();
  std::unique_ptr<ListingPages> pages;
  if (client) {
    zek::ListObjectsInput input;
    input.Bucket = bucket;
    input.Prefix = fd.split.list;
    input.MaxKeys = kListPageSize;
    input.RequestPayer = settings.payer;
    pages = std::make_unique<ObjectListingPages>(*client, input);
  }
  return walkListing(pages.get(), plan, *pool, *bar);
}

}  // namespace engine
