// Reading the feature table in force and defining options through it.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "assist/flagset.h"
#include "command/interface.h"

namespace command {

class PrinterWrapper;

// The constraint map of `key` (each switched-off option name -> false) and the
// map of global switches (name -> enabled), both new maps.
std::pair<FeatureMap, FeatureMap> getFeatureConstrains(const std::string& key);

// Whether the global switch `name` is present and enabled in the table in force.
bool globalFeatureEnabled(const std::string& name);

// Define one option unless `constraints` maps its name to false.
void BoolFlagSet(assist::FlagSet& fs, const FeatureMap& constraints, bool* target, const std::string& name,
                 bool defaultValue, const std::string& usage = "");
void StringFlagSet(assist::FlagSet& fs, const FeatureMap& constraints, std::string* target,
                   const std::string& name, const std::string& defaultValue, const std::string& usage = "");
void IntFlagSet(assist::FlagSet& fs, const FeatureMap& constraints, int* target, const std::string& name,
                int defaultValue, const std::string& usage = "");

// One option's help entry, unless `constraints` names the option.
void PrintfWithFeatureParams(const PrinterWrapper& printer, const std::string& optionText,
                             const std::string& helpText, const std::string& name,
                             const FeatureMap& constraints);
// " [syntax]" for every option of `syntax` that `constraints` lacks, joined.
std::string CommonSyntaxWithFeatureParams(const FeatureMap& constraints,
                                          const std::map<std::string, std::string>& syntax);

}  // namespace command
