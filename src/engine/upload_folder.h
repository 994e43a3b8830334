// The upload of a local folder, or of a list of local files and folders,
// under one key prefix: the folder objects, the local scan that feeds the
// run's job pool, and the run that owns the pool, the bar, the counters and
// the summary.
//
//   Error err = uploadDir(run, bucket, "backup/", "", "/data/photos", false, meta, acl, sc);
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "assist/error.h"
#include "engine/job.h"
#include "engine/run.h"

namespace engine {

// Every file and folder below the local `folder` into objects under
// `keyPrefix` (cp -r, sync), archived below `arcPrefix` when it is set:
// UncompeletedError when the scan failed or any object failed.
assist::Error uploadDir(TransferRun& run, const std::string& bucket, const std::string& keyPrefix,
                        const std::string& arcPrefix, const std::string& folder, bool fromLink,
                        const Metadata& meta, const std::string& aclType,
                        const std::string& storageClassType);

// The local files and folders `paths` (blanks around each are dropped) into
// objects under `keyPrefix`; a folder needs -r. UncompeletedError when a
// path could not be taken or any object failed.
assist::Error uploadMultiFilesOrFolders(TransferRun& run, const std::string& bucket,
                                        const std::string& keyPrefix, const std::vector<std::string>& paths,
                                        const Metadata& meta, const std::string& aclType,
                                        const std::string& storageClassType);

// The folder object of the local folder `job.localPath` at `job.object` (the
// key gets its "/"), with `job.acl` and `job.storageClass`; honours -u, the
// dry run (which sends nothing), the abort flag and `job.fastFailed`, and
// makes the archive counterpart when `job.arcPath` is set. Returns a result
// code.
Outcome uploadFolder(TransferRun& run, const ObjectJob& job);

// The key prefix a local folder's own name gives: its last element and "/"
// ("" for a path without a folder part).
std::string relativeFolderKey(const std::string& folder);

}  // namespace engine
