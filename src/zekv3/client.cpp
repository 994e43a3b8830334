// Construction of a v3 client: configurers, defaults, the endpoint parse and
// the transport.
#include "zekv3/client.h"

#include <chrono>
#include <thread>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "wire/client_setup.h"
#include "wire/consts.h"
#include "zekv3/log.h"

namespace zekv3 {

using assist::Error;
using assist::Result;
using wire::BasicSecurityProvider;
using wire::EnvSecurityProvider;
using wire::LEVEL_DEBUG;
using wire::LEVEL_WARN;
using wire::NewBasicSecurityProvider;
using wire::SecurityHolder;
using wire::SecurityProvider;
using wire::TulmSecurityProvider;

namespace {

// Accepts digits only and writes *port only on success. The limit of nine digits keeps v within an
// int, as 999999999 still fits; "443" builds up as 4, 44, 443.
bool parsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *port = v;
  return true;
}

const char* boolText(bool v) {
  return v ? "true" : "false";
}

}  // namespace

std::shared_ptr<EnvSecurityProvider> NewEnvSecurityProvider(const std::string& suffix) {
  return wire::NewEnvSecurityProvider(suffix);
}

std::shared_ptr<TulmSecurityProvider> NewTulmSecurityProvider(int retryCount) {
  // retryCount is the number of retries after the first attempt here, and
  // the lines go to this line's own library log.
  wire::TulmStyle style;
  style.extraAttempts = 0;
  style.logEnabled = internal::logEnabled;
  style.logText = internal::logText;
  return std::make_shared<TulmSecurityProvider>(retryCount, wire::DefaultTulmEndpoint(), style);
}

// Like the configurers below, this only makes a function. New calls it on the fresh Config, in
// list order and before the defaults are filled in.
configurer WithConnectTimeout(int seconds) {
  return wire::setConfigField(&Config::connectTimeout, seconds);
}
configurer WithSocketTimeout(int seconds) {
  return wire::setConfigField(&Config::socketTimeout, seconds);
}
configurer WithHeaderTimeout(int seconds) {
  return wire::setConfigField(&Config::headerTimeout, seconds);
}
configurer WithMaxRetryCount(int count) {
  return wire::setConfigField(&Config::maxRetryCount, count);
}
configurer WithMaxConnsPerHost(int count) {
  return wire::setConfigField(&Config::maxConnsPerHost, count);
}
configurer WithProxyUrl(const std::string& proxyUrl) {
  return wire::setConfigField(&Config::proxyURL, proxyUrl);
}
configurer WithSignature(const SignatureType& signature) {
  return wire::setConfigField(&Config::signature, signature);
}
configurer WithUserAgent(const std::string& userAgent) {
  return wire::setConfigField(&Config::userAgent, userAgent);
}
configurer WithEnableCompression(bool enable) {
  return wire::setConfigField(&Config::enableCompression, enable);
}
configurer WithCaFile(const std::string& path) {
  return wire::setConfigField(&Config::caFile, path);
}
configurer WithSleeper(std::function<void(std::chrono::nanoseconds)> sleeper) {
  return wire::setConfigField(&Config::sleeper, sleeper);
}

// Changes the provider in place. New adds its own basic source before it runs the configurers, so
// that is the one found here. Refresh takes all three values, hence the keys are read first and
// passed back unchanged.
configurer WithSecurityToken(const std::string& securityToken) {
  return [securityToken](Config& c) {
    for (const auto& p : c.securityProviders) {
      if (auto* basic = dynamic_cast<BasicSecurityProvider*>(p.get())) {
        const SecurityHolder held = basic->GetSecurity();
        basic->Refresh(held.AK, held.SK, securityToken);
        return;
      }
    }
  };
}

// The source made from New's ak and sk stands first, and getSecurity takes the first one with both
// keys. The sources given here therefore count only when New got an empty ak or sk.
configurer WithSecurityProviders(std::vector<std::shared_ptr<SecurityProvider>> providers) {
  return wire::addSecurityProviders<Config>(std::move(providers));
}

Error initConfigWithDefault(Config& conf) {
  if (Error err = wire::trimEndpoint(conf.endpoint)) return err;
  // Config::native() compares with "ZEK" exactly, so another text set here is signed in the S3
  // style.
  if (conf.signature.empty()) conf.signature = SignatureV2;

  const std::string rest = wire::splitScheme(conf.endpoint, conf.urlHolder_.scheme);
  // A rest of "h:8443" splits into "h" and "8443" and gives port 8443. With no port, or one that
  // parsePort refuses, the scheme decides: 443 for https, otherwise 80.
  const std::vector<std::string> pieces = assist::Split(rest, ":");
  int port = 0;
  if (pieces.size() == 2 && parsePort(pieces[1], &port)) {
    conf.urlHolder_.port = port;
  } else {
    conf.urlHolder_.port = conf.urlHolder_.scheme == "https" ? 443 : 80;
  }
  conf.urlHolder_.host = pieces.empty() ? "" : pieces[0];
  if (conf.urlHolder_.host.empty()) return Error::New("endpoint is not set");
  // A bucket name cannot be put in front of an IP address as a subdomain, so such an endpoint
  // forces path style. This has to come before the signature check below: an IP endpoint with
  // "ZEK" ends up signed as "v2".
  if (wire::IsIP(conf.urlHolder_.host)) conf.pathStyle = true;

  wire::applyCommonDefaults(conf);
  if (conf.maxRedirectCount < 0) conf.maxRedirectCount = 3;
  // Path-style requests are signed in the S3 V2 style.
  if (conf.pathStyle && conf.signature == SignatureZek) conf.signature = SignatureV2;
  // A proxy setting of blanks becomes empty here, before New passes it to the transport options.
  conf.proxyURL = assist::TrimSpace(conf.proxyURL);
  return Error();
}

// New writes this text to the debug log, so a field that can hold a secret must not be added;
// proxyURL and securityProviders do not appear in it.
std::string Config::String() const {
  return assist::Sprintf(
      "[endpoint:%s, signature:%s, pathStyle:%s, region:%s\n"
      "connectTimeout:%d, socketTimeout:%d, headerTimeout:%d, idleConnTimeout:%d\n"
      "maxRetryCount:%d, maxConnsPerHost:%d, sslVerify:%s, maxRedirectCount:%d]",
      endpoint, signature, boolText(pathStyle), region, connectTimeout, socketTimeout, headerTimeout,
      idleConnTimeout, maxRetryCount, maxConnsPerHost, boolText(sslVerify), maxRedirectCount);
}

Result<ZekClient> New(const std::string& ak, const std::string& sk, const std::string& endpoint,
                      const std::vector<configurer>& configurers) {
  auto conf = std::make_shared<Config>();
  conf->endpoint = endpoint;
  conf->securityProviders.push_back(NewBasicSecurityProvider(ak, sk, ""));
  // A negative count means "not set", which keeps a configured 0 apart from the default:
  // maxRedirectCount stays 0 if set to 0, while -1 becomes 3.
  conf->maxRetryCount = -1;
  conf->maxRedirectCount = -1;
  for (const auto& c : configurers) {
    // Calling an empty std::function would throw, so empty entries are skipped.
    if (c) c(*conf);
  }
  if (Error err = initConfigWithDefault(*conf)) return err;
  // A transport that a configurer has set is kept, and the connection settings are then not turned
  // into options here.
  if (!conf->transport) {
    auto transport = wire::HttpTransport::Make(wire::transportOptionsOf(*conf, conf->proxyURL));
    if (!transport.ok()) return transport.error();
    conf->transport = *transport;
  }
  DoLog(LEVEL_WARN, "[ZEK SDK Version=%s];[Endpoint=%s];[Access Mode=%s]", kSdkVersion, conf->endpoint,
        conf->pathStyle ? "Path" : "Virtual Hosting");
  if (isDebugLogEnabled()) DoLog(LEVEL_DEBUG, "Create zekclient with config:\n%s\n", conf->String());
  ZekClient client;
  // Set after the steps that can fail, so a client returned from here has a host and a transport.
  client.conf_ = conf;
  return client;
}

SecurityHolder ZekClient::getSecurity() const {
  return wire::firstSecurity(conf_->securityProviders);
}

// The range grows with the attempt: attempt 0 waits less than 2 seconds, attempt 3 less than 5.
// With r = 0.5, attempt 1 waits 1.5 seconds. A configured sleeper gets the wait in place of the
// blocking sleep.
void ZekClient::sleep(int attempt) const {
  // (attempt + 2) x r seconds, r uniform in [0, 1).
  const double seconds = (attempt + 2) * assist::RandomUnit();
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  if (conf_->sleeper) {
    conf_->sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace zekv3
