// The base of every command that acts on one object or, with -r, on every
// object under a prefix: include/exclude and time-range filters, the paged
// listings that feed a task pool, and the common flow of such a run.
#pragma once

#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/flagset.h"
#include "assist/timeutil.h"
#include "command/report.h"
#include "engine/scan.h"
#include "engine/service.h"
#include "zek/model.h"
#include "zek/pager.h"
#include "zekv3/client.h"

namespace concurrent {
class Pool;
}
namespace progress {
class SingleBarChan;
}

namespace command {

// The template of the bar of counted jobs.
inline constexpr char kRecursiveBarTemplate[] =
    "{{bar . | tpsBarColor}} {{percent . }} {{tps .}} {{counter . }} {{crtime . }}";

// The count of a listing and its error.
struct ListResult {
  int64_t count = 0;
  assist::Error err;
};

// The recursion of a command over a prefix, a part the command holds as a
// member beside its report files (`Recursion rec_{*this, reports_};`): the
// option fields of -r, -f, -j and the filters, the listings and the flow of
// a run, on the v2 line and (the ...New twins, recursive_v3.cpp) the v3
// line. The state of a folder scan of the engine is its `scan` member.
class Recursion {
 public:
  Recursion(DefaultCommand& frame, ReportFiles& reports) : frame_(frame), reports_(reports) {}
  Recursion(const Recursion&) = delete;
  Recursion& operator=(const Recursion&) = delete;

  // The engine's scan state of this command's runs.
  engine::ScanContext scan;
  DefaultCommand& frame() const { return frame_; }
  ReportFiles& reports() const { return reports_; }

  bool recursive = false;
  bool force = false;
  bool matchFolder = false;
  int jobs = 0;
  std::map<std::string, std::string> bucketsVersionMap;
  std::string timeRange;
  bool at = false;
  bool disableDirObject = false;
  int64_t gt = 0;
  int64_t lt = 0;
  assist::StringSlice includes;
  assist::StringSlice excludes;
  std::vector<std::shared_ptr<const RE2>> includeRegexs;
  std::vector<std::shared_ptr<const RE2>> excludeRegexs;

  // Prepares the record for a run; option fields keep their values.
  void init();

  // Compile the -include / -exclude patterns; false (after printing the
  // error) at the first pattern that does not compile.
  bool checkInclude();
  bool checkExclude();
  // Reads -timeRange "time1-time2" into gt and lt; false after printing.
  bool checkTimeRange();

  bool matchInclude(const std::string& text) const;
  bool matchExclude(const std::string& text) const;
  bool matchLastModifiedTime(assist::TimePoint t) const;
  bool matchLastAccessTime(assist::TimePoint t) const { return matchLastModifiedTime(t); }
  bool matchUploadTimeRange(const struct stat& info) const;
  // True when a listing entry is to be left out of a download.
  bool ifNotMatchDownload(const std::string& text, assist::TimePoint lastModified) const;

  // The service version of the bucket, asked once per bucket per run;
  // "unknown" when it cannot be had.
  std::string checkBucketVersion(const std::string& bucket);

  using ObjectAction = std::function<bool(const std::string& bucket, const std::string& key)>;
  using VersionAction =
      std::function<bool(const std::string& bucket, const std::string& key, const std::string& versionId)>;
  using ContentFilter = std::function<bool(const zek::Content&)>;
  using VersionFilter = std::function<bool(const zek::Version&)>;
  using DeleteMarkerFilter = std::function<bool(const zek::DeleteMarker&)>;

  // Lists every object under the prefix page by page and hands each one
  // that passes the filter (and the prompt, without -f) to the pool.
  ListResult submitListObjectsTask(const std::string& bucket, const std::string& prefix,
                                   const std::string& actionName, concurrent::Pool& pool,
                                   progress::SingleBarChan* bar, const ObjectAction& objectAction,
                                   const ContentFilter& filter);
  // The same over object versions (and delete markers when asked).
  ListResult submitListVersionsTask(const std::string& bucket, const std::string& prefix,
                                    const std::string& actionName, concurrent::Pool& pool,
                                    progress::SingleBarChan* bar, const VersionAction& versionAction,
                                    const VersionFilter& versionFilter,
                                    const DeleteMarkerFilter& deleteMarkerFilter, bool includeDeleteMarkers);

  // Books a listed entry that its walk refused (zek::CheckListedKey) as a
  // failed job of the run: counted as finished and failed, nothing sent for
  // it, and a failed-report line in the layout of objectAction's, whose
  // third column is `idField` ("n/a", "version id [..]", ...).
  void bookRefusedEntry(const std::string& bucket, const std::string& objectKey, const std::string& idField,
                        const assist::Error& why);

  using ListFunc = std::function<ListResult(concurrent::Pool& pool, progress::SingleBarChan* bar)>;
  using ErrorFunc = std::function<void(const assist::Error& err)>;
  using RecordStartFunc = std::function<assist::TimePoint()>;

  // The flow of a recursive run: report headers, pool, bar, listing, totals,
  // summary. UncompeletedError when the listing failed or any job failed.
  assist::Error recursiveAction(const std::string& bucket, const std::string& prefix,
                                const ListFunc& listFunc, const ErrorFunc& errorFunc,
                                const RecordStartFunc& recordStartFunc, bool withMetrics);

  using KeyCheck = std::function<bool(const std::string& key)>;
  using BucketAction = std::function<assist::Error(const std::string& bucket)>;
  using Confirmation = std::function<bool(const std::string& bucket, const std::string& key)>;
  using SingleAction = std::function<assist::Error(const std::string& bucket, const std::string& key,
                                                   engine::RecordMode mode)>;
  using RecursiveAction = std::function<assist::Error(const std::string& bucket, const std::string& prefix)>;

  // The whole flow of a command that takes one cloud URL.
  assist::Error chooseAction(const KeyCheck& keyCheck, const BucketAction& bucketAction,
                             const Confirmation& confirmation, const SingleAction& objectAction,
                             const RecursiveAction& prefixAction, const RecordStartFunc& recordStartFunc);
  assist::Error chooseActionMakeEnsure(const std::string& bucket);
  assist::Error chooseActionWithForceRecord(const std::string& bucket, const std::string& objectKey,
                                            const RecordStartFunc& recordStartFunc,
                                            const SingleAction& objectAction);

  // The number of object-pool workers of this run (-j, else defaultJobs).
  int resolveJobs();

  // --- the v3 line's twins (recursive_v3.cpp) --------------------------------
  // They talk to the main v3 client, carry -payer as a header option,
  // recognise the v3 line's service error and print with printErrorNew.

  // A quota query on the bucket through `client`: success, or a refusal with
  // a status from 300 to 499 other than 404 and 408, proves the bucket.
  assist::Error ensureBucketByClientNew(const std::string& bucket, const zekv3::ZekClient& client) const;
  // The file-interface status of the bucket from a bucket HEAD: "enabled",
  // "disabled", or "unknown" (with an error unless the bucket was proven).
  FSStatusResult checkBucketFSStatusNew(const std::string& bucket) const;
  // The abort rule of checkAbort on a v3 error.
  engine::ErrorInfo checkAbortNew(const assist::Error& err, const std::vector<int>& statuses);
  ListResult submitListObjectsTaskNew(const std::string& bucket, const std::string& prefix,
                                      const std::string& actionName, concurrent::Pool& pool,
                                      progress::SingleBarChan* bar, const ObjectAction& objectAction,
                                      const ContentFilter& filter);
  ListResult submitListVersionsTaskNew(const std::string& bucket, const std::string& prefix,
                                       const std::string& actionName, concurrent::Pool& pool,
                                       progress::SingleBarChan* bar, const VersionAction& versionAction,
                                       const VersionFilter& versionFilter,
                                       const DeleteMarkerFilter& deleteMarkerFilter,
                                       bool includeDeleteMarkers);
  assist::Error chooseActionNew(const KeyCheck& keyCheck, const BucketAction& bucketAction,
                                const Confirmation& confirmation, const SingleAction& objectAction,
                                const RecursiveAction& prefixAction, const RecordStartFunc& recordStartFunc);

 protected:
  // What the flow of chooseAction asks of a client line: how its errors
  // print and how a bucket is probed.
  struct LineHooks {
    std::function<void(const assist::Error&)> printErr;
    std::function<assist::Error(const std::string& bucket)> probe;
  };
  assist::Error chooseActionOn(const LineHooks& line, const KeyCheck& keyCheck,
                               const BucketAction& bucketAction, const Confirmation& confirmation,
                               const SingleAction& objectAction, const RecursiveAction& prefixAction,
                               const RecordStartFunc& recordStartFunc);
  assist::Error makeEnsureOn(const LineHooks& line, const std::string& bucket);
  assist::Error withForceRecordOn(const LineHooks& line, const std::string& bucket,
                                  const std::string& objectKey, const RecordStartFunc& recordStartFunc,
                                  const SingleAction& objectAction);

 private:
  LineHooks v2Hooks();
  bool compilePatterns(const assist::StringSlice& patterns, std::vector<std::shared_ptr<const RE2>>* out,
                       const char* kind);

  DefaultCommand& frame_;
  ReportFiles& reports_;
};

}  // namespace command
