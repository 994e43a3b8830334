// Small helpers that the transfer engine's files share: timing, error
// wrapping, flags of part runs, the jobs cache size and a progress bar of
// one object's bytes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/hint.h"
#include "assist/log.h"
#include "assist/text.h"
#include "assist/timeutil.h"
#include "command/command.h"
#include "command/config_file.h"
#include "command/transfer/checkpoint.h"
#include "command/transfer/parts.h"
#include "command/transfer/transfer.h"
#include "engine/part_plan.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"

namespace command {

// Milliseconds since `start`.
inline int64_t costMillis(assist::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(assist::GetUtcNow() - start).count();
}

// `err` carrying the request id of the reply that failed.
inline Error wrapWithRequestId(const Error& err, const std::string& requestId) {
  return Error(std::make_shared<errorWrapper>(err, requestId));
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
inline int serviceStatus(const Error& err) {
  const auto* service = err.As<assist::ServiceErrorDetail>();
  return service ? service->status() : 0;
}

// Whether `err` is a service error with this HTTP status.
inline bool hasStatus(const Error& err, int status) {
  return serviceStatus(err) == status && status != 0;
}

// Sets a flag of a part run once; a null flag is ignored.
inline void raise(std::atomic<int32_t>* flag) {
  if (!flag) return;
  int32_t expected = 0;
  flag->compare_exchange_strong(expected, 1);
}

// defaultJobsCacheCount (1 to INT32_MAX), else 1000000.
inline int jobsCacheCount() {
  auto parsed = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), 1, INT32_MAX);
  return parsed.ok() ? static_cast<int>(parsed.value) : 1000000;
}

// The busy hint of a wait of a transfer that owns its bar (no caller shows
// anything of it): drawn until the end of the scope, then wiped, so that the
// lines printed after it stay as they were.
class waitHint {
 public:
  waitHint(bool show, const std::string& message) {
    if (!show) return;
    hint_ = std::make_unique<assist::HintV2>();
    hint_->Message = message;
    hint_->Terminator = "\r" + std::string(message.size() + 3, ' ') + "\r";
    hint_->Start();
  }
  waitHint(const waitHint&) = delete;
  waitHint& operator=(const waitHint&) = delete;
  ~waitHint() {
    if (hint_) hint_->End();
  }

 private:
  std::unique_ptr<assist::HintV2> hint_;
};

// A bar of one object's bytes, for a caller that handed in none.
inline std::shared_ptr<progress::SingleBarChan> newOwnBar(int64_t size) {
  auto bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  bar->SetTemplate(kOwnBarTemplate);
  bar->SetBytes(true);
  bar->SetTotalCount(size);
  progress::SetTotalStream(size);
  return bar;
}

// The first write of a checkpoint that names a just-initiated multipart
// upload. When it fails, nothing on disk names that upload, so it must not
// outlive the failure: it is aborted, and the write error (or the abort's,
// when the upload could not be ended) is returned.
template <class Record>
Error flushNewUploadCheckpoint(transferCommand& cmd, CheckpointWriter<Record>& writer,
                               const std::string& bucket, const std::string& objectKey,
                               const std::string& uploadId) {
  Error err = writer.Flush();
  if (!err) return err;
  auto [gone, abortErr] = cmd.abortMultipartUpload(bucket, objectKey, uploadId);
  return gone ? err : abortErr;
}

// Puts the plan of a new upload on disk before the upload is initiated (the
// record without an upload id), with the ids of the key's uploads already in
// progress, so that a run killed before the new id is written leaves the
// next one a way to find that upload (settleInitiation). False when the
// uploads cannot be listed: nothing is written and the plan goes unguarded.
template <class Record>
assist::Result<bool> recordPlanBeforeInitiation(const transferCommand& cmd, const std::string& cpPath,
                                                Record record, const std::string& bucket,
                                                const std::string& objectKey) {
  auto known = cmd.uploadIdsOf(bucket, objectKey);
  if (!known.ok()) {
    assist::doLog(assist::Level::WARN, "List the uploads of key [%s] in the bucket [%s] failed, %s",
                  objectKey, bucket, known.error().Text());
    return false;
  }
  record.UploadId.clear();
  record.KnownUploadIds = std::move(*known);
  if (Error err = recordCheckpointFile(cpPath, record)) return err;
  return true;
}

// Settles the record of a run killed while it initiated its upload: the
// uploads of the key that the record does not know are aborted, then the
// record is removed.
inline Error settleInitiation(const transferCommand& cmd, const std::string& cpPath,
                              const std::string& bucket, const std::string& objectKey,
                              const std::vector<std::string>& known) {
  if (Error err = cmd.abortUnknownUploads(bucket, objectKey, known)) return err;
  return removeCheckpointFile(cpPath);
}

// After a failed initiation: a refusal of the service started nothing, so
// the plan's record goes; after any other failure the upload may exist, and
// the record stays for the next run to settle.
inline void afterFailedInitiation(const std::string& cpPath, bool planRecorded, const Error& err) {
  if (!planRecorded || serviceStatus(err) == 0) return;
  if (Error removeErr = removeCheckpointFile(cpPath)) {
    assist::doLog(assist::Level::WARN, "Remove checkpoint file [%s] failed, %s", cpPath, removeErr.Text());
  }
}

// Initiates the multipart upload of a new plan whose record is on disk as
// far as `planRecorded` says and puts its id in `record`; on a failure the
// record is settled (afterFailedInitiation) and the error returned.
template <class Record>
Error initiateRecordedPlan(zek::ZekClient& client, const zek::InitiateMultipartUploadInput& input,
                           const std::string& cpPath, Record& record, bool planRecorded) {
  auto initiated = client.InitiateMultipartUpload(input);
  if (!initiated.ok()) {
    afterFailedInitiation(cpPath, planRecorded, initiated.error());
    return initiated.error();
  }
  assist::doLog(assist::Level::DEBUG,
                "Initiate multipart upload [%s] in the bucket [%s] successfully, request id [%s]", input.Key,
                input.Bucket, initiated->RequestId);
  record.UploadId = initiated->UploadId;
  return Error();
}

// The first write of a checkpoint that names a just-initiated upload failed:
// nothing on disk names that upload, so it must not outlive the failure. The
// write error is returned, or the abort's when the upload could not be ended.
inline Error abortAfterFailedFirstFlush(transferCommand& cmd, const std::string& bucket,
                                        const std::string& objectKey, const std::string& uploadId,
                                        const Error& flushErr) {
  auto [gone, abortErr] = cmd.abortMultipartUpload(bucket, objectKey, uploadId);
  return gone ? flushErr : abortErr;
}

// Initiates the multipart upload of a new plan (initiateRecordedPlan) and
// writes the record again with the upload's id. Returns the writer that
// keeps the checkpoint from then on; on a failure the record is settled
// (afterFailedInitiation, flushNewUploadCheckpoint) and the error returned.
template <class Record>
assist::Result<std::unique_ptr<CheckpointWriter<Record>>> initiateRecordedUpload(
    transferCommand& cmd, zek::ZekClient& client, const zek::InitiateMultipartUploadInput& input,
    const std::string& cpPath, Record& record, bool planRecorded) {
  if (Error err = initiateRecordedPlan(client, input, cpPath, record, planRecorded)) return err;
  auto writer = std::make_unique<CheckpointWriter<Record>>(cpPath, record, cmd.checkpointFlushPolicy);
  if (Error err = flushNewUploadCheckpoint(cmd, *writer, input.Bucket, input.Key, record.UploadId))
    return err;
  return writer;
}

// Abandons a multipart upload: ends it on the service and deletes its
// checkpoint. `cause` is returned when both are done, else the failure that
// kept them (so that a later run can still finish the job).
inline Error abandonUpload(transferCommand& cmd, const std::string& bucket, const std::string& objectKey,
                           const std::string& uploadId, const std::string& cpPath, const Error& cause) {
  auto [gone, abortErr] = cmd.abortMultipartUpload(bucket, objectKey, uploadId);
  if (!gone) return abortErr;
  if (Error err = removeCheckpointFile(cpPath)) return err;
  return cause;
}

// What the parts of one upload or copy left: when they were stopped, the
// upload is abandoned (`abandon`, given the first error or AbortError);
// else the first error, if any.
inline Error partRunError(PartRunState& state, const std::function<Error(const Error&)>& abandon) {
  if (state.abort.load() == 1) {
    Error first = state.error();
    return abandon(first ? first : AbortError);
  }
  return state.error();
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
    assist::doLog(assist::Level::DEBUG,
                  "Complete multipart upload [%s] in the bucket [%s] successfully, request id [%s]",
                  objectKey, bucket, completed->RequestId);
  }
  return completed;
}

}  // namespace command
