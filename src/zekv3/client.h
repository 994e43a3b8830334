// The client object of the v3 line: its settings, the configurers that fill
// them, URL forming and signing in the service's native style ("ZEK",
// "x-zek-" headers) or the S3 V2 style ("AWS", "x-amz-" headers), and the
// request pipeline every operation runs through.
//
//   auto client = zekv3::New(ak, sk, "https://storage-host", {zekv3::WithSignature("ZEK")});
//   if (!client.ok()) return client.error();
//
// The line shares the v2 line's transport and attempt loop (zek/attempt.h);
// it brings its own policy (no 408 retry, redirects by status that cost no
// retry, the first attempt's Date for the whole call, both header families),
// its signer and its records. A ZekClient is cheap to copy; every copy
// shares one settings record and one transport, and any number of threads
// may use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "wire/attempt.h"
#include "wire/client_setup.h"
#include "wire/security.h"
#include "wire/transport.h"
#include "zekv3/model.h"

namespace zekv3 {

inline constexpr const char* kSdkVersion = "3.1.2";

using SignatureType = std::string;
inline const SignatureType SignatureV2 = "v2";
inline const SignatureType SignatureZek = "ZEK";

// The credential sources are the v2 line's (wire::SecurityProvider): the
// same three kinds, asked the same way.

// The environment source; "_" and the upper-cased suffix follow each
// variable name when the suffix is not empty.
std::shared_ptr<wire::EnvSecurityProvider> NewEnvSecurityProvider(const std::string& suffix);
// The instance-metadata source: a fetch makes 1 + retryCount attempts and
// logs to the v3 library log.
std::shared_ptr<wire::TulmSecurityProvider> NewTulmSecurityProvider(int retryCount);

struct Config : wire::CommonConfig {
  bool cname = false;
  bool sslVerify = true;
  SignatureType signature;
  int maxRetryCount = -1;
  std::string proxyURL;
  std::shared_ptr<wire::HttpTransport> transport;
  int maxRedirectCount = -1;
  bool enableCompression = false;

  // The settings as text; holds no credential.
  std::string String() const;
  // True when requests are signed in the service's native style.
  bool native() const { return signature == SignatureZek; }
};

// The defaults and the endpoint parse (after the configurers).
assist::Error initConfigWithDefault(Config& conf);

using configurer = std::function<void(Config&)>;

configurer WithConnectTimeout(int seconds);
configurer WithSocketTimeout(int seconds);
configurer WithHeaderTimeout(int seconds);
configurer WithMaxRetryCount(int count);
configurer WithMaxConnsPerHost(int count);
configurer WithProxyUrl(const std::string& proxyUrl);
configurer WithSignature(const SignatureType& signature);
configurer WithUserAgent(const std::string& userAgent);
configurer WithEnableCompression(bool enable);
// The first BasicSecurityProvider keeps its keys and gets the token.
configurer WithSecurityToken(const std::string& securityToken);
// Appends the given sources that are not null.
configurer WithSecurityProviders(std::vector<std::shared_ptr<wire::SecurityProvider>> providers);
// Test configurers.
configurer WithCaFile(const std::string& path);
configurer WithSleeper(std::function<void(std::chrono::nanoseconds)> sleeper);

// A per-call header option: adds headers for the client's style.
using extensionHeaders = std::function<assist::Error(wire::HeaderMap& headers, bool native)>;
// Sets the family prefix ("x-zek-" or "x-amz-") + key to the value; a blank
// value adds nothing and is an error (logged, the call goes on).
extensionHeaders setHeaderPrefix(const std::string& key, const std::string& value);
// The requester-pays option.
extensionHeaders WithReqPaymentHeader(const std::string& payer);

// The policy of the line around the shared attempt loop, for each style.
const wire::LinePolicy& V3Policy(bool native);

class ZekClient {
 public:
  ZekClient() = default;

  const Config& conf() const { return *conf_; }
  const std::shared_ptr<wire::HttpTransport>& transport() const { return conf_->transport; }
  void CloseIdleConnections() const {
    if (conf_ && conf_->transport) conf_->transport->CloseIdleConnections();
  }
  explicit operator bool() const { return conf_ != nullptr; }
  bool native() const { return conf_->native(); }

  // The first source with both keys wins; three empty texts when none.
  wire::SecurityHolder getSecurity() const;

  // URL forming: the request URL and the canonical resource.
  std::pair<std::string, std::string> formatUrls(const std::string& bucketName, const std::string& objectKey,
                                                 const wire::ParamMap& params) const;
  std::pair<std::string, std::string> prepareBaseURL(const std::string& bucketName) const;
  // Signs one attempt in place (Host, Date when absent, the security token,
  // Authorization) and returns its URL; `hostName` is the host of a redirect
  // target, empty otherwise.
  assist::Result<std::string> doAuth(const std::string& method, const std::string& bucketName,
                                     const std::string& objectKey, const wire::ParamMap& params,
                                     wire::HeaderMap& headers, const std::string& hostName) const;

  // The request pipeline.
  assist::Error doActionWithBucket(const std::string& action, const std::string& method,
                                   const std::string& bucket, const ISerializable& input,
                                   wire::IOutput& output,
                                   const std::vector<extensionHeaders>& extensions) const;
  assist::Error doActionWithBucketV2(const std::string& action, const std::string& method,
                                     const std::string& bucket, const ISerializable& input,
                                     wire::IOutput& output,
                                     const std::vector<extensionHeaders>& extensions) const;
  assist::Error doActionWithBucketAndKey(const std::string& action, const std::string& method,
                                         const std::string& bucket, const std::string& key,
                                         const ISerializable& input, wire::IOutput& output,
                                         const std::vector<extensionHeaders>& extensions) const;
  // One call through the attempt loop: a reply below 300 (body open) or an
  // error. `headers` is filtered already.
  assist::Result<wire::HttpResponse> doHTTP(const std::string& action, const std::string& method,
                                            const std::string& bucket, const std::string& key,
                                            const wire::ParamMap& params, wire::HeaderMap headers,
                                            wire::Body body) const;

  // The operations. Each checks its input, runs the pipeline once and returns
  // its output or an error (a ZekError for an error reply); never both.
  assist::Result<wire::BaseModel> CreateBucket(const CreateBucketInput& input,
                                               const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<wire::BaseModel> DeleteBucket(const std::string& bucketName,
                                               const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<ListObjectsOutput> ListObjects(const ListObjectsInput& input,
                                                const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<ListVersionsOutput> ListVersions(const ListVersionsInput& input,
                                                  const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<ListMultipartUploadsOutput> ListMultipartUploads(
      const ListMultipartUploadsInput& input, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<zek::GetBucketQuotaOutput> GetBucketQuota(
      const std::string& bucketName, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<GetBucketMetadataOutput> GetBucketMetadata(
      const GetBucketMetadataInput& input, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<wire::BaseModel> SetBucketPolicy(const SetBucketPolicyInput& input,
                                                  const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<zek::GetBucketPolicyOutput> GetBucketPolicy(
      const std::string& bucketName, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<wire::BaseModel> DeleteBucketPolicy(
      const std::string& bucketName, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<wire::BaseModel> SetBucketEncryption(
      const SetBucketEncryptionInput& input, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<zek::DeleteObjectOutput> DeleteObject(
      const DeleteObjectInput& input, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<DeleteObjectsOutput> DeleteObjects(
      const DeleteObjectsInput& input, const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<wire::BaseModel> RestoreObject(const RestoreObjectInput& input,
                                                const std::vector<extensionHeaders>& extensions = {}) const;
  // On success the output's Body is the open reply body: read it, then close it.
  assist::Result<GetObjectOutput> GetObject(const GetObjectInput& input,
                                            const std::vector<extensionHeaders>& extensions = {}) const;
  assist::Result<wire::BaseModel> AbortMultipartUpload(
      const AbortMultipartUploadInput& input, const std::vector<extensionHeaders>& extensions = {}) const;

 private:
  friend assist::Result<ZekClient> New(const std::string& ak, const std::string& sk,
                                       const std::string& endpoint,
                                       const std::vector<configurer>& configurers);
  assist::Error doAction(const std::string& action, const std::string& method, const std::string& bucket,
                         const std::string& key, const ISerializable& input, wire::IOutput& output,
                         bool xmlResult, const std::vector<extensionHeaders>& extensions) const;
  template <class Output>
  assist::Result<Output> run(const char* action, const char* method, const std::string& bucket,
                             const std::string* key, const ISerializable& input,
                             const std::vector<extensionHeaders>& extensions, bool xmlResult = true) const;
  void sleep(int attempt) const;

  std::shared_ptr<Config> conf_;
};

assist::Result<ZekClient> New(const std::string& ak, const std::string& sk, const std::string& endpoint,
                              const std::vector<configurer>& configurers = {});

// The key as it goes into the URL: "/" stays, a blank is %20, every other
// byte but the unreserved ones is %XX; a dot of a "." or ".." segment is
// %2E, so that no URL normaliser turns the key into another object.
std::string prepareObjectKey(const std::string& key);
// The header filter: allowed headers and "x-amz-"/"x-zek-" ones (case
// counts) pass; the rest become the family's user metadata on writes
// (`meta`), else are dropped.
wire::HeaderMap prepareHeaders(const wire::HeaderMap& headers, bool meta, bool native);
// The string to sign and its signature, for the family of `native`.
std::string getV2StringToSign(const std::string& method, const std::string& canonicalizedUrl,
                              const wire::HeaderMap& headers, bool native);
std::string v2Auth(const std::string& ak, const std::string& sk, const std::string& method,
                   const std::string& canonicalizedUrl, const wire::HeaderMap& headers, bool native);
// The sub-resources of the canonical resource (lower-case names).
bool IsSignedSubResource(const std::string& lowerName);

}  // namespace zekv3
