// Signing of requests (header form) and of presigned URLs.
#include <algorithm>
#include <vector>

#include "assist/base64.h"
#include "assist/gofmt.h"
#include "assist/strings.h"
#include "wire/consts.h"
#include "wire/headers.h"
#include "wire/log.h"
#include "zek/client.h"
#include "zek/convert.h"

namespace zek {

using assist::Error;
using assist::Result;
using wire::HeaderMap;
using wire::ParamMap;

namespace {

// The security token of a canonical resource's query, for masking.
std::string tokenOfCanonical(const std::string& canonical) {
  std::string token;
  const size_t q = canonical.find('?');
  if (q == std::string::npos) return token;
  for (const auto& kv : assist::Split(canonical.substr(q + 1), "&")) {
    const std::string prefix = "x-amz-security-token=";
    // A name with nothing after its "=" is passed over; if the name occurs twice, the last value
    // wins.
    if (assist::HasPrefix(kv, prefix) && kv.size() > prefix.size()) token = kv.substr(prefix.size());
  }
  return token;
}

}  // namespace

// Sets Host and Date, replacing what stood there. A policy date header is reused as Date only if
// it has a single value ending in "GMT"; in any other form it is removed, so that it cannot
// disagree with the current time put into Date instead.
void prepareHostAndDate(HeaderMap& headers, const std::string& host) {
  headers["Host"] = {host};
  std::string date;
  auto it = headers.find(V2HeaderSigned().dateHeader);
  if (it != headers.end()) {
    if (it->second.size() == 1 && it->second[0].size() > 2 && assist::HasSuffix(it->second[0], "GMT")) {
      date = it->second[0];
    } else {
      headers.erase(it);
    }
  }
  if (date.empty()) date = wire::FormatUtcToRfc1123(assist::GetUtcNow());
  headers["Date"] = {date};
}

// Changes the map it is given: entries with a blank name are erased before the canonical lines are
// built. Callers that still need those entries pass a copy, as getV2StringToSign does.
std::string attachHeaders(HeaderMap& headers, bool dateFromAmzDate) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (assist::TrimSpace(it->first).empty()) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  return wire::canonicalHeaderLines(headers, "x-amz-", "x-amz-meta-", dateFromAmzDate);
}

// Joins the method, the canonical header lines and the canonical resource with line feeds. The
// text must be the same byte for byte as the one the service builds, or the signatures differ.
std::string getV2StringToSign(const std::string& method, const std::string& canonicalizedUrl,
                              const HeaderMap& headers, bool dateFromAmzDate) {
  HeaderMap copy = headers;
  const std::string stringToSign =
      method + "\n" + attachHeaders(copy, dateFromAmzDate) + "\n" + canonicalizedUrl;
  if (wire::isDebugLogEnabled()) {
    std::string token;
    if (const std::string* t = wire::FirstHeader(headers, "x-amz-security-token")) {
      token = *t;
    } else {
      // A presigned request carries its token in the query, not in a header, so the token to mask
      // is looked up in the resource.
      token = tokenOfCanonical(canonicalizedUrl);
    }
    wire::DoLog(wire::LEVEL_DEBUG, "The v2 auth stringToSign:\n%s", wire::maskSecret(stringToSign, token));
  }
  return stringToSign;
}

// The access key takes no part in the digest; doAuth writes it beside the signature. The date mode
// is left at its default, the one for header signatures.
std::string v2Auth(const std::string& /*ak*/, const std::string& sk, const std::string& method,
                   const std::string& canonicalizedUrl, const HeaderMap& headers) {
  return assist::Base64Encode(wire::HmacSha1(sk, getV2StringToSign(method, canonicalizedUrl, headers)));
}

// Works on the caller's header map, which may come back from an earlier attempt already signed.
// The order matters: old credentials go out, then host, date and token go in, and the signature is
// computed last over the result. Without signing or without keys, the URL is still returned and
// Host and Date are still set.
Result<std::string> ZekClient::doAuth(const std::string& method, const std::string& bucketName,
                                      const std::string& objectKey, const ParamMap& params,
                                      HeaderMap& headers, const std::string& hostName, bool firstAttempt,
                                      bool noSigning) const {
  auto [requestUrl, canonicalizedUrl] = conf_->formatUrls(bucketName, objectKey, params);
  auto parsed = wire::ParseUrl(requestUrl);
  if (!parsed.ok()) return parsed.error();
  headers.erase("Authorization");
  headers.erase("x-amz-security-token");
  // Encoding happens on the first attempt only; the map keeps the encoded values, and a second
  // pass would encode them again.
  if (firstAttempt) wire::encodeHeaders(headers);
  prepareHostAndDate(headers, hostName.empty() ? parsed->host : hostName);
  if (!noSigning) {
    auto sh = getSecurityForSigning();
    if (!sh.ok()) return sh.error();
    if (sh->AK.empty() || sh->SK.empty()) {
      wire::DoLog(wire::LEVEL_WARN, "No ak/sk provided, skip to construct authorization");
    } else {
      // Must come before v2Auth, since x-amz- headers are part of the signed text.
      if (!sh->SecurityToken.empty()) headers["x-amz-security-token"] = {sh->SecurityToken};
      const std::string signature = v2Auth(sh->AK, sh->SK, method, canonicalizedUrl, headers);
      headers["Authorization"] = {assist::Sprintf("%s %s:%s", "AWS", sh->AK, signature)};
    }
  }
  return requestUrl;
}

// Presigns in the query instead of the headers. Without a policy the signature covers the object
// and an expiry in Unix seconds; with a policy it covers the encoded policy, and the object key is
// ignored. `params` is a copy, so the token added here does not reach the caller's map.
Result<std::string> ZekClient::doAuthTemporary(const std::string& method, const std::string& bucketName,
                                               const std::string& objectKey, const std::string& policy,
                                               ParamMap params, HeaderMap& headers, int expires) const {
  auto sh = getSecurityForSigning();
  if (!sh.ok()) return sh.error();
  if (sh->AK.empty() || sh->SK.empty()) {
    // An unsigned URL would only be refused by the service later.
    wire::DoLog(wire::LEVEL_WARN, "No ak/sk provided, skip to construct authorization");
    return Error::New("No ak/sk provided, cannot create a signed url");
  }
  // Added before formatUrls so that the token lands in both the URL and the signed resource.
  if (!sh->SecurityToken.empty()) params["x-amz-security-token"] = sh->SecurityToken;
  const std::string key = policy.empty() ? objectKey : "";
  auto [requestUrl, canonicalizedUrl] = conf_->formatUrls(bucketName, key, params);
  auto parsed = wire::ParseUrl(requestUrl);
  if (!parsed.ok()) return parsed.error();
  wire::encodeHeaders(headers);
  prepareHostAndDate(headers, parsed->host);

  int64_t dateSeconds = 0;
  // prepareHostAndDate has just set this entry, so index 0 exists. A usable date header from the
  // caller becomes the start of the validity period.
  const std::string date = headers["Date"][0];
  if (!wire::ParseRfc1123(date, &dateSeconds)) {
    wire::DoLog(wire::LEVEL_WARN, "Parse date format failed, %s",
                "parsing time \"" + date + "\" as an HTTP date");
    dateSeconds = assist::ToUnixSeconds(assist::GetUtcNow());
  }
  // Absolute time in seconds: a date at 1000 with `expires` 300 gives 1300.
  const int64_t expiry = dateSeconds + expires;
  std::string policyBase64;
  if (!policy.empty()) {
    policyBase64 = assist::Base64Encode(policy);
    headers["Date"] = {policyBase64};
    const std::string withSlash = "/" + bucketName + "/";
    const std::string withoutSlash = "/" + bucketName;
    // A policy signature leaves the bucket out of the resource. The longer prefix is tried first,
    // or "/b/" would leave a "/" behind; the second form is the path style "/b".
    if (assist::HasPrefix(canonicalizedUrl, withSlash)) {
      canonicalizedUrl = canonicalizedUrl.substr(withSlash.size());
    } else if (assist::HasPrefix(canonicalizedUrl, withoutSlash)) {
      canonicalizedUrl = canonicalizedUrl.substr(withoutSlash.size());
    }
  } else {
    headers["Date"] = {std::to_string(expiry)};
  }
  // The expiry (or policy) stands in the Date line of a presigned URL.
  const std::string stringToSign = getV2StringToSign(method, canonicalizedUrl, headers, false);
  // Base64 text can hold "+", "/" and "=", which would be misread in a query unless encoded.
  const std::string signature =
      wire::UrlEncode(assist::Base64Encode(wire::HmacSha1(sh->SK, stringToSign)), false);
  requestUrl += requestUrl.find('?') == std::string::npos ? "?" : "&";
  // Date only carried the expiry or policy into the signed text; left in, it would be returned to
  // the caller as a header to send.
  headers.erase("Date");
  if (!policy.empty()) {
    requestUrl += assist::Sprintf("AWSAccessKeyId=%s&Policy=%s&Signature=%s", wire::UrlEncode(sh->AK, false),
                                  wire::UrlEncode(policyBase64, false), signature);
  } else {
    requestUrl += assist::Sprintf("AWSAccessKeyId=%s&Expires=%d&Signature=%s", wire::UrlEncode(sh->AK, false),
                                  expiry, signature);
  }
  return requestUrl;
}

Result<CreateSignedUrlOutput> ZekClient::CreateSignedUrl(const CreateSignedUrlInput& input) const {
  ParamMap params(input.QueryParams.begin(), input.QueryParams.end());
  // An empty value makes formatUrls write the bare name; it also replaces a query parameter of the
  // same name.
  if (!input.SubResource.empty()) params[input.SubResource] = "";
  HeaderMap headers;
  for (const auto& [name, value] : input.Headers) headers[name] = {value};
  // Zero and negative lifetimes become 300 seconds.
  const int expires = input.Expires > 0 ? input.Expires : 300;
  auto url = doAuthTemporary(input.Method, input.Bucket, input.Key, input.Policy, params, headers, expires);
  if (!url.ok()) return url.error();
  CreateSignedUrlOutput out;
  out.SignedUrl = *url;
  // These are the headers after signing, encoded and with Host added; the sender has to use them,
  // as the signature was made over this map.
  out.ActualSignedRequestHeaders = std::move(headers);
  return out;
}

std::string prepareLogSignedURL(const std::string& signedUrl) {
  std::string logged = signedUrl;
  const size_t q = signedUrl.find('?');
  if (q == std::string::npos) return logged;
  std::string query = signedUrl.substr(q + 1);
  const size_t q2 = query.find('?');
  // Cuts at a second "?" so that text after it does not become part of the last value.
  if (q2 != std::string::npos) query = query.substr(0, q2);
  for (const auto& kv : assist::Split(query, "&")) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = assist::ToLower(kv.substr(0, eq));
    // Kept in its encoded form, because that is how it stands in the URL being masked.
    const std::string value = kv.substr(eq + 1);
    if (value.empty()) continue;
    if (name == "signature" || wire::isSecurityTokenName(name))
      logged = wire::maskSecret(std::move(logged), value);
  }
  return logged;
}

std::string plainSignedUrl(const std::string& signedUrl) {
  std::string url = signedUrl.substr(0, signedUrl.find_first_of("?#"));
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t pathStart = url.find('/', hostStart);
  // The search for "@" ends where the path begins, so an "@" in an object key is not taken for
  // user information: "u:p@h/b/k" becomes "h/b/k", while "h/b/k@2" stays whole.
  const size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at != std::string::npos && at >= hostStart) url.erase(hostStart, at + 1 - hostStart);
  return url;
}

}  // namespace zek
