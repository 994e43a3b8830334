// The record of one object's transfer: what a per-object entry point of the
// engine takes instead of a long list of loose parameters.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <semaphore>
#include <string>

#include "assist/error.h"
#include "engine/errors.h"
#include "engine/job_result.h"
#include "engine/object_meta.h"

namespace progress {
class SingleBarChan;
}
namespace ratelimit {
class RateLimiter;
}

namespace engine {

class DownloadFileBookings;

// How a per-object driver books its result: Console only (a single
// object), Both console and report files (a single object with -fr), or
// Report files and cost statistics (each object of a folder, list or re-run).
enum class RecordMode { Console, Both, Report };

// User metadata and the six content headers of -meta; empty when none.
using Metadata = std::map<std::string, std::string>;

// A download through a URL that carries its own signature (share codes, the
// download command): nothing is signed and no bucket is named. Checkpoints
// are named after the display URL less its scheme, in the place of the
// bucket.
struct SignedSource {
  std::string url;      // the GET of the object, query included
  std::string display;  // scheme://host/path: what lines and logs show
};

// The requests a folder download has in flight. A worker holds a slot while
// it fetches an object and gives it back before the file is made durable, so
// that the syncs of finished files overlap the next fetches while `-j` stays
// the number of objects on the wire.
using RequestSlots = std::counting_semaphore<>;

// One object of a bucket; an empty version is the current one.
struct ObjectRef {
  std::string bucket;
  std::string key;
  std::string versionId;
};

// One object's transfer. The source is `object` (uploads: the destination
// object) or the local file `localPath`; a copy writes `destination`.
struct ObjectJob {
  ObjectRef object;
  ObjectRef destination;
  // The local side: the file or folder, what lstat found there (when
  // `hasStat`), the archive path of an upload (-arcDir) and, for a folder
  // download, the folder its path lies below (opened without links).
  std::string localPath;
  struct stat localStat {};
  bool hasStat = false;
  // An upload's source that the caller holds open (a file it made and
  // reaches by no name): read and checked through this descriptor only,
  // which stays the caller's; `localPath` then only names it in lines.
  int localFd = -1;
  std::string arcPath;
  // An upload's source reached through a symbolic link that -link followed
  // (`localPath` is the file at its end, which may lie outside the uploaded
  // folder): its archive is a copy, and what the archive step removes is
  // `localLink`, the link that was the entry (empty below a linked folder:
  // nothing).
  bool throughLink = false;
  std::string localLink;
  std::string root;
  // The attributes to write: -meta, -acl, -sc.
  Metadata metadata;
  std::string acl;
  std::string storageClass;
  // How the result is booked.
  RecordMode recordMode = RecordMode::Console;
  // An error found before the transfer: the object fails with it.
  assist::Error fastFailed;
  // The source's attributes as planned (a HEAD or a listing entry), or the
  // error of their lookup; null when not looked up.
  const MetaContext* planned = nullptr;
  assist::Error lookupErr;
  // The number of parts a copy plans (its progress units).
  int64_t partCountEstimate = 0;
  // Bytes from a signed URL instead of the bucket (downloads only).
  const SignedSource* signedSource = nullptr;
  // The bar of the run, or null for a bar of the object's own; the run's
  // rate limiter, or null.
  std::shared_ptr<progress::SingleBarChan> bar;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  // The run's request slots (downloads only); null: the caller's pool is
  // the only limit.
  std::shared_ptr<RequestSlots> requestSlots;
  // The files a folder download's keys have put in place or kept (downloads
  // only; owned by the folder run); null outside a folder download.
  DownloadFileBookings* bookings = nullptr;
};

}  // namespace engine
