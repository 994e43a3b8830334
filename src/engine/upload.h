// The upload of one local file into an object.
//
// A file below the part threshold (and below the single PUT limit) goes in
// one request; a larger one in parts on the parts pipeline, its plan on
// disk before the upload is initiated. Every byte sent must come from one
// state of the file: the file is opened once when its upload starts, and
// every part, the MD5 and the final check read that one descriptor; a file
// whose size or modification time moves while it is read fails and its
// object is deleted again when it was written whole. A change time that
// moved alone (a chmod, a link, a rename, or a rewrite in place with its
// times put back) is asked of the bytes once all is sent: each part, or the
// PUT, read again and held to its ETag (file_identity.h); other bytes fail
// the same way. With -u an object that is not older than the file is
// skipped; with -arcDir the file the upload read, and no other put at its
// name since, is moved into the archive folder, through the descriptor
// still open.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "engine/job.h"
#include "engine/run.h"
#include "engine/upload_outcome.h"
#include "engine/upload_requests.h"

namespace zek {
class ZekClient;
}

namespace engine {

// The per-object driver of the local file `job.localPath` (lstat gave
// `job.localStat`; a link is uploaded with its target) into `job.object`,
// with `job.metadata`, `job.acl` and `job.storageClass`; with a non-empty
// `job.arcPath` the file is archived there once uploaded. Returns a result
// code.
Outcome uploadFile(TransferRun& run, const ObjectJob& job);

// One local file or folder of a folder upload or of a re-run: `common` (what
// every object of the run carries: attributes, bar, limiter, record mode)
// with the object and the local side (lstat `info`, -arcDir path) filled in.
ObjectJob localUploadJob(ObjectJob common, const std::string& bucket, const std::string& key,
                         const std::string& arcPath, const std::string& path, const struct stat& info);

}  // namespace engine
