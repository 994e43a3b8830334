// The copy of objects into the main endpoint: by the service itself
// (server-side copy) or, cross-endpoint (-crr), by reading every byte from
// the source endpoint and writing it through the main one.
//
// A copy below the part threshold (and below the single PUT limit) is one
// request; a larger one goes in parts on the parts pipeline, its plan on
// disk before the upload is initiated, every part bound to the ETag the plan
// was made for. Without -meta the copy keeps the source's attributes; with
// it the user metadata is replaced (the source's "md5chksum" always stays).
//
//   ObjectJob job;
//   job.object = {srcBucket, srcKey, versionId};
//   job.destination = {dstBucket, dstKey, ""};
//   Outcome code = copyObject(run, job);
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "assist/error.h"
#include "engine/job.h"
#include "engine/run.h"
#include "engine/settings.h"

namespace engine {

struct WalkHooks;

// What one copy gives back.
struct CopyOutcome {
  int status = 0;
  std::string requestId;
  std::string md5;  // cross-endpoint copies: the MD5 text to book
  // The version that the copy made, when the bucket keeps versions.
  std::string versionId;
  assist::Error err;
};

// The copy of `job.object` into `job.destination` on the main endpoint with
// `job.metadata`, `job.acl` and `job.storageClass`: a HEAD of the source,
// then copyObjectWithMetaContext. Returns its outcome. `sourceFound`
// runs once the HEAD has found the source, before anything is written: a
// copy whose source is missing leaves the destination as it was.
Outcome copyObject(TransferRun& run, const ObjectJob& job, const std::function<void()>& sourceFound = {});
// The per-object driver of a server-side copy, with the source's attributes
// at hand (`job.planned`, or `job.lookupErr` when the HEAD failed) and its
// part-count estimate (`job.partCountEstimate`, the bar's units when the
// bar counts parts). Books the result by `job.recordMode`.
Outcome copyObjectWithMetaContext(TransferRun& run, const ObjectJob& job);

// The cross-endpoint counterparts: the source is read through the run's
// source client, with `job.limiter` (or a limiter of the run's rate).
Outcome copyObjectCrr(TransferRun& run, const ObjectJob& job, const std::function<void()>& sourceFound = {});
Outcome copyObjectCrrWithMetaContext(TransferRun& run, const ObjectJob& job);

// The server-side copy itself, without checks or records: one request or
// parts by the size of `job.planned` (never null). For a move, which books
// its own lines.
CopyOutcome copyOnServer(TransferRun& run, const ObjectJob& job);

// The number of parts a copy of `size` bytes makes (1 in one request).
int64_t copyPartCountEstimate(const TransferSettings& settings, int64_t size);

// The destination key of a key listed below a source prefix: the key less
// `cutPart`, below `dstPrefix`.
std::string getCopyTaskParams(const std::string& key, const std::string& dstPrefix,
                              const std::string& cutPart);

// Copies every object under `job.object.key` (a prefix; through the source
// endpoint with -crr) below `job.destination.key`, with the run's `hooks`
// (abort flag, filters, questions, end metrics, and what is written once
// there is an object to copy): UncompeletedError when the listing or any
// object failed.
assist::Error copyDir(TransferRun& run, const ObjectJob& job, const WalkHooks& hooks);

}  // namespace engine
