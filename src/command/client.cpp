/*
 * Turns the configuration map into v2 and v3 storage clients and keeps them in four process-wide
 * slots, a main pair and a cross-region pair. Both create functions read clientSettings afresh,
 * and refreshPair stores what they build. The getters return copies taken under the slot mutex, so
 * a task thread holds its own copy while a slot is replaced. initClientAndLog builds the main pair
 * before it opens a log; doClean empties the slots and closes the logs.
 */
#include "command/client.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "assist/flagset.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "build_settings.h"
#include "command/config_file.h"
#include "command/features/features.h"
#include "command/misc.h"
#include "wire/log.h"
#include "zekv3/log.h"

namespace command {

using assist::Error;

namespace {

// Falls back when the text is not a number or does not fit an int: "3000000000" is above
// 2147483647, so the fallback is used and the cast never narrows. Negative numbers pass.
int intSetting(const std::string& key, int fallback) {
  const auto v = assist::ParseInt64InRange(configGet(key), INT32_MIN, INT32_MAX);
  return v.ok() ? static_cast<int>(v.value) : fallback;
}

// Zero and negative sizes count as unset too, so a caller with a positive fallback gets a positive
// size.
int64_t sizeSetting(const std::string& key, int64_t fallback) {
  const auto v = assist::TranslateToInt64(configGet(key));
  if (!v.ok() || v.value <= 0) return fallback;
  return v.value;
}

// getenv returns null for an unset variable, and a string must not be built from null; unset and
// blank both come back empty.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? assist::TrimSpace(v) : std::string();
}

// The client slots. Task threads read them while the main thread or the
// signal watcher's clean-up may replace them.
struct Slots {
  std::mutex mu;
  zek::ZekClient main;
  zek::ZekClient crr;
  zekv3::ZekClient mainV3;
  zekv3::ZekClient crrV3;
};

// Allocated once and never deleted, so the mutex and the clients outlast static destruction and a
// thread still running at exit can use them.
Slots& slots() {
  static auto* s = new Slots();
  return *s;
}

// The caller must hold the slot mutex. Connections are closed first, because the assignment drops
// the slot's client.
template <class Client>
void closeAndEmpty(Client& slot) {
  if (slot) slot.CloseIdleConnections();
  slot = Client();
}

// The member pointers pick the pair to rebuild. The mutex is not held while the clients are built,
// so getters are not blocked meanwhile: they get the old v2 client and an empty v3 one.
assist::Error refreshPair(const std::string& suffix, bool autoChoose, zek::ZekClient Slots::*slot,
                          zekv3::ZekClient Slots::*slotV3) {
  Slots& s = slots();
  {
    std::lock_guard g(s.mu);
    if (s.*slot) (s.*slot).CloseIdleConnections();
    closeAndEmpty(s.*slotV3);
  }
  auto client = createZekClient(suffix, autoChoose);
  if (!client.ok()) {
    std::lock_guard g(s.mu);
    s.*slot = zek::ZekClient();
    return client.error();
  }
  auto clientV3 = createZekClientV3(suffix, autoChoose);
  std::lock_guard g(s.mu);
  if (!clientV3.ok()) {
    // The new v2 client will not go into a slot, so its idle connections are closed before it is
    // dropped.
    client->CloseIdleConnections();
    s.*slot = zek::ZekClient();
    return clientV3.error();
  }
  s.*slot = *client;
  s.*slotV3 = *clientV3;
  return assist::Error();
}

}  // namespace

std::string proxyFromSettings(const std::string& proxyUrl) {
  std::string proxy = assist::TrimSpace(proxyUrl);
  if (proxy.empty()) proxy = envTrimmed("HTTPS_PROXY");
  if (proxy.empty()) proxy = envTrimmed("HTTP_PROXY");
  return proxy;
}

// Only the endpoint, the keys and the token are kept per client: with suffix "Crr" they come from
// endpointCrr, akCrr, skCrr and tokenCrr, while timeouts, retries, proxy and the rest are shared.
ClientSettings clientSettings(const std::string& suffix) {
  ClientSettings s;
  s.endpoint = assist::TrimSpace(configGet("endpoint" + suffix));
  if (s.endpoint.empty()) s.endpoint = kEndpointPlaceholder;
  s.ak = configGet("ak" + suffix);
  // A key that still holds the placeholder counts as not configured, so the placeholder text does
  // not reach the client as a key.
  if (s.ak == kAkPlaceholder) s.ak.clear();
  s.sk = configGet("sk" + suffix);
  if (s.sk == kSkPlaceholder) s.sk.clear();
  s.token = configGet("token" + suffix);
  s.connectTimeout = intSetting("connectTimeout", 30);
  s.socketTimeout = intSetting("socketTimeout", 310);
  s.headerTimeout = intSetting("socketTimeout", 310);
  s.maxRetryCount = intSetting("maxRetryCount", 3);
  s.maxConnsPerHost = intSetting("maxConnections", 1000);
  s.proxyUrl = proxyFromSettings(configGet("proxyUrl"));
  s.userAgent = build_settings::kUserAgent;
  s.enableCompression = configTrue("enableCompression");
  s.signature = assist::ToLower(configGet("signature")) == "v2" ? "v2" : "ZEK";
  return s;
}

assist::Result<zek::ZekClient> createZekClient(const std::string& suffix, bool autoChooseSecurityProvider) {
  const ClientSettings s = clientSettings(suffix);
  // The v2 option is phrased as disabling compression, hence the negated setting; the v3 builder
  // passes it as it is. The signature style goes to the v3 client only.
  std::vector<zek::configurer> configurers = {zek::WithSecurityToken(s.token),
                                              zek::WithConnectTimeout(s.connectTimeout),
                                              zek::WithSocketTimeout(s.socketTimeout),
                                              zek::WithHeaderTimeout(s.headerTimeout),
                                              zek::WithMaxRetryCount(s.maxRetryCount),
                                              zek::WithMaxConnsPerHost(s.maxConnsPerHost),
                                              zek::WithProxyUrl(s.proxyUrl),
                                              zek::WithUserAgent(s.userAgent),
                                              zek::WithDisableCompression(!s.enableCompression)};
  if (autoChooseSecurityProvider) {
    configurers.push_back(
        zek::WithSecurityProviders({wire::NewEnvSecurityProvider(suffix), wire::NewTulmSecurityProvider(1)}));
  }
  return zek::New(s.ak, s.sk, s.endpoint, configurers);
}

assist::Result<zekv3::ZekClient> createZekClientV3(const std::string& suffix,
                                                   bool autoChooseSecurityProvider) {
  const ClientSettings s = clientSettings(suffix);
  std::vector<zekv3::configurer> configurers = {
      zekv3::WithSecurityToken(s.token),         zekv3::WithConnectTimeout(s.connectTimeout),
      zekv3::WithSocketTimeout(s.socketTimeout), zekv3::WithHeaderTimeout(s.headerTimeout),
      zekv3::WithMaxRetryCount(s.maxRetryCount), zekv3::WithMaxConnsPerHost(s.maxConnsPerHost),
      zekv3::WithProxyUrl(s.proxyUrl),           zekv3::WithSignature(s.signature),
      zekv3::WithUserAgent(s.userAgent),         zekv3::WithEnableCompression(s.enableCompression)};
  if (autoChooseSecurityProvider) {
    configurers.push_back(zekv3::WithSecurityProviders(
        {zekv3::NewEnvSecurityProvider(suffix), zekv3::NewTulmSecurityProvider(1)}));
  }
  return zekv3::New(s.ak, s.sk, s.endpoint, configurers);
}

assist::Error refreshZekClient(bool autoChooseSecurityProvider) {
  return refreshPair("", autoChooseSecurityProvider, &Slots::main, &Slots::mainV3);
}

assist::Error refreshZekClientCrr(bool autoChooseSecurityProvider) {
  return refreshPair("Crr", autoChooseSecurityProvider, &Slots::crr, &Slots::crrV3);
}

// The copy is made before the guard releases the mutex, so it cannot overlap with a replacement by
// refreshPair or doClean.
zek::ZekClient zekClient() {
  std::lock_guard g(slots().mu);
  return slots().main;
}

zek::ZekClient zekClientCrr() {
  std::lock_guard g(slots().mu);
  return slots().crr;
}

zekv3::ZekClient zekClientV3() {
  std::lock_guard g(slots().mu);
  return slots().mainV3;
}

zekv3::ZekClient zekClientV3Crr() {
  std::lock_guard g(slots().mu);
  return slots().crrV3;
}

bool useNewVersion() {
  const auto& table = FeatureTable();
  auto it = table.GlobalFeatures.find("useNewVersion");
  return it != table.GlobalFeatures.end() && it->second.Enabled;
}

// For "/logs/sdk.log" the last four characters are cut and "/logs/sdk-v3.log" results; "/logs/sdk"
// becomes "/logs/sdk-v3".
assist::Result<std::string> v3LogPath(const std::string& sdkLogPath) {
  std::error_code ec;
  // With the error code argument, a failure to resolve the path is reported in ec instead of
  // thrown.
  std::string path = std::filesystem::absolute(assist::TrimSpace(sdkLogPath), ec).string();
  if (ec) return assist::Error::New(ec.message());
  if (assist::HasSuffix(path, ".log")) return path.substr(0, path.size() - 4) + "-v3.log";
  return path + "-v3";
}

bool initClientAndLog(bool autoChooseSecurityProvider) {
  if (Error err = refreshZekClient(autoChooseSecurityProvider)) {
    printError(err);
    return false;
  }
  // The logs usually share a folder: a folder that cannot be made is said
  // once, not once per log.
  std::set<std::string> printed;
  const auto report = [&printed](const Error& err) {
    if (printed.insert(err.Text()).second) printError(err);
  };
  const std::string sdkLogPath = configGet("sdkLogPath");
  if (!sdkLogPath.empty()) {
    const int backups = intSetting("sdkLogBackups", 10);
    const int64_t size = sizeSetting("sdkMaxLogSize", 31457280);
    // The level is carried over by its number, so this relies on both enums numbering their levels
    // alike.
    const auto level = static_cast<wire::Level>(static_cast<int>(transLogLevel(configGet("sdkLogLevel"))));
    if (Error err = wire::InitLogWithCacheCnt(sdkLogPath, size, backups, level, false, 50)) report(err);
    auto pathV3 = v3LogPath(sdkLogPath);
    if (!pathV3.ok()) report(pathV3.error());
    if (Error err = zekv3::InitLogWithCacheCnt(pathV3.ok() ? *pathV3 : std::string(), size, backups, level,
                                               false, 50)) {
      report(err);
    }
  }
  const std::string utilLogPath = configGet("utilLogPath");
  if (!utilLogPath.empty()) {
    const int backups = intSetting("utilLogBackups", 10);
    const int64_t size = sizeSetting("utilMaxLogSize", 31457280);
    if (Error err =
            assist::initLog(utilLogPath, size, backups, transLogLevel(configGet("utilLogLevel")), 50)) {
      report(err);
    }
  }
  return true;
}

void doClean() {
  {
    // Each client line is emptied before its own library log is closed, and the mutex is released
    // before the log calls. On a second call the slots are already empty and closeAndEmpty closes
    // nothing.
    std::lock_guard g(slots().mu);
    closeAndEmpty(slots().main);
    closeAndEmpty(slots().crr);
  }
  wire::CloseLog();
  assist::closeLog();
  {
    std::lock_guard g(slots().mu);
    closeAndEmpty(slots().mainV3);
    closeAndEmpty(slots().crrV3);
  }
  zekv3::CloseLog();
}

}  // namespace command
