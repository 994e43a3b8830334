// What one upload request gives back: the driver of one file, its finishing
// step and the folder runs read it alike.
#pragma once

#include <string>

#include "assist/error.h"

namespace engine {

// What one upload request gives back.
struct UploadOutcome {
  std::string requestId;
  int status = 0;
  std::string md5;
  assist::Error err;
};

}  // namespace engine
