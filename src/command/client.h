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
};
ClientSettings clientSettings(const std::string& suffix);

// The proxy of every client: the trimmed setting, else HTTPS_PROXY, else
// HTTP_PROXY (trimmed; lower-case names are never read); may be empty.
std::string proxyFromSettings(const std::string& proxyUrl);

// Builds a v2 client; with `autoChooseSecurityProvider` the environment and
// the instance-metadata service back up the configured keys.
assist::Result<zek::ZekClient> createZekClient(const std::string& suffix, bool autoChooseSecurityProvider);
// Rebuild the main and the cross-region clients.
assist::Error refreshZekClient(bool autoChooseSecurityProvider);
assist::Error refreshZekClientCrr(bool autoChooseSecurityProvider);

// The clients in the slots; an empty client (false) when the slot is empty.
zek::ZekClient zekClient();
zek::ZekClient zekClientCrr();

// Builds the main clients and opens the logs; false (after printing the
// error) when a client cannot be built. A log that cannot be opened is
// reported and the run goes on without it.
bool initClientAndLog(bool autoChooseSecurityProvider);

// Closes the clients' idle connections, empties the client slots and closes
// the logs. Safe to call more than once.
void doClean();

}  // namespace command
