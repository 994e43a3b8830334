// The base of the commands that act on one object or, with -r, on every
// object under a prefix through the v3 client line (rm, restore, abort in
// their v3 variants): bucket checks, the abort rule, the timed driver, the
// paged listings that feed a task pool and the choice of action.
//
// Each helper is the twin of one of recursiveCommand (recursive.h,
// report.h, cloud_url.h) and shares its implementation; the twins talk to
// the main v3 client, carry -payer as a header option, recognise the v3
// line's service error and print errors with printErrorNew.
#pragma once

#include <string>
#include <vector>

#include "command/recursive.h"
#include "zekv3/client.h"

namespace command {

class recursiveCommandV3 : public recursiveCommand {
 public:
  // A quota query on the bucket through `client`: success, or a refusal with
  // a status from 300 to 499 other than 404 and 408, proves the bucket.
  Error ensureBucketByClientNew(const std::string& bucket, const zekv3::ZekClient& client) const;
  // The file-interface status of the bucket from a bucket HEAD: "enabled",
  // "disabled", or "unknown" (with an error unless the bucket was proven).
  FSStatusResult checkBucketFSStatusNew(const std::string& bucket) const;
  // The abort rule of checkAbort on a v3 error.
  engine::ErrorInfo checkAbortNew(const Error& err, const std::vector<int>& statuses);
  ListResult submitListObjectsTaskNew(const std::string& bucket, const std::string& prefix,
                                      const std::string& actionName, concurrent::Pool& pool,
                                      progress::SingleBarChan* bar, const ObjectAction& objectAction,
                                      const ContentFilter& filter);
  ListResult submitListVersionsTaskNew(const std::string& bucket, const std::string& prefix,
                                       const std::string& actionName, concurrent::Pool& pool,
                                       progress::SingleBarChan* bar, const VersionAction& versionAction,
                                       const VersionFilter& versionFilter,
                                       const DeleteMarkerFilter& deleteMarkerFilter,
                                       bool includeDeleteMarkers);
  Error chooseActionNew(const KeyCheck& keyCheck, const BucketAction& bucketAction,
                        const Confirmation& confirmation, const SingleAction& objectAction,
                        const RecursiveAction& prefixAction, const RecordStartFunc& recordStartFunc);

  // The main v3 client of this command (empty when there is none). Tests
  // override it with a client of their own.
  virtual zekv3::ZekClient getMainClientV3() const;
};

}  // namespace command
