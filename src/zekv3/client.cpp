// Construction of a v3 client: configurers, defaults, the endpoint parse and
// the transport.
#include "zekv3/client.h"

#include <chrono>
#include <thread>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "zek/consts.h"
#include "zekv3/log.h"

namespace zekv3 {

namespace {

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
  return zek::NewEnvSecurityProvider(suffix);
}

std::shared_ptr<TulmSecurityProvider> NewTulmSecurityProvider(int retryCount) {
  return zek::NewTulmSecurityProvider(retryCount);
}

configurer WithConnectTimeout(int seconds) {
  return [seconds](config& c) { c.connectTimeout = seconds; };
}
configurer WithSocketTimeout(int seconds) {
  return [seconds](config& c) { c.socketTimeout = seconds; };
}
configurer WithHeaderTimeout(int seconds) {
  return [seconds](config& c) { c.headerTimeout = seconds; };
}
configurer WithIdleConnTimeout(int seconds) {
  return [seconds](config& c) { c.idleConnTimeout = seconds; };
}
configurer WithMaxRetryCount(int count) {
  return [count](config& c) { c.maxRetryCount = count; };
}
configurer WithMaxRedirectCount(int count) {
  return [count](config& c) { c.maxRedirectCount = count; };
}
configurer WithMaxConnsPerHost(int count) {
  return [count](config& c) { c.maxConnsPerHost = count; };
}
configurer WithProxyUrl(const std::string& proxyUrl) {
  return [proxyUrl](config& c) { c.proxyURL = proxyUrl; };
}
configurer WithSignature(const SignatureType& signature) {
  return [signature](config& c) { c.signature = signature; };
}
configurer WithRegion(const std::string& region) {
  return [region](config& c) { c.region = region; };
}
configurer WithUserAgent(const std::string& userAgent) {
  return [userAgent](config& c) { c.userAgent = userAgent; };
}
configurer WithEnableCompression(bool enable) {
  return [enable](config& c) { c.enableCompression = enable; };
}
configurer WithSslVerify(bool verify) {
  return [verify](config& c) { c.sslVerify = verify; };
}
configurer WithCaFile(const std::string& path) {
  return [path](config& c) { c.caFile = path; };
}
configurer WithSleeper(std::function<void(std::chrono::nanoseconds)> sleeper) {
  return [sleeper](config& c) { c.sleeper = sleeper; };
}

configurer WithSecurityToken(const std::string& securityToken) {
  return [securityToken](config& c) {
    for (const auto& p : c.securityProviders) {
      if (auto* basic = dynamic_cast<BasicSecurityProvider*>(p.get())) {
        const SecurityHolder held = basic->GetSecurity();
        basic->Refresh(held.AK, held.SK, securityToken);
        return;
      }
    }
  };
}

configurer WithSecurityProviders(std::vector<std::shared_ptr<SecurityProvider>> providers) {
  return [providers](config& c) {
    for (const auto& p : providers) {
      if (p) c.securityProviders.push_back(p);
    }
  };
}

Error initConfigWithDefault(config& conf) {
  conf.endpoint = assist::TrimSpace(conf.endpoint);
  if (conf.endpoint.empty()) return Error::New("endpoint is not set");
  if (const size_t q = conf.endpoint.find('?'); q != std::string::npos && q > 0) {
    conf.endpoint = conf.endpoint.substr(0, q);
  }
  while (assist::HasSuffix(conf.endpoint, "/")) conf.endpoint.pop_back();
  if (conf.endpoint.empty()) return Error::New("endpoint is not set");
  if (conf.signature.empty()) conf.signature = SignatureV2;

  std::string rest;
  if (assist::HasPrefix(conf.endpoint, "https://")) {
    conf.urlHolder_.scheme = "https";
    rest = conf.endpoint.substr(8);
  } else if (assist::HasPrefix(conf.endpoint, "http://")) {
    conf.urlHolder_.scheme = "http";
    rest = conf.endpoint.substr(7);
  } else {
    conf.urlHolder_.scheme = "https";
    rest = conf.endpoint;
  }
  const std::vector<std::string> pieces = assist::Split(rest, ":");
  int port = 0;
  if (pieces.size() == 2 && parsePort(pieces[1], &port)) {
    conf.urlHolder_.port = port;
  } else {
    conf.urlHolder_.port = conf.urlHolder_.scheme == "https" ? 443 : 80;
  }
  conf.urlHolder_.host = pieces.empty() ? "" : pieces[0];
  if (conf.urlHolder_.host.empty()) return Error::New("endpoint is not set");
  if (zek::IsIP(conf.urlHolder_.host)) conf.pathStyle = true;

  conf.region = assist::TrimSpace(conf.region);
  if (conf.region.empty()) conf.region = "region";
  if (conf.connectTimeout <= 0) conf.connectTimeout = 60;
  if (conf.socketTimeout <= 0) conf.socketTimeout = 60;
  conf.finalTimeout = conf.socketTimeout * 10;
  if (conf.headerTimeout <= 0) conf.headerTimeout = 60;
  if (conf.idleConnTimeout < 0) conf.idleConnTimeout = 30;
  if (conf.maxRetryCount < 0) conf.maxRetryCount = 3;
  if (conf.maxConnsPerHost <= 0) conf.maxConnsPerHost = 1000;
  if (conf.maxRedirectCount < 0) conf.maxRedirectCount = 3;
  // Path-style requests are signed in the S3 V2 style.
  if (conf.pathStyle && conf.signature == SignatureZek) conf.signature = SignatureV2;
  conf.proxyURL = assist::TrimSpace(conf.proxyURL);
  return Error();
}

std::string config::String() const {
  return assist::Sprintf(
      "[endpoint:%s, signature:%s, pathStyle:%s, region:%s\n"
      "connectTimeout:%d, socketTimeout:%d, headerTimeout:%d, idleConnTimeout:%d\n"
      "maxRetryCount:%d, maxConnsPerHost:%d, sslVerify:%s, maxRedirectCount:%d]",
      endpoint, signature, boolText(pathStyle), region, connectTimeout, socketTimeout, headerTimeout,
      idleConnTimeout, maxRetryCount, maxConnsPerHost, boolText(sslVerify), maxRedirectCount);
}

Result<ZekClient> New(const std::string& ak, const std::string& sk, const std::string& endpoint,
                      const std::vector<configurer>& configurers) {
  auto conf = std::make_shared<config>();
  conf->endpoint = endpoint;
  conf->securityProviders.push_back(NewBasicSecurityProvider(ak, sk, ""));
  conf->maxRetryCount = -1;
  conf->maxRedirectCount = -1;
  for (const auto& c : configurers) {
    if (c) c(*conf);
  }
  if (Error err = initConfigWithDefault(*conf)) return err;
  if (!conf->transport) {
    zek::TransportOptions options;
    options.connectTimeout = conf->connectTimeout;
    options.socketTimeout = conf->socketTimeout;
    options.headerTimeout = conf->headerTimeout;
    options.idleConnTimeout = conf->idleConnTimeout;
    options.maxIdleConns = conf->maxConnsPerHost;
    options.proxyUrl = conf->proxyURL;
    options.sslVerify = conf->sslVerify;
    options.pemCerts = conf->pemCerts;
    options.caFile = conf->caFile;
    auto transport = zek::HttpTransport::Make(options);
    if (!transport.ok()) return transport.error();
    conf->transport = *transport;
  }
  doLog(LEVEL_WARN, "[ZEK SDK Version=%s];[Endpoint=%s];[Access Mode=%s]", kSdkVersion, conf->endpoint,
        conf->pathStyle ? "Path" : "Virtual Hosting");
  if (isDebugLogEnabled()) doLog(LEVEL_DEBUG, "Create zekclient with config:\n%s\n", conf->String());
  ZekClient client;
  client.conf_ = conf;
  return client;
}

SecurityHolder ZekClient::getSecurity() const {
  for (const auto& p : conf_->securityProviders) {
    if (!p) continue;
    SecurityHolder sh = p->GetSecurity();
    if (!sh.AK.empty() && !sh.SK.empty()) return sh;
  }
  return SecurityHolder{};
}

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
