/*
 * Decides whether a request is signed by a known credential, by rebuilding the string its client
 * should have signed and comparing signatures. Authenticator::Check sends a request with an
 * Authorization header to CheckHeader, one with presigning parameters to CheckPresigned, and lets
 * the rest through as anonymous. Both paths pick a signing family, look up the credential, check
 * time and token, then run CanonicalResource, StringToSign and Sign in that order. The family
 * supplies the header prefix and the sub-resource list to those steps, so the same request gives
 * different strings under different families. The policy form of a presigned URL has a further
 * stage after the signature matches, where the conditions of its document are tested.
 */
#include "auth.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "util.h"

namespace zekemu {

namespace {

// Sub-resources that both signature families sign.
const char* const kCommonSubResources[] = {"acl",
                                           "backtosource",
                                           "metadata",
                                           "policy",
                                           "torrent",
                                           "logging",
                                           "location",
                                           "storageinfo",
                                           "quota",
                                           "storageclass",
                                           "storagepolicy",
                                           "requestpayment",
                                           "versions",
                                           "versioning",
                                           "versionid",
                                           "uploads",
                                           "uploadid",
                                           "partnumber",
                                           "website",
                                           "notification",
                                           "lifecycle",
                                           "deletebucket",
                                           "delete",
                                           "cors",
                                           "restore",
                                           "tagging",
                                           "append",
                                           "position",
                                           "replication",
                                           "response-content-type",
                                           "response-content-language",
                                           "response-expires",
                                           "response-cache-control",
                                           "response-content-disposition",
                                           "response-content-encoding",
                                           "x-image-process",
                                           "x-oss-process"};

// Merges the common names with a family's own into one set, where duplicates collapse. Entries
// must be lower case, because CanonicalResource lower-cases a query name before it looks it up
// here. This runs during static initialisation, which works because the common array is made of
// constants and needs no constructor.
std::set<std::string> SubResources(std::initializer_list<const char*> own) {
  std::set<std::string> all(std::begin(kCommonSubResources), std::end(kCommonSubResources));
  all.insert(own.begin(), own.end());
  return all;
}

// Sub-resources of the S3 family: the names either client line signs in that
// style (the v2 line adds "name" and "rename", the v3 line the five names of
// the native list). Neither line sends a parameter of the other's list, so
// each request has one string to sign.
const std::set<std::string> kS3SubResources =
    SubResources({"name", "rename", "encryption", "modify", "x-image-save-bucket", "x-image-save-object",
                  "ignore-sign-in-query"});

// Sub-resources of the native family.
const std::set<std::string> kNativeSubResources = SubResources(
    {"encryption", "modify", "x-image-save-bucket", "x-image-save-object", "ignore-sign-in-query"});

// What a mainstream S3-style server signs: none of the service's own
// sub-resources (metadata, quota, storageinfo, storagepolicy, rename, ...).
const std::set<std::string> kPlainSubResources = {"acl",
                                                  "cors",
                                                  "delete",
                                                  "encryption",
                                                  "lifecycle",
                                                  "location",
                                                  "logging",
                                                  "notification",
                                                  "partnumber",
                                                  "policy",
                                                  "replication",
                                                  "requestpayment",
                                                  "restore",
                                                  "tagging",
                                                  "torrent",
                                                  "uploadid",
                                                  "uploads",
                                                  "versionid",
                                                  "versioning",
                                                  "versions",
                                                  "website",
                                                  "response-content-type",
                                                  "response-content-language",
                                                  "response-expires",
                                                  "response-cache-control",
                                                  "response-content-disposition",
                                                  "response-content-encoding"};

// Returns the value of the first header that matches, so a repeated header is judged by its first
// occurrence. The pointer leads into the caller's list and lives only as long as that does. Null
// means absent, which differs from a header with an empty value.
const std::string* FindHeader(const Pairs& headers, std::string_view lowerName) {
  for (const auto& [name, value] : headers)
    if (IEquals(Trim(name), lowerName)) return &value;
  return nullptr;
}

// Unlike header names, query names are matched exactly, case included: "Signature" is found,
// "signature" is not. The first of several equal names wins.
const std::string* FindQuery(const Pairs& query, std::string_view name) {
  for (const auto& [n, v] : query)
    if (n == name) return &v;
  return nullptr;
}

// Collects the differing bits of each byte pair in d instead of stopping at the first difference,
// so the time taken does not tell how many leading characters matched. Strings of different length
// are unequal at once.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Builds a refusal that leaves kind, accessKey, family and stringToSign at their defaults. The
// signature mismatches below fill their result by hand instead, since that reply needs the
// expected string.
AuthResult Refuse(int status, std::string code, std::string message) {
  AuthResult r;
  r.ok = false;
  r.status = status;
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

}  // namespace

// AddFamily keeps only the address of a family, so the object must outlive every Authenticator
// that uses it. The function-local static gives that lifetime and is built once, on the first
// call.
const SigningFamily& S3Family() {
  static const SigningFamily family{"AWS",           "x-amz-",        "x-amz-meta-", "x-amz-security-token",
                                    kS3SubResources, "AWSAccessKeyId"};
  return family;
}

const SigningFamily& NativeFamily() {
  static const SigningFamily family{
      "ZEK", "x-zek-", "x-zek-meta-", "x-zek-security-token", kNativeSubResources, "AccessKeyId"};
  return family;
}

// Shares its scheme word and access key parameter with S3Family, so a request cannot tell the two
// apart. An Authenticator should therefore be given one or the other. The final false turns off
// policy URLs.
const SigningFamily& PlainS3Family() {
  static const SigningFamily family{
      "AWS", "x-amz-", "x-amz-meta-", "x-amz-security-token", kPlainSubResources, "AWSAccessKeyId", false};
  return family;
}

// Names keep the case in which they were sent, and only the lookup uses the lower-cased copy. For
// path /b/k with uploadId=7, partNumber=2 and foo=1, foo is dropped and the result is
// /b/k?partNumber=2&uploadId=7.
std::string CanonicalResource(const std::string& path, const Pairs& query,
                              const std::set<std::string>& subResources, const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> signedParams;
  for (const auto& [rawName, value] : query) {
    std::string name = Trim(rawName);
    std::string lower = ToLower(name);
    if (subResources.count(lower) || StartsWith(lower, prefix)) signedParams.emplace_back(name, value);
  }
  // Sorting compares the names as sent, byte by byte, so upper case comes before lower case. The
  // stable sort keeps repeated parameters in their request order, which makes the result depend on
  // the request alone.
  std::stable_sort(signedParams.begin(), signedParams.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = path;
  bool first = true;
  for (const auto& [name, value] : signedParams) {
    out += first ? "?" : "&";
    first = false;
    out += UrlEncode(name);
    // The value goes in decoded, while the name is escaped. An empty value drops the equals sign,
    // so "uploads" and "uploads=" both sign as "uploads".
    if (!value.empty()) out += "=" + value;
  }
  return out;
}

// The layout comes from the map's byte order: content-md5, content-type, date, then the x-
// headers. A PUT of text/plain to /b/k with x-amz-date D and no MD5 gives
// "PUT\n\ntext/plain\n\nx-amz-date:D\n/b/k". The empty second line is the missing MD5, and the
// empty fourth one is the date line. A family whose prefix sorted before "date" would break this
// order.
std::string StringToSign(const SigningFamily& family, const std::string& method, const Pairs& headers,
                         const std::string& dateLine, const std::string& canonicalResource) {
  std::map<std::string, std::vector<std::string>> lines;  // byte order
  // Looking up a key creates it with no values, so these two lines appear, empty, even when the
  // request lacks the headers. Without them the later lines would move up and the signature would
  // not match.
  lines["content-md5"];
  lines["content-type"];
  for (const auto& [rawName, value] : headers) {
    std::string name = ToLower(Trim(rawName));
    if (name == "content-md5" || name == "content-type" || StartsWith(name, family.headerPrefix))
      lines[name].push_back(StartsWith(name, family.metaPrefix) ? Trim(value) : value);
  }
  // Set after the loop, which skips the plain Date header, so the caller alone decides this line.
  // For presigned URLs it holds the expiry or the policy text.
  lines["date"] = {dateLine};
  std::string out = method + "\n";
  bool first = true;
  for (const auto& [name, values] : lines) {
    if (!first) out += "\n";
    first = false;
    std::string joined;
    // A repeated header becomes one line with its values in the order sent: values a and b give
    // "name:a,b".
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    if (StartsWith(name, family.headerPrefix))
      out += name + ":" + joined;
    else
      out += joined;
  }
  out += "\n" + canonicalResource;
  return out;
}

// A prefixed date header counts by its presence, even with an empty value. Only CheckHeader uses
// this; CheckPresigned supplies its own line.
std::string DateLine(const SigningFamily& family, const Pairs& headers) {
  if (FindHeader(headers, family.DateHeader())) return "";
  const std::string* date = FindHeader(headers, "date");
  return date ? *date : "";
}

// The result is compared as Base64 text, so a client's signature has to match in its encoded form,
// padding included.
std::string Sign(const std::string& secretKey, const std::string& stringToSign) {
  return Base64(HmacSha1(secretKey, stringToSign));
}

Authenticator::Authenticator(std::vector<Credential> credentials) : credentials_(std::move(credentials)) {}

// The pointer leads into credentials_, which no method changes after construction, so it stays
// valid as long as the Authenticator does. With duplicate access keys the first entry is used.
const Credential* Authenticator::Find(const std::string& accessKey) const {
  for (const auto& c : credentials_)
    if (c.accessKey == accessKey) return &c;
  return nullptr;
}

// An Authorization header wins over presigning parameters when a request has both. Any one of the
// three parameters is enough to leave the anonymous path, so a URL with a Signature but no access
// key is refused instead of passing as unsigned.
AuthResult Authenticator::Check(const SignedRequest& request, int64_t now) const {
  if (const std::string* auth = FindHeader(request.headers, "authorization"))
    return CheckHeader(request, *auth, now);
  if (FindQuery(request.query, "Signature") || FindQuery(request.query, "AWSAccessKeyId") ||
      FindQuery(request.query, "AccessKeyId"))
    return CheckPresigned(request, now);
  // A default result has ok set and kind kAnonymous. A caller that needs a signed request must
  // look at kind as well as ok.
  return AuthResult{};
}

// Syntax, access key, date and token are checked before the signature, so a request with several
// faults is answered with the first in that order.
AuthResult Authenticator::CheckHeader(const SignedRequest& request, const std::string& authorization,
                                      int64_t now) const {
  std::string value = Trim(authorization);
  size_t blank = value.find(' ');
  const SigningFamily* family = nullptr;
  // The whole word before the blank must equal the scheme, case included: "AWS4-HMAC-SHA256" does
  // not match "AWS". A header without a blank leaves family null and is refused below.
  if (blank != std::string::npos)
    for (const SigningFamily* f : families_)
      if (value.compare(0, blank, f->scheme) == 0) family = f;
  if (family == nullptr) return Refuse(400, "InvalidArgument", "Unsupported Authorization Type");
  std::string rest = Trim(value.substr(blank + 1));
  // Splits at the last colon, because Base64 text contains none while an access key might. An
  // empty key is refused here; an empty signature goes on and fails the comparison by its length.
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return Refuse(400, "InvalidArgument",
                  "Authorization header is invalid -- one and only one ':' is expected.");
  std::string accessKey = rest.substr(0, colon);
  std::string signature = rest.substr(colon + 1);
  const Credential* cred = Find(accessKey);
  if (cred == nullptr)
    return Refuse(403, "InvalidAccessKeyId", "The access key Id you provided does not exist in our records.");

  // The request's date: the prefixed date header when present, else Date.
  const std::string* date = FindHeader(request.headers, family->DateHeader());
  if (date == nullptr) date = FindHeader(request.headers, "date");
  int64_t requestTime = 0;
  if (date == nullptr || !ParseHttpDate(*date, &requestTime))
    return Refuse(403, "AccessDenied",
                  "AWS authentication requires a valid Date or " + family->DateHeader() + " header");
  // The limit is 900 seconds either way and is inclusive: a request dated exactly 900 seconds off
  // passes, 901 is refused. The details report the same limit as 900000 milliseconds.
  if (requestTime > now + kMaxClockSkewSeconds || requestTime < now - kMaxClockSkewSeconds) {
    AuthResult r = Refuse(403, "RequestTimeTooSkewed",
                          "The difference between the request time and the current time is too large.");
    r.details = {{"RequestTime", *date},
                 {"ServerTime", IsoDate(now)},
                 {"MaxAllowedSkewMilliseconds", std::to_string(kMaxClockSkewSeconds * 1000)}};
    return r;
  }

  // A credential without a token skips this check. A token header sent anyway still counts in the
  // signature, since its name starts with the family's prefix.
  if (!cred->token.empty()) {
    const std::string* token = FindHeader(request.headers, family->tokenHeader);
    if (token == nullptr || *token != cred->token)
      return Refuse(403, "InvalidToken", "The provided token is malformed or otherwise invalid.");
  }

  AuthResult result;
  result.kind = AuthKind::kHeader;
  result.accessKey = accessKey;
  result.family = family;
  std::string resource =
      CanonicalResource(request.canonicalPath, request.query, family->subResources, family->headerPrefix);
  result.stringToSign =
      StringToSign(*family, request.method, request.headers, DateLine(*family, request.headers), resource);
  // Nothing has changed ok from its default of true, so a match returns the result as it stands.
  // On a mismatch the fields already filled in stay, stringToSign among them.
  if (ConstantTimeEquals(Sign(cred->secretKey, result.stringToSign), signature)) return result;
  result.ok = false;
  result.status = 403;
  result.code = "SignatureDoesNotMatch";
  result.message =
      "The request signature we calculated does not match the signature you provided. Check your key and "
      "signing method.";
  return result;
}

// Takes the same steps as CheckHeader, but reads key, signature and token from the query. The time
// limit comes from the URL, so the clock skew rule does not apply.
AuthResult Authenticator::CheckPresigned(const SignedRequest& request, int64_t now) const {
  // The family: the one whose access key parameter the URL carries.
  const SigningFamily* family = nullptr;
  const std::string* accessKey = nullptr;
  for (const SigningFamily* f : families_) {
    if (const std::string* key = FindQuery(request.query, f->presignKeyParam)) {
      family = f;
      accessKey = key;
      // Stops at the first registered family whose parameter is present, so registration order
      // decides when a URL carries both access key names.
      break;
    }
  }
  const std::string* signature = FindQuery(request.query, "Signature");
  const std::string* expires = FindQuery(request.query, "Expires");
  const std::string* policy = FindQuery(request.query, "Policy");
  // For a family without policy URLs a Policy parameter counts as absent, and the URL then needs
  // Expires. Where policies are allowed, Policy takes precedence and Expires is not read.
  if (policy && family && !family->policyUrls) policy = nullptr;
  if (!family || !accessKey || !signature || (!expires && !policy))
    return Refuse(
        403, "AccessDenied",
        "Query-string authentication requires the Signature, Expires and AWSAccessKeyId parameters");
  const Credential* cred = Find(*accessKey);
  if (cred == nullptr)
    return Refuse(403, "InvalidAccessKeyId", "The access key Id you provided does not exist in our records.");

  // The token parameter is not among the names removed below. Its prefix makes CanonicalResource
  // include it, so the signature covers it too.
  if (!cred->token.empty()) {
    const std::string* token = FindQuery(request.query, family->tokenHeader);
    if (token == nullptr || *token != cred->token)
      return Refuse(403, "InvalidToken", "The provided token is malformed or otherwise invalid.");
  }

  std::string dateLine;
  std::string path = request.canonicalPath;
  if (policy) {
    // The policy form signs the policy, not the key: one signature serves
    // every key that the policy's conditions (checked below) let through.
    dateLine = *policy;
    // With an empty path the resource holds only the signed parameters: versionId=3 alone gives
    // "?versionId=3", and no parameters give an empty string.
    path.clear();
  } else {
    int64_t expiry = 0;
    if (!ParseInt(*expires, &expiry))
      return Refuse(403, "AccessDenied", "Invalid date (should be seconds since epoch): " + *expires);
    // Signs the characters as sent, not the parsed number, so that the string equals the one the
    // client used. A URL remains valid during its expiry second: with Expires=1000 it passes at
    // 1000 and is refused at 1001.
    dateLine = *expires;
    if (expiry < now) return Refuse(403, "AccessDenied", "Request has expired");
  }

  // The presigning parameters themselves are not signed ("Policy" would
  // otherwise pass for the "policy" sub-resource).
  Pairs query;
  for (const auto& p : request.query)
    if (p.first != "AWSAccessKeyId" && p.first != "AccessKeyId" && p.first != "Expires" &&
        p.first != "Policy" && p.first != "Signature")
      query.push_back(p);
  AuthResult result;
  result.kind = AuthKind::kPresigned;
  result.accessKey = *accessKey;
  result.family = family;
  std::string resource = CanonicalResource(path, query, family->subResources, family->headerPrefix);
  result.stringToSign = StringToSign(*family, request.method, request.headers, dateLine, resource);
  if (!ConstantTimeEquals(Sign(cred->secretKey, result.stringToSign), *signature)) {
    result.ok = false;
    result.status = 403;
    result.code = "SignatureDoesNotMatch";
    result.message =
        "The request signature we calculated does not match the signature you provided. Check your key and "
        "signing method.";
    return result;
  }

  // Reached only after the signature matched, so the document read here is the text that was
  // signed with the credential's key.
  if (policy) {
    // The policy document's own conditions: expiration, bucket, key prefix.
    std::string text;
    nlohmann::json doc;
    // The parser is told not to throw and returns a discarded value for bad JSON. Parsing runs
    // only if the decoding succeeded, and is_object must come last because it tests the parsed
    // document.
    if (!Base64Decode(*policy, &text) || (doc = nlohmann::json::parse(text, nullptr, false)).is_discarded() ||
        !doc.is_object())
      return Refuse(400, "InvalidPolicyDocument", "Invalid Policy: Invalid JSON.");
    int64_t expiration = 0;
    if (!doc.contains("expiration") || !doc["expiration"].is_string() ||
        !ParseIsoDate(doc["expiration"].get<std::string>(), &expiration))
      return Refuse(400, "InvalidPolicyDocument", "Invalid Policy: Policy missing expiration.");
    if (expiration < now) return Refuse(403, "AccessDenied", "Invalid according to Policy: Policy expired.");
    // For a listing the "key" that the policy limits is the prefix asked for.
    std::string key = request.key;
    // If there is no prefix parameter either, the key stays empty. A starts-with condition then
    // holds only when its wanted prefix is empty too.
    if (key.empty())
      if (const std::string* prefix = FindQuery(request.query, "prefix")) key = *prefix;
    if (doc.contains("conditions") && doc["conditions"].is_array()) {
      for (const auto& cond : doc["conditions"]) {
        // Conditions come in two shapes: an object such as {"bucket": "b"}, or an array of
        // operator, field and value. In the object shape only the name "bucket" is compared. All
        // conditions have to hold, so the first failure ends the check.
        if (cond.is_object()) {
          for (const auto& [name, v] : cond.items()) {
            if (name == "bucket" && v.is_string() && v.get<std::string>() != request.bucket)
              return Refuse(403, "AccessDenied",
                            "Invalid according to Policy: Policy Condition failed: bucket");
          }
        } else if (cond.is_array() && cond.size() == 3 && cond[0].is_string() && cond[1].is_string() &&
                   cond[2].is_string()) {
          std::string op = ToLower(cond[0].get<std::string>());
          std::string field = cond[1].get<std::string>();
          std::string want = cond[2].get<std::string>();
          // Any field other than $key and $bucket is compared with its own wanted value and
          // therefore holds, as does an operator other than starts-with and eq. With
          // ["starts-with", "$key", "a/"], key a/b passes and b/a is refused.
          std::string have = field == "$key" ? key : field == "$bucket" ? request.bucket : want;
          bool ok = op == "starts-with" ? StartsWith(have, want) : op == "eq" ? have == want : true;
          if (!ok)
            return Refuse(403, "AccessDenied",
                          "Invalid according to Policy: Policy Condition failed: [\"" + op + "\", \"" +
                              field + "\", \"" + want + "\"]");
        }
      }
    }
  }
  return result;
}

}  // namespace zekemu
