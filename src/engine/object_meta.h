// The attributes of a source object as a HEAD or a listing gave them, and
// the HEAD request that fills them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "zek/model.h"

namespace zek {
class ZekClient;
}

namespace engine {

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

// HEAD of the object through `client` with the requester-pays value; fills
// every field from the answer.
assist::Result<MetaContext> getObjectMetadataByClient(const std::string& bucket, const std::string& key,
                                                      const std::string& versionId,
                                                      const zek::ZekClient& client, const std::string& payer);

}  // namespace engine
