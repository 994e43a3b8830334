// What a failed request tells: its HTTP status and the service's code,
// message and request id.
#pragma once

#include <string>

namespace engine {

struct ErrorInfo {
  int status = 0;
  std::string code;
  std::string message;
  std::string requestId;
};

}  // namespace engine
