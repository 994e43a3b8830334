/*
 * Runs the bucket checks, listing tasks and action choice of a recursive command over the zekv3
 * client. The client comes from frame_ or from the caller, and requests carry the extensions built
 * from the frame's payer. The listing tasks build a pager and leave the walk to recursive_listing,
 * while chooseActionNew passes hooks to chooseActionOn, so the shared logic stays outside this
 * code. Bucket checks reduce a failure to its status before they judge whether the bucket is
 * there.
 */
#include "command/recursive_v3.h"

#include "assist/gofmt.h"
#include "command/base_v3.h"
#include "command/client.h"
#include "command/recursive_listing.h"
#include "zekv3/pager.h"

namespace command {

using engine::ErrorInfo;

using assist::Error;

namespace {

const Error kNoClientError = Error::New("the storage client is not initialised");

// The status of a service error of the v3 line; -1 for any other failure.
int serviceStatus(const Error& err) {
  if (const auto* service = err.As<zekv3::ZekError>()) return service->StatusCode;
  return -1;
}

}  // namespace

// The handle can test false, so a caller has to test it, or pass it to a helper that does, before
// the first request.
zekv3::ZekClient DefaultCommand::getMainClientV3() const {
  return zekClientV3();
}

Error Recursion::ensureBucketByClientNew(const std::string& bucket, const zekv3::ZekClient& client) const {
  // Preset so that a null client skips the request and reaches the status test below with this
  // error, for which serviceStatus gives -1.
  Error err = kNoClientError;
  if (client) {
    auto output = client.GetBucketQuota(bucket, payerExtensions(frame_.payer));
    if (output.ok()) return Error();
    err = output.error();
  }
  // A failed quota request does not yet mean a missing bucket: a status that isBucketPresentStatus
  // accepts still counts as success, and the quota itself is never used.
  if (isBucketPresentStatus(serviceStatus(err))) return Error();
  return Error::New(assist::Sprintf("Check the status of bucket [%s] failed, %s", bucket, err.Text()));
}

// "unknown" comes back both with and without an error. Without one, the bucket was judged present
// although its metadata could not be read, so callers must test the error and not the text.
FSStatusResult Recursion::checkBucketFSStatusNew(const std::string& bucket) const {
  Error err = kNoClientError;
  if (zekv3::ZekClient client = frame_.getMainClientV3()) {
    zekv3::GetBucketMetadataInput input;
    input.Bucket = bucket;
    auto output = client.GetBucketMetadata(input, payerExtensions(frame_.payer));
    if (output.ok()) return {transFSStatusTypeNew(output->FSStatus), Error()};
    err = output.error();
  }
  if (isBucketPresentStatus(serviceStatus(err))) return {"unknown", Error()};
  return {"unknown",
          Error::New(assist::Sprintf("Check the fs status of bucket [%s] failed, %s", bucket, err.Text()))};
}

// Converts the error with the v3 conversion first, then joins the common path, so failures of this
// client use up the same allowance and set the same abort flag.
ErrorInfo Recursion::checkAbortNew(const Error& err, const std::vector<int>& statuses) {
  return reports_.checkAbortInfo(getErrorInfoNew(err), statuses);
}

ListResult Recursion::submitListObjectsTaskNew(const std::string& bucket, const std::string& prefix,
                                               const std::string& actionName, concurrent::Pool& pool,
                                               progress::SingleBarChan* bar, const ObjectAction& objectAction,
                                               const ContentFilter& filter) {
  zekv3::ZekClient client = frame_.getMainClientV3();
  // Leaves before a pager exists, so the count of 0 is exact: nothing was put into the pool.
  if (!client) return {0, kNoClientError};
  zekv3::ListObjectsInput input;
  input.Bucket = bucket;
  input.Prefix = prefix;
  input.MaxKeys = engine::kListPageSize;
  // The pager lives on this stack frame, so work still in the pool after the return must not point
  // to it.
  zekv3::ObjectPager pager({client, payerExtensions(frame_.payer)}, input);
  return recursive_listing::submitObjects(*this, pager, bucket, prefix, actionName, pool, bar, objectAction,
                                          filter);
}

// Works like submitListObjectsTaskNew, but over versions: versions and delete markers have
// separate filters, which are passed on with includeDeleteMarkers unchanged.
ListResult Recursion::submitListVersionsTaskNew(const std::string& bucket, const std::string& prefix,
                                                const std::string& actionName, concurrent::Pool& pool,
                                                progress::SingleBarChan* bar,
                                                const VersionAction& versionAction,
                                                const VersionFilter& versionFilter,
                                                const DeleteMarkerFilter& deleteMarkerFilter,
                                                bool includeDeleteMarkers) {
  zekv3::ZekClient client = frame_.getMainClientV3();
  if (!client) return {0, kNoClientError};
  zekv3::ListVersionsInput input;
  input.Bucket = bucket;
  input.Prefix = prefix;
  input.MaxKeys = engine::kListPageSize;
  zekv3::VersionPager pager({client, payerExtensions(frame_.payer)}, input);
  return recursive_listing::submitVersions(*this, pager, bucket, prefix, actionName, pool, bar, versionAction,
                                           versionFilter, deleteMarkerFilter, includeDeleteMarkers);
}

Error Recursion::chooseActionNew(const KeyCheck& keyCheck, const BucketAction& bucketAction,
                                 const Confirmation& confirmation, const SingleAction& objectAction,
                                 const RecursiveAction& prefixAction,
                                 const RecordStartFunc& recordStartFunc) {
  // The bucket hook fetches the client when it is called, not when the hooks are built. A null
  // client needs no test here because ensureBucketByClientNew turns it into an error.
  const LineHooks line{[](const Error& err) { printErrorNew(err); },
                       [this](const std::string& bucket) {
                         return ensureBucketByClientNew(bucket, frame_.getMainClientV3());
                       }};
  return chooseActionOn(line, keyCheck, bucketAction, confirmation, objectAction, prefixAction,
                        recordStartFunc);
}

}  // namespace command
