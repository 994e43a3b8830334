// The download pieces of the transfer commands: the header lines of a
// download run's reports, the folder download on a command's run and the
// folder download's local path rule with the configured setting.
#include <string>

#include "command/config_file.h"
#include "command/transfer/transfer.h"
#include "command/transfer/walk_hooks.h"
#include "engine/download_folder.h"

namespace command {

// A download's reports have the columns of a copy's.
assist::TimePoint parallelContextCommand::recordStartFuncForDownload() {
  return recordStartFuncForCopy();
}

Error downloadFolderOf(transferCommand& cmd, const std::string& bucket, const std::string& keyPrefix,
                       const std::string& folder) {
  const assist::TimePoint start = cmd.recordStartFuncForDownload();
  return downloadDir(cmd.run(), bucket, keyPrefix, folder, commandWalkHooks(cmd, bucket, start));
}

bool downloadLocalPath(const std::string& root, const std::string& objectKey, const std::string& cut,
                       std::string* localPath) {
  return downloadLocalPath(root, objectKey, cut, configTrue("skipCheckEmptyFolder"), localPath);
}

}  // namespace command
