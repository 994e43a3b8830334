/*
 * Holds the state and control flow shared by commands that act on one object or on a whole prefix.
 * The filter checks compile the patterns and the time range once, and the match methods then read
 * that compiled state for each entry. A run goes from URL parsing through the bucket probe and
 * report setup to either one action or a pooled listing, whose jobs report through the shared
 * progress counters. The flow reaches the client through LineHooks, so it names no particular
 * client when it prints errors or probes a bucket.
 */
#include "command/recursive.h"

#include <algorithm>
#include <chrono>

#include "assist/files.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/wildcard.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/result.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"

namespace command {

using assist::CheckBucketStatusError;
using assist::Error;
using assist::InitializingError;
using assist::InvalidArgsError;
using assist::UncompeletedError;

using engine::RecordMode;

// ---- Filters ----------------------------------------------------------------

void Recursion::init() {
  // The bounds gt and lt go back to 0 while timeRange keeps its text, so checkTimeRange has to run
  // after this and before any time match. The pattern lists are emptied along with their compiled
  // forms, because compilePatterns only appends.
  reports_.resetReport();
  scan.resetScan();
  gt = 0;
  lt = 0;
  includes.values().clear();
  excludes.values().clear();
  includeRegexs.clear();
  excludeRegexs.clear();
}

// Appends to `out` as it goes, so after a failure the patterns before the bad one are still in it.
// Callers have to stop on false and not match against the partial list.
bool Recursion::compilePatterns(const assist::StringSlice& patterns,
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

bool Recursion::checkInclude() {
  return compilePatterns(includes, &includeRegexs, "include");
}
bool Recursion::checkExclude() {
  return compilePatterns(excludes, &excludeRegexs, "exclude");
}

// An empty timeRange is valid and leaves the bounds alone, as matchLastModifiedTime then ignores
// them.
bool Recursion::checkTimeRange() {
  if (timeRange.empty()) return true;
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at every dash: "100-200" gives "100" and "200", and "100-" gives "100" and an empty
  // second part. A time that itself contains dashes yields more than two parts and is refused
  // below.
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
  // The bounds are stored before their order is checked, so a reversed range returns false with gt
  // and lt already changed.
  gt = *lower;
  lt = *upper;
  if (lt < gt) {
    printf("Error: The timeRange pattern [%s] is not well-formed, start time greater than end time.",
           timeRange);
    return false;
  }
  return true;
}

// The pattern has to cover the whole text, not just a part of it, and one matching pattern is
// enough. With no patterns everything is included, whereas matchExclude then excludes nothing.
bool Recursion::matchInclude(const std::string& text) const {
  if (includeRegexs.empty()) return true;
  for (const auto& re : includeRegexs) {
    if (RE2::FullMatch(text, *re)) return true;
  }
  return false;
}

bool Recursion::matchExclude(const std::string& text) const {
  for (const auto& re : excludeRegexs) {
    if (RE2::FullMatch(text, *re)) return true;
  }
  return false;
}

bool Recursion::matchLastModifiedTime(assist::TimePoint t) const {
  if (timeRange.empty()) return true;
  const int64_t seconds = assist::ToUnixSeconds(t);
  // Both ends are inclusive and compared in whole seconds: with bounds 100 and 200, second 200
  // passes and 201 does not.
  return gt <= seconds && seconds <= lt;
}

bool Recursion::matchUploadTimeRange(const struct stat& info) const {
  // The `at` option swaps the access time in for the modification time; the same gt and lt bounds
  // apply to either.
  if (at) return matchLastAccessTime(assist::GetFileAccessTime(&info));
  const auto modified =
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return matchLastModifiedTime(assist::TimePoint(modified));
}

// True means skip. An exclude match wins even when an include pattern matches the same text.
bool Recursion::ifNotMatchDownload(const std::string& text, assist::TimePoint lastModified) const {
  if (matchExclude(text)) return true;
  if (!matchInclude(text)) return true;
  return !matchLastModifiedTime(lastModified);
}

// ---- Bucket version -----------------------------------------------------------

std::string Recursion::checkBucketVersion(const std::string& bucket) {
  // Answers from the map first, so a bucket costs one request however many objects ask about it.
  if (auto it = bucketsVersionMap.find(bucket); it != bucketsVersionMap.end()) return it->second;
  Error err;
  std::string version;
  if (auto client = frame_.getMainClient()) {
    zek::GetBucketMetadataInput input;
    input.Bucket = bucket;
    input.RequestPayer = frame_.payer;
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
    assist::DoLog(assist::Level::WARN,
                  "Check the status of bucket [%s] failed, set bucket version to [%v], %s", bucket, "unknown",
                  err.Text());
    version = "unknown";
  }
  // Failures are stored too, so "unknown" sticks and the request is not repeated. The map is
  // written without a lock here, so calls must not overlap.
  bucketsVersionMap[bucket] = version;
  return version;
}

// ---- Listings -------------------------------------------------------------------

void Recursion::bookRefusedEntry(const std::string& bucket, const std::string& objectKey,
                                 const std::string& idField, const Error& why) {
  assist::DoLog(assist::Level::ERROR, "Bucket [%s], %s", bucket, why.Text());
  // The failed logger may be null; the entry is still counted below.
  if (reports_.failedLogger) {
    reports_.failedLogger->doRecord("Bucket [%s], key [%s], %s, n/a, n/a, n/a, error message [%s], n/a",
                                    bucket, objectKey, idField, why.Text());
  }
  // The listing adds a refused entry to its own count, so it must be counted as finished here or
  // the finished count would stay below the total.
  progress::AddFinishedCount(1);
  progress::AddFailedCount(1);
}

// ---- Flow of a recursive run -----------------------------------------------------

int Recursion::resolveJobs() {
  if (jobs < 1) {
    // Range-checked: a count beyond an int is refused (the default), never wrapped.
    auto parsed = assist::ParseInt64InRange(configGet("defaultJobs"), INT32_MIN, INT32_MAX);
    // An unusable defaultJobs gives 5, while a parsed 1, 0 or -3 gives 1, so there is at least one
    // worker. The result is kept in `jobs`, and later calls return it unchanged.
    int64_t value = parsed.ok() ? parsed.value : 5;
    if (value < 2) value = 1;
    jobs = static_cast<int>(value);
  }
  return jobs;
}

Error Recursion::recursiveAction(const std::string& bucket, const std::string& prefix,
                                 const ListFunc& listFunc, const ErrorFunc& errorFunc,
                                 const RecordStartFunc& recordStartFunc, bool withMetrics) {
  (void)bucket;
  (void)prefix;
  const assist::TimePoint start = recordStartFunc ? recordStartFunc() : reports_.recordStart();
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
  // Without `force` the listing may stop at confirmation prompts, so the bar then starts only once
  // the listing is over.
  if (force) {
    bar->Start();
    started = true;
  }
  // Lists on the calling thread and submits jobs as it goes, so jobs can already be running before
  // the total is known.
  ListResult listed = listFunc(*pool, bar.get());
  assist::DoLog(assist::Level::INFO, "Total number is [%d]", listed.count);
  // The total includes refused entries but not filtered or declined ones: 3 submitted and 1
  // refused give 4. It has to be set before the wait on the bar.
  progress::SetTotalCount(listed.count);
  bar->SetTotalCount(listed.count);
  if (!started) bar->Start();
  pool->ShutDown();
  bar->WaitToFinished();
  if (withMetrics) {
    reports_.recordEndWithMetrics(start, listed.count);
  } else {
    reports_.recordEndAndCnt(start);
  }
  // A listing error outranks the job results, even if every submitted job succeeded. An aborted
  // listing returns no error, so its outcome rests on the failed count.
  if (listed.err) {
    if (errorFunc) errorFunc(listed.err);
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

// The hooks capture `this` and must not outlive the object. The client is fetched at probe time,
// and the local pointer holds it during the probe.
Recursion::LineHooks Recursion::v2Hooks() {
  return {[](const Error& err) { printError(err); },
          [this](const std::string& bucket) {
            auto client = frame_.getMainClient();
            return frame_.ensureBucketByClient(bucket, client.get());
          }};
}

Error Recursion::chooseAction(const KeyCheck& keyCheck, const BucketAction& bucketAction,
                              const Confirmation& confirmation, const SingleAction& objectAction,
                              const RecursiveAction& prefixAction, const RecordStartFunc& recordStartFunc) {
  return chooseActionOn(v2Hooks(), keyCheck, bucketAction, confirmation, objectAction, prefixAction,
                        recordStartFunc);
}

Error Recursion::chooseActionMakeEnsure(const std::string& bucket) {
  return makeEnsureOn(v2Hooks(), bucket);
}

Error Recursion::chooseActionWithForceRecord(const std::string& bucket, const std::string& objectKey,
                                             const RecordStartFunc& recordStartFunc,
                                             const SingleAction& objectAction) {
  return withForceRecordOn(v2Hooks(), bucket, objectKey, recordStartFunc, objectAction);
}

Error Recursion::chooseActionOn(const LineHooks& line, const KeyCheck& keyCheck,
                                const BucketAction& bucketAction, const Confirmation& confirmation,
                                const SingleAction& objectAction, const RecursiveAction& prefixAction,
                                const RecordStartFunc& recordStartFunc) {
  auto [cloudUrl, err] = frame_.prepareCloudUrl();
  if (err) {
    line.printErr(err);
    return InvalidArgsError;
  }
  CloudUrlParts parts = splitCloudUrl(cloudUrl);
  if (parts.err) {
    line.printErr(parts.err);
    return InvalidArgsError;
  }
  // A refusal prints nothing here, so keyCheck has to tell the user why itself.
  if (keyCheck && !keyCheck(parts.key)) return InvalidArgsError;
  frame_.printStart();

  if (recursive) {
    // The loggers are started here and closed after prefixAction, whether it succeeds or fails.
    if (Error ensureErr = makeEnsureOn(line, parts.bucket)) return ensureErr;
    Error result = prefixAction(parts.bucket, parts.key);
    reports_.endLogger();
    return result;
  }
  // Without a bucketAction an empty key falls through and reaches objectAction as it is.
  if (parts.key.empty() && bucketAction) return bucketAction(parts.bucket);
  // Declining the prompt counts as success, and no report has been started by then.
  if (confirmation && !force && !confirmation(parts.bucket, parts.key)) return Error();
  return withForceRecordOn(line, parts.bucket, parts.key, recordStartFunc, objectAction);
}

Error Recursion::makeEnsureOn(const LineHooks& line, const std::string& bucket) {
  // With neither key configured the probe is skipped. Otherwise it runs first, so a bucket that
  // fails it leaves no output directory or report started by this call.
  if (!configGet("ak").empty() || !configGet("sk").empty()) {
    if (Error err = line.probe(bucket)) {
      line.printErr(err);
      assist::DoLog(assist::Level::ERROR, "%s", err.Text());
      return CheckBucketStatusError;
    }
  }
  if (Error err = reports_.ensureOutputDirectory()) {
    line.printErr(err);
    return InitializingError;
  }
  if (Error err = reports_.startLogger(false)) {
    line.printErr(err);
    return InitializingError;
  }
  return Error();
}

Error Recursion::withForceRecordOn(const LineHooks& line, const std::string& bucket,
                                   const std::string& objectKey, const RecordStartFunc& recordStartFunc,
                                   const SingleAction& objectAction) {
  // Without forceRecord the action runs on the console alone, with no bucket probe, report files
  // or counting.
  if (!reports_.forceRecord) return objectAction(bucket, objectKey, RecordMode::Console);
  if (Error err = makeEnsureOn(line, bucket)) return err;
  const assist::TimePoint start = recordStartFunc ? recordStartFunc() : reports_.recordStart();
  Error err = objectAction(bucket, objectKey, RecordMode::Both);
  // The outcome is counted before recordEnd, so the summary can include it. A failed action still
  // closes the report before its error is returned.
  if (err) {
    progress::AddFailedCount(1);
  } else {
    progress::AddSucceedCount(1);
  }
  reports_.recordEnd(start);
  reports_.endLogger();
  return err;
}

}  // namespace command
