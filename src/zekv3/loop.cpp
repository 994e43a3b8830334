// The request pipeline of the v3 line over the shared attempt loop: the
// input's serialisation, the header options, the header filter, signing of
// every attempt and the reply parse.
#include <chrono>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "wire/consts.h"
#include "wire/headers.h"
#include "zekv3/client.h"
#include "zekv3/log.h"

namespace zekv3 {

using assist::Error;
using assist::Result;
using wire::Body;
using wire::HeaderMap;
using wire::HttpResponse;
using wire::IOutput;
using wire::LEVEL_DEBUG;
using wire::LEVEL_INFO;
using wire::LEVEL_WARN;
using wire::ParamMap;

namespace {

// Builds the rules for one signing style. With `native` true, the line's own headers begin with
// "x-zek-" and the passed prefix is "x-amz-"; with false the two change places, and the metadata
// prefix follows.
wire::LinePolicy v3Policy(bool native) {
  wire::LinePolicy p;
  p.retryStatuses = {};        // 408 is a final answer on this line
  p.retryServerErrors = true;  // 501 aside: LinePolicy::retries never repeats it
  p.followRedirects = true;
  p.redirectMode = wire::LinePolicy::RedirectMode::kByStatus;
  p.headerPrefix = native ? "x-zek-" : "x-amz-";
  p.passPrefixes = {native ? "x-amz-" : "x-zek-"};
  p.metadataPrefix = native ? "x-zek-meta-" : "x-amz-meta-";
  // `native` is captured by value because the policy is kept in a static of V3Policy and outlives
  // this call.
  p.errorOf = [native](HttpResponse& resp) { return zekv3::ParseResponseToZekError(resp, native); };
  p.retryText = "Failed to send request with reason:%v, will try again";
  p.logEnabled = internal::logEnabled;
  p.logText = internal::logText;
  return p;
}

// Only the map's names are folded to lower case, so `lowerName` must come in lower case already:
// "Range" as the argument would match nothing.
bool hasHeader(const HeaderMap& headers, const std::string& lowerName) {
  for (const auto& entry : headers) {
    if (assist::ToLower(entry.first) == lowerName) return true;
  }
  return false;
}

// The token and the signature are for the service the call started on: an
// attempt that goes unsigned to a redirect target carries neither.
void dropCredentials(HeaderMap& headers) {
  // erase returns the next entry, so the iterator is advanced by hand only when an entry is kept;
  // stepping on from an erased one would be undefined.
  for (auto it = headers.begin(); it != headers.end();) {
    const std::string lower = assist::ToLower(it->first);
    if (lower == "authorization" || lower == "x-zek-security-token" || lower == "x-amz-security-token") {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Both policies are built on the first call and live until the program ends, so the attempt loop
// can hold the returned reference for a whole run.
const wire::LinePolicy& V3Policy(bool native) {
  static const wire::LinePolicy nativePolicy = v3Policy(true);
  static const wire::LinePolicy s3Policy = v3Policy(false);
  return native ? nativePolicy : s3Policy;
}

// The prefix is chosen when the option runs, not here, because the signing style is known only
// once doAction applies it: "request-payer" becomes "x-zek-request-payer" or
// "x-amz-request-payer". Key and value are copied into the closure, so the caller's strings may go
// away first.
extensionHeaders setHeaderPrefix(const std::string& key, const std::string& value) {
  return [key, value](HeaderMap& headers, bool native) -> Error {
    if (assist::TrimSpace(value).empty())
      return Error::New(assist::Sprintf("set header %s with empty value", key));
    // Assignment replaces earlier values under this name, so of two options with the same key the
    // later one wins. The value goes in untrimmed.
    headers[std::string(native ? "x-zek-" : "x-amz-") + key] = {value};
    return Error();
  };
}

extensionHeaders WithReqPaymentHeader(const std::string& payer) {
  return setHeaderPrefix("request-payer", payer);
}

// Takes the headers by value, since signing and redirects work on this one copy across all
// attempts. The target callback refers to it and to the other locals, so it must not be used after
// this call returns.
Result<HttpResponse> ZekClient::doHTTP(const std::string& action, const std::string& methodIn,
                                       const std::string& bucketIn, const std::string& key,
                                       const ParamMap& params, HeaderMap headers, Body body) const {
  // The bucket is trimmed here for all callers; the key is passed on as given, because blanks may
  // belong to an object's name.
  const std::string bucket = assist::TrimSpace(bucketIn);
  const std::string method = assist::ToUpper(methodIn);
  // A text body is logged; a byte body (a policy document) is not.
  if (body.kind == Body::Kind::kText) DoLog(LEVEL_DEBUG, "Do http request with string: %s", body.data);
  auto prepared = wire::PrepareBody(headers, body, false);
  if (!prepared.ok()) return prepared.error();
  wire::AttemptCall call;
  call.action = action;
  call.method = method;
  call.body = std::move(*prepared);
  // Object bodies are passed on byte for byte; only service documents may
  // come compressed.
  call.compression = conf_->enableCompression && action != "GetObject" && method != "HEAD" &&
                     !hasHeader(headers, "range") && !hasHeader(headers, "accept-encoding");
  call.repeatable = true;
  // Sets up one attempt in one of three ways: with no redirect location it signs for the usual
  // endpoint, with `resign` it signs for the host of the location, and otherwise it goes to the
  // location unsigned. Signing again for each attempt keeps a retry from reusing an earlier
  // signature.
  call.prepareTarget = [&](int, const wire::RedirectTarget& target, wire::HttpRequest& req) -> Error {
    bool useHost = true;
    if (target.location.empty()) {
      auto url = doAuth(method, bucket, key, params, headers, "");
      if (!url.ok()) return url.error();
      req.url = *url;
    } else if (target.resign) {
      auto parsed = wire::ParseUrl(target.location);
      if (!parsed.ok()) return parsed.error();
      auto url = doAuth(method, bucket, key, params, headers, parsed->host);
      if (!url.ok()) return url.error();
      req.url = target.location;
      const size_t q = url->find('?');
      if (q != std::string::npos && parsed->query.empty() && target.location.find('?') == std::string::npos) {
        req.url += url->substr(q);
      }
    } else {
      dropCredentials(headers);
      req.url = target.location;
      // The "Host" entry in the map belongs to the service, not to the redirect target, so it is
      // left out here and the URL decides.
      useHost = false;
    }
    DoLog(LEVEL_DEBUG, "Do request with url [%s] and method [%s]", req.url, method);
    // The guard saves building the header text, which as an argument would be evaluated before
    // DoLog could test the level.
    if (isDebugLogEnabled()) DoLog(LEVEL_DEBUG, "Request headers: %v", wire::maskedHeaderText(headers));
    // "Host" goes into its own field, the rest is flattened to one entry per value: a header with
    // two values is sent as two entries.
    for (const auto& [name, values] : headers) {
      if (name == "Host") {
        if (useHost && !values.empty()) req.host = values[0];
        continue;
      }
      for (const auto& v : values) req.headers.emplace_back(name, v);
    }
    return Error();
  };
  wire::LoopSettings settings;
  // The transport is only borrowed; `conf_` keeps it alive during the run.
  settings.transport = conf_->transport.get();
  settings.maxRetryCount = conf_->maxRetryCount;
  settings.maxRedirectCount = conf_->maxRedirectCount;
  settings.userAgent = conf_->userAgent.empty() ? std::string("zek-sdk/") + kSdkVersion : conf_->userAgent;
  settings.sleep = [this](int attempt) { sleep(attempt); };
  return wire::RunAttempts(V3Policy(native()), settings, call);
}

// Carries one operation through: the input serialises itself, the options edit the headers,
// prepareHeaders filters them, doHTTP sends, and the reply is parsed into `output`. On an error
// `output` may be partly filled.
Error ZekClient::doAction(const std::string& action, const std::string& method, const std::string& bucket,
                          const std::string& key, const ISerializable& input, IOutput& output, bool xmlResult,
                          const std::vector<extensionHeaders>& extensions) const {
  DoLog(LEVEL_INFO, "Enter method %s...", action);
  const int64_t start = wire::GetCurrentTimestamp();
  const bool isNative = native();
  ParamMap params;
  HeaderMap headers;
  Body body;
  if (Error err = input.trans(isNative, params, headers, body)) return err;
  for (const auto& ext : extensions) {
    if (!ext) continue;
    // A failing option does not stop the request, it only leaves its header out:
    // WithReqPaymentHeader with a blank payer is logged and the call goes on.
    if (Error err = ext(headers, isNative)) DoLog(LEVEL_INFO, "set header with error: %v", err.Text());
  }
  Error result;
  // The comparison is exact and comes before doHTTP raises the case, so "get" is refused here
  // without sending anything.
  if (method == "GET" || method == "PUT" || method == "HEAD" || method == "POST" || method == "DELETE" ||
      method == "OPTIONS") {
    const bool meta = method == "PUT" || method == "POST";
    auto resp =
        doHTTP(action, method, bucket, key, params, prepareHeaders(headers, meta, isNative), std::move(body));
    // Failures are stored rather than returned, so that the closing line with the elapsed time is
    // logged for them too.
    if (!resp.ok()) {
      result = resp.error();
      DoLog(LEVEL_WARN, "Do http request with error: %v", result.Text());
    } else if (Error err = zekv3::ParseResponseToBaseModel(*resp, output, xmlResult)) {
      DoLog(LEVEL_WARN, "Parse response to BaseModel with error: %v", err.Text());
      result = err;
    }
  } else {
    result = Error::New("Unexpect http method error");
    DoLog(LEVEL_WARN, "Do http request with error: %v", result.Text());
  }
  if (isDebugLogEnabled()) {
    DoLog(LEVEL_DEBUG, "End method %s, zekclient cost %d ms", action, wire::GetCurrentTimestamp() - start);
  }
  return result;
}

Error ZekClient::doActionWithBucket(const std::string& action, const std::string& method,
                                    const std::string& bucket, const ISerializable& input, IOutput& output,
                                    const std::vector<extensionHeaders>& extensions) const {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  return doAction(action, method, bucket, "", input, output, true, extensions);
}

// Differs from doActionWithBucket only in the flag that has the reply decoded as something other
// than XML, which the bucket policy needs.
Error ZekClient::doActionWithBucketV2(const std::string& action, const std::string& method,
                                      const std::string& bucket, const ISerializable& input, IOutput& output,
                                      const std::vector<extensionHeaders>& extensions) const {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  return doAction(action, method, bucket, "", input, output, false, extensions);
}

// Bucket and key are both checked before anything is serialised. A missing key has to stop here:
// DeleteObject and DeleteBucket both send DELETE, and the key tells them apart.
Error ZekClient::doActionWithBucketAndKey(const std::string& action, const std::string& method,
                                          const std::string& bucket, const std::string& key,
                                          const ISerializable& input, IOutput& output,
                                          const std::vector<extensionHeaders>& extensions) const {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  if (assist::TrimSpace(key).empty()) return Error::New("Key is empty");
  return doAction(action, method, bucket, key, input, output, true, extensions);
}

}  // namespace zekv3
