/*
 * Turns the feature table into maps that decide which options a command defines and which ones its
 * help shows. The constraint map made for a command key goes to the flag setters when options are
 * defined, and to the two help functions when text is built. The setters skip a name only when it
 * maps to false, while the help functions skip a name that is merely present. Maps built here hold
 * nothing but false, so both tests agree on them.
 */
#include "command/feature_control.h"

#include "command/features/features.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"

namespace command {

namespace {
bool switchedOff(const FeatureMap& constraints, const std::string& name) {
  auto it = constraints.find(name);
  return it != constraints.end() && !it->second;
}
}  // namespace

std::pair<FeatureMap, FeatureMap> getFeatureConstrains(const std::string& key) {
  FeatureMap constraints;
  FeatureMap globals;
  const auto& table = FeatureTable();
  // An unknown key and an absent constraint list both leave the map empty, which switches nothing
  // off.
  if (auto it = table.Features.find(key); it != table.Features.end() && it->second.ParamConstrains) {
    for (const auto& name : *it->second.ParamConstrains) constraints[name] = false;
  }
  for (const auto& [name, feature] : table.GlobalFeatures) globals[name] = feature.Enabled;
  return {constraints, globals};
}

bool globalFeatureEnabled(const std::string& name) {
  const auto& globals = FeatureTable().GlobalFeatures;
  auto it = globals.find(name);
  return it != globals.end() && it->second.Enabled;
}

void BoolFlagSet(assist::FlagSet& fs, const FeatureMap& constraints, bool* target, const std::string& name,
                 bool defaultValue, const std::string& usage) {
  if (switchedOff(constraints, name)) return;
  fs.Bool(name, target, defaultValue, usage);
}

void StringFlagSet(assist::FlagSet& fs, const FeatureMap& constraints, std::string* target,
                   const std::string& name, const std::string& defaultValue, const std::string& usage) {
  if (switchedOff(constraints, name)) return;
  fs.String(name, target, defaultValue, usage);
}

void IntFlagSet(assist::FlagSet& fs, const FeatureMap& constraints, int* target, const std::string& name,
                int defaultValue, const std::string& usage) {
  if (switchedOff(constraints, name)) return;
  fs.Int(name, target, defaultValue, usage);
}

void PrintfWithFeatureParams(const PrinterWrapper& printer, const std::string& optionText,
                             const std::string& helpText, const std::string& name,
                             const FeatureMap& constraints) {
  if (constraints.count(name)) return;
  printOptionEntry(printer, optionText, helpText);
}

std::string CommonSyntaxWithFeatureParams(const FeatureMap& constraints,
                                          const std::map<std::string, std::string>& syntax) {
  std::string out;
  for (const auto& [name, text] : syntax) {
    // With the syntax {p: "-p=1", u: "-u"} and constraints {u: false} the result is " [-p=1]". The
    // order is that of the map's keys.
    if (!constraints.count(name)) out += assist::Sprintf(" [%s]", text);
  }
  return out;
}

}  // namespace command
