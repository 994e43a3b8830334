#include "command/recursive.h"

#include <chrono>

#include "assist/files.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/wildcard.h"
#include "command/config.h"
#include "command/misc.h"
#include "command/result.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"

namespace command {

// ---- Scan state -------------------------------------------------------------

void scanContext::setScanError(const Error& err) {
  int32_t expected = 0;
  if (scanErrorFlag.compare_exchange_strong(expected, 1)) {
    std::lock_guard<std::mutex> lock(scanErrorMutex_);
    scanError_ = err;
  }
}

Error scanContext::getScanError() const {
  std::lock_guard<std::mutex> lock(scanErrorMutex_);
  return scanError_;
}

void scanContext::resetScan() {
  scanPool.reset();
  scanErrorFlag = 0;
  std::lock_guard<std::mutex> lock(scanErrorMutex_);
  scanError_ = Error();
}

// ---- Filters ----------------------------------------------------------------

void recursiveCommand::init() {
  resetReport();
  resetScan();
  gt = 0;
  lt = 0;
  includes.values().clear();
  excludes.values().clear();
  includeRegexs.clear();
  excludeRegexs.clear();
}

bool recursiveCommand::compilePatterns(const assist::StringSlice& patterns,
                                       std::vector<std::shared_ptr<const RE2>>* out, const char* kind) {
  for (const std::string& pattern : patterns.values()) {
    auto compiled = assist::CompileWildcardInput(pattern);
    if (!compiled.ok()) {
      printf(std::string("Error: The ") + kind + " pattern [%s] is not well-formed, %s", pattern,
             compiled.error().Text());
      return false;
    }
    out->push_back(*compiled);
  }
  return true;
}

bool recursiveCommand::checkInclude() {
  return compilePatterns(includes, &includeRegexs, "include");
}
bool recursiveCommand::checkExclude() {
  return compilePatterns(excludes, &excludeRegexs, "exclude");
}

bool recursiveCommand::checkTimeRange() {
  if (timeRange.empty()) return true;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dash = timeRange.find('-', start);
    parts.push_back(timeRange.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 2) {
    printf("Error: The timeRange pattern [%s] is not well-formed, must be time1-time2", timeRange);
    return false;
  }
  auto lower = assist::Str2Timestamp(parts[0], 0);
  if (!lower.ok()) {
    printf("Error: The timeRange pattern [%s] is not well-formed, %s", timeRange, lower.error().Text());
    return false;
  }
  auto upper = assist::Str2Timestamp(parts[1], INT64_MAX);
  if (!upper.ok()) {
    printf("Error: The timeRange pattern [%s] is not well-formed, %s", timeRange, upper.error().Text());
    return false;
  }
  gt = *lower;
  lt = *upper;
  if (lt < gt) {
    printf("Error: The timeRange pattern [%s] is not well-formed, start time greater than end time.",
           timeRange);
    return false;
  }
  return true;
}

bool recursiveCommand::matchInclude(const std::string& text) const {
  if (includeRegexs.empty()) return true;
  for (const auto& re : includeRegexs) {
    if (RE2::FullMatch(text, *re)) return true;
  }
  return false;
}

bool recursiveCommand::matchExclude(const std::string& text) const {
  for (const auto& re : excludeRegexs) {
    if (RE2::FullMatch(text, *re)) return true;
  }
  return false;
}

bool recursiveCommand::matchLastModifiedTime(assist::TimePoint t) const {
  if (timeRange.empty()) return true;
  const int64_t seconds = assist::ToUnixSeconds(t);
  return gt <= seconds && seconds <= lt;
}

bool recursiveCommand::matchUploadTimeRange(const struct stat& info) const {
  if (at) return matchLastAccessTime(assist::GetFileAccessTime(&info));
  const auto modified =
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return matchLastModifiedTime(assist::TimePoint(modified));
}

bool recursiveCommand::ifNotMatchDownload(const std::string& text, assist::TimePoint lastModified) const {
  if (matchExclude(text)) return true;
  if (!matchInclude(text)) return true;
  return !matchLastModifiedTime(lastModified);
}

// ---- Bucket version -----------------------------------------------------------

std::string recursiveCommand::checkBucketVersion(const std::string& bucket) {
  if (auto it = bucketsVersionMap.find(bucket); it != bucketsVersionMap.end()) return it->second;
  Error err;
  std::string version;
  if (auto client = getMainClient()) {
    zek::GetBucketMetadataInput input;
    input.Bucket = bucket;
    input.RequestPayer = payer;
    auto output = client->GetBucketMetadata(input);
    if (output.ok()) {
      version = output->ZekVersion;
    } else {
      err = output.error();
    }
  } else {
    err = Error::New("no client");
  }
  if (err) {
    assist::doLog(assist::Level::WARN,
                  "Check the status of bucket [%s] failed, set bucket version to [%v], %s", bucket, "unknown",
                  err.Text());
    version = "unknown";
  }
  bucketsVersionMap[bucket] = version;
  return version;
}

// ---- Listings -------------------------------------------------------------------

namespace {

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

void logAbortedScan() {
  assist::doLog(
      assist::Level::ERROR,
      "Abort to scan due to unexpected 4xx error, please check the failed manifest files to locate the "
      "root cause");
}

// Logs, when the listing ends, that it was cut short by an abort.
struct AbortLog {
  const std::atomic<int32_t>& abort;
  ~AbortLog() {
    if (abort.load() == 1) logAbortedScan();
  }
};

}  // namespace

ListResult recursiveCommand::submitListObjectsTask(const std::string& bucket, const std::string& prefix,
                                                   const std::string& actionName, concurrent::Pool& pool,
                                                   progress::SingleBarChan* bar,
                                                   const ObjectAction& objectAction,
                                                   const ContentFilter& filter) {
  std::atomic<int64_t> count{0};
  const AbortLog abortLog{abort};

  auto client = getMainClient();
  if (!client) return {0, Error::New("the storage client is not initialised")};
  zek::ListObjectsInput input;
  input.Bucket = bucket;
  input.Prefix = prefix;
  input.MaxKeys = kListPageSize;
  input.RequestPayer = payer;
  zek::ObjectPager pager(*client, input);
  while (!pager.done()) {
    if (abort.load() == 1) return {count.load(), Error()};
    const std::string sentMarker = pager.marker();
    const auto start = std::chrono::steady_clock::now();
    auto output = pager.Next();
    if (!output.ok()) return {count.load(), output.error()};
    assist::doLog(assist::Level::DEBUG,
                  "List objects in the bucket [%s] to %s successfully, cost [%d], request id [%s]", bucket,
                  actionName, millisSince(start), output->RequestId);
    for (const zek::Content& content : output->Contents) {
      if (abort.load() == 1) return {count.load(), Error()};
      if (filter && filter(content)) continue;
      if (!force && !confirm(assist::Sprintf("Do you want %s object [%s] ? Please input (y/n) to confirm:",
                                             actionName, content.Key))) {
        continue;
      }
      count.fetch_add(1);
      pool.ExecuteFunc([objectAction, bucket, objectKey = content.Key, bar]() -> std::any {
        handleResult(objectAction(bucket, objectKey), bar);
        return {};
      });
    }
    if (!output->IsTruncated) {
      assist::doLog(assist::Level::INFO, "List objects to %s finished, bucket [%s], prefix [%s], marker [%s]",
                    actionName, bucket, prefix, sentMarker);
    }
  }
  return {count.load(), Error()};
}

ListResult recursiveCommand::submitListVersionsTask(const std::string& bucket, const std::string& prefix,
                                                    const std::string& actionName, concurrent::Pool& pool,
                                                    progress::SingleBarChan* bar,
                                                    const VersionAction& versionAction,
                                                    const VersionFilter& versionFilter,
                                                    const DeleteMarkerFilter& deleteMarkerFilter,
                                                    bool includeDeleteMarkers) {
  std::atomic<int64_t> count{0};
  const AbortLog abortLog{abort};

  auto client = getMainClient();
  if (!client) return {0, Error::New("the storage client is not initialised")};
  zek::ListVersionsInput input;
  input.Bucket = bucket;
  input.Prefix = prefix;
  input.MaxKeys = kListPageSize;
  input.RequestPayer = payer;

  // Returns false when the listing is to stop (aborted).
  auto submit = [&](const std::string& objectKey, const std::string& versionId) {
    if (abort.load() == 1) return false;
    if (!force && !confirm(assist::Sprintf(
                      "Do you want %s object [%s] with version id [%s] ? Please input (y/n) to confirm:",
                      actionName, objectKey, versionId))) {
      return true;
    }
    count.fetch_add(1);
    pool.ExecuteFunc([versionAction, bucket, objectKey, versionId, bar]() -> std::any {
      handleResult(versionAction(bucket, objectKey, versionId), bar);
      return {};
    });
    return true;
  };

  zek::VersionPager pager(*client, input);
  while (!pager.done()) {
    if (abort.load() == 1) return {count.load(), Error()};
    const zek::KeyPairMarker sent = pager.marker();
    const auto start = std::chrono::steady_clock::now();
    auto output = pager.Next();
    if (!output.ok()) return {count.load(), output.error()};
    assist::doLog(assist::Level::INFO,
                  "List versioning objects in the bucket [%s] to %s successfully, cost [%d], request id [%s]",
                  bucket, actionName, millisSince(start), output->RequestId);
    for (const zek::Version& version : output->Versions) {
      if (abort.load() == 1) return {count.load(), Error()};
      if (versionFilter && versionFilter(version)) continue;
      if (!submit(version.Key, version.VersionId)) return {count.load(), Error()};
    }
    if (includeDeleteMarkers) {
      for (const zek::DeleteMarker& marker : output->DeleteMarkers) {
        if (abort.load() == 1) return {count.load(), Error()};
        if (deleteMarkerFilter && deleteMarkerFilter(marker)) continue;
        if (!submit(marker.Key, marker.VersionId)) return {count.load(), Error()};
      }
    }
    if (!output->IsTruncated) {
      assist::doLog(assist::Level::INFO,
                    "List versioning objects to %s finished, bucket [%s], prefix [%s], marker [%s], "
                    "versionIdMarker [%s]",
                    actionName, bucket, prefix, sent.key, sent.second);
    }
  }
  return {count.load(), Error()};
}

// ---- Flow of a recursive run -----------------------------------------------------

int recursiveCommand::resolveJobs() {
  if (jobs < 1) {
    // Range-checked: a count beyond an int is refused (the default), never wrapped.
    auto parsed = assist::ParseInt64InRange(configGet("defaultJobs"), INT32_MIN, INT32_MAX);
    int64_t value = parsed.ok() ? parsed.value : 5;
    if (value < 2) value = 1;
    jobs = static_cast<int>(value);
  }
  return jobs;
}

Error recursiveCommand::recursiveAction(const std::string& bucket, const std::string& prefix,
                                        const ListFunc& listFunc, const ErrorFunc& errorFunc,
                                        const RecordStartFunc& recordStartFunc, bool withMetrics) {
  (void)bucket;
  (void)prefix;
  const assist::TimePoint start = recordStartFunc ? recordStartFunc() : recordStart();
  resolveJobs();
  int cacheCount = 1000000;
  if (auto parsed = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), INT32_MIN, INT32_MAX);
      parsed.ok()) {
    cacheCount = static_cast<int>(parsed.value);
  }
  auto pool = concurrent::NewRoutinePool(jobs, cacheCount);
  std::shared_ptr<progress::SingleBarChan> bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  bar->SetTemplate(kRecursiveBarTemplate);
  bool started = false;
  if (force) {
    bar->Start();
    started = true;
  }
  ListResult listed = listFunc(*pool, bar.get());
  assist::doLog(assist::Level::INFO, "Total number is [%d]", listed.count);
  progress::SetTotalCount(listed.count);
  bar->SetTotalCount(listed.count);
  if (!started) bar->Start();
  pool->ShutDown();
  bar->WaitToFinished();
  if (withMetrics) {
    recordEndWithMetrics(start, listed.count);
  } else {
    recordEndAndCnt(start);
  }
  if (listed.err) {
    if (errorFunc) errorFunc(listed.err);
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

Error recursiveCommand::chooseAction(const KeyCheck& keyCheck, const BucketAction& bucketAction,
                                     const Confirmation& confirmation, const SingleAction& objectAction,
                                     const RecursiveAction& prefixAction,
                                     const RecordStartFunc& recordStartFunc) {
  auto [cloudUrl, err] = prepareCloudUrl();
  if (err) {
    printError(err);
    return InvalidArgsError;
  }
  CloudUrlParts parts = splitCloudUrl(cloudUrl);
  if (parts.err) {
    printError(parts.err);
    return InvalidArgsError;
  }
  if (keyCheck && !keyCheck(parts.key)) return InvalidArgsError;
  printStart();

  if (recursive) {
    if (Error ensureErr = chooseActionMakeEnsure(parts.bucket)) return ensureErr;
    Error result = prefixAction(parts.bucket, parts.key);
    endLogger();
    return result;
  }
  if (parts.key.empty() && bucketAction) return bucketAction(parts.bucket);
  if (confirmation && !force && !confirmation(parts.bucket, parts.key)) return Error();
  return chooseActionWithForceRecord(parts.bucket, parts.key, recordStartFunc, objectAction);
}

Error recursiveCommand::chooseActionMakeEnsure(const std::string& bucket) {
  if (!configGet("ak").empty() || !configGet("sk").empty()) {
    auto client = getMainClient();
    if (Error err = ensureBucketByClient(bucket, client.get())) {
      printError(err);
      assist::doLog(assist::Level::ERROR, "%s", err.Text());
      return CheckBucketStatusError;
    }
  }
  if (Error err = ensureOutputDirectory()) {
    printError(err);
    return InitializingError;
  }
  if (Error err = startLogger(false)) {
    printError(err);
    return InitializingError;
  }
  return Error();
}

Error recursiveCommand::chooseActionWithForceRecord(const std::string& bucket, const std::string& objectKey,
                                                    const RecordStartFunc& recordStartFunc,
                                                    const SingleAction& objectAction) {
  if (!forceRecord) return objectAction(bucket, objectKey, 0);
  if (Error err = chooseActionMakeEnsure(bucket)) return err;
  const assist::TimePoint start = recordStartFunc ? recordStartFunc() : recordStart();
  Error err = objectAction(bucket, objectKey, 1);
  if (err) {
    progress::AddFailedCount(1);
  } else {
    progress::AddSucceedCount(1);
  }
  recordEnd(start);
  endLogger();
  return err;
}

}  // namespace command
