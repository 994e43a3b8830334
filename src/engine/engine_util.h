// Small helpers that the transfer engine's files share: timing, error
// wrapping, flags of part runs, a wait hint, a progress bar of one object's
// bytes and the initiation and completion of multipart uploads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/log.h"
#include "assist/timeutil.h"
#include "engine/checkpoint.h"
#include "engine/errors.h"
#include "engine/host.h"
#include "progress/bar_handle.h"
#include "progress/context.h"
#include "zek/client.h"

namespace engine {

// Milliseconds since `start`.
inline int64_t costMillis(assist::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(assist::GetUtcNow() - start).count();
}

// `err` carrying the request id of the reply that failed.
inline assist::Error wrapWithRequestId(const assist::Error& err, const std::string& requestId) {
  return assist::Error(std::make_shared<ErrorWrapper>(err, requestId));
}

inline int64_t unixSeconds(assist::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An ETag without its surrounding quotes.
inline std::string unquote(const std::string& etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

// "?versionId=" and the version, or nothing for the current version: what
// follows an object's URL in the console and report lines.
inline std::string versionIdSuffix(const std::string& versionId) {
  return versionId.empty() ? std::string() : "?versionId=" + versionId;
}

// The HTTP status of a service error, of either client line; 0 for any other
// failure.
inline int serviceStatus(const assist::Error& err) {
  const auto* service = err.As<assist::ServiceErrorDetail>();
  return service ? service->status() : 0;
}

// Whether `err` is a service error with this HTTP status.
inline bool hasStatus(const assist::Error& err, int status) {
  return serviceStatus(err) == status && status != 0;
}

// Sets a flag of a part run once; a null flag is ignored.
inline void raise(std::atomic<int32_t>* flag) {
  if (!flag) return;
  int32_t expected = 0;
  flag->compare_exchange_strong(expected, 1);
}

// The busy hint of a wait of a transfer that owns its bar (no caller shows
// anything of it): drawn until the end of the scope, then wiped, so that the
// lines printed after it stay as they were.
class WaitHint {
 public:
  WaitHint(ProgressRole& progress, bool show, const std::string& message) {
    if (!show) return;
    HintText text;
    text.message = message;
    text.wipe = true;
    hint_ = progress.startHint(text);
  }
  WaitHint(const WaitHint&) = delete;
  WaitHint& operator=(const WaitHint&) = delete;
  ~WaitHint() {
    if (hint_) hint_->end();
  }

 private:
  std::unique_ptr<BusyHint> hint_;
};

inline constexpr char kOwnBarTemplate[] =
    "{{bar . | speedBarColor }} {{percent . }} {{cspeed . | speedColor }} {{counter . \"stream\"}} "
    "{{crtime . \"stream\"}}";

// A bar of one object's bytes, for a caller that handed in none; shown when
// `show` (showProgressBar).
inline std::shared_ptr<progress::SingleBarChan> newObjectBar(ProgressRole& progress, int64_t size,
                                                             bool show) {
  auto bar = progress.newBar(show);
  bar->SetTemplate(kOwnBarTemplate);
  bar->SetBytes(true);
  bar->SetTotalCount(size);
  progress::SetTotalStream(size);
  return bar;
}

// After a failed initiation: a refusal of the service started nothing, so
// the plan's record goes; after any other failure the upload may exist, and
// the record stays for the next run to settle.
inline void afterFailedInitiation(LocalFiles& files, const std::string& cpPath, bool planRecorded,
                                  const assist::Error& err) {
  if (!planRecorded || serviceStatus(err) == 0) return;
  if (assist::Error removeErr = removeCheckpointFile(files, cpPath)) {
    assist::DoLog(assist::Level::WARN, "Remove checkpoint file [%s] failed, %s", cpPath, removeErr.Text());
  }
}

// Initiates the multipart upload of a new plan whose record is on disk as
// far as `planRecorded` says and puts its id in `record`; on a failure the
// record is settled (afterFailedInitiation) and the error returned.
template <class Record>
assist::Error initiateRecordedPlan(LocalFiles& files, zek::ZekClient& client,
                                   const zek::InitiateMultipartUploadInput& input, const std::string& cpPath,
                                   Record& record, bool planRecorded) {
  auto initiated = client.InitiateMultipartUpload(input);
  if (!initiated.ok()) {
    afterFailedInitiation(files, cpPath, planRecorded, initiated.error());
    return initiated.error();
  }
  assist::DoLog(assist::Level::DEBUG,
                "Initiate multipart upload [%s] in the bucket [%s] successfully, request id [%s]", input.Key,
                input.Bucket, initiated->RequestId);
  record.UploadId = initiated->UploadId;
  return assist::Error();
}

// Completes a multipart upload from the parts of its record (each with its
// PartNumber and ETag) and logs the success.
template <class Parts>
assist::Result<zek::CompleteMultipartUploadOutput> completeParts(
    zek::ZekClient& client, const std::string& bucket, const std::string& objectKey,
    const std::string& uploadId, const std::string& payer, const Parts& parts) {
  zek::CompleteMultipartUploadInput complete;
  complete.Bucket = bucket;
  complete.Key = objectKey;
  complete.UploadId = uploadId;
  complete.RequestPayer = payer;
  for (const auto& part : parts) {
    zek::Part p;
    p.PartNumber = part.PartNumber;
    p.ETag = part.ETag;
    complete.Parts.push_back(p);
  }
  auto completed = client.CompleteMultipartUpload(complete);
  if (completed.ok()) {
    assist::DoLog(assist::Level::DEBUG,
                  "Complete multipart upload [%s] in the bucket [%s] successfully, request id [%s]",
                  objectKey, bucket, completed->RequestId);
  }
  return completed;
}

}  // namespace engine
