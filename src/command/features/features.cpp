/*
 * Holds the one feature table in force and builds its default from the command list, so a command
 * registered there is enabled without further work here.
 */
#include "command/features/features.h"

#include "command/features/command_list.h"

namespace command {

const std::vector<std::string>& CommandKeys() {
#define ZEK_COMMAND_KEY(key, older, v3) key,
  static const std::vector<std::string> kKeys = {ZEK_COMMANDS(ZEK_COMMAND_KEY)};
#undef ZEK_COMMAND_KEY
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
// Built during static initialization, which works because CommandKeys() creates its list on first
// use.
FeatureConfig gTable = DefaultFeatureConfig();
}  // namespace

void SetDefaultFeatureMap() {
  gTable = DefaultFeatureConfig();
}

FeatureConfig& FeatureTable() {
  return gTable;
}

}  // namespace command
