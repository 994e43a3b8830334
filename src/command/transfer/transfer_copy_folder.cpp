// The folder copy: the source prefix is listed page by page (through the
// source endpoint with -crr) while a job pool copies the objects already
// listed, each through the copy driver of its kind.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "assist/log.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/transfer/engine_util.h"
#include "command/transfer/transfer.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

namespace {

constexpr char kCrrFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";
constexpr char kBytesFolderBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"tps\" }}";
constexpr char kCountFolderBarTemplate[] =
    "{{bar . | tpsBarColor}} {{percent . }} {{tps .}} {{counter . }} {{crtime . }}";

}  // namespace

std::string transferCommand::getCopyTaskParams(const std::string& listed, const std::string& dstPrefix,
                                               const std::string& cutPart) {
  std::string rest = listed;
  if (!cutPart.empty() && rest.rfind(cutPart, 0) == 0) rest = rest.substr(cutPart.size());
  std::string prefix = dstPrefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!rest.empty() && rest.front() == '/') rest = rest.substr(1);
  std::string dstKey = prefix + "/" + rest;
  if (!dstKey.empty() && dstKey.front() == '/') dstKey = dstKey.substr(1);
  return dstKey;
}

Error transferCommand::copyDir(const std::string& srcBucket, const std::string& srcPrefix,
                               const std::string& dstBucket, const std::string& dstPrefix,
                               const Metadata& meta, const std::string& aclType,
                               const std::string& storageClassType) {
  const assist::TimePoint start = recordStartFuncForCopy();
  auto pool = concurrent::NewRoutinePool(jobs, jobsCacheCount());
  auto bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  const bool bytes = crr || configTrue("showBytesForCopy");
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  if (crr) {
    bar->SetBytes(true);
    bar->SetTemplate(kCrrFolderBarTemplate);
    limiter = createRateLimiter();
  } else if (bytes) {
    bar->SetBytes(true);
    bar->SetTemplate(kBytesFolderBarTemplate);
  } else {
    bar->SetTemplate(kCountFolderBarTemplate);
  }
  if (force) bar->Start();

  std::string listPrefix = srcPrefix;
  std::string cutPart;
  if (flat) {
    if (!listPrefix.empty() && listPrefix.back() != '/') listPrefix += "/";
    cutPart = listPrefix;
  } else {
    std::string trimmed = srcPrefix;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    cutPart = slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
  }

  int64_t progressTotal = 0;
  int64_t barBytes = 0;
  int64_t objectCount = 0;
  Error listErr;
  std::string lastMarker;
  auto client = crr ? getCrrClient() : getMainClient();
  if (!client) {
    listErr = Error::New("the storage client is not initialised");
  } else {
    zek::ListObjectsInput input;
    input.Bucket = srcBucket;
    input.Prefix = listPrefix;
    input.MaxKeys = 1000;
    input.RequestPayer = payer;
    zek::ObjectPager pager(*client, input);
    bool stopped = false;
    while (!pager.done() && !isAborted() && !stopped) {
      const assist::TimePoint pageStart = assist::GetUtcNow();
      lastMarker = pager.marker();
      auto page = pager.Next();
      if (!page.ok()) {
        listErr = page.error();
        break;
      }
      assist::doLog(assist::Level::INFO,
                    "List objects in the bucket [%s] to copy successfully, cost [%d], request id [%s]",
                    srcBucket, costMillis(pageStart), page->RequestId);
      for (const zek::Content& content : page->Contents) {
        if (isAborted()) {
          stopped = true;
          break;
        }
        const std::string& listedKey = content.Key;
        if (Error refused = pager.check(listedKey)) {
          refuseListedKey(srcBucket, listedKey, content.Size, refused);
          objectCount += 1;
          continue;
        }
        const bool folderKey = !listedKey.empty() && listedKey.back() == '/';
        if ((!folderKey || matchFolder) && ifNotMatchDownload(listedKey, content.LastModified)) continue;
        const std::string dstKey = getCopyTaskParams(listedKey, dstPrefix, cutPart);
        if (dstKey.empty()) continue;
        if (!force &&
            !confirm(assist::Sprintf("Do you want copy key [%s] in the bucket [%s] to key [%s] in the "
                                     "bucket [%s] ? Please input (y/n) to confirm:",
                                     listedKey, srcBucket, dstKey, dstBucket))) {
          continue;
        }
        MetaContext srcMeta;
        srcMeta.Size = content.Size;
        srcMeta.ETag = content.ETag;
        srcMeta.LastModified = content.LastModified;
        const int64_t estimate = copyPartCountEstimate(content.Size);
        progressTotal += bytes ? content.Size : estimate;
        barBytes += content.Size > 0 ? content.Size : 1;
        objectCount += 1;
        if (crr) {
          pool->ExecuteFunc([this, srcBucket, listedKey, srcMeta, meta, dstBucket, dstKey, aclType,
                             storageClassType, bar, limiter]() -> std::any {
            int code = copyObjectCrrWithMetaContext(srcBucket, listedKey, "", &srcMeta, meta, Error(),
                                                    dstBucket, dstKey, aclType, storageClassType, bar,
                                                    limiter, kRecordReport, Error());
            return handleExecResultTransAction(std::any(code), srcMeta.Size, 1);
          });
        } else {
          pool->ExecuteFunc([this, srcBucket, listedKey, srcMeta, meta, dstBucket, dstKey, aclType,
                             storageClassType, bar, estimate, bytes]() -> std::any {
            int code = copyObjectWithMetaContext(srcBucket, listedKey, "", &srcMeta, meta, Error(), dstBucket,
                                                 dstKey, aclType, storageClassType, bar, kRecordReport,
                                                 estimate, Error());
            return handleExecResultTransAction(std::any(code), bytes ? srcMeta.Size : 0, 1);
          });
        }
      }
    }
    if (listErr) {
      // Reported below.
    } else {
      assist::doLog(assist::Level::INFO,
                    "List objects to copy finished, bucket [%s], prefix [%s], marker [%s]", srcBucket,
                    listPrefix, lastMarker);
    }
  }
  if (isAborted()) {
    assist::doLog(
        assist::Level::ERROR,
        "Abort to scan due to unexpected 4xx error, please check the failed manifest files to locate the "
        "root cause");
  }

  assist::doLog(assist::Level::INFO, "Number of objects to copy [%d]", objectCount);
  progress::SetTotalCount(objectCount);
  if (bytes) {
    progress::SetTotalStream(progressTotal);
    bar->SetTotalCount(barBytes);
  } else {
    bar->SetTotalCount(progressTotal);
    progress::SetTotalStream(-1);
  }
  if (!force) bar->Start();
  pool->ShutDown();
  bar->WaitToFinished();
  recordEndWithMetricsV2(start, objectCount, progress::GetSucceedStream(), progress::GetTotalStream());

  if (listErr) {
    logError(listErr, assist::Level::ERROR,
             assist::Sprintf("\nList objects from bucket [%s] to copy failed", srcBucket));
    return UncompeletedError;
  }
  return progress::GetFailedCount() < 1 ? Error() : UncompeletedError;
}

}  // namespace command
