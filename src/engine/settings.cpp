/*
 * Turns configuration texts into the typed fields of the transfer settings, and answers from those
 * fields whether a failed request ends a resumable transfer and which rate limiter a run gets. A
 * value that does not parse or lies out of range is replaced by a default instead of being
 * reported, so settling has no error result. One text may feed two fields through different
 * parsers, and the two fields can then differ.
 */
#include "engine/settings.h"

#include <cstdint>
#include <string>

#include "assist/strings.h"
#include "assist/text.h"
#include "ratelimit/ratelimit.h"
#include "zek/model.h"

namespace engine {
namespace {

// Decimal digits only, at most `maxDigits` of them after trimming; else
// `fallback`.
int64_t digitsOr(const std::string& value, size_t maxDigits, int64_t fallback) {
  const std::string text = assist::TrimSpace(value);
  // The length cap also bounds the result: 9 digits fit an int and 12 fit an int64_t, so neither
  // the loop nor the callers' casts overflow. A sign is no digit, so "-1" gives the fallback.
  if (text.empty() || text.size() > maxDigits) return fallback;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v;
}

int64_t inRangeOr(const std::string& value, int64_t min, int64_t max, int64_t fallback) {
  auto parsed = assist::ParseInt64InRange(value, min, max);
  return parsed.ok() ? parsed.value : fallback;
}

}  // namespace

bool abortsOnStatus(const assist::Error& err, const std::string& statuses) {
  const auto* service = err.As<zek::ZekError>();
  if (!service) return false;
  const int status = service->status();
  if (status < 400 || status > 499) return false;
  // Looks for the status text anywhere in the setting, so "403,404" matches a 404 whatever the
  // separator; an empty setting matches nothing.
  return statuses.find(std::to_string(status)) != std::string::npos;
}

bool TransferSettings::abortsOn(const assist::Error& err) const {
  return abortsOnStatus(err, abortStatuses);
}

std::shared_ptr<ratelimit::RateLimiter> TransferSettings::newRateLimiter() const {
  // Callers must expect null here, which stands for an unlimited run.
  if (rateLimitThreshold < 10240) return nullptr;
  return ratelimit::NewRateLimiter(rateLimitThreshold * 10, rateLimitThreshold);
}

void settleConfiguredSettings(TransferSettings& s, const ConfigLookup& config) {
  const auto isTrue = [&](const char* key) { return config(key) == "true"; };
  const std::string cacheCount = config("defaultJobsCacheCount");
  // The text "0" gives 1000000 here, being below the minimum of 1, but 0 for the folder download
  // count on the next line.
  s.jobsCacheCount = static_cast<int>(inRangeOr(cacheCount, 1, INT32_MAX, 1000000));
  s.folderDownloadJobsCacheCount = digitsOr(cacheCount, 12, 1000000);
  const std::string retries = config("maxRetryCount");
  // The text "-1" gives 3 here, since digitsOr takes no sign, but -1 for the cross copy retries.
  s.downloadRetries = static_cast<int>(digitsOr(retries, 9, 3));
  s.crossCopyRetries = static_cast<int>(inRangeOr(retries, INT32_MIN, INT32_MAX, 3));
  auto readBuffer = assist::TranslateToInt64(config("readBufferIoSize"));
  s.readBufferIoSize = readBuffer.ok() ? readBuffer.value : 8192;
  s.writeBufferIoSize = static_cast<int>(inRangeOr(config("writeBufferIoSize"), 1, INT32_MAX, 0));
  auto rate = assist::TranslateToInt64(config("rateLimitThreshold"));
  s.rateLimitThreshold = rate.ok() && rate.value >= 10240 ? rate.value : 0;
  s.showProgressBar = isTrue("showProgressBar");
  s.showBytesForCopy = isTrue("showBytesForCopy");
  s.checkSourceChange = isTrue("checkSourceChange");
  s.fsyncForDownload = isTrue("fsyncForDownload");
  s.faultTolerantMode = isTrue("faultTolerantMode");
  s.skipCheckEmptyFolder = isTrue("skipCheckEmptyFolder");
  s.accessTimeAccordingFolders = isTrue("accessTimeAccordingFolders");
  s.memoryEconomicalScanForUpload = isTrue("memoryEconomicalScanForUpload");
  s.panicForSymbolicLinkCircle = isTrue("panicForSymbolicLinkCircle");
  s.abortStatuses = config("abortHttpStatusForResumableTasks");
  s.humanReadableFormat = isTrue("humanReadableFormat");
}

}  // namespace engine
