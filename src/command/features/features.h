// The feature table: which commands are registered, which of their options
// are switched off, and the global switches.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace command {

struct Feature {
  bool Enabled = false;
  // Names of options (without the dash) that the command leaves undefined.
  // An absent list (JSON null) and an empty one are kept apart.
  std::optional<std::vector<std::string>> ParamConstrains;
};

struct GlobalFeature {
  bool Enabled = false;
};

struct FeatureConfig {
  std::map<std::string, Feature> Features;
  std::map<std::string, GlobalFeature> GlobalFeatures;
};

// The command keys of command_list.h, in its order (that of the built-in
// table).
const std::vector<std::string>& CommandKeys();

// A new built-in table: every command key enabled with an empty constraint
// list, and the global switches payer, refreshAKSK and useNewVersion enabled.
FeatureConfig DefaultFeatureConfig();

// The table in force. SetDefaultFeatureMap makes the built-in table the table
// in force (FeatureTable); a download changes the table in force itself, before dispatch.
void SetDefaultFeatureMap();
FeatureConfig& FeatureTable();

}  // namespace command
