// The settings of one transfer run, settled once from the command's options
// and the configuration before any object moves, and never changed after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "assist/error.h"
#include "engine/checkpoint.h"

namespace ratelimit {
class RateLimiter;
}

namespace engine {

struct TransferSettings {
  // From the options, as prepareOptions settled them.
  int64_t partSize = 0;  // -1: automatic; never above 5 GiB
  int64_t bigfileThreshold = 0;
  int parallel = 1;  // parts of one object at once
  int jobs = 1;      // objects at once
  bool verifyLength = false;
  bool verifyMd5 = false;
  bool dryRun = false;
  bool update = false;
  bool flat = false;
  std::string checkpointDir;
  CheckpointFlushPolicy flushPolicy;
  std::string tempFileDir;
  std::string arcDir;
  std::string payer;

  // From the configuration. Two readings of one key are kept apart where
  // today's paths read it differently.
  int jobsCacheCount = 1000000;                    // defaultJobsCacheCount: 1..INT32_MAX, else 1000000
  int64_t folderDownloadJobsCacheCount = 1000000;  // the same key: up to 12 digits, 0 allowed
  // The attempt loops of a download and of a cross-endpoint copy; each of
  // their attempts goes through the client, which retries its requests by
  // the same key again (the two loops nest on purpose).
  int downloadRetries = 3;          // maxRetryCount: up to 9 digits, else 3
  int crossCopyRetries = 3;         // maxRetryCount: any int32 (-1 too), else 3
  int64_t readBufferIoSize = 8192;  // readBufferIoSize, 8192 when it is no size (not yet clamped)
  int writeBufferIoSize = 0;        // writeBufferIoSize 1..INT32_MAX; 0: the archive's default
  int64_t rateLimitThreshold = 0;   // bytes per second; 0: no limit (below 10240 too)
  bool showProgressBar = false;
  bool showBytesForCopy = false;
  bool checkSourceChange = false;
  bool fsyncForDownload = false;
  bool faultTolerantMode = false;
  bool skipCheckEmptyFolder = false;
  bool accessTimeAccordingFolders = false;
  bool memoryEconomicalScanForUpload = false;
  bool panicForSymbolicLinkCircle = false;
  // abortHttpStatusForResumableTasks: the 4xx statuses (as text) that end a
  // resumable transfer instead of keeping it for the next run.
  std::string abortStatuses;
  // -snapshot: the folder of the upload snapshot; empty: none.
  std::string snapshot;
  bool humanReadableFormat = false;  // sizes in the lines as "1.00MB" instead of bytes

  // Whether a failed request ends a resumable transfer: a service error
  // with a 4xx status named in `abortStatuses`.
  bool abortsOn(const assist::Error& err) const;

  // A new limiter of the run's rate, or null when there is no limit.
  std::shared_ptr<ratelimit::RateLimiter> newRateLimiter() const;
};

// Whether a failed request ends a resumable transfer: a service error with a
// status from 400 to 499 whose decimal text occurs in `statuses` (the
// setting abortHttpStatusForResumableTasks).
bool abortsOnStatus(const assist::Error& err, const std::string& statuses);

// A configuration value by key; empty when unset.
using ConfigLookup = std::function<std::string(const std::string& key)>;

// Fills the configuration fields of `settings` from `config`.
void settleConfiguredSettings(TransferSettings& settings, const ConfigLookup& config);

}  // namespace engine
