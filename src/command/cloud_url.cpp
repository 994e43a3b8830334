/*
 * Checks and splits cloud URLs and takes one from a command's arguments. prepareCloudUrl tests the
 * scheme, lets the command's additionalValidate judge the URL and then has checkArgs parse the
 * options behind it. splitCloudUrl leaves the scheme untested and so relies on an earlier check.
 * The patterns are compiled once, on first use, and shared.
 */
#include "command/cloud_url.h"

#include <re2/re2.h>

#include "assist/gofmt.h"

namespace command {

using assist::Error;

namespace {

const RE2& bucketCharsPattern() {
  static const RE2 pattern("^[a-z0-9-.]+?$");
  return pattern;
}

const RE2& bucketOnlyUrlPattern() {
  static const RE2 pattern("^zek://[a-z0-9-.]+?$");
  return pattern;
}

Error notWellFormed(const std::string& cloudUrl) {
  return Error::New(assist::Sprintf("cloud_url [%s] is not in well format", cloudUrl));
}

}  // namespace

bool isValidBucketName(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (!RE2::FullMatch(bucket, bucketCharsPattern())) return false;
  const char first = bucket.front();
  const char last = bucket.back();
  if (first == '-' || first == '.' || last == '-' || last == '.') return false;
  // Two hyphens in a row pass: "a--b" is valid while "a-.b" is not.
  for (const char* bad : {"..", "-.", ".-"}) {
    if (bucket.find(bad) != std::string::npos) return false;
  }
  return true;
}

bool isBucketOnlyCloudUrl(const std::string& cloudUrl) {
  return RE2::FullMatch(cloudUrl, bucketOnlyUrlPattern());
}

CloudUrlParts splitCloudUrl(const std::string& cloudUrl) {
  CloudUrlParts parts;
  const size_t schemeLength = sizeof(kCloudUrlScheme) - 1;
  if (cloudUrl.size() < schemeLength) {
    parts.err = notWellFormed(cloudUrl);
    return parts;
  }
  const std::string rest = cloudUrl.substr(schemeLength);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) {
    parts.bucket = rest;
  } else {
    parts.bucket = rest.substr(0, slash);
    parts.key = rest.substr(slash + 1);
  }
  if (!isValidBucketName(parts.bucket)) {
    parts.err = Error::New(
        assist::Sprintf("bucket [%s] in cloud_url [%s] is not in well format", parts.bucket, cloudUrl));
  }
  return parts;
}

std::pair<std::string, Error> DefaultCommand::prepareCloudUrl() {
  // checkArgs parses again with the same option set, so keep the leftovers
  // of the first parse.
  const std::vector<std::string> args = flagSet ? flagSet->Args() : std::vector<std::string>{};
  if (args.empty()) {
    if (hasEmptyArgsAction()) return {"", engine::EmptyArgsError};
    showHelp();
    return {"", Error::New("Invalid args, please refer to help doc")};
  }
  const std::string& cloudUrl = args[0];
  const size_t schemeLength = sizeof(kCloudUrlScheme) - 1;
  if (cloudUrl.size() <= schemeLength || cloudUrl.compare(0, schemeLength, kCloudUrlScheme) != 0 ||
      !additionalValidate(cloudUrl)) {
    return {cloudUrl, notWellFormed(cloudUrl)};
  }
  return {cloudUrl, checkArgs(std::vector<std::string>(args.begin() + 1, args.end()))};
}

// For example, 403 counts as proof, while 404, 408 and 500 do not.
bool isBucketPresentStatus(int status) {
  return status >= 300 && status <= 499 && status != 404 && status != 408;
}

}  // namespace command
