// The re-run of failed items: discovery of the failed reports of a task,
// the reading of their lines, and one upload, download or copy per item.
#include "command/recover.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/listing.h"
#include "command/misc.h"
#include "command/recover_line.h"
#include "command/transfer_front.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "engine/download.h"
#include "engine/download_bookings.h"
#include "engine/download_claims.h"
#include "engine/job.h"
#include "engine/job_result.h"
#include "engine/key_turns.h"
#include "engine/upload.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace command {

using engine::ErrorInfo;
using engine::getErrorInfo;

using assist::Error;
using assist::ExecutedError;
using assist::InitializingError;
using assist::InvalidArgsError;
using assist::TaskNotFoundError;
using assist::UncompeletedError;

using engine::copyObjectCrrWithMetaContext;
using engine::copyObjectWithMetaContext;
using engine::downloadFileWithMetaContext;
using engine::getObjectMetadataByClient;
using engine::JobResult;
using engine::MetaContext;
using engine::ObjectJob;
using engine::Outcome;
using engine::RecordMode;
using engine::submitJob;
using engine::TransferRun;
using engine::uploadFile;
using engine::uploadFolder;

namespace {

constexpr char kBytesBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";
constexpr char kCopyBytesBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"tps\" }}";
constexpr char kCopyCountBarTemplate[] =
    "{{bar . | tpsBarColor}} {{percent . }} {{tps .}} {{counter . }} {{crtime . }}";

int jobsCacheCount() {
  auto parsed = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), 1, INT32_MAX);
  return parsed.ok() ? static_cast<int>(parsed.value) : 1000000;
}

const RE2& urlPattern() {
  // Names may hold line breaks: "." matches them too.
  static const RE2 pattern("(?s)zek://(.+?)/(.+)");
  return pattern;
}

// The key and version of a source text as a line writes it: split at its
// last "?versionId=" (or the "?srcVersionId=" of copy reports) found after
// the first position, then unescaped. A writer escapes that "?" inside a key
// ("\x3f"), so only the suffix it wrote is found; a line of an older report
// splits as it always did.
void splitVersion(const std::string& text, std::string* objectKey, std::string* version) {
  size_t best = std::string::npos;
  size_t skip = 0;
  for (const char* marker : {"?versionId=", "?srcVersionId="}) {
    const size_t at = text.rfind(marker);
    if (at != std::string::npos && at > 0 && (best == std::string::npos || at > best)) {
      best = at;
      skip = std::strlen(marker);
    }
  }
  if (best == std::string::npos) {
    *objectKey = assist::UnescapeRecordText(text);
    version->clear();
    return;
  }
  *objectKey = assist::UnescapeRecordText(text.substr(0, best));
  *version = assist::UnescapeRecordText(text.substr(best + skip));
}

bool isWithin(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  const std::string base = assist::HasSuffix(outer, "/") ? outer : outer + "/";
  return assist::HasPrefix(inner, base);
}

bool hasDotElement(const std::string& path) {
  for (const std::string& element : assist::Split(path, "/")) {
    if (element == "." || element == "..") return true;
  }
  return false;
}

// A local item path within a local root: absolute, no "." or ".." element
// (they would be resolved by the file system, not by this test).
bool localWithin(const std::string& path, const std::string& root) {
  if (path.empty() || path[0] != '/' || hasDotElement(path)) return false;
  if (root.empty() || root[0] != '/') return false;
  return isWithin(path, root);
}

// Bucket and key prefix of a cloud root; false for a text that is no url.
bool splitCloudRoot(const std::string& text, std::string* bucket, std::string* prefix) {
  if (!assist::HasPrefix(text, kCloudUrlScheme)) return false;
  const std::string rest = text.substr(std::strlen(kCloudUrlScheme));
  const size_t slash = rest.find('/');
  *bucket = rest.substr(0, slash);
  *prefix = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  return !bucket->empty();
}

bool cloudWithin(const std::string& bucket, const std::string& objectKey,
                 const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    std::string rootBucket, prefix;
    if (splitCloudRoot(root, &rootBucket, &prefix) && rootBucket == bucket &&
        assist::HasPrefix(objectKey, prefix))
      return true;
  }
  return false;
}

bool localWithinAny(const std::string& path, const std::vector<std::string>& roots, bool withRealPaths) {
  for (const std::string& root : roots) {
    if (assist::HasPrefix(root, kCloudUrlScheme)) continue;
    if (localWithin(path, root)) return true;
    if (!withRealPaths) continue;
    // An upload with -link reads a linked folder below its real path.
    const assist::RealPath real = assist::GetRealPath(root);
    if (real.ok() && localWithin(path, real.path)) return true;
  }
  return false;
}

// The state of one re-run.
class RecoverRun {
 public:
  RecoverRun(TransferCore& cmd, const ObjectParams& params) : cmd_(cmd), params_(params) {}

  // Reads every report and submits its items; false when the reports were
  // not all read to their end and fully accounted for. `roots` holds the
  // roots of each report.
  void run(const std::vector<std::string>& reports, const std::vector<RecoverRoots>& roots);
  bool complete() const { return complete_; }
  bool readFailed() const { return readFailed_; }

 private:
  void readReport(const std::string& path);
  void onLine(const std::string& line);
  void prepareBar(int itemKind);
  void bookPrepareFailed(const std::string& text);
  // The same with a formatted line whose names are escaped.
  template <class... A>
  void bookPrepareFailedRecord(std::string_view format, const A&... args) {
    count_ += 1;
    progress_ += 1;
    progress::AddFailedCount(1);
    cmd_.reports().failedLogger->doRecord(format, args...);
  }
  // Which filter of the re-run leaves out the item of `name` (its path or
  // key) when its name passes -exclude and -include: the time range.
  const char* leftOutBy(const std::string& name) const {
    if (cmd_.recursion().matchExclude(name)) return "-exclude";
    if (!cmd_.recursion().matchInclude(name)) return "-include";
    return "-timeRange";
  }
  // An item that a filter of the re-run leaves out is still a failed item
  // of the task: it goes into the new failed report as it was, so that a
  // re-run of this run finds it.
  void carryOverLeftOut(const char* filter);
  // An item the user declines (any answer but yes, or none) is not done
  // either: it goes into the new failed report the same way.
  void carryOverDeclined();
  // The line being read into the new failed report with `why` as its
  // error; `because` says so in the tool log.
  void carryOver(const std::string& because, const std::string& why);
  void recoverUpload(const RecoverItem& item);
  // What every job of the re-run carries: the attributes, the bar, the
  // report as its record.
  ObjectJob commonJob() const;
  // The upload job of one file or folder of an item, with the run's
  // attributes, bar and limiter.
  ObjectJob uploadJob(const std::string& bucket, const std::string& objectKey, const std::string& arcPath,
                      const std::string& path, const struct stat& info) const;
  void recoverDownload(const RecoverItem& item);
  // Claims the local path of a download item for its key; why not, when
  // another item of the re-run holds it.
  Error claimPath(const RecoverItem& item);
  void recoverCopy(const RecoverItem& item);

  TransferCore& cmd_;
  const ObjectParams& params_;
  std::shared_ptr<concurrent::Pool> pool_;
  std::shared_ptr<progress::SingleBarChan> bar_;
  std::shared_ptr<ratelimit::RateLimiter> limiter_;
  int kind_ = -1;
  int64_t bytes_ = 0;
  int64_t progress_ = 0;
  int64_t count_ = 0;
  std::set<std::vector<std::string>> seen_;  // the items run, by their fields
  const RecoverRoots* roots_ = nullptr;      // of the report being read
  // One local file per key in a re-run as in a folder run: two items of the
  // reports that want one path, or one file where the folder folds names,
  // leave the later one a failed item, carried into the new failed report.
  engine::DownloadPathClaims claims_;
  // Keys enter it in report order, as a folder run's in listing order; a
  // file listed under another spelling is the key's of that spelling, as
  // the folder run decided.
  engine::DownloadFileBookings bookings_{true};

  // The recorded destination folder that `fileUrl` lies below, or "" (a
  // single-object run, or a report without roots). An item of a folder
  // download is put back under the rules of a folder run: below that folder
  // without following links, and never into a folder that stands where its
  // file goes (that folder is another key's).
  std::string folderRootOf(const std::string& fileUrl) const {
    if (roots_ == nullptr || !roots_->recorded) return {};
    for (const std::string& dest : roots_->destinations) {
      if (assist::HasPrefix(dest, kCloudUrlScheme)) continue;
      const std::string root = assist::CleanPath(dest);
      const std::string below = root == "/" ? root : root + "/";
      if (fileUrl.size() > below.size() && fileUrl.starts_with(below)) return root;
    }
    return {};
  }
  std::string reportPath_;
  const std::string* line_ = nullptr;  // the line onLine is reading (only while it runs)
  bool complete_ = true;
  bool readFailed_ = false;
};

void RecoverRun::bookPrepareFailed(const std::string& text) {
  count_ += 1;
  progress_ += 1;
  progress::AddFailedCount(1);
  cmd_.reports().failedLogger->doRecordText(text);
}

void RecoverRun::carryOver(const std::string& because, const std::string& why) {
  const size_t space = line_->find(' ');
  assist::DoLog(assist::Level::INFO, "The failed record [%s] is %s, carried over",
                space == std::string::npos ? *line_ : line_->substr(space + 1), because);
  bookPrepareFailed(carriedOverText(*line_, why));
}

void RecoverRun::carryOverLeftOut(const char* filter) {
  carryOver(assist::Sprintf("left out by %s", filter),
            assist::Sprintf("the item is left out by the %s filter of the re-run, so it is carried over "
                            "and not re-run",
                            filter));
}

void RecoverRun::carryOverDeclined() {
  carryOver("declined at its question",
            "the item is declined at its question in the re-run, so it is carried over and not re-run");
}

void RecoverRun::prepareBar(int itemKind) {
  if (kind_ >= 0) return;
  kind_ = itemKind;
  if (kind_ != kRecoverCopy || cmd_.crr) {
    bar_->SetBytes(true);
    bar_->SetTemplate(kBytesBarTemplate);
  } else if (configTrue("showBytesForCopy")) {
    bar_->SetBytes(true);
    bar_->SetTemplate(kCopyBytesBarTemplate);
  } else {
    bar_->SetTemplate(kCopyCountBarTemplate);
  }
  if (cmd_.recursion().force) bar_->Start();
}

void RecoverRun::run(const std::vector<std::string>& reports, const std::vector<RecoverRoots>& roots) {
  pool_ = concurrent::NewEntryPool(cmd_.recursion().jobs, jobsCacheCount());
  bar_ = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  limiter_ = cmd_.parallelContext().createRateLimiter();
  for (size_t i = 0; i < reports.size(); ++i) {
    const std::string& report = reports[i];
    roots_ = &roots.at(i);
    reportPath_ = report;
    if (cmd_.reports().isAborted()) {
      assist::DoLog(
          assist::Level::ERROR,
          "Abort to scan due to unexpected 4xx error, please check the failed manifest files to locate "
          "the root cause");
      complete_ = false;
      break;
    }
    readReport(report);
  }
  const bool requests = kind_ == kRecoverCopy && !cmd_.crr && !configTrue("showBytesForCopy");
  if (requests) {
    assist::DoLog(assist::Level::INFO, "Number of tasks to recover [%d]", count_);
    bar_->SetTotalCount(bytes_);
    progress::SetTotalStream(-1);
  } else {
    assist::DoLog(assist::Level::INFO, "Number of tasks to recover [%d], total amounts to recover [%d(B)]",
                  count_, bytes_);
    progress::SetTotalStream(bytes_);
    bar_->SetTotalCount(progress_);
  }
  if (!cmd_.recursion().force) bar_->Start();
  progress::SetTotalCount(count_);
  pool_->ShutDown();
  bar_->WaitToFinished();
  if (cmd_.reports().isAborted()) complete_ = false;
}

void RecoverRun::readReport(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    const int code = errno;
    assist::DoLog(assist::Level::WARN, "Failed to call FindMatches with error [%s]",
                  assist::MakeOsError("open", path, code).Text());
    printf("Error: Cannot read the failed-record file [%s], %s", path, std::strerror(code));
    complete_ = false;
    readFailed_ = true;
    return;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  bool stopped = false;
  while (true) {
    if (cmd_.reports().isAborted()) {
      stopped = true;
      break;
    }
    errno = 0;
    const ssize_t n = ::getline(&buffer, &capacity, file);
    if (n < 0) break;
    if (buffer[n - 1] != '\n') {
      // Every line of a report ends in a line break: a last line without
      // one is a piece of a line (a write cut short, a kill), whatever it
      // may seem to name. It stays in this report.
      if (!assist::TrimSpace(std::string(buffer, static_cast<size_t>(n))).empty()) {
        assist::DoLog(assist::Level::WARN,
                      "The last line of the failed-record file [%s] is cut short, skipped", path);
        printf("Warn: The last line of the failed-record file [%s] is cut short, so it is not re-run", path);
        complete_ = false;
      }
      break;
    }
    onLine(std::string(buffer, static_cast<size_t>(n)));
  }
  const bool error = std::ferror(file) != 0;
  const int code = errno;
  std::free(buffer);
  std::fclose(file);
  if (error) {
    // The lines after the error are unknown: the run fails and the report
    // is kept.
    assist::DoLog(assist::Level::ERROR, "Read failed-record file [%s] failed, %s", path, std::strerror(code));
    printf("Error: Read the failed-record file [%s] failed, %s", path, std::strerror(code));
    complete_ = false;
    readFailed_ = true;
  }
  if (stopped) complete_ = false;
}

void RecoverRun::onLine(const std::string& raw) {
  const std::string line = assist::TrimSpace(raw);
  if (line.empty()) return;
  line_ = &line;
  const RecoverLine parsed = parseFailedReportLine(line);
  if (parsed.shape == RecoverLine::Shape::kOther) return;
  const size_t space = line.find(' ');
  const std::string body = space == std::string::npos ? line : line.substr(space + 1);
  if (parsed.shape == RecoverLine::Shape::kAmbiguous) {
    assist::DoLog(
        assist::Level::WARN,
        "The failed record [%s] does not name its source and destination unambiguously, carried over", body);
    bookPrepareFailed(carriedOverText(
        line,
        "the failed record does not name its source and destination unambiguously, so it is carried over "
        "and not re-run"));
    return;
  }
  const RecoverItem item = analyseTask(parsed.srcText, parsed.dstText);
  if (item.kind < 0) {
    assist::DoLog(assist::Level::WARN, "The failed record [%s] names no valid cloud url, carried over", body);
    bookPrepareFailed(carriedOverText(
        line, "the failed record names no valid cloud url, so it is carried over and not re-run"));
    return;
  }
  if (!seen_
           .insert({std::to_string(item.kind), item.fileUrl, item.srcBucket, item.srcKey, item.versionId,
                    item.dstBucket, item.dstKey})
           .second) {
    assist::DoLog(assist::Level::INFO, "Skip the repeated failed record [%s --> %s]", parsed.src, parsed.dst);
    return;
  }
  // A report names the roots of its run: nothing outside them is touched.
  // One written before roots were recorded is trusted no further than the
  // user confirms, item by item.
  std::string refusal;
  if (roots_ != nullptr && roots_->recorded) {
    refusal = checkWithinRoots(item, *roots_);
  } else if (cmd_.recursion().force) {
    refusal = assist::Sprintf(
        "the failed-record file [%s] does not name the roots of its run (written by an older version), so "
        "its "
        "items run only when confirmed one by one: re-run without -f",
        reportPath_);
  }
  if (!refusal.empty()) {
    assist::DoLog(assist::Level::WARN, "The failed record [%s --> %s] is not re-run: %s", parsed.src,
                  parsed.dst, refusal);
    // The names as the line wrote them, so that they read back the same.
    bookPrepareFailed(assist::Sprintf("n/a, %s --> %s, n/a, n/a, n/a, error message [%s], n/a",
                                      escapeControls(parsed.srcText), escapeControls(parsed.dstText),
                                      assist::EscapeRecordText(refusal)));
    return;
  }
  prepareBar(item.kind);
  if (cmd_.parallelContext().verifyMd5) {
    cmd_.recursion().checkBucketVersion(
        item.kind == kRecoverCopy ? item.dstBucket
                                  : (item.kind == kRecoverUpload ? item.dstBucket : item.srcBucket));
  }
  switch (item.kind) {
    case kRecoverUpload:
      recoverUpload(item);
      break;
    case kRecoverDownload:
      recoverDownload(item);
      break;
    default:
      recoverCopy(item);
      break;
  }
}

void RecoverRun::recoverUpload(const RecoverItem& item) {
  const std::string& bucket = item.dstBucket;
  const std::string& objectKey = item.dstKey;
  std::string path = item.fileUrl;
  const auto failed = [&](const std::string& message) {
    bookPrepareFailedRecord("n/a, %s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", item.fileUrl,
                            bucket, objectKey, message);
  };
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    failed(assist::MakeOsError("lstat", path, errno).Text());
    return;
  }
  if (cmd_.link && S_ISLNK(info.st_mode)) {
    assist::RealPath real = assist::GetRealPath(path);
    if (!real.ok() || !real.info) {
      const std::string text = real.err ? real.err.Text() : std::string("no status");
      assist::DoLog(assist::Level::ERROR, "Get real path for path [%s] failed, %s", item.fileUrl, text);
      failed(text);
      return;
    }
    path = real.path;
    info = *real.info;
  }
  std::string arcPath;
  if (!cmd_.parallelContext().arcDir.empty()) {
    // The archive must never hold what is uploaded, nor lie inside it: the
    // file would be archived over itself or its tree uploaded again.
    if (placeOfArchiveDir(cmd_.parallelContext().arcDir, path) != ArchivePlace::Apart) {
      failed(assist::Sprintf("The archive dir [%s] and the source path [%s] are nested",
                             cmd_.parallelContext().arcDir, path));
      return;
    }
    // Made only once an item has passed the check: a refused one makes nothing.
    if (Error err = cmd_.parallelContext().ensureArchiveDirectory()) {
      failed(assist::Sprintf("The archive dir is not valid, %s", err.Text()));
      return;
    }
    // The item's own absolute path below the archive folder: two items never
    // share an archive path.
    arcPath = cmd_.parallelContext().arcDir + (assist::HasPrefix(path, "/") ? path : "/" + path);
  }
  if (S_ISDIR(info.st_mode)) {
    if (cmd_.recursion().matchFolder &&
        (cmd_.recursion().matchExclude(path) ||
         (!cmd_.recursion().includes.values().empty() && !cmd_.recursion().matchInclude(path)))) {
      carryOverLeftOut(leftOutBy(path));
      return;
    }
    if (!cmd_.recursion().matchUploadTimeRange(info)) {
      carryOverLeftOut("-timeRange");
      return;
    }
    if (!cmd_.recursion().force &&
        !confirm("Do you want upload folder [%s] to bucket [%s] ? Please input (y/n) to confirm:", path,
                 bucket)) {
      carryOverDeclined();
      return;
    }
    if (cmd_.recursion().disableDirObject) {
      // Not done: carried over, and said on the console, since it is the
      // option rather than a filter the user wrote that leaves it out.
      printf(
          "Warn: The failed record [%s --> zek://%s/%s] is a folder object, which -disableDirObject "
          "leaves out, so it is carried over and not re-run",
          item.fileUrl, bucket, objectKey);
      carryOver("left out by -disableDirObject",
                "the folder object is left out by -disableDirObject in the re-run, so it is carried over and "
                "not re-run");
      return;
    }
    progress_ += 1;
    count_ += 1;
    TransferRun* transfer = &cmd_.parallelContext().run();
    submitJob(*pool_, [transfer, job = uploadJob(bucket, objectKey, arcPath, path, info)]() {
      return JobResult{uploadFolder(*transfer, job), 0, 1};
    });
    return;
  }
  if (cmd_.recursion().matchExclude(path) || !cmd_.recursion().matchInclude(path) ||
      !cmd_.recursion().matchUploadTimeRange(info)) {
    carryOverLeftOut(leftOutBy(path));
    return;
  }
  if (!cmd_.recursion().force &&
      !confirm("Do you want upload file [%s] to bucket [%s] ? Please input (y/n) to confirm:", path,
               bucket)) {
    carryOverDeclined();
    return;
  }
  const int64_t size = info.st_size;
  bytes_ += size;
  progress_ += size > 0 ? size : 1;
  count_ += 1;
  TransferRun* transfer = &cmd_.parallelContext().run();
  submitJob(*pool_, [transfer, job = uploadJob(bucket, objectKey, arcPath, path, info), size]() {
    return JobResult{uploadFile(*transfer, job), size, 1};
  });
}

ObjectJob RecoverRun::uploadJob(const std::string& bucket, const std::string& objectKey,
                                const std::string& arcPath, const std::string& path,
                                const struct stat& info) const {
  ObjectJob common = commonJob();
  common.limiter = limiter_;
  return localUploadJob(std::move(common), bucket, objectKey, arcPath, path, info);
}

ObjectJob RecoverRun::commonJob() const {
  ObjectJob job;
  job.metadata = params_.metadata;
  job.acl = params_.acl;
  job.storageClass = params_.sc;
  job.bar = bar_;
  job.recordMode = RecordMode::Report;
  return job;
}

Error RecoverRun::claimPath(const RecoverItem& item) {
  std::string path = item.fileUrl;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return claims_.Claim(item.srcKey, path, assist::HasSuffix(item.srcKey, "/"));
}

void RecoverRun::recoverDownload(const RecoverItem& item) {
  const std::string& bucket = item.srcBucket;
  const std::string& objectKey = item.srcKey;
  const std::string vs = item.versionId.empty() ? std::string() : "?versionId=" + item.versionId;
  auto client = cmd_.frame().getMainClient();
  assist::Result<MetaContext> head = Error::New("the storage client is not initialised");
  if (client)
    head = getObjectMetadataByClient(bucket, objectKey, item.versionId, *client, cmd_.frame().payer);
  if (!head.ok()) {
    // The path stays this item's for the run, as a key's path stays the
    // claim of a folder run's key whose GET failed: a later item of the
    // path must not take it while this one is still to be re-run.
    (void)claimPath(item);
    const ErrorInfo info = getErrorInfo(head.error());
    bookPrepareFailedRecord(
        "n/a, zek://%s/%s%s --> %s, n/a, status [%d], error code [%s], error message [%s], request id [%s]",
        bucket, objectKey, vs, item.fileUrl, info.status, info.code, info.message, info.requestId);
    return;
  }
  Error prepareErr;
  if (checkEmptyFolder(bucket, objectKey, engine::RunKind::Download)) {
    prepareErr = Error::New(
        assist::Sprintf("Cannot download the specified key [%s] in the bucket [%s]", objectKey, bucket));
  }
  struct stat fileInfo {};
  const bool hasFile = ::lstat(item.fileUrl.c_str(), &fileInfo) == 0;
  if (!hasFile) assist::DoLog(assist::Level::WARN, "Stat file failed, %s", std::strerror(errno));
  auto meta = std::make_shared<MetaContext>(std::move(*head));
  const bool folderKey = assist::HasSuffix(objectKey, "/");
  if (!folderKey || cmd_.recursion().matchFolder) {
    if (cmd_.recursion().matchExclude(objectKey) || !cmd_.recursion().matchInclude(objectKey) ||
        !cmd_.recursion().matchLastModifiedTime(meta->LastModified)) {
      carryOverLeftOut(leftOutBy(objectKey));
      return;
    }
  }
  // A folder marker asks no question, unless its report names no roots.
  const bool ask = !folderKey || roots_ == nullptr || !roots_->recorded;
  if (ask && !cmd_.recursion().force &&
      !confirm("Do you want download key [%s] in the bucket [%s] to [%s] ? Please input (y/n) to "
               "confirm:",
               objectKey, bucket, item.fileUrl)) {
    carryOverDeclined();
    return;
  }
  int64_t size = meta->Size;
  int64_t transactions = 1;
  if (folderKey) {
    meta->Size = 0;
    size = 0;
    transactions = 0;
  } else {
    bytes_ += size;
  }
  progress_ += size > 0 ? size : 1;
  count_ += 1;
  ObjectJob job;
  job.object = {bucket, objectKey, item.versionId};
  job.localPath = item.fileUrl;
  if (hasFile) job.localStat = fileInfo;
  job.hasStat = hasFile;
  job.root = folderRootOf(item.fileUrl);
  // Claimed in report order before any job runs, as a folder run claims in
  // listing order; a refusal is the job's failure, booked in the new failed
  // report as the folder run books it, so that a later re-run finds it.
  if (!prepareErr) {
    if (Error err = claimPath(item)) {
      prepareErr = err;
      job.hasStat = false;
    }
  }
  // Only below a folder run's destination: a single object's download
  // resolves its destination as its first run did (a link to a file is
  // written through, a dangling one refused) and replaces what it reaches.
  if (!job.root.empty()) {
    job.bookings = &bookings_;
  } else if (!prepareErr) {
    auto file = resolveLocalDestination(item.fileUrl);
    if (file.ok()) file = singleDownloadFile(*file, objectKey, false);
    if (file.ok()) {
      job.localPath = file->path;
      job.localStat = file->info;
      job.hasStat = file->exists;
    } else {
      prepareErr = file.error();
      job.hasStat = false;
    }
  }
  job.planned = meta.get();  // kept alive by the task
  job.fastFailed = prepareErr;
  job.bar = bar_;
  job.limiter = limiter_;
  job.recordMode = RecordMode::Report;
  TransferRun* transfer = &cmd_.parallelContext().run();
  engine::DownloadFileBookings::Entered entered;
  if (job.bookings && !prepareErr) {
    entered = bookings_.enter(transfer->files(), job.localPath, job.root, objectKey.ends_with("/"));
  }
  submitJob(*pool_, [transfer, meta, job = std::move(job), size, transactions, turn = entered.turn]() {
    const Outcome code = engine::runInTurn(turn, [&] { return downloadFileWithMetaContext(*transfer, job); });
    return JobResult{code, size, transactions};
  });
}

void RecoverRun::recoverCopy(const RecoverItem& item) {
  const std::string vs = item.versionId.empty() ? std::string() : "?versionId=" + item.versionId;
  auto client = cmd_.crr ? cmd_.getCrrClient() : cmd_.frame().getMainClient();
  assist::Result<MetaContext> head = Error::New("the storage client is not initialised");
  if (client)
    head =
        getObjectMetadataByClient(item.srcBucket, item.srcKey, item.versionId, *client, cmd_.frame().payer);
  if (!head.ok()) {
    const ErrorInfo info = getErrorInfo(head.error());
    bookPrepareFailedRecord(
        "n/a, zek://%s/%s%s --> zek://%s/%s, n/a, status [%d], error code [%s], error message [%s], request "
        "id "
        "[%s]",
        item.srcBucket, item.srcKey, vs, item.dstBucket, item.dstKey, info.status, info.code, info.message,
        info.requestId);
    return;
  }
  auto meta = std::make_shared<MetaContext>(std::move(*head));
  const bool folderKey = assist::HasSuffix(item.srcKey, "/");
  if (!folderKey || cmd_.recursion().matchFolder) {
    if (cmd_.recursion().matchExclude(item.srcKey) || !cmd_.recursion().matchInclude(item.srcKey) ||
        !cmd_.recursion().matchLastModifiedTime(meta->LastModified)) {
      carryOverLeftOut(leftOutBy(item.srcKey));
      return;
    }
  }
  if (!cmd_.recursion().force && !confirm("Do you want copy object [%s] in the bucket [%s] to object "
                                          "[%s] in the bucket [%s] ? Please input (y/n) "
                                          "to confirm:",
                                          item.srcKey, item.srcBucket, item.dstKey, item.dstBucket)) {
    carryOverDeclined();
    return;
  }
  const int64_t estimate = copyPartCountEstimate(cmd_.parallelContext().run().settings(), meta->Size);
  const bool bytesCounted = cmd_.crr || configTrue("showBytesForCopy");
  bytes_ += bytesCounted ? meta->Size : estimate;
  progress_ += meta->Size > 0 ? meta->Size : 1;
  count_ += 1;
  TransferRun* run = &cmd_.parallelContext().run();
  ObjectJob job = commonJob();
  job.object = {item.srcBucket, item.srcKey, item.versionId};
  job.destination = {item.dstBucket, item.dstKey, ""};
  if (cmd_.crr) {
    job.limiter = limiter_;
    submitJob(*pool_, [run, job, meta]() mutable {
      job.planned = meta.get();
      const Outcome code = copyObjectCrrWithMetaContext(*run, job);
      return JobResult{code, meta->Size, 1};
    });
  } else {
    job.partCountEstimate = estimate;
    submitJob(*pool_, [run, job, meta]() mutable {
      job.planned = meta.get();
      const Outcome code = copyObjectWithMetaContext(*run, job);
      return JobResult{code, 0, 1};
    });
  }
}

}  // namespace

RecoverRoots readRecoverRoots(const std::string& path) {
  RecoverRoots roots;
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return roots;
  char* buffer = nullptr;
  size_t capacity = 0;
  const std::string sourcePrefix = assist::Sprintf("[%s] ", kSourceRootLabel);
  const std::string listPrefix = assist::Sprintf("[%s] ", kSourceListLabel);
  const std::string destinationPrefix = assist::Sprintf("[%s] ", kDestinationRootLabel);
  for (ssize_t n; (n = ::getline(&buffer, &capacity, file)) >= 0;) {
    // Only the line end goes: a root may end in a blank (a control byte of
    // a name is escaped, so a "\r" here is a line end too).
    std::string_view view(buffer, static_cast<size_t>(n));
    while (!view.empty() && (view.back() == '\n' || view.back() == '\r')) view.remove_suffix(1);
    const std::string line(view);
    if (assist::TrimSpace(line).empty()) continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || line[space - 1] != 'Z') break;
    const std::string body = line.substr(space + 1);
    if (assist::HasPrefix(body, "Start at ")) continue;
    if (assist::HasPrefix(body, sourcePrefix)) {
      roots.sources.push_back(assist::UnescapeRecordText(body.substr(sourcePrefix.size())));
    } else if (assist::HasPrefix(body, listPrefix)) {
      roots.sourceLists.push_back(assist::UnescapeRecordText(body.substr(listPrefix.size())));
    } else if (assist::HasPrefix(body, destinationPrefix)) {
      roots.destinations.push_back(assist::UnescapeRecordText(body.substr(destinationPrefix.size())));
    } else {
      break;
    }
  }
  std::free(buffer);
  std::fclose(file);
  roots.recorded = !roots.destinations.empty() && (!roots.sources.empty() || !roots.sourceLists.empty());
  for (const std::string& list : roots.sourceLists) {
    auto listed = readSourceListFile(list);
    if (!listed.ok()) continue;
    for (const std::string& listedPath : deduplicationFilePath(*listed)) roots.listed.insert(listedPath);
  }
  return roots;
}

std::string checkWithinRoots(const RecoverItem& item, const RecoverRoots& roots) {
  const auto outside = [&](const char* side, const std::string& text, const std::vector<std::string>& of) {
    return assist::Sprintf("the %s [%s] lies outside the %s of the run that recorded it [%s]", side, text,
                           side, assist::Join(of, ", "));
  };
  switch (item.kind) {
    case kRecoverUpload: {
      bool within = localWithinAny(item.fileUrl, roots.sources, true);
      if (!within && !item.fileUrl.empty() && item.fileUrl[0] == '/' && !hasDotElement(item.fileUrl)) {
        // The path or a folder above it is one that a list named.
        for (std::string path = item.fileUrl; !within && !path.empty() && path != "/";
             path = assist::DirName(path)) {
          within = roots.listed.count(path) > 0;
        }
      }
      if (!within) {
        std::vector<std::string> sources = roots.sources;
        sources.insert(sources.end(), roots.sourceLists.begin(), roots.sourceLists.end());
        return outside("source", item.fileUrl, sources);
      }
      if (!cloudWithin(item.dstBucket, item.dstKey, roots.destinations))
        return outside("destination", kCloudUrlScheme + item.dstBucket + "/" + item.dstKey,
                       roots.destinations);
      return "";
    }
    case kRecoverDownload:
      if (!cloudWithin(item.srcBucket, item.srcKey, roots.sources))
        return outside("source", kCloudUrlScheme + item.srcBucket + "/" + item.srcKey, roots.sources);
      if (!localWithinAny(item.fileUrl, roots.destinations, false))
        return outside("destination", item.fileUrl, roots.destinations);
      return "";
    case kRecoverCopy:
      if (!cloudWithin(item.srcBucket, item.srcKey, roots.sources))
        return outside("source", kCloudUrlScheme + item.srcBucket + "/" + item.srcKey, roots.sources);
      if (!cloudWithin(item.dstBucket, item.dstKey, roots.destinations))
        return outside("destination", kCloudUrlScheme + item.dstBucket + "/" + item.dstKey,
                       roots.destinations);
      return "";
    default:
      return "the item names no valid cloud url";
  }
}

RecoverItem analyseTask(const std::string& src, const std::string& dst) {
  RecoverItem item;
  const bool srcCloud = assist::HasPrefix(src, kCloudUrlScheme);
  const bool dstCloud = assist::HasPrefix(dst, kCloudUrlScheme);
  std::string bucketText, keyText;
  if (srcCloud) {
    if (!RE2::FullMatch(src, urlPattern(), &bucketText, &keyText)) return item;
    item.srcBucket = assist::UnescapeRecordText(bucketText);
    splitVersion(keyText, &item.srcKey, &item.versionId);
    if (item.srcKey.empty()) return item;
    if (dstCloud) {
      if (!RE2::FullMatch(dst, urlPattern(), &bucketText, &keyText)) return item;
      item.dstBucket = assist::UnescapeRecordText(bucketText);
      item.dstKey = assist::UnescapeRecordText(keyText);
      item.kind = kRecoverCopy;
    } else {
      item.fileUrl = assist::UnescapeRecordText(dst);
      item.kind = kRecoverDownload;
    }
    return item;
  }
  if (!RE2::FullMatch(dst, urlPattern(), &bucketText, &keyText)) return item;
  item.fileUrl = assist::UnescapeRecordText(src);
  item.dstBucket = assist::UnescapeRecordText(bucketText);
  item.dstKey = assist::UnescapeRecordText(keyText);
  item.kind = kRecoverUpload;
  return item;
}

Error doRecover(TransferCore& cmd, const std::string& taskId, bool clear) {
  if (!cmd.parallelContext().prepareOptions()) return InvalidArgsError;
  const ObjectParams params = cmd.checkParams();
  if (!params.ok) return InvalidArgsError;
  if (cmd.crr && !cmd.createZekClientCrr()) return InitializingError;

  std::string folder = assist::TrimSpace(cmd.reports().outDir);
  if (folder.empty()) {
    auto home = assist::Home();
    if (!home.ok()) {
      printError(home.error());
      return InvalidArgsError;
    }
    folder = *home + kDefaultOutputFolder;
  }
  // Only the reports of this task in the output folder itself: neither
  // copies in subfolders nor backups with other names.
  std::vector<std::string> reports;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    printError(assist::MakeOsError("open", folder, errno));
    return ExecutedError;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isFailedReportName(name, taskId)) continue;
    struct stat st {};
    const std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) reports.push_back(path);
  }
  ::closedir(dir);
  std::sort(reports.begin(), reports.end());
  if (reports.empty()) {
    printf("Error: Cannot find any failed-record file for task id [%s]!", taskId);
    return TaskNotFoundError;
  }

  cmd.frame().printStart();
  cmd.reports().outDir = folder;
  if (Error err = cmd.reports().ensureOutputDirectory()) {
    printError(err);
    return InvalidArgsError;
  }
  cmd.parallelContext().printParams(true, true, true, true);
  if (Error err = cmd.reports().startLogger(true)) {
    printError(err);
    return InvalidArgsError;
  }
  struct Closer {
    ReportFiles* self;
    ~Closer() { self->endLogger(); }
  } closeReports{&cmd.reports()};

  assist::DoLog(assist::Level::INFO, "Recover cp tasks by task id [%s]", taskId);
  // The re-run's own report names the roots it was given, so that its
  // failures are re-run within them in turn.
  std::vector<RecoverRoots> roots;
  cmd.reports().reportRoots.clear();
  std::set<std::pair<std::string, std::string>> named;
  const auto name = [&](const char* label, const std::string& text) {
    if (named.emplace(label, text).second) cmd.reports().reportRoots.emplace_back(label, text);
  };
  for (const std::string& report : reports) {
    roots.push_back(readRecoverRoots(report));
    if (!roots.back().recorded) continue;
    for (const std::string& text : roots.back().sources) name(kSourceRootLabel, text);
    for (const std::string& text : roots.back().sourceLists) name(kSourceListLabel, text);
    for (const std::string& text : roots.back().destinations) name(kDestinationRootLabel, text);
  }
  const assist::TimePoint start = cmd.reports().recordStart();
  cmd.reports().succeedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", "src size", "md5 value",
                                        "src --> dst", "cost(ms)", "status code", "success message",
                                        "request id");
  cmd.reports().failedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", "src size", "src --> dst", "cost(ms)",
                                       "status code", "error code", "error message", "request id");
  cmd.reports().warningLogger->doRecord("[%s, %s, %s]", "src size", "src --> dst", "warn message");

  RecoverRun run(cmd, params);
  run.run(reports, roots);
  cmd.reports().recordEndWithMetricsV2(start, progress::GetTotalCount(), progress::GetSucceedStream(),
                                       progress::GetTotalStream());

  if (clear) {
    // The old reports go only once the new one holds every item carried
    // into it: its writer is closed first, so that all of it is on disk.
    cmd.reports().failedLogger->doClose();
    const bool newReportWhole = cmd.reports().failedLogger->lostLines() == 0;
    if (cmd.parallelContext().dryRun || !run.complete() || !newReportWhole) {
      assist::DoLog(
          assist::Level::WARN,
          "Keep the failed report files of task id [%s], since the re-run did not cover every record",
          taskId);
      printf("Warn: The failed-record files of task id [%s] are kept, since %s", taskId,
             cmd.parallelContext().dryRun ? std::string("this is a dry run")
             : !run.complete()            ? std::string("not every record was re-run")
                                          : std::string("the new failed report is incomplete"));
    } else {
      for (const std::string& report : reports) {
        if (::unlink(report.c_str()) == 0) {
          assist::DoLog(assist::Level::INFO, "Delete failed report file [%s] succeed", report);
        } else {
          assist::DoLog(assist::Level::WARN, "Delete failed report file [%s] failed, %s", report,
                        std::strerror(errno));
        }
      }
    }
  }
  // An item left neither done nor carried over (a line cut short, a run
  // stopped early) is not done: the
  // run says so by its exit, whatever else went well.
  if (run.readFailed() || !run.complete() || progress::GetFailedCount() >= 1) return UncompeletedError;
  return Error();
}

}  // namespace command
