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

#include <string>

#include "assist/error.h"
// The checks of a download that callers make themselves (the source's
// state, the rule of -u) come with it.
#include "engine/download_checks.h"
#include "engine/job.h"
#include "engine/run.h"

namespace engine {

// The per-object driver of `job.object` into `job.localPath`, with the
// object's attributes at hand (`job.planned`, or `job.lookupErr` when the
// HEAD failed). `job.localStat` is what lstat found at the path (when
// `hasStat`). With a non-empty `job.root`, the path lies below that folder
// and its folders are opened one by one from it, none of them through a
// symbolic link (the folder download); a folder at the path then is a failed
// item, never a place for the file. With `job.signedSource`, the bytes come
// from that signed URL instead of the bucket (which is then empty). Returns
// its outcome.
Outcome downloadFileWithMetaContext(TransferRun& run, const ObjectJob& job);
// A HEAD of the object, then downloadFileWithMetaContext.
Outcome downloadFile(TransferRun& run, const ObjectJob& job);

}  // namespace engine
