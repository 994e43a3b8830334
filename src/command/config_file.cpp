#include "command/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/io.h"
#include "assist/strings.h"
#include "command/misc.h"
#include "encrypt/aes.h"
#include "encrypt/encrypt.h"

namespace command {

using assist::Error;

using assist::Result;
using assist::Sprintf;

namespace {

// ---- the listed keys ----

struct KeyTable {
  std::vector<ConfigKey> keys;
  ConfigMap defaults;
  std::vector<std::string> order;

  void rebuild() {
    defaults.clear();
    order.clear();
    for (const auto& k : keys) {
      defaults[k.key] = k.defaultValue;
      order.push_back(k.key);
    }
  }
};

KeyTable& keyTable() {
  static KeyTable table = [] {
    std::string home;
    if (auto h = assist::Home(); h.ok()) home = *h;
    const std::string logDir = home.empty() ? "" : home + "/.zektool_log/";
    KeyTable t;
    t.keys = {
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
        // Retries of one request by the client. A download and a cross-endpoint
        // copy also retry their whole attempt this many times, each attempt with
        // the request's own retries: a steady 5xx costs (n + 1)^2 requests.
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
    t.rebuild();
    return t;
  }();
  return table;
}

// Credentials stored encrypted, with the text that stands for "not set".
struct CredentialKey {
  const char* key;
  const char* placeholder;
  bool legacyForm;  // may also be stored in the older form
};
const CredentialKey kCredentialKeys[] = {
    {"ak", kAkPlaceholder, true},    {"sk", kSkPlaceholder, true}, {"akCrr", kAkPlaceholder, true},
    {"skCrr", kSkPlaceholder, true}, {"token", "", false},         {"tokenCrr", "", false},
};

const CredentialKey* findCredentialKey(const std::string& key) {
  for (const auto& c : kCredentialKeys) {
    if (key == c.key) return &c;
  }
  return nullptr;
}

// ---- state ----

struct StoreState {
  std::string currentPath;
  std::string defaultPath;
  bool newFile = false;
  std::string featureControl;
  std::vector<std::string> warnings;
};

StoreState& state() {
  static StoreState s;
  return s;
}

ConfigMap& runValues() {
  static ConfigMap values;
  return values;
}

// ---- the lock ----

// An advisory lock on the folder of a configuration file, which also holds
// the folder of its key components. Without a folder to lock (it cannot be
// opened) the work goes on unlocked.
class FolderLock {
 public:
  FolderLock(const std::string& filePath, bool exclusive, bool wait = true) {
    fd_ = ::open(assist::DirName(filePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    int rc;
    while ((rc = ::flock(fd_, op)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // False only when the lock was asked for without waiting and is taken.
  bool acquired() const { return held_ || fd_ < 0; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// ---- reading ----

// One parsed line of the file.
struct Line {
  bool comment = false;
  std::string key;
  std::string value;
};

Error notWellFormed() {
  return Error::New(Sprintf("Configuration file [%s] is not well-formed", state().currentPath));
}

// Splits a line; a line that is neither a comment nor "key=value" fails.
Result<Line> parseLine(const std::string& raw) {
  Line line;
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

Error tooLarge(const std::string& path) {
  return Error::New(
      Sprintf("The configuration file [%s] is larger than %d bytes, it cannot be a configuration file", path,
              static_cast<int64_t>(kMaxConfigFileSize)));
}

Result<std::string> readWholeFile(const std::string& path) {
  // Opened without blocking: a pipe named as the configuration file must not
  // hang the run waiting for a writer.
  auto file = assist::OpenFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (!file.ok()) return file.error();
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return assist::MakeOsError("stat", path, errno);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return Error::New(Sprintf("The configuration file [%s] is not a regular file", path));
  }
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) return tooLarge(path);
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
    if (content.size() > kMaxConfigFileSize) return tooLarge(path);  // a device or a growing file
  }
  return content;
}

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// Reads the file's lines ("\n" or "\r\n"; a last line without its end counts;
// a byte-order mark at the start is skipped, and noted in `bom`).
Result<std::vector<std::string>> readLines(const std::string& path, bool* bom = nullptr) {
  auto content = readWholeFile(path);
  if (!content.ok()) return content.error();
  std::vector<std::string> lines;
  const std::string& text = *content;
  const bool marked = text.compare(0, 3, kByteOrderMark) == 0;
  if (bom) *bom = marked;
  size_t start = marked ? 3 : 0;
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

// The lines of the current file; none when it does not exist. `bom` tells
// whether the file starts with a byte-order mark.
Result<std::vector<std::string>> readExistingLines(bool* bom) {
  *bom = false;
  auto lines = readLines(state().currentPath, bom);
  if (!lines.ok() && assist::IsNotExist(lines.error())) return std::vector<std::string>();
  return lines;
}

// ---- merging and writing ----

// The lines the file should hold after merging `m` into `raw`.
Result<std::vector<std::string>> mergeLines(const std::vector<std::string>& raw, const ConfigMap& m,
                                            bool keepExisting) {
  StoreState& s = state();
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

// Writes the file anew; a byte-order mark it started with is kept, so that
// the first line reads back as it was (its key may begin with one more).
Error writeLines(const std::vector<std::string>& lines, bool bom) {
  const std::string& path = state().currentPath;
  auto target = assist::ResolveLinkTarget(path);
  if (!target.ok()) return target.error();
  struct stat st;
  if (::lstat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error::New(
        Sprintf("The configuration file [%s] is not a regular file, it is not rewritten", path));
  }
  std::string content = bom ? kByteOrderMark : "";
  for (const auto& line : lines) content += line + "\n";
  assist::WriteOptions options;
  options.mode = 0600;
  options.followLinks = true;
  options.inPlaceFallback = true;
  return assist::WriteFileAtomic(*target, content, options);
}

// Works out the paths, creates the file's folder when needed and notes
// whether the file is new.
Error prepareFile() {
  StoreState& s = state();
  if (s.currentPath.empty()) {
    if (Error err = openConfigStore()) return err;
  }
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
    return Error::New(
        Sprintf("Error: The specified configuration file url [%s] is a folder, not a file", s.currentPath));
  } else {
    s.newFile = false;
  }
  return Error();
}

// Merges `changes` into the file and puts `staged` key components in force
// once the file names them; the caller holds the exclusive lock.
Error commitLocked(const ConfigMap& changes, const std::vector<encrypt::StagedSecret>& staged) {
  auto discardAll = [&staged] {
    for (const auto& s : staged) encrypt::DiscardStaged(s);
  };
  bool bom = false;
  auto raw = readExistingLines(&bom);
  if (!raw.ok()) {
    discardAll();
    return raw.error();
  }
  auto lines = mergeLines(*raw, changes, false);
  if (!lines.ok()) {
    discardAll();
    return lines.error();
  }
  // From the file's rename to the last promotion, an interrupt waits: the
  // staged components the new file names are no temporaries any more.
  auto hold = assist::HoldOwnTemporaries();
  if (assist::OwnTemporariesRemoved())
    return Error::New("The configuration file is not rewritten: interrupted");
  if (Error err = writeLines(*lines, bom)) {
    discardAll();
    return err;
  }
  Error first;
  for (const auto& s : staged) {
    if (Error err = encrypt::PromoteStaged(s); err && !first) first = err;
  }
  return first;
}

// Encrypts the credentials among `values` under staged components and
// commits; the caller holds the exclusive lock.
Error storeLocked(const ConfigMap& values, const std::string& folder) {
  ConfigMap changes;
  std::vector<encrypt::StagedSecret> staged;
  for (const auto& [key, value] : values) {
    if (!findCredentialKey(key) || value.empty()) {
      changes[key] = value;
      continue;
    }
    auto secret = encrypt::StageEncryptWithAES(value, key, folder);
    if (!secret.ok()) {
      for (const auto& s : staged) encrypt::DiscardStaged(s);
      return secret.error();
    }
    changes[key] = secret->stored;
    staged.push_back(std::move(secret).value());
  }
  return commitLocked(changes, staged);
}

// ---- decrypting ----

// A decrypted credential is text without control characters; a wrong key
// that happens to unpad cleanly gives bytes that are not.
bool plausible(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

struct Decrypted {
  std::string value;
  bool rewrite = false;        // store `value` encrypted in the current form
  bool needExclusive = false;  // staged components may fit: retry under the exclusive lock
};

// Turns one stored credential into its value. Under the exclusive lock a
// staged component set left by a killed writer is tried and put in force. A
// value that decrypts with nothing is taken as plain text.
Result<Decrypted> decryptStored(const std::string& stored, const CredentialKey& cred,
                                const std::string& folder, bool exclusive) {
  Decrypted out;
  if (stored == cred.placeholder) {
    out.value = stored;
    return out;
  }
  if (auto plain = encrypt::DecryptWithAES(stored, cred.key, folder); plain.ok() && plausible(*plain)) {
    out.value = *plain;
    return out;
  }
  if (!exclusive && encrypt::HasLeftovers(cred.key, folder)) {
    out.needExclusive = true;
    return out;
  }
  if (exclusive) {
    if (auto plain = encrypt::RecoverStaged(stored, cred.key, folder, plausible); plain.ok()) {
      out.value = *plain;
      return out;
    }
  }
  out.rewrite = true;
  if (cred.legacyForm) {
    if (auto plain = encrypt::AesDecrypt(stored, encrypt::LegacyKey(), encrypt::LegacyIv());
        plain.ok() && plausible(*plain)) {
      out.value = *plain;
      return out;
    }
  }
  if (encrypt::LooksEncrypted(stored)) {
    state().warnings.push_back(Sprintf(
        "The stored value of [%s] in the configuration file [%s] does not decrypt, it is taken as plain text",
        cred.key, state().currentPath));
  }
  out.value = stored;
  return out;
}

// The temporary copies of the current file that killed writers left.
std::vector<std::string> staleFileCopies() {
  std::vector<std::string> found;
  auto target = assist::ResolveLinkTarget(state().currentPath);
  if (!target.ok()) return found;
  const std::string folder = assist::DirName(*target);
  const std::string base = assist::BaseName(*target);
  // Earlier versions named the copies with a second leading dot.
  const std::string prefixes[] = {assist::TemporaryNamePrefix(base), "." + base + ".tmp-"};
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    for (const std::string& prefix : prefixes) {
      if (name.compare(0, prefix.size(), prefix) == 0) {
        found.push_back(assist::JoinPath(folder, name));
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

bool anyLeftovers(const std::string& folder) {
  if (!staleFileCopies().empty()) return true;
  return std::any_of(std::begin(kCredentialKeys), std::end(kCredentialKeys),
                     [&](const CredentialKey& c) { return encrypt::HasLeftovers(c.key, folder); });
}

// Removes every leftover; the caller holds the exclusive lock and has put in
// force any staged set the file names.
void removeLeftoversLocked(const std::string& folder) {
  for (const auto& path : staleFileCopies()) ::unlink(path.c_str());
  for (const auto& c : kCredentialKeys) encrypt::RemoveLeftovers(c.key, folder);
}

}  // namespace

// ---- the listed keys ----

const std::vector<ConfigKey>& configKeyTable() {
  return keyTable().keys;
}
const ConfigMap& GetDefaultConfig() {
  return keyTable().defaults;
}
const std::vector<std::string>& configKeyOrder() {
  return keyTable().order;
}

void removeAutoChooseSecurityProviderKey() {
  auto& table = keyTable();
  std::erase_if(table.keys, [](const ConfigKey& k) { return k.key == "autoChooseSecurityProvider"; });
  table.rebuild();
}

bool isCredentialKey(const std::string& key) {
  return findCredentialKey(key) != nullptr;
}

// ---- the run's settings ----

const ConfigMap& config() {
  return runValues();
}

std::string configGet(const std::string& key) {
  const auto& values = runValues();
  auto it = values.find(key);
  return it == values.end() ? std::string() : assist::TrimSpace(it->second);
}

bool configTrue(const std::string& key) {
  const auto& values = runValues();
  auto it = values.find(key);
  return it != values.end() && it->second == "true";
}

void setRunConfig(ConfigMap values) {
  runValues() = std::move(values);
}

// ---- the file ----

Error openConfigStore(const std::string& path) {
  StoreState& s = state();
  s = StoreState();
  runValues().clear();
  std::string chosen = path;
  if (chosen.empty()) {
    auto home = assist::Home();
    if (!home.ok()) return home.error();
    chosen = *home + "/" + kConfigFileName;
  }
  auto absolute = assist::AbsPath(chosen);
  s.defaultPath = s.currentPath = absolute.ok() ? *absolute : chosen;
  return Error();
}

const std::string& currentConfigPath() {
  return state().currentPath;
}
void setCurrentConfigPath(const std::string& path) {
  state().currentPath = path;
}
const std::string& defaultConfigPath() {
  return state().defaultPath;
}
bool isNewConfigFile() {
  return state().newFile;
}
const std::string& featureControlText() {
  return state().featureControl;
}

Error checkConfigValue(const std::string& key, const std::string& value) {
  if (value.find_first_of("\r\n") == std::string::npos) return Error();
  return Error::New(Sprintf("The value of [%s] must not contain a line break (CR or LF)", key));
}

Error InitConfigFile(const ConfigMap& m, bool startup) {
  if (Error err = prepareFile()) return err;
  if (m.empty()) return Error();
  // Completion usually finds the file complete: look under the shared lock
  // first, rewrite under the exclusive one.
  for (const bool exclusive : {false, true}) {
    if (!startup && !exclusive) continue;
    FolderLock lock(state().currentPath, exclusive);
    bool bom = false;
    auto raw = readExistingLines(&bom);
    if (!raw.ok()) return raw.error();
    auto lines = mergeLines(*raw, m, startup);
    if (!lines.ok()) return lines.error();
    if (startup) {
      std::set<std::string> present;
      for (const auto& text : *raw) {
        auto line = parseLine(text);
        if (line.ok() && !line->comment) present.insert(line->key);
      }
      const auto& keys = configKeyOrder();
      if (std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return present.count(k) > 0; })) {
        return Error();
      }
      if (!exclusive) continue;
    }
    return writeLines(*lines, bom);
  }
  return Error();
}

Error storeConfigValues(const ConfigMap& values) {
  for (const auto& [key, value] : values) {
    if (Error err = checkConfigValue(key, value)) return err;
  }
  if (Error err = prepareFile()) return err;
  auto folder = getEncryptComponentPath();
  if (!folder.ok()) return folder.error();
  FolderLock lock(state().currentPath, true);
  if (Error err = storeLocked(values, *folder)) return err;
  // Earlier sets of the replaced keys that a killed run staged are stale now.
  for (const auto& [key, value] : values) {
    if (findCredentialKey(key)) encrypt::RemoveLeftovers(key, *folder);
  }
  return Error();
}

assist::Result<ConfigMap> readConfigFile() {
  StoreState& s = state();
  auto folder = getEncryptComponentPath();
  if (!folder.ok()) return folder.error();
  ConfigMap values;
  ConfigMap rewrite;
  for (const bool exclusive : {false, true}) {
    FolderLock lock(s.currentPath, exclusive);
    auto lines = readLines(s.currentPath);
    if (!lines.ok()) return lines.error();
    values.clear();
    rewrite.clear();
    s.warnings.clear();
    bool needExclusive = false;
    for (const auto& text : *lines) {
      auto line = parseLine(text);
      if (!line.ok()) return line.error();
      if (line->comment) continue;
      const CredentialKey* cred = findCredentialKey(line->key);
      if (!cred) {
        values[line->key] = line->value;
        continue;
      }
      auto value = decryptStored(line->value, *cred, *folder, exclusive);
      if (!value.ok()) return value.error();
      if (value->needExclusive) {
        needExclusive = true;
        break;
      }
      values[line->key] = value->value;
      if (value->rewrite) {
        rewrite[line->key] = value->value;
      } else {
        rewrite.erase(line->key);  // the later line wins
      }
    }
    if (!exclusive && (needExclusive || !rewrite.empty() || anyLeftovers(*folder))) continue;
    if (exclusive) removeLeftoversLocked(*folder);
    if (!rewrite.empty()) {
      Error err = prepareFile();
      if (!err) err = storeLocked(rewrite, *folder);
      if (err) printf("Warn: Try to write config file failed, %s", err);
    }
    break;
  }
  for (const auto& [key, value] : GetDefaultConfig()) values.emplace(key, value);
  return values;
}

std::vector<std::string> takeConfigWarnings() {
  std::vector<std::string> out;
  out.swap(state().warnings);
  return out;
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

void removeStaleConfigFiles() {
  auto folder = getEncryptComponentPath();
  if (!folder.ok() || !anyLeftovers(*folder)) return;
  FolderLock lock(state().currentPath, true, /*wait=*/false);
  if (!lock.acquired()) return;
  // A staged set that the file names is put in force before the rest goes.
  if (auto lines = readLines(state().currentPath); lines.ok()) {
    std::map<std::string, std::string> stored;
    for (const auto& text : *lines) {
      auto line = parseLine(text);
      if (line.ok() && !line->comment && findCredentialKey(line->key)) stored[line->key] = line->value;
    }
    for (const auto& [key, value] : stored) {
      const CredentialKey& cred = *findCredentialKey(key);
      if (encrypt::HasLeftovers(key, *folder)) decryptStored(value, cred, *folder, true);
    }
  }
  state().warnings.clear();
  removeLeftoversLocked(*folder);
}

assist::Result<std::string> getEncryptComponentPath() {
  if (!state().currentPath.empty()) return assist::DirName(state().currentPath);
  return assist::Home();
}

}  // namespace command
