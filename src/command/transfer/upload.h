// The upload of one local file into an object.
//
// A file below the part threshold (and below the single PUT limit) goes in
// one request; a larger one in parts on the parts pipeline, its plan on
// disk before the upload is initiated. Every byte sent must come from one
// state of the file: a file that changes while it is read fails and its
// object is deleted again when it was written whole. With -u an object
// that is not older than the file is skipped; with -arcDir the uploaded
// file is moved into the archive folder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "engine/job.h"
#include "engine/run.h"

namespace zek {
class ZekClient;
}

namespace command {

// What one upload request gives back.
struct UploadOutcome {
  std::string requestId;
  int status = 0;
  std::string md5;
  Error err;
};

// The requests around an upload on one client (all with `payer`); each
// gives "no client" when there is none.
class UploadRequests {
 public:
  UploadRequests(std::shared_ptr<zek::ZekClient> client, std::string payer)
      : client_(std::move(client)), payer_(std::move(payer)) {}

  // The incremental rule of an upload: (upload needed, error).
  std::pair<bool, Error> ensureKeyForFile(const std::string& bucket, const std::string& objectKey,
                                          const struct stat& info) const;
  // (upload gone, error): gone also when the service refused with a status
  // of the abort list.
  std::pair<bool, Error> abortMultipartUpload(const std::string& bucket, const std::string& objectKey,
                                              const std::string& uploadId) const;
  // Drops a checkpoint of a run in parts that cannot be resumed: its upload
  // (when the record names one) is aborted, then the file removed. An error
  // when the upload stays or the file cannot be removed.
  Error dropCheckpoint(const std::string& cpPath, const std::string& bucket, const std::string& objectKey,
                       const std::string& uploadId) const;
  // The ids of the multipart uploads in progress for exactly this key.
  assist::Result<std::vector<std::string>> uploadIdsOf(const std::string& bucket,
                                                       const std::string& objectKey) const;
  // Aborts the uploads in progress for the key that `known` does not hold
  // and that have no part yet: what a run killed between initiating its
  // upload and recording the id left behind. An error when one stays.
  Error abortUnknownUploads(const std::string& bucket, const std::string& objectKey,
                            const std::vector<std::string>& known) const;
  assist::Result<std::string> deleteObject(const std::string& bucket, const std::string& objectKey,
                                           const std::string& version) const;
  assist::Result<std::string> setObjectMd5(const std::string& bucket, const std::string& objectKey,
                                           const std::string& version, const std::string& md5,
                                           const Metadata& meta) const;

 private:
  std::shared_ptr<zek::ZekClient> client_;
  std::string payer_;
};

// The requests of the run's main client.
inline UploadRequests uploadRequests(const TransferRun& run) {
  return UploadRequests(run.client(), run.settings().payer);
}

// The per-object driver of the local file `job.localPath` (lstat gave
// `job.localStat`; a link is uploaded with its target) into `job.object`,
// with `job.metadata`, `job.acl` and `job.storageClass`; with a non-empty
// `job.arcPath` the file is archived there once uploaded. Returns a result
// code.
int uploadFile(TransferRun& run, const ObjectJob& job);

}  // namespace command
