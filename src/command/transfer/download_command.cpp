// The download pieces of the transfer commands: the header lines of a
// download run's reports and the folder download on a command's run.
#include <string>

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

}  // namespace command
