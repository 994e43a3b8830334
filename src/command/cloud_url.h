// Cloud URLs ("zek://bucket/key"). The frame (command.h) takes one as the
// first argument (prepareCloudUrl) and probes its bucket.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "command/command.h"

namespace command {

inline constexpr char kCloudUrlScheme[] = "zek://";

// The parts of a cloud URL. `err` is set when the URL or its bucket name is
// not well formed; bucket and key are filled as far as they could be read.
struct CloudUrlParts {
  std::string bucket;
  std::string key;
  assist::Error err;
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

// Whether a service error's status proves that the bucket exists: 300 to 499
// except 404 and 408.
bool isBucketPresentStatus(int status);

}  // namespace command
