#include "command/listing.h"

#include "assist/text.h"
#include "command/misc.h"
#include "command/value_map.h"

namespace command {

namespace {
bool isFolderKey(const std::string& key) {
  return !key.empty() && key.back() == '/';
}
}  // namespace

ObjectsResult getObjectsResult(const zek::ListObjectsOutput& page) {
  ObjectsResult result;
  result.folders = page.CommonPrefixes;
  for (const auto& content : page.Contents) {
    if (isFolderKey(content.Key)) {
      result.folders.push_back(content.Key);
    } else {
      result.objects.push_back(content);
    }
  }
  return result;
}

VersionsResult getVersionsResult(const zek::ListVersionsOutput& page) {
  VersionsResult result;
  result.folders = page.CommonPrefixes;
  for (const auto& version : page.Versions) {
    if (isFolderKey(version.Key)) {
      result.folders.push_back(version.Key);
    } else {
      result.versions.push_back(version);
    }
  }
  result.deleteMarkers = page.DeleteMarkers;
  return result;
}

int64_t printObjectsWithFormat(const std::string& bucket, const std::string& bytesFormat,
                               const std::vector<zek::Content>& objects, int64_t startSum,
                               const std::string& format) {
  printf("Object list:");
  int64_t sum = startSum;
  if (!format.empty()) {
    printf("%-25s%-20s%-15s%-45s%-20s", "LastModified", "Size", "StorageClass", "ETag", "Key");
  } else {
    printf("%-50s%-30s%-10s%-20s%-20s", "key", "LastModified", "Size", "StorageClass", "ETag");
  }
  for (const auto& object : objects) {
    const std::string url = "zek://" + bucket + "/" + object.Key;
    const std::string size = normalizeBytesByBytesFormat(bytesFormat, object.Size);
    const std::string modified = assist::FormatTime(object.LastModified, assist::kIsoLayout);
    const std::string storageClass = transStorageClassType(object.StorageClass);
    sum += object.Size;
    if (!format.empty()) {
      printf("%-25s%-20s%-15s%-45s%-20s", modified, size, storageClass, object.ETag, url);
      printf("");
      continue;
    }
    std::string urlColumn = url;
    std::string sizeColumn = size;
    if (assist::RuneCount(url) >= 50 || assist::HasUnicode(url)) {
      printf("%s", url);
      urlColumn.clear();
    }
    if (assist::RuneCount(size) >= 10) {
      printf("%-80s%s", "", size);
      sizeColumn.clear();
    }
    printf("%-50s%-30s%-10s%-20s%-20s", urlColumn, modified, sizeColumn, storageClass, object.ETag);
    printf("");
  }
  return sum;
}

void printListObjectsResult(const std::vector<std::string>& folders, const std::vector<zek::Content>& objects,
                            bool shortFormat, bool dir, const std::string& format, const std::string& bucket,
                            const std::string& prefix, const std::string& nextMarker,
                            const std::string& bytesFormat) {
  if (!folders.empty()) {
    printf("Folder list:");
    for (const auto& folder : folders) printf("zek://%s/%s", bucket, folder);
    printf("");
  }
  int64_t sum = 0;
  if (!objects.empty()) {
    if (shortFormat) {
      printf("Object list:");
      for (const auto& object : objects) {
        printf("zek://%s/%s", bucket, object.Key);
        sum += object.Size;
      }
      printf("");
    } else {
      sum = printObjectsWithFormat(bucket, bytesFormat, objects, 0, format);
    }
  }
  if (!nextMarker.empty()) {
    printf("Next marker: %s", nextMarker);
  } else if (!dir) {
    if (!prefix.empty()) {
      printf("Total size of prefix [%s]: %s", prefix, normalizeBytesByBytesFormat(bytesFormat, sum));
    } else {
      printf("Total size of bucket: %s", normalizeBytesByBytesFormat(bytesFormat, sum));
    }
  }
  printf("Folder number: %d", static_cast<int64_t>(folders.size()));
  printf("File number: %d", static_cast<int64_t>(objects.size()));
}

}  // namespace command
