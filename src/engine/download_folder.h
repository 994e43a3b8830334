// The download of every object under a key prefix into a local folder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "assist/error.h"
#include "engine/object_meta.h"
#include "engine/run.h"

namespace zek {
struct Content;
}

namespace engine {

struct WalkHooks;

// Every object under the key prefix into the local folder (cp -r, sync),
// with the run's `hooks` (abort flag, filters, questions, end metrics):
// UncompeletedError when the listing failed or any object failed.
assist::Error downloadDir(TransferRun& run, const std::string& bucket, const std::string& keyPrefix,
                          const std::string& folder, const WalkHooks& hooks);

// Where a listed key lands below the download folder `root` (the key less
// `cut`, through downloadRelativePath). False when the key is not below
// `cut` or its path is refused; the path is then named as asked (never
// cleaned into another one), for the reports.
bool downloadLocalPath(const std::string& root, const std::string& objectKey, const std::string& cut,
                       bool skipEmpty, std::string* localPath);

// The planned attributes of a listed object for its download: ETag, time
// and size (0 for a folder marker). The client reads a listed size no object
// can have as -1: that gives size 0 and `impossibleSize`, and the key is a
// failed item.
struct ListedDownload {
  std::shared_ptr<MetaContext> meta;
  bool impossibleSize = false;
};
ListedDownload listedDownload(const zek::Content& content, bool marker);

// What is at a folder download's local path, for -u and folder markers: the
// download itself looks at its destination only when it is done (a name
// looked up and missed in a folder others write into makes them wait).
// Null when not `needed` or nothing can be seen there.
std::shared_ptr<struct stat> statDownloadTarget(LocalFiles& files, const std::string& localPath, bool needed);

// The local path below a download folder of a key's path relative to it
// ("" for the folder itself; a trailing "/" of a folder key is dropped).
// Refused with an error: an element "." or "..", an empty or blank element
// (dropped instead when `skipEmpty`: the setting skipCheckEmptyFolder).
// Backslashes are ordinary characters. The result never leaves the folder.
assist::Result<std::string> downloadRelativePath(const std::string& relative, bool skipEmpty);

}  // namespace engine
