/*
 * Builds a client from keys, an endpoint and a list of configurers, and forms the URLs its
 * requests use. New fills one Config, lets the configurers change it, completes it with defaults
 * and then makes the transport from it; after that the client holds the settings as const.
 * formatUrls derives the request URL and the resource to sign from the same inputs in one pass, so
 * the two stay in step. Signing asks the providers for keys through getSecurityForSigning, in list
 * order.
 */
#include "zek/client.h"

#include <algorithm>
#include <cstdlib>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "wire/client_setup.h"
#include "wire/consts.h"
#include "wire/log.h"

namespace zek {

using assist::Error;
using assist::Result;
using wire::HeaderMap;
using wire::ParamMap;

namespace {

// Leaves `value` untouched when the text is no number or does not fit an int.
bool parseDecimalInt(const std::string& text, int* value) {
  const assist::ParsedInt64 parsed = assist::ParseInt64InRange(text, INT32_MIN, INT32_MAX);
  if (parsed.ok()) *value = static_cast<int>(parsed.value);
  return parsed.ok();
}

}  // namespace

// The proxy URL is not listed: it can carry a user name and password, and New writes this text to
// the debug log.
std::string Config::String() const {
  return assist::Sprintf(
      "[endpoint:%s, signature:%s, pathStyle:%v, region:%s\nconnectTimeout:%d, socketTimeout:%d, "
      "headerTimeout:%d, idleConnTimeout:%d\nmaxRetryCount:%d, maxConnsPerHost:%d, sslVerify:%v]",
      endpoint, signature, pathStyle, region, connectTimeout, socketTimeout, headerTimeout, idleConnTimeout,
      maxRetryCount, maxConnsPerHost, sslVerify);
}

// Runs after the configurers, since it only completes what they left open. The holder filled here
// is what prepareBaseURL reads, so no URL can be formed before this call.
Error initConfigWithDefault(Config& conf) {
  if (Error err = wire::trimEndpoint(conf.endpoint)) return err;
  if (conf.signature.empty()) conf.signature = "v2";

  const std::string rest = wire::splitScheme(conf.endpoint, conf.urlHolder_.scheme);
  const auto pieces = assist::Split(rest, ":");
  conf.urlHolder_.port = 0;
  if (pieces.size() == 2) {
    int port = 0;
    if (parseDecimalInt(pieces[1], &port)) conf.urlHolder_.port = port;
  }
  conf.urlHolder_.host = pieces.empty() ? rest : pieces[0];
  // Port 0 stands for "not given": "h" and "h:abc" both end up with 443 for https and 80
  // otherwise, while "h:8443" keeps 8443.
  if (conf.urlHolder_.port == 0) conf.urlHolder_.port = conf.urlHolder_.scheme == "https" ? 443 : 80;
  // A bucket name cannot be put in front of an IP address as a subdomain, so this overrides the
  // caller's choice.
  if (wire::IsIP(conf.urlHolder_.host)) conf.pathStyle = true;

  wire::applyCommonDefaults(conf);
  conf.proxyUrl = assist::TrimSpace(conf.proxyUrl);
  return Error();
}

// Returns the URL base and the resource base. For host h, port 443 and bucket b, path style gives
// "h:443/b" with "/b", and the other style "b.h:443" with "/b/", each after the scheme. formatUrls
// evens out the missing slash.
std::pair<std::string, std::string> Config::prepareBaseURL(const std::string& bucketName) const {
  const auto& u = urlHolder_;
  if (bucketName.empty()) return {assist::Sprintf("%s://%s:%d", u.scheme, u.host, u.port), "/"};
  if (pathStyle)
    return {assist::Sprintf("%s://%s:%d/%s", u.scheme, u.host, u.port, bucketName), "/" + bucketName};
  return {assist::Sprintf("%s://%s.%s:%d", u.scheme, bucketName, u.host, u.port), "/" + bucketName + "/"};
}

// Encodes byte by byte, so a multi-byte character becomes several escapes. A blank is written as
// %20 here and never reaches UrlEncode.
std::string prepareObjectKey(const std::string& key) {
  std::string out;
  out.reserve(key.size() + 8);
  for (char c : key) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += wire::UrlEncode(std::string_view(&c, 1), false);
    }
  }
  return out;
}

std::pair<std::string, std::string> Config::formatUrls(const std::string& bucketName,
                                                       const std::string& objectKey,
                                                       const ParamMap& params) const {
  auto [url, canonical] = prepareBaseURL(bucketName);
  if (!objectKey.empty()) {
    const std::string escaped = prepareObjectKey(objectKey);
    url += "/" + escaped;
    // Path style ends without a slash and the other forms with one; this gives "/b/key" for both.
    if (canonical.empty() || canonical.back() != '/') canonical += "/";
    canonical += escaped;
  }
  std::vector<std::string> names;
  names.reserve(params.size());
  for (const auto& entry : params) names.push_back(assist::TrimSpace(entry.first));
  // The map is already ordered, but trimming can change the order of names, and the resource to
  // sign needs a sorted list.
  std::sort(names.begin(), names.end());
  bool firstQuery = true;
  bool firstCanonical = true;
  for (const auto& name : names) {
    auto it = params.find(name);
    const std::string value = it == params.end() ? "" : it->second;
    url += firstQuery ? "?" : "&";
    firstQuery = false;
    url += wire::UrlEncode(name, false);
    if (!value.empty()) {
      url += '=';
      url += wire::UrlEncode(value, false);
    }
    const std::string lower = assist::ToLower(name);
    // Only these parameters are signed; others appear in the URL alone. The test ignores case, but
    // the name is written as given.
    if (wire::IsSignedSubResource(lower) || assist::HasPrefix(lower, "x-amz-")) {
      canonical += firstCanonical ? "?" : "&";
      firstCanonical = false;
      canonical += wire::UrlEncode(name, false);
      // The value is signed as plain text although the URL carries it encoded: "a b" stays "a b"
      // here.
      if (!value.empty()) canonical += "=" + value;
    }
  }
  return {url, canonical};
}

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
  return wire::setConfigField(&Config::proxyUrl, proxyUrl);
}
configurer WithUserAgent(const std::string& userAgent) {
  return wire::setConfigField(&Config::userAgent, userAgent);
}
configurer WithDisableCompression(bool disable) {
  return wire::setConfigField(&Config::disableCompression, disable);
}
// Works only while the basic provider made by New is the sole one. Once another has been added,
// the token is dropped without an error, so this configurer has to come before
// WithSecurityProviders.
configurer WithSecurityToken(const std::string& securityToken) {
  return [securityToken](Config& c) {
    if (c.securityProviders.size() != 1) return;
    auto basic = std::dynamic_pointer_cast<wire::BasicSecurityProvider>(c.securityProviders[0]);
    if (!basic) return;
    const wire::SecurityHolder sh = basic->GetSecurity();
    basic->Refresh(sh.AK, sh.SK, securityToken);
  };
}
configurer WithSecurityProviders(std::vector<std::shared_ptr<wire::SecurityProvider>> providers) {
  return wire::addSecurityProviders<Config>(std::move(providers));
}
configurer WithCaFile(const std::string& path) {
  return wire::setConfigField(&Config::caFile, path);
}
configurer WithSleeper(std::function<void(std::chrono::nanoseconds)> sleeper) {
  return wire::setConfigField(&Config::sleeper, sleeper);
}

// The value is checked when the option is applied to a request, not when it is created, so a blank
// one surfaces as that operation's error.
extensionOptions setHeaderPrefix(const std::string& key, const std::string& value) {
  return [key, value](HeaderMap& headers, ParamMap&) -> Error {
    if (assist::TrimSpace(value).empty()) {
      wire::DoLog(wire::LEVEL_WARN, "set header %s with empty value", key);
      return Error::New(assist::Sprintf("set header %s with empty value", key));
    }
    headers["x-amz-" + key] = {value};
    return Error();
  };
}

Result<ZekClient> New(const std::string& ak, const std::string& sk, const std::string& endpoint,
                      const std::vector<configurer>& configurers) {
  auto conf = std::make_shared<Config>();
  conf->endpoint = endpoint;
  // Set before the configurers run, so that WithMaxRetryCount replaces it and an explicit 0 can be
  // told from a count never set.
  conf->maxRetryCount = -1;
  conf->sslVerify = true;
  conf->securityProviders.reserve(3);
  conf->securityProviders.push_back(wire::NewBasicSecurityProvider(ak, sk, ""));
  for (const auto& c : configurers) {
    if (c) c(*conf);
  }
  if (Error err = initConfigWithDefault(*conf)) return err;

  if (!conf->proxyUrl.empty() && !assist::HasPrefix(conf->proxyUrl, "http://") &&
      !assist::HasPrefix(conf->proxyUrl, "https://")) {
    conf->proxyUrl = "http://" + conf->proxyUrl;
  }
  auto transport = wire::HttpTransport::Make(wire::transportOptionsOf(*conf, conf->proxyUrl));
  if (!transport.ok()) return transport.error();

  if (wire::isWarnLogEnabled()) {
    wire::DoLog(
        wire::LEVEL_WARN, "%s",
        assist::Join({assist::Sprintf("[ZEK SDK Version=%s", kSdkVersion),
                      assist::Sprintf("Endpoint=%s", conf->endpoint),
                      assist::Sprintf("Access Mode=%s]", conf->pathStyle ? "Path" : "Virtual Hosting")},
                     "];["));
  }
  wire::DoLog(wire::LEVEL_DEBUG, "Create zekclient with config:\n%s\n", conf->String());
  ZekClient client;
  client.conf_ = conf;
  client.transport_ = *transport;
  return client;
}

wire::SecurityHolder ZekClient::GetSecurity() const {
  return wire::firstSecurity(conf_->securityProviders);
}

// The first provider with both keys wins, even if an earlier one failed. With no keys at all, a
// recorded failure becomes an error; without one the holder is empty, which doAuth answers with an
// unsigned request and doAuthTemporary with an error.
Result<wire::SecurityHolder> ZekClient::getSecurityForSigning() const {
  Error failure;
  for (const auto& p : conf_->securityProviders) {
    if (!p) continue;
    wire::SecurityHolder sh = p->GetSecurity();
    if (!sh.AK.empty() && !sh.SK.empty()) return sh;
    // Keeps the first failure; later ones do not replace it.
    if (!failure) failure = p->LastFailure();
  }
  if (failure) {
    return Error::New(assist::Sprintf("%s: %s", kNoCredentialsError.Text(), failure.Text()));
  }
  return wire::SecurityHolder{};
}

}  // namespace zek
