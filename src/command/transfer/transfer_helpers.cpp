// The object helpers of the transfer command: the key prefix of a folder,
// the requests of its run, a refused listed key and parent folder objects.
// The checks of ETags and changed sources and the upload requests are the
// engine's (engine/upload_checks.h, engine/upload_requests.h).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/listing.h"
#include "command/misc.h"
#include "command/result.h"
#include "command/transfer/transfer.h"
#include "command/value_map.h"
#include "engine/archive.h"
#include "engine/checkpoint.h"
#include "engine/engine_util.h"
#include "engine/part_plan.h"
#include "engine/parts.h"
#include "engine/upload.h"
#include "engine/upload_requests.h"
#include "progress/context.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace command {

// --- object helpers ----------------------------------------------------------

std::string transferCommand::getRelativeFolder(const std::string& folder) {
  return engine::relativeFolderKey(folder);
}

// Every call builds a new value from the client, payer and abort statuses in force at that moment,
// so a caller that keeps one does not see later changes of these members through this method.
engine::UploadRequests transferCommand::requests() const {
  return engine::UploadRequests(getMainClient(), payer, settings().abortStatuses);
}

// The key is counted both as finished and as failed. The report line has no local path, and its
// cost, status and request id are n/a, because no request was sent for the key here.
void transferCommand::refuseListedKey(const std::string& bucket, const std::string& objectKey, int64_t size,
                                      const Error& why) {
  assist::doLog(assist::Level::ERROR, "Bucket [%s], %s", bucket, why.Text());
  failedLogger->doRecord("%s, zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", normalizeBytes(size),
                         bucket, objectKey, why.Text());
  progress::AddFinishedCount(1);
  progress::AddFailedCount(1);
}

// Puts one empty object per folder level, outermost first. Both "a/b/c.txt" and "a/b/" give "a/"
// and then "a/b/", while "c.txt" gives nothing. Existing folder objects are not looked up first,
// so they are simply put again.
void transferCommand::ensureParentFolder(const std::string& bucket, const std::string& objectKey) const {
  auto client = getMainClient();
  if (!client) return;
  std::string rest = objectKey;
  const bool folderKey = !rest.empty() && rest.back() == '/';
  // The slash goes before the split so that it cannot add an empty last segment.
  if (folderKey) rest.pop_back();
  const auto parts = assist::Split(rest, "/");
  std::string prefix;
  // The last segment of a folder key is itself a folder and counts; that of a file key is the file
  // name and is left out.
  const size_t count = parts.empty() ? 0 : (folderKey ? parts.size() : parts.size() - 1);
  for (size_t i = 0; i < count; ++i) {
    prefix += parts[i] + "/";
    zek::PutObjectInput input;
    input.Bucket = bucket;
    input.Key = prefix;
    input.ContentLength = 0;
    input.RequestPayer = payer;
    auto out = client->PutObject(input);
    // A failed folder is a warning and the loop goes on to the deeper levels. The method returns
    // nothing, so callers cannot tell that a level is missing.
    if (!out.ok()) doLogError(out.error(), assist::Level::WARN, "Cannot create folder " + prefix);
  }
}

}  // namespace command
