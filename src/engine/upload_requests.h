// The requests around a multipart upload on the run's client, and the
// steps that keep its plan on disk safe from a kill: recorded before the
// upload is initiated, settled by the next run, abandoned as one step.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/log.h"
#include "engine/checkpoint.h"
#include "engine/errors.h"
#include "engine/job.h"
#include "engine/run.h"

namespace zek {
class ZekClient;
}

namespace engine {

// The requests around an upload on one client (all with `payer`); each
// gives "no client" when there is none. A failed abort whose status is named
// in `abortStatuses` counts as gone (abortsOnStatus).
class UploadRequests {
 public:
  // `files` keep the checkpoints the requests settle.
  UploadRequests(std::shared_ptr<zek::ZekClient> client, std::string payer, std::string abortStatuses,
                 LocalFiles& files = systemFiles())
      : client_(std::move(client)),
        payer_(std::move(payer)),
        abortStatuses_(std::move(abortStatuses)),
        files_(&files) {}

  LocalFiles& files() const { return *files_; }

  // The incremental rule of an upload: (upload needed, error).
  std::pair<bool, assist::Error> ensureKeyForFile(const std::string& bucket, const std::string& objectKey,
                                                  const struct stat& info) const;
  // (upload gone, error): gone also when the service refused with a status
  // of the abort list.
  std::pair<bool, assist::Error> abortMultipartUpload(const std::string& bucket, const std::string& objectKey,
                                                      const std::string& uploadId) const;
  // Drops a checkpoint of a run in parts that cannot be resumed: its upload
  // (when the record names one) is aborted, then the file removed. An error
  // when the upload stays or the file cannot be removed.
  assist::Error dropCheckpoint(const std::string& cpPath, const std::string& bucket,
                               const std::string& objectKey, const std::string& uploadId) const;
  // The ids of the multipart uploads in progress for exactly this key.
  assist::Result<std::vector<std::string>> uploadIdsOf(const std::string& bucket,
                                                       const std::string& objectKey) const;
  // Aborts the uploads in progress for the key that `known` does not hold
  // and that have no part yet: what a run killed between initiating its
  // upload and recording the id left behind. An error when one stays.
  assist::Error abortUnknownUploads(const std::string& bucket, const std::string& objectKey,
                                    const std::vector<std::string>& known) const;
  assist::Result<std::string> deleteObject(const std::string& bucket, const std::string& objectKey,
                                           const std::string& version) const;
  assist::Result<std::string> setObjectMd5(const std::string& bucket, const std::string& objectKey,
                                           const std::string& version, const std::string& md5,
                                           const Metadata& meta) const;

 private:
  std::shared_ptr<zek::ZekClient> client_;
  std::string payer_;
  std::string abortStatuses_;
  LocalFiles* files_;
};

// The requests of the run's main client.
inline UploadRequests uploadRequests(const TransferRun& run) {
  return UploadRequests(run.client(), run.settings().payer, run.settings().abortStatuses, run.files());
}

// Puts the plan of a new upload on disk before the upload is initiated (the
// record without an upload id), with the ids of the key's uploads already in
// progress, so that a run killed before the new id is written leaves the
// next one a way to find that upload (settleInitiation). False when the
// uploads cannot be listed: nothing is written and the plan goes unguarded.
template <class Record>
assist::Result<bool> recordPlanBeforeInitiation(const UploadRequests& requests, const std::string& cpPath,
                                                Record record, const std::string& bucket,
                                                const std::string& objectKey) {
  auto known = requests.uploadIdsOf(bucket, objectKey);
  if (!known.ok()) {
    assist::DoLog(assist::Level::WARN, "List the uploads of key [%s] in the bucket [%s] failed, %s",
                  objectKey, bucket, known.error().Text());
    return false;
  }
  record.UploadId.clear();
  record.KnownUploadIds = std::move(*known);
  if (assist::Error err = recordCheckpointFile(requests.files(), cpPath, record)) return err;
  return true;
}

// Settles the record of a run killed while it initiated its upload: the
// uploads of the key that the record does not know are aborted, then the
// record is removed.
inline assist::Error settleInitiation(const UploadRequests& requests, const std::string& cpPath,
                                      const std::string& bucket, const std::string& objectKey,
                                      const std::vector<std::string>& known) {
  if (assist::Error err = requests.abortUnknownUploads(bucket, objectKey, known)) return err;
  return removeCheckpointFile(requests.files(), cpPath);
}

// The first write of a checkpoint that names a just-initiated upload failed:
// nothing on disk names that upload, so it must not outlive the failure. The
// write error is returned, or the abort's when the upload could not be ended.
inline assist::Error abortAfterFailedFirstFlush(const UploadRequests& requests, const std::string& bucket,
                                                const std::string& objectKey, const std::string& uploadId,
                                                const assist::Error& flushErr) {
  auto [gone, abortErr] = requests.abortMultipartUpload(bucket, objectKey, uploadId);
  return gone ? flushErr : abortErr;
}

// Abandons a multipart upload: ends it on the service and deletes its
// checkpoint. `cause` is returned when both are done, else the failure that
// kept them (so that a later run can still finish the job).
inline assist::Error abandonUpload(const UploadRequests& requests, const std::string& bucket,
                                   const std::string& objectKey, const std::string& uploadId,
                                   const std::string& cpPath, const assist::Error& cause) {
  auto [gone, abortErr] = requests.abortMultipartUpload(bucket, objectKey, uploadId);
  if (!gone) return abortErr;
  if (assist::Error err = removeCheckpointFile(requests.files(), cpPath)) return err;
  return cause;
}

}  // namespace engine
