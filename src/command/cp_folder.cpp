// The folder branches of cp that are its own: the prefix download with its
// bucket probe. The folder upload, the list upload and the prefix copy are
// shared with sync (transfer_front.cpp).
#include "assist/log.h"
#include "command/config_file.h"
#include "command/cp.h"
#include "command/misc.h"

namespace command {

using assist::CheckBucketStatusError;
using assist::Error;

Error CpCommand::downloadFolder(const std::string& bucket, const std::string& objectKey,
                                const std::string& absPath, const LocalDestination& dest) {
  if (!configGet("ak").empty() || !configGet("sk").empty()) {
    if (Error err = ensureBucketByClient(bucket, getMainClient().get())) {
      printError(err);
      assist::DoLog(assist::Level::ERROR, "%s", err.Text());
      return CheckBucketStatusError;
    }
  }
  return front_.downloadWithRecursive(
      bucket, objectKey, absPath, dest,
      "Error: Cannot download to the folder [%s] due to a file with the same name exits");
}

}  // namespace command
