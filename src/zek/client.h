// The client object of the v2 line: its settings, the configurers that fill
// them, URL forming, signing, presigning and the request loop that every
// operation runs through.
//
//   auto client = zek::New(ak, sk, "https://storage-host", {zek::WithMaxRetryCount(3)});
//   if (!client.ok()) return client.error();
//
// A ZekClient is cheap to copy; every copy shares one settings record and one
// transport, and any number of threads may use it at once.
//
// The operations of the line (ListBuckets, PutObject, ...) are declared by the
// model side in "zek/model_operations.h", which is read inside the class body
// below; their records come from "zek/model.h".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/io.h"
#include "wire/attempt.h"
#include "wire/client_setup.h"
#include "wire/security.h"
#include "wire/transport.h"
#include "wire/types.h"
#include "zek/model.h"

namespace zek {

inline constexpr const char* kSdkVersion = "2.2.12";

struct Config : wire::CommonConfig {
  std::string signature;
  int maxRetryCount = 0;
  std::string proxyUrl;
  bool sslVerify = false;
  bool disableCompression = false;

  // The debug text; holds no credential.
  std::string String() const;
  // Request URL and canonical resource of the string to sign.
  std::pair<std::string, std::string> formatUrls(const std::string& bucketName, const std::string& objectKey,
                                                 const wire::ParamMap& params) const;
  std::pair<std::string, std::string> prepareBaseURL(const std::string& bucketName) const;
};

assist::Error initConfigWithDefault(Config& conf);
std::string prepareObjectKey(const std::string& key);

using configurer = std::function<void(Config&)>;

configurer WithConnectTimeout(int seconds);
configurer WithSocketTimeout(int seconds);
configurer WithHeaderTimeout(int seconds);
configurer WithMaxRetryCount(int count);
configurer WithMaxConnsPerHost(int count);
configurer WithProxyUrl(const std::string& proxyUrl);
configurer WithUserAgent(const std::string& userAgent);
configurer WithDisableCompression(bool disable);
configurer WithSecurityToken(const std::string& securityToken);
configurer WithSecurityProviders(std::vector<std::shared_ptr<wire::SecurityProvider>> providers);
// Test configurers.
configurer WithCaFile(const std::string& path);
configurer WithSleeper(std::function<void(std::chrono::nanoseconds)> sleeper);

// An option an operation applies to its request's headers (and parameters).
using extensionOptions = std::function<assist::Error(wire::HeaderMap& headers, wire::ParamMap& params)>;
// Sets "x-amz-" + key to the value; a blank value is an error.
extensionOptions setHeaderPrefix(const std::string& key, const std::string& value);

// One operation of the line, as the runner takes it (operations.cpp).
template <class Input, class Output>
struct Operation;

struct CreateSignedUrlInput {
  std::string Method;
  std::string Bucket;
  std::string Key;
  std::string Policy;
  std::string SubResource;
  int Expires = 0;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> QueryParams;
  std::string RequestPayer;
};

struct CreateSignedUrlOutput {
  std::string SignedUrl;
  wire::HeaderMap ActualSignedRequestHeaders;
};

// Credentials could not be had from a source that should have given them.
inline const assist::Error kNoCredentialsError =
    assist::Error::New("no credentials available to sign the request");

class ZekClient {
 public:
  ZekClient() = default;

  // The first provider with both keys wins; three empty texts when none.
  wire::SecurityHolder GetSecurity() const;
  const Config& conf() const { return *conf_; }
  const std::shared_ptr<wire::HttpTransport>& transport() const { return transport_; }
  void CloseIdleConnections() const {
    if (transport_) transport_->CloseIdleConnections();
  }
  explicit operator bool() const { return conf_ != nullptr; }

  // Presigning.
  assist::Result<CreateSignedUrlOutput> CreateSignedUrl(const CreateSignedUrlInput& input) const;
  assist::Result<std::string> doAuthTemporary(const std::string& method, const std::string& bucketName,
                                              const std::string& objectKey, const std::string& policy,
                                              wire::ParamMap params, wire::HeaderMap& headers,
                                              int expires) const;

  // Signs one request in place and returns its URL (see the request loop).
  assist::Result<std::string> doAuth(const std::string& method, const std::string& bucketName,
                                     const std::string& objectKey, const wire::ParamMap& params,
                                     wire::HeaderMap& headers, const std::string& hostName, bool firstAttempt,
                                     bool noSigning) const;

  // The request loop.
  assist::Error doAction(const std::string& action, const std::string& method, const std::string& bucket,
                         const std::string& key, const wire::IInput& input, wire::IOutput& output,
                         bool xmlResult, bool repeatable) const;
  assist::Error doActionWithBucket(const std::string& action, const std::string& method,
                                   const std::string& bucket, const wire::IInput& input,
                                   wire::IOutput& output) const;
  assist::Error doActionWithBucketV2(const std::string& action, const std::string& method,
                                     const std::string& bucket, const wire::IInput& input,
                                     wire::IOutput& output) const;
  // Sends to a presigned URL as given; signs nothing and follows no redirect.
  // The header map is the caller's own and is changed (Host, Content-Length
  // taken out, User-Agent set). `output` may be null.
  assist::Error doHttpWithSignedUrlInternal(const std::string& action, const std::string& method,
                                            const std::string& signedUrl, wire::HeaderMap& headers,
                                            wire::Body body, wire::IOutput* output, bool xmlResult,
                                            bool repeatable) const;

  // The header-signed requests of doAction through the attempt loop
  // (attempt.h): a successful reply (status below 300) or an error.
  // `action` only selects compression and names log lines.
  assist::Result<wire::HttpResponse> doHttp(const std::string& action, const std::string& method,
                                            const std::string& bucketName, const std::string& objectKey,
                                            const wire::ParamMap& params, wire::HeaderMap headers,
                                            wire::Body body, bool repeatable) const;

  // The operations, one member each (declared in their own file).
#include "zek/model_operations.h"

 private:
  friend assist::Result<ZekClient> New(const std::string& ak, const std::string& sk,
                                       const std::string& endpoint,
                                       const std::vector<configurer>& configurers);
  assist::Result<wire::SecurityHolder> getSecurityForSigning() const;
  // One operation: its serialised request through the request loop, the
  // reply into `output` (see doAction).
  assist::Error send(const std::string& action, const std::string& method, const std::string& bucket,
                     const std::string& key, const wire::ParamMap& params, wire::HeaderMap headers,
                     wire::Body body, wire::IOutput& output, bool xmlResult, bool repeatable) const;
  // The operation runner (operations.cpp).
  template <class Input, class Output>
  assist::Result<Output> run(const Operation<Input, Output>& op, const Input& input) const;
  void sleep(int attempt) const;
  wire::LoopSettings loopSettings() const;
  // A call of the attempt loop with its body prepared; no attempt yet.
  assist::Result<wire::AttemptCall> startCall(const std::string& action, const std::string& method,
                                              wire::HeaderMap& headers, const wire::Body& body,
                                              bool repeatable) const;

  std::shared_ptr<const Config> conf_;
  std::shared_ptr<wire::HttpTransport> transport_;
};

assist::Result<ZekClient> New(const std::string& ak, const std::string& sk, const std::string& endpoint,
                              const std::vector<configurer>& configurers = {});

// The policies of the v2 line: requests it signs in their headers, and
// requests sent to presigned URLs.
const wire::LinePolicy& V2HeaderSigned();
const wire::LinePolicy& V2Presigned();

// The header filter: allowed headers and x-amz-/x-zek- ones pass; the rest
// become x-amz-meta- headers when `meta` is set, else are dropped.
wire::HeaderMap prepareHeaders(const wire::HeaderMap& headers, bool meta);

// Query and body helpers of the signer. With `dateFromAmzDate` (header
// signatures) an "x-amz-date" header empties the Date line; a presigned URL
// has its expiry there instead.
std::string getV2StringToSign(const std::string& method, const std::string& canonicalizedUrl,
                              const wire::HeaderMap& headers, bool dateFromAmzDate = true);
std::string v2Auth(const std::string& ak, const std::string& sk, const std::string& method,
                   const std::string& canonicalizedUrl, const wire::HeaderMap& headers);
void prepareHostAndDate(wire::HeaderMap& headers, const std::string& host);
std::string attachHeaders(wire::HeaderMap& headers, bool dateFromAmzDate = true);
// The signed URL with its signature and security token masked, for logs.
std::string prepareLogSignedURL(const std::string& signedUrl);
// A presigned URL as logs may show it: scheme://host/path, without its query
// (access key id, security token under either prefix, policy, signature) and
// without user information.
std::string plainSignedUrl(const std::string& signedUrl);

}  // namespace zek
