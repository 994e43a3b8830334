#include "command/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "command/features/features.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "encrypt/aes.h"
#include "encrypt/encrypt.h"

namespace command {

using assist::Result;
using assist::Sprintf;

namespace {

struct ConfigState {
  std::string currentPath;
  std::string defaultPath;
  bool newFile = false;
  std::string featureControl;
  ConfigMap values;
};

ConfigState& state() {
  static ConfigState s;
  return s;
}

std::vector<std::string>& mutableKeyOrder() {
  static std::vector<std::string> keys = {
      "endpoint",
      "ak",
      "sk",
      "token",
      "endpointCrr",
      "akCrr",
      "skCrr",
      "tokenCrr",
      "connectTimeout",
      "socketTimeout",
      "maxRetryCount",
      "maxConnections",
      "defaultBigfileThreshold",
      "defaultPartSize",
      "defaultParallels",
      "defaultJobs",
      "defaultJobsCacheCount",
      "rateLimitThreshold",
      "sdkLogBackups",
      "sdkLogLevel",
      "sdkLogPath",
      "sdkMaxLogSize",
      "utilLogBackups",
      "utilLogLevel",
      "utilLogPath",
      "utilMaxLogSize",
      "writeBufferIoSize",
      "readBufferIoSize",
      "recordMaxLogSize",
      "recordBackups",
      "humanReadableFormat",
      "showProgressBar",
      "showStartTime",
      "helpLanguage",
      "defaultTempFileDir",
      "checkSourceChange",
      "skipCheckEmptyFolder",
      "fsyncForDownload",
      "memoryEconomicalScanForUpload",
      "forceOverwriteForDownload",
      "panicForSymbolicLinkCircle",
      "autoChooseSecurityProvider",
      "fastFailThreshold",
      "abortHttpStatusForResumableTasks",
      "showBytesForCopy",
      "proxyUrl",
      "faultTolerantMode",
  };
  return keys;
}

ConfigMap& mutableDefaults() {
  static ConfigMap defaults = [] {
    std::string home;
    if (auto h = assist::Home(); h.ok()) home = *h;
    const std::string logDir = home.empty() ? "" : home + "/.zektool_log/";
    return ConfigMap{
        {"endpoint", kEndpointPlaceholder},
        {"ak", kAkPlaceholder},
        {"sk", kSkPlaceholder},
        {"token", ""},
        {"endpointCrr", kEndpointPlaceholder},
        {"akCrr", kAkPlaceholder},
        {"skCrr", kSkPlaceholder},
        {"tokenCrr", ""},
        {"connectTimeout", "30"},
        {"socketTimeout", "310"},
        {"maxRetryCount", "3"},
        {"maxConnections", "1000"},
        {"defaultBigfileThreshold", "52428800"},
        {"defaultPartSize", "auto"},
        {"defaultParallels", "5"},
        {"defaultJobs", "5"},
        {"defaultJobsCacheCount", "1000000"},
        {"rateLimitThreshold", "0"},
        {"sdkLogBackups", "10"},
        {"sdkLogLevel", "WARN"},
        {"sdkLogPath", home.empty() ? "" : logDir + "zeksdk.log"},
        {"sdkMaxLogSize", "31457280"},
        {"utilLogBackups", "10"},
        {"utilLogLevel", "INFO"},
        {"utilLogPath", home.empty() ? "" : logDir + "zektool.log"},
        {"utilMaxLogSize", "31457280"},
        {"writeBufferIoSize", "65536"},
        {"readBufferIoSize", "8192"},
        {"recordMaxLogSize", "31457280"},
        {"recordBackups", "1024"},
        {"humanReadableFormat", "true"},
        {"showProgressBar", "true"},
        {"showStartTime", "true"},
        {"helpLanguage", "English"},
        {"defaultTempFileDir", ""},
        {"checkSourceChange", "false"},
        {"skipCheckEmptyFolder", "false"},
        {"fsyncForDownload", "false"},
        {"memoryEconomicalScanForUpload", "true"},
        {"forceOverwriteForDownload", "true"},
        {"panicForSymbolicLinkCircle", "false"},
        {"autoChooseSecurityProvider", "false"},
        {"fastFailThreshold", "5"},
        {"abortHttpStatusForResumableTasks", "401,403,404,405,409"},
        {"showBytesForCopy", "false"},
        {"proxyUrl", ""},
        {"faultTolerantMode", "false"},
    };
  }();
  return defaults;
}

// One parsed line of the file.
struct Line {
  std::string raw;
  bool comment = false;
  std::string key;
  std::string value;
};

Error notWellFormed() { return Error::New(Sprintf("Configuration file [%s] is not well-formed", state().currentPath)); }

// Splits a line; a line that is neither a comment nor "key=value" fails.
Result<Line> parseLine(const std::string& raw) {
  Line line;
  line.raw = raw;
  const std::string trimmed = assist::TrimSpace(raw);
  if (trimmed.empty() || trimmed[0] == '#') {
    line.comment = true;
    return line;
  }
  const size_t eq = trimmed.find('=');
  if (eq == std::string::npos || eq == 0) return notWellFormed();
  line.key = assist::TrimSpace(trimmed.substr(0, eq));
  line.value = assist::TrimSpace(trimmed.substr(eq + 1));
  return line;
}

Result<std::string> readWholeFile(const std::string& path) {
  auto file = assist::OpenFile(path, O_RDONLY, 0);
  if (!file.ok()) return file.error();
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return assist::MakeOsError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// Reads the file's lines ("\n" or "\r\n"; a last line without its end counts).
Result<std::vector<std::string>> readLines(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content.ok()) return content.error();
  std::vector<std::string> lines;
  const std::string& text = *content;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Credentials stored encrypted, with the text that stands for "not set".
struct CredentialKey {
  const char* key;
  const char* placeholder;
  bool legacyForm;  // may also be stored in the older form
};
const CredentialKey kCredentialKeys[] = {
    {"ak", kAkPlaceholder, true},     {"sk", kSkPlaceholder, true},     {"akCrr", kAkPlaceholder, true},
    {"skCrr", kSkPlaceholder, true},  {"token", "", false},             {"tokenCrr", "", false},
};

const CredentialKey* findCredentialKey(const std::string& key) {
  for (const auto& c : kCredentialKeys) {
    if (key == c.key) return &c;
  }
  return nullptr;
}

bool componentsExist(const std::string& keyName, const std::string& folder) {
  struct stat st;
  const std::string base = folder + "/" + encrypt::kComponentFolderName + "/";
  return ::stat((base + encrypt::kKeyComponentFilePrefix + keyName).c_str(), &st) == 0;
}

// Turns one stored credential into its value. A value that is not in the
// current encrypted form is used and noted for a rewrite in that form.
Result<std::string> doDecrypt(const std::string& stored, const CredentialKey& cred, const std::string& folder,
                              ConfigMap& pending) {
  if (stored == cred.placeholder) return stored;
  if (auto plain = encrypt::DecryptWithAES(stored, cred.key, folder); plain.ok()) return *plain;
  if (cred.legacyForm) {
    if (auto plain = encrypt::AesDecrypt(stored, encrypt::LegacyKey(), encrypt::LegacyIv()); plain.ok()) {
      auto fresh = encrypt::EncryptWithAES(*plain, cred.key, folder);
      if (!fresh.ok()) return fresh.error();
      pending[cred.key] = *fresh;
      return *plain;
    }
  }
  // A value in the encrypted form that does not decrypt is never taken for a
  // plain key: that would replace the real key with its own ciphertext.
  const bool encryptedForm =
      encrypt::LooksEncrypted(stored) && (cred.legacyForm || componentsExist(cred.key, folder));
  if (encryptedForm) {
    const bool crr = assist::HasSuffix(cred.key, "Crr");
    return Error::New(Sprintf("The stored value of [%s] in the configuration file [%s] cannot be decrypted (its key "
                              "components are missing or do not match), please set it again with \"zektool config%s\"",
                              cred.key, state().currentPath, crr ? " -interactive -crr" : ""));
  }
  auto fresh = encrypt::EncryptWithAES(stored, cred.key, folder);
  if (!fresh.ok()) return fresh.error();
  pending[cred.key] = *fresh;
  return stored;
}

}  // namespace

ConfigMap& config() { return state().values; }

std::string configGet(const std::string& key) {
  const auto& values = state().values;
  auto it = values.find(key);
  return it == values.end() ? std::string() : assist::TrimSpace(it->second);
}

bool configTrue(const std::string& key) {
  const auto& values = state().values;
  auto it = values.find(key);
  return it != values.end() && it->second == "true";
}

const ConfigMap& GetDefaultConfig() { return mutableDefaults(); }

const std::vector<std::string>& configKeyOrder() { return mutableKeyOrder(); }

void removeAutoChooseSecurityProviderKey() {
  auto& keys = mutableKeyOrder();
  keys.erase(std::remove(keys.begin(), keys.end(), "autoChooseSecurityProvider"), keys.end());
  mutableDefaults().erase("autoChooseSecurityProvider");
}

const std::string& currentConfigPath() { return state().currentPath; }
void setCurrentConfigPath(const std::string& path) { state().currentPath = path; }
const std::string& defaultConfigPath() { return state().defaultPath; }
bool isNewConfigFile() { return state().newFile; }
const std::string& featureControlText() { return state().featureControl; }

void resetConfigStateForTest() {
  ConfigState& s = state();
  s.currentPath.clear();
  s.defaultPath.clear();
  s.newFile = false;
  s.featureControl.clear();
  s.values.clear();
}

Error InitConfigFile(const ConfigMap& m, bool startup) {
  ConfigState& s = state();
  if (s.currentPath.empty()) {
    auto home = assist::Home();
    if (!home.ok()) return home.error();
    const std::string built = *home + "/" + kConfigFileName;
    auto absolute = assist::AbsPath(built);
    s.currentPath = absolute.ok() ? *absolute : built;
  }
  if (s.defaultPath.empty()) s.defaultPath = s.currentPath;

  struct stat st;
  if (::stat(s.currentPath.c_str(), &st) != 0) {
    s.newFile = true;
    const std::string folder = assist::DirName(s.currentPath);
    struct stat folderSt;
    if (::stat(folder.c_str(), &folderSt) != 0) {
      if (Error err = assist::MkdirAll(folder, 0700)) {
        return Error::New(Sprintf("Error: Cannot create parent folder for [%s], %s", s.currentPath, err));
      }
    }
  } else if (S_ISDIR(st.st_mode)) {
    return Error::New(Sprintf("Error: The specified configuration file url [%s] is a folder, not a file", s.currentPath));
  } else {
    s.newFile = false;
  }
  if (m.empty()) return Error();

  auto lines = loadConfigFile(m, startup);
  if (!lines.ok()) return lines.error();
  if (startup) {
    const auto present = readConfigFileKeys();
    const auto& keys = configKeyOrder();
    if (std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return present.count(k) > 0; })) {
      return Error();
    }
  }
  return writeConfigFile(*lines);
}

Result<std::vector<std::string>> loadConfigFile(const ConfigMap& m, bool keepExisting) {
  ConfigState& s = state();
  std::vector<std::string> raw;
  auto read = readLines(s.currentPath);
  if (read.ok()) {
    raw = std::move(*read);
  } else if (!assist::IsNotExist(read.error())) {
    return read.error();
  }
  ConfigMap working = m;
  std::set<std::string> replaced;
  std::vector<std::string> out;
  out.reserve(raw.size() + working.size());
  for (const std::string& text : raw) {
    auto line = parseLine(text);
    if (!line.ok()) return line.error();
    if (line->comment) {
      out.push_back(text);
      continue;
    }
    if (line->key == "enableFeatureControl") s.featureControl = line->value;
    auto it = working.find(line->key);
    if (it != working.end()) {
      out.push_back(keepExisting ? text : line->key + "=" + it->second);
      if (!keepExisting) replaced.insert(line->key);
      working.erase(it);
    } else if (!keepExisting && replaced.count(line->key)) {
      // A key written more than once: the later line would win on loading, so
      // every line of a replaced key gets the new value.
      out.push_back(line->key + "=" + m.at(line->key));
    } else {
      out.push_back(text);
    }
  }
  for (const auto& key : configKeyOrder()) {
    auto it = working.find(key);
    if (it != working.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

std::set<std::string> readConfigFileKeys() {
  std::set<std::string> keys;
  auto lines = readLines(state().currentPath);
  if (!lines.ok()) return keys;
  for (const auto& text : *lines) {
    auto line = parseLine(text);
    if (line.ok() && !line->comment) keys.insert(line->key);
  }
  return keys;
}

Error writeConfigFile(const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  // Write through a link to the file it names, so the link stays a link.
  std::string target = state().currentPath;
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;
  return assist::WriteFileAtomic(target, content, 0600);
}

ConfigMap readDefaultConfigValues() {
  ConfigMap values;
  auto lines = readLines(state().defaultPath);
  if (!lines.ok()) return values;
  for (const auto& text : *lines) {
    auto line = parseLine(text);
    if (line.ok() && !line->comment) values[line->key] = line->value;
  }
  return values;
}

assist::Result<std::string> getEncryptComponentPath() {
  if (!state().currentPath.empty()) return assist::DirName(state().currentPath);
  return assist::Home();
}

assist::Result<ConfigMap> readConfigFile() {
  ConfigState& s = state();
  auto lines = readLines(s.currentPath);
  if (!lines.ok()) return lines.error();
  auto folder = getEncryptComponentPath();
  if (!folder.ok()) {
    printError(folder.error());
    return folder.error();
  }
  ConfigMap values;
  ConfigMap pending;
  for (const auto& text : *lines) {
    auto line = parseLine(text);
    if (!line.ok()) return line.error();
    if (line->comment) continue;
    if (const CredentialKey* cred = findCredentialKey(line->key)) {
      auto value = doDecrypt(line->value, *cred, *folder, pending);
      if (!value.ok()) return value.error();
      values[line->key] = *value;
    } else {
      values[line->key] = line->value;
    }
  }
  if (!pending.empty()) {
    if (Error err = InitConfigFile(pending, false)) {
      printf("Warn: Try to write config file failed, %s", err);
    }
  }
  for (const auto& [key, value] : GetDefaultConfig()) values.emplace(key, value);
  return values;
}

}  // namespace command

// ---------------------------------------------------------------------------
// The `config` command: changes the endpoint and the credentials in the file.

namespace command {

namespace {

class configCommand : public defaultCommand {
 public:
  std::string endpoint;
  std::string ak;
  std::string sk;
  std::string token;
  bool interactive = false;
  bool crr = false;
  FeatureMap globals;

  Error run();
  void printHelp() const;

 private:
  void getInteractiveInput(const std::string& suffix);
  Error doEncrypt(const std::string& suffix, const std::string& folder, ConfigMap& changes) const;
};

constexpr char kNotSet[] = "n/a";

void configCommand::getInteractiveInput(const std::string& suffix) {
  auto ask = [&](const char* what, bool secret, std::string& value) {
    const std::string prompt = Sprintf("Please input your %s%s:", what, suffix);
    auto answer = secret ? getSecretInput(prompt) : getUserInput(prompt);
    if (answer.ok() && !answer->empty()) value = *answer;
  };
  ask("ak", false, ak);
  ask("sk", true, sk);
  ask("endpoint", false, endpoint);
  ask("token", true, token);
}

Error configCommand::doEncrypt(const std::string& suffix, const std::string& folder, ConfigMap& changes) const {
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"ak", &ak}, {"sk", &sk},
                                    {"token", &token}}) {
    if (*value == kNotSet) continue;
    const std::string keyName = name + suffix;
    auto stored = encrypt::EncryptWithAES(assist::TrimSpace(*value), keyName, folder);
    if (!stored.ok()) {
      printError(stored.error());
      return ExecutedError;
    }
    changes[keyName] = *stored;
  }
  return Error();
}

Error configCommand::run() {
  const auto& args = flagSet->Args();
  if (!args.empty()) {
    showHelp();
    printf("Error: Invalid args: %v", args);
    return InvalidArgsError;
  }
  const std::string suffix = crr ? "Crr" : "";
  if (interactive) getInteractiveInput(suffix);

  ConfigMap changes;
  const std::string trimmedEndpoint = assist::TrimSpace(endpoint);
  if (trimmedEndpoint != kNotSet && !trimmedEndpoint.empty()) changes["endpoint" + suffix] = trimmedEndpoint;

  auto folder = getEncryptComponentPath();
  if (!folder.ok()) {
    printError(folder.error());
    return folder.error();
  }
  if (Error err = doEncrypt(suffix, *folder, changes)) return err;

  printf("Config file url:");
  printf("%2s%s", "", currentConfigPath());
  printf("");
  if (!changes.empty()) {
    if (Error err = InitConfigFile(changes, false)) {
      printError(err);
      return ExecutedError;
    }
    printf("Update config file successfully!");
  }
  return Error();
}

void configCommand::printHelp() const {
  const i18n::PrinterWrapper printer = i18n::GetCurrentPrinter();
  auto entry = [&](const char* heading, const std::string& text, bool translate) {
    printer.Printf(heading);
    printf("%2s%s", "", translate ? printer.Sprintf(text) : text);
    printf("");
  };
  const bool refresh = globals.count("refreshAKSK") && globals.at("refreshAKSK");
  entry("Summary:", "update the configuration file", true);
  entry("Syntax 1:", "zektool config [-config=xxx]", false);
  entry("Syntax 2:", "zektool config -interactive [-crr] [-config=xxx]", false);
  if (refresh) entry("Syntax 3:", "zektool config [-e=xxx] [-i=xxx] [-k=xxx] [-t=xxx] [-crr] [-config=xxx]", false);
  printer.Printf("Options:");
  auto option = [&](const char* name, const char* text) {
    printf("%2s%s", "", name);
    printf("%4s%s", "", printer.Sprintf(text));
    printf("");
  };
  option("-interactive", "update the configuration file through interactive mode");
  commandCommonHelp(printer, globals);
  option("-crr", "update the configuration file for crr");
  option("-config=xxx", "the path to the custom config file when running this command");
}

}  // namespace

std::shared_ptr<command> initConfig() {
  auto c = std::make_shared<configCommand>();
  c->key = "config";
  c->usage = std::string("[options...]");
  c->description = "update the configuration file";
  c->additional = true;
  c->globals = getFeatureConstrains(c->key).second;
  configCommand* self = c.get();
  c->define = [self] {
    self->endpoint = self->ak = self->sk = self->token = kNotSet;
    if (self->globals.count("refreshAKSK") && self->globals.at("refreshAKSK")) {
      self->flagSet->String("e", &self->endpoint, kNotSet);
      self->flagSet->String("i", &self->ak, kNotSet);
      self->flagSet->String("k", &self->sk, kNotSet);
      self->flagSet->String("t", &self->token, kNotSet);
    }
    self->flagSet->Bool("interactive", &self->interactive, false);
    self->flagSet->Bool("crr", &self->crr, false);
  };
  c->action = [self] { return self->run(); };
  c->help = [self] { self->printHelp(); };
  return c;
}

}  // namespace command
