// The download members of transferCommand: forwarders to the engine's
// download drivers on the command's run, and the header lines of a download
// run's reports.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "command/config_file.h"
#include "command/transfer/transfer.h"
#include "command/transfer/walk_hooks.h"
#include "engine/download.h"
#include "engine/download_folder.h"

namespace command {

namespace {

// Gathers the arguments shared by both single-file downloads into one job. A null fileStat leaves
// localStat at its default and hasStat false, so code that uses the job must look at hasStat
// before it trusts localStat.
ObjectJob downloadJob(const std::string& bucket, const std::string& objectKey, const std::string& versionId,
                      const std::string& fileUrl, const struct stat* fileStat,
                      std::shared_ptr<progress::SingleBarChan> barCh,
                      std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode,
                      const Error& fastFailed) {
  ObjectJob job;
  job.object = {bucket, objectKey, versionId};
  job.localPath = fileUrl;
  if (fileStat) job.localStat = *fileStat;
  job.hasStat = fileStat != nullptr;
  job.bar = std::move(barCh);
  job.limiter = std::move(limiter);
  job.recordMode = recordMode;
  job.fastFailed = fastFailed;
  return job;
}

}  // namespace

int transferCommand::downloadFile(const std::string& bucket, const std::string& objectKey,
                                  const std::string& objectVersionId, const std::string& fileUrl,
                                  const struct stat* fileStat, std::shared_ptr<progress::SingleBarChan> barCh,
                                  std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode,
                                  const Error& fastFailed) {
  // The leading ::command:: is needed: inside the class the bare name would find the member
  // function, not the engine's driver of the same name.
  return ::command::downloadFile(
      run(), downloadJob(bucket, objectKey, objectVersionId, fileUrl, fileStat, std::move(barCh),
                         std::move(limiter), recordMode, fastFailed));
}

// Like downloadFile, but for a caller that has already looked the object up: the metadata or the
// lookup error goes into the job next to the common fields. The metadata and the signed source are
// handed over as pointers, so both have to stay alive until the driver returns.
int transferCommand::downloadFileWithMetaContext(
    const std::string& bucket, const std::string& objectKey, const std::string& objectVersionId,
    const MetaContext* meta, std::shared_ptr<ratelimit::RateLimiter> limiter, const Error& headErr,
    const std::string& fileUrl, const struct stat* fileStat, std::shared_ptr<progress::SingleBarChan> barCh,
    int recordMode, const Error& fastFailed, const std::string& root, const SignedSource* source) {
  ObjectJob job = downloadJob(bucket, objectKey, objectVersionId, fileUrl, fileStat, std::move(barCh),
                              std::move(limiter), recordMode, fastFailed);
  job.planned = meta;
  job.lookupErr = headErr;
  job.root = root;
  job.signedSource = source;
  return ::command::downloadFileWithMetaContext(run(), job);
}

// The start time is taken first, since the walk hooks are built with it.
Error transferCommand::downloadDir(const std::string& bucket, const std::string& keyPrefix,
                                   const std::string& folder) {
  const assist::TimePoint start = recordStartFuncForDownload();
  return ::command::downloadDir(run(), bucket, keyPrefix, folder, commandWalkHooks(*this, bucket, start));
}

// A download's reports have the columns of a copy's.
assist::TimePoint transferCommand::recordStartFuncForDownload() {
  return recordStartFuncForCopy();
}

// Adds the configured skipCheckEmptyFolder switch and calls the overload with five parameters. The
// extra argument is what selects that overload; without it the function would call itself.
bool downloadLocalPath(const std::string& root, const std::string& objectKey, const std::string& cut,
                       std::string* localPath) {
  return downloadLocalPath(root, objectKey, cut, configTrue("skipCheckEmptyFolder"), localPath);
}

}  // namespace command
