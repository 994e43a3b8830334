// The configuration file and the configuration map.
//
// All settings live in one text file of "key=value" lines, by default
// `.zektoolconfig` in the home folder. The start-up completes the default file
// with every listed key it lacks; `parse` loads the file (or the one named by
// -config) once per run into the configuration map, decrypting the stored
// credentials and migrating plain or older-form ones to the current form.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assist/error.h"
#include "command/command.h"

namespace command {

using ConfigMap = std::map<std::string, std::string>;

inline constexpr char kAkPlaceholder[] = "*** Provide your Access Key ***";
inline constexpr char kSkPlaceholder[] = "*** Provide your Secret Key ***";
inline constexpr char kEndpointPlaceholder[] = "http://your-endpoint";
inline constexpr char kConfigFileName[] = ".zektoolconfig";

// The configuration map of the run: written only by `parse` before the
// action starts, read from any thread afterwards.
ConfigMap& config();
// The value of `key` with white space trimmed; empty when missing.
std::string configGet(const std::string& key);
// A boolean setting is true only for the exact text "true".
bool configTrue(const std::string& key);

// The defaults of the listed keys (built once; callers never change it).
const ConfigMap& GetDefaultConfig();
// The listed keys in file order.
const std::vector<std::string>& configKeyOrder();
// Editions other than the default one do without `autoChooseSecurityProvider`.
void removeAutoChooseSecurityProviderKey();

// Paths and flags of the configuration file.
const std::string& currentConfigPath();
void setCurrentConfigPath(const std::string& path);
const std::string& defaultConfigPath();
bool isNewConfigFile();
const std::string& featureControlText();

// Creates the file's folder when needed and merges `m` into the file: with
// `startup` the map holds defaults and existing values are kept (a file that
// holds every listed key is left untouched); otherwise the map's values
// replace the file's. The file is rewritten in one step (a temporary file in
// the same folder, synced and renamed over it), so a failed write never
// leaves a shortened file, and every error is returned.
Error InitConfigFile(const ConfigMap& m, bool startup);
// The lines the file should hold after merging `m`.
assist::Result<std::vector<std::string>> loadConfigFile(const ConfigMap& m, bool keepExisting);
std::set<std::string> readConfigFileKeys();
Error writeConfigFile(const std::vector<std::string>& lines);
// Loads, decrypts, migrates and completes the settings.
assist::Result<ConfigMap> readConfigFile();
// The settings of the default configuration file as they stand, the last
// line of a key winning (trimmed); empty when the file cannot be read.
ConfigMap readDefaultConfigValues();

// The folder whose ".zektoolAppData" holds the credentials' key components:
// the folder of the current configuration path, else the home folder.
assist::Result<std::string> getEncryptComponentPath();

// Clears every path and flag of this file; for tests.
void resetConfigStateForTest();

std::shared_ptr<command> initConfig();

}  // namespace command
