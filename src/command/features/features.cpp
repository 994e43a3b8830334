#include "command/features/features.h"

namespace features {

const std::vector<std::string>& CommandKeys() {
  static const std::vector<std::string> kKeys = {
      "version", "help",     "config",       "ls",      "mb",           "rm",       "stat",    "cp", "sync",
      "restore", "abort",    "clear",        "chattri", "archive",      "mkdir",    "sign",    "mv", "cat",
      "hash",    "download", "bucketpolicy", "update",  "create-share", "share-ls", "share-cp"};
  return kKeys;
}

FeatureConfig DefaultFeatureConfig() {
  FeatureConfig table;
  for (const auto& key : CommandKeys()) table.Features[key] = Feature{true, std::vector<std::string>{}};
  for (const char* name : {"payer", "refreshAKSK", "useNewVersion"})
    table.GlobalFeatures[name] = GlobalFeature{true};
  return table;
}

namespace {
FeatureConfig gTable = DefaultFeatureConfig();
}  // namespace

void SetDefaultFeatureMap() {
  gTable = DefaultFeatureConfig();
}

FeatureConfig& FeatureMap() {
  return gTable;
}

}  // namespace features
