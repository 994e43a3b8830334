// Request authentication: the header signature ("Authorization: <scheme> ak:sig")
// and presigned URLs (expiry and policy forms).
//
// The string to sign is the one of the S3 signature version 2 scheme: method,
// Content-MD5, Content-Type, date, the family's prefixed headers (name:v1,v2,
// sorted), then the canonical resource (path as sent plus the signed
// sub-resources with their decoded values). Each family (scheme word, header
// prefix, sub-resource list) is one entry of the checker, so a further scheme
// is one more `SigningFamily`.
//
// There is exactly one string to sign per request: with the family's prefixed
// date header (x-amz-date, x-zek-date) present, the date line is empty and
// that header is signed as one of the prefixed headers; otherwise the date
// line is the Date header. A family signs its own sub-resource list and no
// other, so a client that signs too much or too little is refused, as real
// servers refuse it.
//
// A presigned URL names its family by the parameter of its access key:
// "AWSAccessKeyId" for the S3 family, "AccessKeyId" for the native one; its
// security token is the family's parameter.
//
// Header-signed requests carry a date (the prefixed date header wins over
// Date) that must parse as an HTTP date and lie within 15 minutes of the
// server's clock; presigned URLs are bound by their expiry instead.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zekemu {

struct Credential {
  std::string accessKey;
  std::string secretKey;
  std::string token;  // when set, requests signed with this key must carry it
};

struct SigningFamily {
  std::string scheme;                  // word of the Authorization header, e.g. "AWS"
  std::string headerPrefix;            // signed header prefix, e.g. "x-amz-"
  std::string metaPrefix;              // user metadata prefix, e.g. "x-amz-meta-"
  std::string tokenHeader;             // security-token header / query parameter
  std::set<std::string> subResources;  // lower-case query names signed in the canonical resource
  std::string presignKeyParam;         // the access key's parameter of a presigned URL
  bool policyUrls = true;              // presigned URLs may carry a Policy in place of Expires

  std::string DateHeader() const { return headerPrefix + "date"; }
};

const SigningFamily& S3Family();      // "AWS", x-amz-
const SigningFamily& NativeFamily();  // "ZEK", x-zek-
// The S3 family as a mainstream S3-style server knows it: only the standard
// sub-resources are signed, and presigned URLs have the Expires form only.
const SigningFamily& PlainS3Family();

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the checker needs to know of a request.
struct SignedRequest {
  std::string method;
  // The request path as it was sent (still escaped); for a virtual-host
  // request it already carries "/" and the bucket in front.
  std::string canonicalPath;
  Pairs query;         // decoded names and values, in the order sent
  Pairs headers;       // names as sent, values
  std::string bucket;  // bucket addressed (policy form strips it)
  std::string key;     // object key addressed (decoded)
};

// The canonical resource: path plus the sorted sub-resources of `subResources`
// (and any parameter whose lower-cased name starts with `prefix`).
std::string CanonicalResource(const std::string& path, const Pairs& query,
                              const std::set<std::string>& subResources, const std::string& prefix);

// The string to sign. `dateLine` takes the place of the Date header.
std::string StringToSign(const SigningFamily& family, const std::string& method, const Pairs& headers,
                         const std::string& dateLine, const std::string& canonicalResource);
// The date line of a header-signed request: empty when the family's prefixed
// date header is present, else the Date header.
std::string DateLine(const SigningFamily& family, const Pairs& headers);

// Largest accepted distance between a request's date and the server clock.
constexpr int64_t kMaxClockSkewSeconds = 15 * 60;

// Base64 of HMAC-SHA1(secret, stringToSign).
std::string Sign(const std::string& secretKey, const std::string& stringToSign);

enum class AuthKind { kAnonymous, kHeader, kPresigned };

struct AuthResult {
  AuthKind kind = AuthKind::kAnonymous;
  bool ok = true;  // false: refuse with status/code/message
  int status = 0;
  std::string code;
  std::string message;
  std::string accessKey;
  const SigningFamily* family = nullptr;  // the family the request was signed in
  std::string stringToSign;               // the expected one, for SignatureDoesNotMatch replies
  Pairs details;                          // further elements of the error document (RequestTime, ...)
};

class Authenticator {
 public:
  explicit Authenticator(std::vector<Credential> credentials);
  void AddFamily(const SigningFamily& family) { families_.push_back(&family); }
  // `now` is the server's clock (seconds since the epoch).
  AuthResult Check(const SignedRequest& request, int64_t now) const;
  const std::vector<Credential>& credentials() const { return credentials_; }

 private:
  const Credential* Find(const std::string& accessKey) const;
  AuthResult CheckHeader(const SignedRequest& request, const std::string& authorization, int64_t now) const;
  AuthResult CheckPresigned(const SignedRequest& request, int64_t now) const;

  std::vector<Credential> credentials_;
  std::vector<const SigningFamily*> families_;
};

}  // namespace zekemu
