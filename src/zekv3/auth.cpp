// URL forming and request signing of the v3 line. The two styles share one
// algorithm and differ in their family words: header prefix, user-metadata
// prefix, security-token header and the scheme word of Authorization.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "assist/base64.h"
#include "assist/gofmt.h"
#include "assist/strings.h"
#include "wire/consts.h"
#include "wire/headers.h"
#include "wire/reply.h"
#include "zekv3/client.h"
#include "zekv3/log.h"

namespace zekv3 {

using assist::Result;
using wire::HeaderMap;
using wire::LEVEL_DEBUG;
using wire::LEVEL_WARN;
using wire::ParamMap;
using wire::SecurityHolder;
using wire::UrlHolder;

namespace {

struct Family {
  const char* prefix;
  const char* metaPrefix;
  const char* tokenHeader;
  const char* scheme;
};

constexpr Family kNative{"x-zek-", "x-zek-meta-", "x-zek-security-token", "ZEK"};
constexpr Family kS3{"x-amz-", "x-amz-meta-", "x-amz-security-token", "AWS"};

const Family& familyOf(bool native) {
  return native ? kNative : kS3;
}

// The sub-resources that only this line signs; the rest are shared with v2.
constexpr std::array<std::string_view, 5> kV3OnlySubResources = {
    "encryption", "modify", "x-image-save-bucket", "x-image-save-object", "ignore-sign-in-query"};

// Keys keep the caller's spelling, so a plain lookup would miss "DATE" or " date "; the scan trims
// and lower-cases each key instead. lowerName has to be lower case already.
bool hasHeaderNamed(const HeaderMap& headers, const std::string& lowerName) {
  for (const auto& entry : headers) {
    if (assist::ToLower(assist::TrimSpace(entry.first)) == lowerName) return true;
  }
  return false;
}

}  // namespace

bool IsSignedSubResource(const std::string& lowerName) {
  return wire::IsCommonSignedSubResource(lowerName) ||
         std::find(kV3OnlySubResources.begin(), kV3OnlySubResources.end(), lowerName) !=
             kV3OnlySubResources.end();
}

// Splits at "/" and encodes each segment by itself. The last segment is handled before the loop
// ends, so empty segments and a trailing slash survive: "a b//../" becomes "a%20b//%2E%2E/", and
// an empty key gives an empty text.
std::string prepareObjectKey(const std::string& key) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    const std::string segment =
        key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "." || segment == "..") {
      // A dot segment would be resolved away by URL normalisers (and send
      // the request to another object, or another bucket).
      for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    } else {
      for (char c : segment) {
        out += c == ' ' ? std::string("%20") : wire::UrlEncode(std::string_view(&c, 1), false);
      }
    }
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Returns the base of the request URL and that of the canonical resource. For host h, port 443 and
// bucket b, path style gives h:443/b after the scheme and "/b"; the other style gives b.h:443 and
// "/b/". The port is written even when it is the scheme's default.
std::pair<std::string, std::string> ZekClient::prepareBaseURL(const std::string& bucketName) const {
  const UrlHolder& u = conf_->urlHolder_;
  const std::string port = std::to_string(u.port);
  if (bucketName.empty()) return {u.scheme + "://" + u.host + ":" + port, "/"};
  if (conf_->pathStyle) return {u.scheme + "://" + u.host + ":" + port + "/" + bucketName, "/" + bucketName};
  return {u.scheme + "://" + bucketName + "." + u.host + ":" + port, "/" + bucketName + "/"};
}

std::pair<std::string, std::string> ZekClient::formatUrls(const std::string& bucketName,
                                                          const std::string& objectKey,
                                                          const ParamMap& params) const {
  auto [requestUrl, canonicalizedUrl] = prepareBaseURL(bucketName);
  if (!objectKey.empty()) {
    const std::string encoded = prepareObjectKey(objectKey);
    requestUrl += "/" + encoded;
    // The canonical base ends in a slash except in path style, where it is "/b"; with this check
    // key k gives "/b/k" in both styles.
    if (!assist::HasSuffix(canonicalizedUrl, "/")) canonicalizedUrl += "/";
    canonicalizedUrl += encoded;
  }
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [name, value] : params) sorted.emplace_back(assist::TrimSpace(name), value);
  // Trimming can change the order of names or make two of them equal, so the sort comes after it.
  // Being stable, it leaves equal names in the order params gave them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string prefix = familyOf(native()).prefix;
  bool firstQuery = true;
  bool firstCanonical = true;
  for (const auto& [name, value] : sorted) {
    const std::string encodedName = wire::UrlEncode(name, false);
    requestUrl += firstQuery ? "?" : "&";
    firstQuery = false;
    requestUrl += encodedName;
    if (!value.empty()) {
      requestUrl += '=';
      requestUrl += wire::UrlEncode(value, false);
    }
    const std::string lower = assist::ToLower(name);
    // Lower case serves the match only; the name is signed in the spelling that is sent.
    if (IsSignedSubResource(lower) || assist::HasPrefix(lower, prefix)) {
      canonicalizedUrl += firstCanonical ? "?" : "&";
      firstCanonical = false;
      canonicalizedUrl += encodedName;
      // The value is signed as it stands, while the request URL carries it encoded. An empty value
      // leaves out the "=" in both.
      if (!value.empty()) canonicalizedUrl += "=" + value;
    }
  }
  return {requestUrl, canonicalizedUrl};
}

HeaderMap prepareHeaders(const HeaderMap& headers, bool meta, bool native) {
  HeaderMap out = wire::prepareHeaders(headers, meta, V3Policy(native));
  return out;
}

std::string getV2StringToSign(const std::string& method, const std::string& canonicalizedUrl,
                              const HeaderMap& headers, bool native) {
  const Family& family = familyOf(native);
  const std::string stringToSign =
      method + "\n" + wire::canonicalHeaderLines(headers, family.prefix, family.metaPrefix, false) + "\n" +
      canonicalizedUrl;
  if (isDebugLogEnabled()) {
    // The token header's name begins with the family prefix, so the token can be part of the text
    // to sign. It is handed to maskSecret before logging; the returned text stays unmasked, as the
    // signature needs it.
    const std::string* token = wire::FirstHeader(headers, family.tokenHeader);
    DoLog(LEVEL_DEBUG, "The v2 auth stringToSign:\n%s", wire::maskSecret(stringToSign, token ? *token : ""));
  }
  return stringToSign;
}

std::string v2Auth(const std::string& /*ak*/, const std::string& sk, const std::string& method,
                   const std::string& canonicalizedUrl, const HeaderMap& headers, bool native) {
  return assist::Base64Encode(
      wire::HmacSha1(sk, getV2StringToSign(method, canonicalizedUrl, headers, native)));
}

// Fit to run again on the same headers for a further attempt: Authorization is rebuilt, Host is
// overwritten and an existing Date stays. All headers must be in place before v2Auth, because it
// signs the map as it is then. If the URL does not parse, the error comes back with the old
// Authorization already removed.
Result<std::string> ZekClient::doAuth(const std::string& method, const std::string& bucketName,
                                      const std::string& objectKey, const ParamMap& params,
                                      HeaderMap& headers, const std::string& hostName) const {
  const bool isNative = native();
  const Family& family = familyOf(isNative);
  // One snapshot serves the whole attempt, so key, token and signature come from the same source.
  const SecurityHolder sh = getSecurity();
  // Without this, a signature from an earlier attempt would stay when no keys are found now.
  headers.erase("Authorization");
  // A token is sent only together with both keys, and it is set before signing so that the
  // signature can cover it.
  if (!sh.AK.empty() && !sh.SK.empty() && !sh.SecurityToken.empty()) {
    headers[family.tokenHeader] = {sh.SecurityToken};
  }
  auto [requestUrl, canonicalizedUrl] = formatUrls(bucketName, objectKey, params);
  auto parsed = wire::ParseUrl(requestUrl);
  if (!parsed.ok()) return parsed.error();
  // Header values go out as printable ASCII (CJK ideographs and any other
  // non-ASCII text as their percent-encoded UTF-8 bytes).
  wire::encodeHeaders(headers);
  // hostName changes the Host header alone; the returned URL still names the configured endpoint.
  headers["Host"] = {hostName.empty() ? parsed->host : hostName};
  // The first attempt's date serves every attempt and redirect of the call.
  if (!hasHeaderNamed(headers, "date")) headers["Date"] = {wire::FormatUtcToRfc1123(assist::GetUtcNow())};
  if (!sh.AK.empty() && !sh.SK.empty()) {
    const std::string signature = v2Auth(sh.AK, sh.SK, method, canonicalizedUrl, headers, isNative);
    headers["Authorization"] = {assist::Sprintf("%s %s:%s", family.scheme, sh.AK, signature)};
  } else {
    // Missing keys are no error: the request goes on without Authorization.
    DoLog(LEVEL_WARN, "No ak/sk provided, skip to construct authorization");
  }
  return requestUrl;
}

}  // namespace zekv3
