// The folder download (cp -r) of a transfer command on its run.
#pragma once

#include <string>

#include "assist/error.h"

namespace command {

class TransferCore;

// The folder download (cp -r) of the objects under `keyPrefix` into
// `folder` on the command's run: the start lines of the reports, then the
// engine's walk with the command's hooks.
assist::Error downloadFolderOf(TransferCore& cmd, const std::string& bucket, const std::string& keyPrefix,
                               const std::string& folder);

}  // namespace command
