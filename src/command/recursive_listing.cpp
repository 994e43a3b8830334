// The recursive listings of the v2 line (recursive_listing.h).
#include "command/recursive_listing.h"

#include "command/recursive.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

using assist::Error;

// Returns when the pages are walked, not when the jobs are done. Those jobs hold the raw `bar`
// pointer, so the bar must outlive them.
ListResult Recursion::submitListObjectsTask(const std::string& bucket, const std::string& prefix,
                                            const std::string& actionName, concurrent::Pool& pool,
                                            progress::SingleBarChan* bar, const ObjectAction& objectAction,
                                            const ContentFilter& filter) {
  auto client = frame_.getMainClient();
  // A missing client becomes a listing error with a count of 0, which recursiveAction reports as
  // an uncompleted run.
  if (!client) return {0, Error::New("the storage client is not initialised")};
  zek::ListObjectsInput input;
  input.Bucket = bucket;
  input.Prefix = prefix;
  input.MaxKeys = engine::kListPageSize;
  input.RequestPayer = frame_.payer;
  // The pager is built on a reference to the client, so the local `client` has to stay in scope
  // until the walk ends.
  zek::ObjectPager pager(*client, input);
  return recursive_listing::submitObjects(*this, pager, bucket, prefix, actionName, pool, bar, objectAction,
                                          filter);
}

// The request is the same whether or not delete markers are wanted; includeDeleteMarkers only
// decides if the walk looks at those in each page.
ListResult Recursion::submitListVersionsTask(const std::string& bucket, const std::string& prefix,
                                             const std::string& actionName, concurrent::Pool& pool,
                                             progress::SingleBarChan* bar, const VersionAction& versionAction,
                                             const VersionFilter& versionFilter,
                                             const DeleteMarkerFilter& deleteMarkerFilter,
                                             bool includeDeleteMarkers) {
  auto client = frame_.getMainClient();
  if (!client) return {0, Error::New("the storage client is not initialised")};
  zek::ListVersionsInput input;
  input.Bucket = bucket;
  input.Prefix = prefix;
  input.MaxKeys = engine::kListPageSize;
  input.RequestPayer = frame_.payer;
  // No start marker is set on the input, so a new call lists from the beginning of the prefix and
  // does not resume an earlier one.
  zek::VersionPager pager(*client, input);
  return recursive_listing::submitVersions(*this, pager, bucket, prefix, actionName, pool, bar, versionAction,
                                           versionFilter, deleteMarkerFilter, includeDeleteMarkers);
}

}  // namespace command
