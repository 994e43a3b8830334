// Construction pieces that both client lines share. Each line keeps its own
// config record; these read and fill the fields that the two records name
// alike, so a default or a transport setting is written down once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/strings.h"
#include "wire/security.h"
#include "wire/transport.h"
#include "wire/types.h"

namespace wire {

// The settings that both lines' config records hold alike; each line adds
// its own (signature, proxy, retry and verification defaults...).
struct CommonConfig {
  std::vector<std::shared_ptr<SecurityProvider>> securityProviders;
  UrlHolder urlHolder_;
  std::string endpoint;
  bool pathStyle = false;
  std::string region;
  int connectTimeout = 0;
  int socketTimeout = 0;
  int headerTimeout = 0;
  int idleConnTimeout = 0;
  int finalTimeout = 0;
  int maxConnsPerHost = 0;
  std::string pemCerts;
  std::string userAgent;
  // Test seams (never set by the program): a CA file trusted instead of the
  // system's roots (verification stays on), and the back-off wait.
  std::string caFile;
  std::function<void(std::chrono::nanoseconds)> sleeper;
};

// A configurer that sets one field of a line's config.
template <class Config, class Field, class Value>
std::function<void(Config&)> setConfigField(Field Config::*field, Value value) {
  return [field, value = std::move(value)](Config& c) { c.*field = value; };
}

// A configurer that appends the providers that are not null.
template <class Config>
std::function<void(Config&)> addSecurityProviders(std::vector<std::shared_ptr<SecurityProvider>> providers) {
  return [providers = std::move(providers)](Config& c) {
    for (const auto& p : providers) {
      if (p) c.securityProviders.push_back(p);
    }
  };
}

// Trims the endpoint and drops a query and the trailing slashes; an error
// when nothing is left.
assist::Error trimEndpoint(std::string& endpoint);

// The endpoint without its "https://" or "http://"; `scheme` gets that
// scheme ("https" when the endpoint names none).
std::string splitScheme(const std::string& endpoint, std::string& scheme);

// The defaults of the settings both lines have: region, time-outs, retries
// and connections per host.
template <class Config>
void applyCommonDefaults(Config& conf) {
  conf.region = assist::TrimSpace(conf.region);
  if (conf.region.empty()) conf.region = "region";
  if (conf.connectTimeout <= 0) conf.connectTimeout = 60;
  if (conf.socketTimeout <= 0) conf.socketTimeout = 60;
  conf.finalTimeout = conf.socketTimeout * 10;
  if (conf.headerTimeout <= 0) conf.headerTimeout = 60;
  if (conf.idleConnTimeout < 0) conf.idleConnTimeout = 30;
  if (conf.maxRetryCount < 0) conf.maxRetryCount = 3;
  if (conf.maxConnsPerHost <= 0) conf.maxConnsPerHost = 1000;
}

// The transport settings of a line's config.
template <class Config>
TransportOptions transportOptionsOf(const Config& conf, const std::string& proxyUrl) {
  TransportOptions t;
  t.connectTimeout = conf.connectTimeout;
  t.socketTimeout = conf.socketTimeout;
  t.headerTimeout = conf.headerTimeout;
  t.idleConnTimeout = conf.idleConnTimeout;
  t.maxIdleConns = conf.maxConnsPerHost;
  t.proxyUrl = proxyUrl;
  t.sslVerify = conf.sslVerify;
  t.pemCerts = conf.pemCerts;
  t.caFile = conf.caFile;
  return t;
}

// The credentials of the first provider that has both keys, or empty ones.
SecurityHolder firstSecurity(const std::vector<std::shared_ptr<SecurityProvider>>& providers);

}  // namespace wire
