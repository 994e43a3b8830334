// The checks around the download of one object: the ones before its bytes
// (a fast failure of the plan, the incremental rule of -u, a dry run), the
// one of its source while they come (has the object changed?), and -vlength
// on the file they made. The checks that book a result write its report and
// console lines; the others only answer.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "engine/job.h"
#include "engine/object_meta.h"
#include "engine/range_reply.h"
#include "engine/run.h"

namespace zek {
class ZekClient;
}

namespace engine {

// What one object's download gives back.
struct DownloadOutcome {
  std::string requestId;
  int status = 0;
  std::string md5;  // the remote MD5 that was compared, else empty
  assist::Error err;
};

// What the lines of one download show: the source and the size.
struct DownloadTexts {
  std::string source;  // the console's text: object and version suffix
  // The report lines take the object and its version suffix as two
  // arguments, so that a "?versionId=" inside a key is escaped as part of a
  // name and never reads as the suffix.
  std::string object;
  std::string version;
  std::string size;
};

// What lstat found at the job's local path, else null.
const struct stat* statOf(const ObjectJob& job);

// The checks before any byte: none to go on, else the outcome (the
// result is booked: a failure of the plan, a skip of -u, a dry run).
std::optional<Outcome> precheckDownload(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts);

// The report and console lines of a download's result (started at
// `start`, its file at `target`); its outcome.
Outcome bookDownload(TransferRun& run, const DownloadOutcome& outcome, RecordMode recordMode, bool isObject,
                     assist::TimePoint start, const std::string& target, const DownloadTexts& texts);

// -vlength after the download: a warning when the path cannot be looked
// at, an error when it holds another length. The file was checked against
// the object's length before it replaced anything; this looks at what the
// path holds now.
assist::Error verifyDownloadedLength(TransferRun& run, const ObjectJob& job, int64_t size,
                                     const std::string& target, const std::string& requestId,
                                     const DownloadTexts& texts);

// The incremental rule of a download: (download needed, the HEAD error).
std::pair<bool, assist::Error> ensureKeyForDownload(const MetaContext* meta, const assist::Error& headErr,
                                                    const struct stat* fileStat, RecordMode recordMode,
                                                    const std::string& objectKey);

// Whether the object still is the state a download or copy planned from: a
// HEAD 404 gives "Source object [%s] in the bucket [%s] doesnot exist",
// a Last-Modified that `planned` does not admit (ReplyTimeMatches)
// "Source object [%s] in the bucket [%s] changed"; either sets `abortFlag`
// (when given) from 0 to 1. Other HEAD failures pass. Callers ask only with
// `checkSourceChange` set.
assist::Error checkSourceChangedForDownload(const zek::ZekClient& client, const std::string& bucket,
                                            const std::string& objectKey, const std::string& versionId,
                                            const PlannedTime& planned, std::atomic<int32_t>* abortFlag,
                                            const std::string& payer);

// "Source object [%s] in the bucket [%s] changed" ("Source object [%s]
// changed" without a bucket: an object behind a signed URL).
assist::Error sourceChangedError(const std::string& bucket, const std::string& key);

// The attributes of the object behind a signed URL: a GET whose body is
// closed unread (a signed URL allows no HEAD).
assist::Result<MetaContext> getObjectMetadataBySignedUrl(const zek::ZekClient& client,
                                                         const SignedSource& source);

}  // namespace engine
