// Cloud URLs ("zek://bucket/key") and the bucket checks of the commands that
// take one.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "command/command.h"

namespace zek {
class ZekClient;
}

namespace command {

inline constexpr char kCloudUrlScheme[] = "zek://";

// The parts of a cloud URL. `err` is set when the URL or its bucket name is
// not well formed; bucket and key are filled as far as they could be read.
struct CloudUrlParts {
  std::string bucket;
  std::string key;
  Error err;
};

// Bucket-name rule: 3 to 63 characters of a-z, 0-9, "-" and "."; neither
// first nor last character is "-" or "."; none of "..", "-." and ".-".
bool isValidBucketName(const std::string& bucket);

// Splits "zek://bucket[/key]". The scheme is not examined here (callers have
// checked it); a text shorter than the scheme is refused.
CloudUrlParts splitCloudUrl(const std::string& cloudUrl);

// The extra validation of commands that take a bucket and nothing else (mb,
// bucketpolicy): the whole URL is "zek://" and a bucket name, no "/" after it.
bool isBucketOnlyCloudUrl(const std::string& cloudUrl);

// A probe result of checkBucketFSStatus.
struct FSStatusResult {
  std::string status;  // "enabled", "disabled" or "unknown"
  Error err;
};

class cloudUrlCommand : public defaultCommand {
 public:
  // The -payer value: empty or "requester".
  std::string payer;

  // A command with work for a run without positional arguments (ls: list
  // the buckets) answers true here and does that work in emptyArgsAction.
  virtual bool hasEmptyArgsAction() const { return false; }
  virtual Error emptyArgsAction() { return Error(); }
  // An extra test of the URL (mb and bucketpolicy: a bucket and nothing
  // else); every URL passes by default.
  virtual bool additionalValidate(const std::string& /*cloudUrl*/) const { return true; }

  // Takes the first positional argument as the cloud URL and parses the
  // options after it. Without arguments: EmptyArgsError when the command
  // has an empty-arguments action, else the help and "Invalid args, please
  // refer to help doc".
  std::pair<std::string, Error> prepareCloudUrl();

  CloudUrlParts splitCloudUrl(const std::string& cloudUrl) const {
    return ::command::splitCloudUrl(cloudUrl);
  }

  // Probes that the bucket exists and can be addressed with the client's
  // credentials: a quota query; success, or a refusal with a status from 300
  // to 499 other than 404 and 408, counts as proof.
  Error ensureBucketByClient(const std::string& bucket, zek::ZekClient* client) const;

  // The file-system status of the bucket through the main v2 client.
  FSStatusResult checkBucketFSStatus(const std::string& bucket) const;

  // The main v2 client of this command: the factory's main slot; null when
  // empty. Tests override it with a client of their own.
  virtual std::shared_ptr<zek::ZekClient> getMainClient() const;
};

// Whether a service error's status proves that the bucket exists: 300 to 499
// except 404 and 408.
bool isBucketPresentStatus(int status);

}  // namespace command
