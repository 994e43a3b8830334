// What the server-side and the cross-endpoint copy share: the names their
// records print, the attributes a copy carries over, the frame of one
// object's copy and the resumable copy in parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "assist/error.h"
#include "engine/checkpoint.h"
#include "engine/job.h"
#include "engine/object_meta.h"
#include "engine/range_reply.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "zek/client.h"

namespace progress {
class SingleBarChan;
}
namespace ratelimit {
class RateLimiter;
}

namespace engine {

struct CopyOutcome;  // engine/copy.h

// The names a copy's records print: "<size>, zek://<src><version> --> zek://<dst>".
struct CopyRecordNames {
  std::string sizeText;
  std::string srcBucket;
  std::string srcKey;
  std::string vs;  // the version suffix of the source
  std::string dstBucket;
  std::string dstKey;
  RecordMode recordMode = RecordMode::Both;
  // The names of the copy `job` whose source attributes are `srcMeta`
  // (null: unknown size), the size as the settings word it.
  static CopyRecordNames Of(const TransferSettings& settings, const MetaContext* srcMeta,
                            const ObjectJob& job, RecordMode recordMode);
};

// What a copy carries over from its source: -meta merged with the source's
// user metadata (-meta wins, but the source's "md5chksum" always does), and
// the source's content headers, storage class and redirect location. `err` is
// set when the source could not be read: the copy then fails rather than
// drop what it cannot see.
struct CopyAttributes {
  Metadata metadata;
  std::string contentType;
  zek::HttpHeader sourceHeaders;
  std::string storageClass;
  std::string websiteRedirectLocation;
  assist::Error err;
  // Fills the content headers of a write that -meta left empty. Without
  // -meta every header of the source is kept, as a one-request copy keeps
  // them; with -meta only the source's content type fills a gap.
  void fillFromSource(zek::HttpHeader& to, bool withMeta) const;
};
// Reads the source with a HEAD through `client` unless `srcMeta` carries
// its user metadata already (a listing entry never does).
CopyAttributes ensureObjectAttributesByClient(const TransferRun& run, const ObjectRef& source,
                                              const MetaContext* srcMeta, const Metadata& meta,
                                              const zek::ZekClient& client);

// With `checkSourceChange` set: HEADs the source through `client` and fails
// with "Source object [%s] in the bucket [%s] doesnot exist" (404) or "...
// changed" (a Last-Modified `planned` does not admit), setting `abortFlag`
// (when given) from 0 to 1. Other HEAD failures pass.
assist::Error checkSourceChangedForCopy(const TransferSettings& settings, const ObjectRef& source,
                                        const PlannedTime& planned, std::atomic<int32_t>* abortFlag,
                                        const zek::ZekClient& client);

// The frame both kinds of copy share: the fast failure, the abort, the
// incremental skip (`advance` books its progress), the dry run, the copy
// itself (`copy`, timed; not called when the source lookup failed) and the
// booking of its outcome. The source is `job.planned` (or `job.lookupErr`).
// A `streamed` (cross-endpoint) copy names an MD5 text in its lines and
// calls its success "copy done".
Outcome driveCopy(TransferRun& run, const CopyRecordNames& names, const ObjectJob& job,
                  const std::function<void()>& advance, bool streamed,
                  const std::function<CopyOutcome()>& copy);

// Books a warning of a copy: the log text, and the report line naming the copy.
void copyWarn(TransferRun& run, const CopyRecordNames& names, const std::string& text);

// The resumable copy in parts shared by both kinds of copy, of the source
// `srcMeta`: `streamed`, each part streams from the source endpoint through
// this process (with `job.limiter`), else the service copies it.
CopyOutcome copyInParts(TransferRun& run, const ObjectJob& job, const MetaContext& srcMeta, bool streamed);

// The part attempts of a cross-endpoint part: a ranged GET of the source
// streamed into one part upload, tried again (from a new GET) up to
// maxRetryCount times; every part's replies are held to `pin`. Gives the
// part's ETag and the source's user metadata, or the error.
struct CrrPart {
  std::string etag;
  Metadata sourceMetadata;
  assist::Error err;
};
CrrPart copyPartCrrWithRetry(TransferRun& run, const CopyObjectCheckpoint& record, const CopyPart& part,
                             SourcePin& pin, std::atomic<int32_t>* abortFlag,
                             std::shared_ptr<progress::SingleBarChan> barCh,
                             std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace engine
