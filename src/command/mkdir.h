// The mkdir command: creates folders in the local file system, or in a
// bucket as empty objects whose keys end in "/" (one request for the whole
// path in a bucket with the file-system interface, one per level
// otherwise). It always runs on the v2 client line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command/command.h"

namespace command {

std::shared_ptr<Command> initMkdir();

// The folder objects that make up `folderKey`, top down: for a/b/c (with or
// without one trailing "/") a/, a/b/ and a/b/c/.
std::vector<std::string> folderLevels(const std::string& folderKey);

}  // namespace command
