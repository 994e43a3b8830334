// The attributes of a source object as a HEAD or a listing gave them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "assist/timeutil.h"
#include "zek/model.h"

namespace command {

// The attributes of one source object handed to the copy, download and move
// paths.
struct MetaContext {
  int64_t Size = 0;
  std::string ETag;
  assist::TimePoint LastModified{};
  std::string RequestId;
  std::string ContentType;
  // All six content headers; only a HEAD fills them.
  zek::HttpHeader ContentHeaders;
  zek::StorageClassType StorageClass;
  std::string WebsiteRedirectLocation;
  std::map<std::string, std::string> Metadata;
};

}  // namespace command
