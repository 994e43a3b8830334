/*
 * Keeps the process-wide settings in one function-local object. Setters replace a default only
 * when given a non-empty value, and getters return references into that object, so a later set
 * shows through a reference taken earlier.
 */
#include "command/build_values.h"

#include "assist/strings.h"
#include "encrypt/aes.h"

namespace command {

namespace {

struct BuildValues {
  std::string edition = "zav";
  std::string shareIv = "zektoolshareiv16";
  std::string shareKeyPrefix = "zektool-share-key-prefix26";
  std::string shareConsoleUrl = "https://";
};

// Built on first use, so a setter that runs during another unit's static initialisation still
// finds the defaults.
BuildValues& buildValues() {
  static BuildValues values;
  return values;
}

std::string withHttps(const std::string& address) {
  return assist::HasPrefix(address, "https://") ? address : "https://" + address;
}

}  // namespace

void SetCloudType(const std::string& edition) {
  if (!edition.empty()) buildValues().edition = edition;
}
bool IsZav() {
  return buildValues().edition == "zav";
}

// Nothing is kept here: both values go on to encrypt as given, empty ones included.
void SetAesKeyAndIv(const std::string& key, const std::string& iv) {
  encrypt::SetLegacyKeyAndIv(key, iv);
}

void SetAesShareIv(const std::string& iv, const std::string& keyPrefix) {
  if (!iv.empty()) buildValues().shareIv = iv;
  if (!keyPrefix.empty()) buildValues().shareKeyPrefix = keyPrefix;
}

void SetShareConsoleUrl(const std::string& address) {
  if (!address.empty()) buildValues().shareConsoleUrl = withHttps(address);
}

const std::string& shareIv() {
  return buildValues().shareIv;
}
const std::string& shareKeyPrefix() {
  return buildValues().shareKeyPrefix;
}
const std::string& shareConsoleUrl() {
  return buildValues().shareConsoleUrl;
}

}  // namespace command
