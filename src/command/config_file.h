// The configuration file and the configuration map of a run.
//
// All settings live in one text file of "key=value" lines, by default
// `.zektoolconfig` in the home folder. The start-up completes the default file
// with every listed key it lacks; `parse` loads the file (or the one named by
// -config) once per run into the configuration map, decrypting the stored
// credentials and migrating plain or older-form ones to the current form.
//
// Every read-modify-write of a file holds an advisory lock on the file's
// folder (flock), so concurrent runs never lose each other's changes; readers
// hold it shared. A rewrite goes through a synced temporary file renamed over
// the file (through links, owner and mode kept, only over a regular file).
// New credentials are encrypted under staged key components, which take
// effect only after the file that names them is in place; a run killed in
// between leaves the file and its staged components, and the next load puts
// them in force. Either the old or the new credentials stay usable.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "assist/error.h"

namespace command {

using ConfigMap = std::map<std::string, std::string>;

inline constexpr char kAkPlaceholder[] = "*** Provide your Access Key ***";
inline constexpr char kSkPlaceholder[] = "*** Provide your Secret Key ***";
inline constexpr char kEndpointPlaceholder[] = "http://your-endpoint";
inline constexpr char kConfigFileName[] = ".zektoolconfig";
// A larger file is no configuration file and is refused unread.
inline constexpr size_t kMaxConfigFileSize = size_t{1} << 20;

// ---- The listed keys ------------------------------------------------------

struct ConfigKey {
  std::string key;
  std::string defaultValue;
};
// The listed keys in file order with their defaults (built once).
const std::vector<ConfigKey>& configKeyTable();
// Views of the same table: key -> default, and the keys in order.
const ConfigMap& GetDefaultConfig();
const std::vector<std::string>& configKeyOrder();
// Editions other than the default one do without `autoChooseSecurityProvider`.
void removeAutoChooseSecurityProviderKey();
// Whether `key` is a credential stored encrypted (ak, sk, token and twins).
bool isCredentialKey(const std::string& key);

// ---- The run's settings ---------------------------------------------------

// The configuration map of the run: set only by `parse` before the action
// starts, read from any thread afterwards. Reading never inserts.
const ConfigMap& config();
// The value of `key` with white space trimmed; empty when missing.
std::string configGet(const std::string& key);
// A boolean setting is true only for the exact text "true".
bool configTrue(const std::string& key);
// Replaces the run's configuration map.
void setRunConfig(ConfigMap values);

// ---- The file -------------------------------------------------------------

// Points the store at its default file (the home folder's file when `path` is
// empty), which becomes the current file too; forgets the run's settings and
// flags. The start-up calls it once.
assist::Error openConfigStore(const std::string& path = "");
const std::string& currentConfigPath();
void setCurrentConfigPath(const std::string& path);
const std::string& defaultConfigPath();
// Whether the last completion found no file and created it.
bool isNewConfigFile();
// The value of `enableFeatureControl` the last completion read.
const std::string& featureControlText();

// Creates the file's folder when needed and merges `m` into the file: with
// `startup` the map holds defaults and existing values are kept (a file that
// holds every listed key is left untouched); otherwise the map's values
// replace the file's, credentials among them taken as already stored. When
// the folder refuses a temporary file but the file is writable, it is
// rewritten in place.
assist::Error InitConfigFile(const ConfigMap& m, bool startup);
// Sets `values` in the current file: credential keys among them are given in
// plain text and encrypted under fresh key components, which take effect
// together with the file. Values holding CR or LF are refused.
assist::Error storeConfigValues(const ConfigMap& values);
// Loads, decrypts, migrates and completes the settings. A stored credential
// that does not decrypt is taken as plain text (a warning is kept for the
// tool log, see takeConfigWarnings) and stored encrypted.
assist::Result<ConfigMap> readConfigFile();
// Warnings of the last load, for the tool log once it is open; cleared.
std::vector<std::string> takeConfigWarnings();
// The settings of the default configuration file as they stand, the last
// line of a key winning (trimmed); empty when the file cannot be read.
ConfigMap readDefaultConfigValues();
// Removes what killed runs left beside the current file (temporary copies of
// the file, temporary and staged key components), after putting in force a
// staged set the file already names. Does nothing while another run holds
// the file's lock.
void removeStaleConfigFiles();

// The folder whose ".zektoolAppData" holds the credentials' key components:
// the folder of the current configuration path, else the home folder.
assist::Result<std::string> getEncryptComponentPath();

// The error for a value that holds a line break, or none.
assist::Error checkConfigValue(const std::string& key, const std::string& value);

}  // namespace command
