// The folder download on a transfer command's run.
#include "command/transfer/download_folder_of.h"

#include <string>

#include "command/transfer/transfer_command.h"
#include "command/transfer/walk_hooks.h"
#include "engine/download_folder.h"

namespace command {

using assist::Error;

Error downloadFolderOf(TransferCore& cmd, const std::string& bucket, const std::string& keyPrefix,
                       const std::string& folder) {
  // Taken before the walk begins, because the hooks passed to downloadDir are built with this
  // start time. The walk's own error is returned to the caller unchanged.
  const assist::TimePoint start = cmd.parallelContext().recordStartFuncForDownload();
  return downloadDir(cmd.parallelContext().run(), bucket, keyPrefix, folder,
                     commandWalkHooks(cmd, bucket, start));
}

}  // namespace command
