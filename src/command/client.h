// The client factory and the clean-up of a run.
//
// The factory builds the storage clients of a run from the configuration map
// and opens the logs; the clean-up closes what is open. Both run on the main
// thread, except the clean-up of an interrupt, which runs once on the signal
// watcher's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "assist/error.h"
#include "zek/client.h"
#include "zekv3/client.h"

namespace command {

// The settings the factory hands to a new client of the v2 line, read from
// the configuration map; suffix "" for the main client, "Crr" for the
// cross-region one.
struct ClientSettings {
  std::string endpoint;
  std::string ak;
  std::string sk;
  std::string token;
  int connectTimeout = 30;
  int socketTimeout = 310;
  int headerTimeout = 310;
  int maxRetryCount = 3;
  int maxConnsPerHost = 1000;
  std::string proxyUrl;
  std::string userAgent;
  bool enableCompression = false;
  // v3 line only: "v2" when the setting, lower-cased, is "v2"; else "ZEK".
  std::string signature = "ZEK";
};
ClientSettings clientSettings(const std::string& suffix);

// The proxy of every client: the trimmed setting, else HTTPS_PROXY, else
// HTTP_PROXY (trimmed; lower-case names are never read); may be empty.
std::string proxyFromSettings(const std::string& proxyUrl);

// Builds a v2 client; with `autoChooseSecurityProvider` the environment and
// the instance-metadata service back up the configured keys.
assist::Result<zek::ZekClient> createZekClient(const std::string& suffix, bool autoChooseSecurityProvider);
// Builds a v3 client the same way, signing in the configured style.
assist::Result<zekv3::ZekClient> createZekClientV3(const std::string& suffix,
                                                   bool autoChooseSecurityProvider);
// Rebuild the main and the cross-region pairs (a v2 and a v3 client each);
// when the v3 client cannot be built, the pair stays empty.
assist::Error refreshZekClient(bool autoChooseSecurityProvider);
assist::Error refreshZekClientCrr(bool autoChooseSecurityProvider);

// The clients in the slots; an empty client (false) when the slot is empty.
zek::ZekClient zekClient();
zek::ZekClient zekClientCrr();
zekv3::ZekClient zekClientV3();
zekv3::ZekClient zekClientV3Crr();

// The global switch "useNewVersion" of the feature table in force: while it
// is on, the commands that have a v3 variant are built by their v3-line
// constructor (init.h) and run on the v3 clients.
bool useNewVersion();

// The v3 library log's path for the configured library log path: absolute,
// with "-v3" before a final ".log" (or appended when there is none).
assist::Result<std::string> v3LogPath(const std::string& sdkLogPath);

// Builds the main clients and opens the logs; false (after printing the
// error) when a client cannot be built. A log that cannot be opened is
// reported and the run goes on without it.
bool initClientAndLog(bool autoChooseSecurityProvider);

// Closes the clients' idle connections, empties the client slots and closes
// the logs. Safe to call more than once.
void doClean();

}  // namespace command
