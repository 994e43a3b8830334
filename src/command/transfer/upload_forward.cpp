// The upload member of transferCommand: a forwarder to the engine's upload
// driver on the command's run.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "command/transfer/transfer.h"
#include "engine/upload.h"

namespace command {

namespace {

// Gathers the loose arguments into the one job that the driver takes. The object and the two
// shared pointers come by value and are moved on; the rest is assigned from the caller's
// references. Members not assigned here keep what ObjectJob gives them by default.
ObjectJob uploadJob(ObjectRef object, const std::string& arcPath, const std::string& fileUrl,
                    const struct stat& fileStat, const Metadata& meta, const std::string& aclType,
                    const std::string& storageClassType, std::shared_ptr<progress::SingleBarChan> barCh,
                    std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode,
                    const Error& fastFailed) {
  ObjectJob job;
  job.object = std::move(object);
  job.localPath = fileUrl;
  job.localStat = fileStat;
  // Set without a check, so the caller must pass a stat that is already filled in.
  job.hasStat = true;
  job.arcPath = arcPath;
  job.metadata = meta;
  job.acl = aclType;
  job.storageClass = storageClassType;
  job.bar = std::move(barCh);
  job.limiter = std::move(limiter);
  job.recordMode = recordMode;
  job.fastFailed = fastFailed;
  return job;
}

}  // namespace

// Returns the driver's result code unchanged. fileStat has to come from lstat, as the driver
// expects, and an empty arcPath leaves the file unarchived.
int transferCommand::uploadFile(const std::string& bucket, const std::string& objectKey,
                                const std::string& arcPath, const std::string& fileUrl,
                                const struct stat& fileStat, const Metadata& meta, const std::string& aclType,
                                const std::string& storageClassType,
                                std::shared_ptr<progress::SingleBarChan> barCh,
                                std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode,
                                const Error& fastFailed) {
  // The leading qualification is needed: a plain uploadFile would find this member, which hides
  // the namespace function of the same name.
  return ::command::uploadFile(
      run(), uploadJob({bucket, objectKey, ""}, arcPath, fileUrl, fileStat, meta, aclType, storageClassType,
                       std::move(barCh), std::move(limiter), recordMode, fastFailed));
}

}  // namespace command
