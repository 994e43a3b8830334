// Splitting and printing of object listings, and the attributes of one
// source object (MetaContext) with the HEAD request that fills them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "zek/model.h"

namespace zek {
class ZekClient;
}

namespace command {

// The folders and objects of one listing page: folders are the common
// prefixes followed by the keys that end in "/"; objects are the rest.
struct ObjectsResult {
  std::vector<std::string> folders;
  std::vector<zek::Content> objects;
};
ObjectsResult getObjectsResult(const zek::ListObjectsOutput& page);

struct VersionsResult {
  std::vector<std::string> folders;
  std::vector<zek::Version> versions;
  std::vector<zek::DeleteMarker> deleteMarkers;  // the page's, unchanged
};
VersionsResult getVersionsResult(const zek::ListVersionsOutput& page);

// The object table of a long listing; returns startSum plus the objects'
// sizes. A non-empty `format` (-format) selects the wide layout.
int64_t printObjectsWithFormat(const std::string& bucket, const std::string& bytesFormat,
                               const std::vector<zek::Content>& objects, int64_t startSum,
                               const std::string& format);

// The body of a listing of one bucket: folders, objects (short or long
// form), then the next marker or the total size, then the numbers.
void printListObjectsResult(const std::vector<std::string>& folders, const std::vector<zek::Content>& objects,
                            bool shortFormat, bool dir, const std::string& format, const std::string& bucket,
                            const std::string& prefix, const std::string& nextMarker,
                            const std::string& bytesFormat);

// The attributes of one source object handed to the copy, download and move
// paths.
struct MetaContext {
  int64_t Size = 0;
  std::string ETag;
  assist::TimePoint LastModified{};
  std::string RequestId;
  std::string ContentType;
  zek::StorageClassType StorageClass;
  std::string WebsiteRedirectLocation;
  std::map<std::string, std::string> Metadata;
};

// HEAD of the object through `client` with the requester-pays value; fills
// every field from the answer.
assist::Result<MetaContext> getObjectMetadataByClient(const std::string& bucket, const std::string& key,
                                                      const std::string& versionId,
                                                      const zek::ZekClient& client, const std::string& payer);

}  // namespace command
