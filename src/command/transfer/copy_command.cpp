// The copy pieces of the transfer commands: the location check of two
// buckets and the client of the source endpoint of a cross-endpoint copy
// (-crr).
#include <memory>
#include <string>

#include "assist/log.h"
#include "assist/text.h"
#include "command/client.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/transfer/transfer.h"
#include "zek/client.h"

namespace command {

// Returns false only if both locations are known and differ. With no client, or when a location
// cannot be read, the answer is true, so a lookup problem never blocks the copy.
bool transferCommand::compareLocation(const std::string& srcBucket, const std::string& dstBucket) const {
  auto client = getMainClient();
  if (!client) return true;
  const auto location = [&](const std::string& bucket, std::string* out) {
    auto got = client->GetBucketLocation(bucket, {zek::setHeaderPrefix("request-payer", payer)});
    if (!got.ok()) {
      assist::doLog(assist::Level::WARN,
                    "Cannot get the location of bucket [%s], skip to compare location, %s", bucket,
                    got.error().Text());
      return false;
    }
    *out = got->Location;
    return true;
  };
  std::string srcLocation, dstLocation;
  // If the source lookup fails, the destination is not asked for at all.
  if (!location(srcBucket, &srcLocation) || !location(dstBucket, &dstLocation)) return true;
  if (srcLocation == dstLocation) return true;
  printf(
      "Check the locations of two buckets failed, the location of source bucket [%s] is [%s], the location "
      "of "
      "dest bucket [%s] is [%s]",
      srcBucket, srcLocation, dstBucket, dstLocation);
  return false;
}

// --- the source endpoint ----------------------------------------------------------

std::shared_ptr<zek::ZekClient> transferCommand::getCrrClient() const {
  // Wraps the client of the source endpoint in a shared pointer of its own; the result is null
  // while that client is not set up, so callers must expect null.
  zek::ZekClient client = zekClientCrr();
  if (!client) return nullptr;
  return std::make_shared<zek::ZekClient>(std::move(client));
}

// Has to succeed before getCrrClient can be relied on. Placeholder values and a blank endpoint are
// refused, while empty keys pass: ensureBucketCrr then skips its check when both are empty.
bool transferCommand::createZekClientCrr() {
  const std::string endpointCrr = configGet("endpointCrr");
  if (configGet("akCrr") == kAkPlaceholder || configGet("skCrr") == kSkPlaceholder ||
      endpointCrr == kEndpointPlaceholder || assist::TrimSpace(endpointCrr).empty()) {
    printf("Warn: Please set akCrr, skCrr and endpointCrr in the configuration file!");
    return false;
  }
  if (Error err = refreshZekClientCrr(configTrue("autoChooseSecurityProvider"))) {
    printError(err);
    return false;
  }
  return true;
}

Error transferCommand::ensureBucketCrr(const std::string& bucket) {
  if (configGet("akCrr").empty() && configGet("skCrr").empty()) return Error();
  auto client = getCrrClient();
  return ensureBucketByClient(bucket, client.get());
}

// The two buckets live on different endpoints, so the source is checked with the source endpoint's
// client and the destination with the main one. A failed source check skips the destination. The
// detailed error is printed and logged, the caller gets CheckBucketStatusError, and the action
// starts only after both checks are through.
Error transferCommand::ensureBucketsAndStartActionCrr(const std::string& srcBucket,
                                                      const std::string& dstBucket,
                                                      const RunAction& runAction, bool withRecordEnd) {
  Error err = ensureBucketCrr(srcBucket);
  if (!err && (!configGet("ak").empty() || !configGet("sk").empty())) {
    auto client = getMainClient();
    err = ensureBucketByClient(dstBucket, client.get());
  }
  if (err) {
    printError(err);
    assist::doLog(assist::Level::ERROR, "%s", err.Text());
    return CheckBucketStatusError;
  }
  return ensureOuputAndStartLogger(runAction, withRecordEnd);
}

}  // namespace command
