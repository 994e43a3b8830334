// The helpers of the transfer files that still read the configuration or
// the command: the jobs cache size, a progress bar of one object's bytes and
// the multipart helpers on the command's client. The rest moved to the
// engine (engine/engine_util.h) and is included from here.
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
#include "command/transfer/upload.h"
#include "engine/engine_util.h"
#include "engine/part_plan.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"

namespace command {

// defaultJobsCacheCount (1 to INT32_MAX), else 1000000.
inline int jobsCacheCount() {
  auto parsed = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), 1, INT32_MAX);
  return parsed.ok() ? static_cast<int>(parsed.value) : 1000000;
}

// A bar of one object's bytes, for a caller that handed in none.
inline std::shared_ptr<progress::SingleBarChan> newOwnBar(int64_t size) {
  return newObjectBar(size, configTrue("showProgressBar"));
}

// Puts the plan of a new upload on disk before the upload is initiated (the
// record without an upload id), with the ids of the key's uploads already in
// progress, so that a run killed before the new id is written leaves the
// next one a way to find that upload (settleInitiation). False when the
// uploads cannot be listed: nothing is written and the plan goes unguarded.
template <class Record>
assist::Result<bool> recordPlanBeforeInitiation(const UploadRequests& cmd, const std::string& cpPath,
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
inline Error settleInitiation(const UploadRequests& cmd, const std::string& cpPath, const std::string& bucket,
                              const std::string& objectKey, const std::vector<std::string>& known) {
  if (Error err = cmd.abortUnknownUploads(bucket, objectKey, known)) return err;
  return removeCheckpointFile(cpPath);
}

// The first write of a checkpoint that names a just-initiated upload failed:
// nothing on disk names that upload, so it must not outlive the failure. The
// write error is returned, or the abort's when the upload could not be ended.
inline Error abortAfterFailedFirstFlush(const UploadRequests& cmd, const std::string& bucket,
                                        const std::string& objectKey, const std::string& uploadId,
                                        const Error& flushErr) {
  auto [gone, abortErr] = cmd.abortMultipartUpload(bucket, objectKey, uploadId);
  return gone ? flushErr : abortErr;
}

// Abandons a multipart upload: ends it on the service and deletes its
// checkpoint. `cause` is returned when both are done, else the failure that
// kept them (so that a later run can still finish the job).
inline Error abandonUpload(const UploadRequests& cmd, const std::string& bucket, const std::string& objectKey,
                           const std::string& uploadId, const std::string& cpPath, const Error& cause) {
  auto [gone, abortErr] = cmd.abortMultipartUpload(bucket, objectKey, uploadId);
  if (!gone) return abortErr;
  if (Error err = removeCheckpointFile(cpPath)) return err;
  return cause;
}

}  // namespace command
