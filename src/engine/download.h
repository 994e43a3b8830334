// The download of one object into a local file.
//
// Every download lands in a temporary file "<uuid>.zek.temp" made in the
// destination's own folder (created exclusively, never through a link) or,
// for a download in parts with `tempFileDir` set, in that folder; it is
// filled, checked (length, MD5 when asked), synced and then renamed over the
// destination in one step (from another file system it is first copied
// beside the destination under its own name, synced, renamed, and then
// deleted): a failed or interrupted download leaves the old file as it was,
// and nothing but our own temporary file is ever deleted. A destination that
// exists and is not a regular file (a folder aside, see below) is never
// replaced; a symbolic link at the destination is replaced by the file,
// never written through. An existing folder at the destination receives the
// file under the key's last element.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "assist/error.h"
#include "engine/job.h"
#include "engine/object_meta.h"
#include "engine/run.h"

namespace zek {
class ZekClient;
}

namespace command {

// What one object's download gives back.
struct DownloadOutcome {
  std::string requestId;
  int status = 0;
  std::string md5;  // the remote MD5 that was compared, else empty
  Error err;
};

// The per-object driver of `job.object` into `job.localPath`, with the
// object's attributes at hand (`job.planned`, or `job.lookupErr` when the
// HEAD failed). `job.localStat` is what lstat found at the path (when
// `hasStat`). With a non-empty `job.root`, the path lies below that folder
// and its folders are opened one by one from it, none of them through a
// symbolic link (the folder download); a folder at the path then is a failed
// item, never a place for the file. With `job.signedSource`, the bytes come
// from that signed URL instead of the bucket (which is then empty). Returns
// a result code.
int downloadFileWithMetaContext(TransferRun& run, const ObjectJob& job);
// A HEAD of the object, then downloadFileWithMetaContext.
int downloadFile(TransferRun& run, const ObjectJob& job);

// The incremental rule of a download: (download needed, the HEAD error).
std::pair<bool, Error> ensureKeyForDownload(const MetaContext* meta, const Error& headErr,
                                            const struct stat* fileStat, int recordMode,
                                            const std::string& objectKey);

// Whether the object still is the state a download or copy planned from: a
// HEAD 404 gives "Source object [%s] in the bucket [%s] doesnot exist",
// another last-modified second "Source object [%s] in the bucket [%s]
// changed"; either sets `abortFlag` (when given) from 0 to 1. Other HEAD
// failures pass. Callers ask only with `checkSourceChange` set.
Error checkSourceChangedForDownload(const zek::ZekClient& client, const std::string& bucket,
                                    const std::string& objectKey, const std::string& versionId,
                                    int64_t plannedModSeconds, std::atomic<int32_t>* abortFlag,
                                    const std::string& payer);

// The attributes of the object behind a signed URL: a GET whose body is
// closed unread (a signed URL allows no HEAD).
assist::Result<MetaContext> getObjectMetadataBySignedUrl(const zek::ZekClient& client,
                                                         const SignedSource& source);

}  // namespace command
