// The v2 line's policies and its two request forms over the shared attempt
// loop: requests signed in their headers
// (doAction, doHttp) and requests sent to presigned URLs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/timeutil.h"
#include "wire/attempt.h"
#include "wire/consts.h"
#include "wire/headers.h"
#include "wire/log.h"
#include "zek/client.h"
#include "zek/convert.h"

namespace zek {

using assist::Error;
using assist::Result;
using wire::Body;
using wire::HeaderMap;
using wire::HttpResponse;
using wire::IInput;
using wire::IOutput;
using wire::ParamMap;

namespace {

// The method has to be in upper case already, which startCall sees to; "head" would slip past the
// test.
bool compressionAllowed(const Config& conf, const std::string& action, const std::string& method,
                        const HeaderMap& headers) {
  // Object bodies are passed on byte for byte; only service documents may
  // come compressed.
  if (conf.disableCompression || action == "GetObject" || method == "HEAD") return false;
  // An accept-encoding set by the caller stands. A range counts bytes of the form that is sent, so
  // compression would change which bytes it selects.
  return !wire::hasHeader(headers, "accept-encoding") && !wire::hasHeader(headers, "range");
}

}  // namespace

namespace {

// Both policies of this line come from here and differ only in followRedirects, so a change to a
// prefix or to the retry statuses reaches header-signed and presigned requests alike.
wire::LinePolicy v2Policy(bool followRedirects) {
  wire::LinePolicy p;
  p.retryStatuses = {408};
  p.followRedirects = followRedirects;
  p.headerPrefix = "x-amz-";
  p.passPrefixes = {"x-zek-"};
  p.metadataPrefix = "x-amz-meta-";
  p.dateHeader = "x-amz-date";
  // Through this hook the shared loop can make this line's ZekError without knowing the type.
  p.errorOf = ParseResponseToZekError;
  return p;
}

}  // namespace

// Built on the first call, which C++ makes safe between threads, and kept until the program ends,
// so callers may hold the reference.
const wire::LinePolicy& V2HeaderSigned() {
  static const wire::LinePolicy policy = v2Policy(true);
  return policy;
}

// Redirects are off because the presigned prepare step ignores its redirect argument and sends
// each attempt to the signed URL itself.
const wire::LinePolicy& V2Presigned() {
  static const wire::LinePolicy policy = v2Policy(false);
  return policy;
}

HeaderMap prepareHeaders(const HeaderMap& headers, bool meta) {
  return wire::prepareHeaders(headers, meta, V2HeaderSigned());
}

void ZekClient::sleep(int attempt) const {
  const double seconds = std::min((attempt + 2) * assist::RandomUnit(), 10.0);
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  // A configured sleeper gets the wait in place of the thread, which then does not block here.
  if (conf_->sleeper) {
    conf_->sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

// The settings hold a plain pointer to the transport and a callback on this client, so they must
// not outlive the client. Both request forms build them anew for a call.
wire::LoopSettings ZekClient::loopSettings() const {
  wire::LoopSettings settings;
  settings.transport = transport_.get();
  settings.maxRetryCount = conf_->maxRetryCount;
  settings.userAgent = conf_->userAgent.empty() ? std::string("zek-sdk/") + kSdkVersion : conf_->userAgent;
  settings.sleep = [this](int attempt) { sleep(attempt); };
  return settings;
}

// Does the work that is needed once per call, not once per attempt. The prepare callback is left
// unset, and the caller has to supply it before RunAttempts.
Result<wire::AttemptCall> ZekClient::startCall(const std::string& action, const std::string& method,
                                               HeaderMap& headers, const Body& body, bool repeatable) const {
  wire::AttemptCall call;
  call.action = action;
  call.method = assist::ToUpper(method);
  // PrepareBody is handed the headers too, so it runs before compressionAllowed inspects them. Its
  // failure ends the call before any attempt.
  auto prepared = PrepareBody(headers, body);
  if (!prepared.ok()) return prepared.error();
  call.body = std::move(*prepared);
  call.compression = compressionAllowed(*conf_, action, call.method, headers);
  call.repeatable = repeatable;
  return call;
}

Result<HttpResponse> ZekClient::doHttp(const std::string& action, const std::string& methodIn,
                                       const std::string& bucketIn, const std::string& objectKey,
                                       const ParamMap& params, HeaderMap headers, Body body,
                                       bool repeatable) const {
  const std::string bucketName = assist::TrimSpace(bucketIn);
  auto started = startCall(action, methodIn, headers, body, repeatable);
  if (!started.ok()) return started.error();
  wire::AttemptCall& call = *started;
  // Runs for each attempt, so the URL and signature are formed anew and not reused from an earlier
  // one. It captures the locals of doHttp by reference, call included; they must stay alive and in
  // place until RunAttempts returns.
  call.prepare = [&](int attempt, const std::string& redirect, wire::HttpRequest& req) -> Error {
    if (redirect.empty()) {
      auto url = doAuth(call.method, bucketName, objectKey, params, headers, "", attempt == 0, false);
      if (!url.ok()) return url.error();
      req.url = *url;
    } else {
      // The redirect target gets the formed query when it has none, and no
      // signature.
      auto target = wire::ParseUrl(redirect);
      if (!target.ok()) return target.error();
      auto formed =
          doAuth(call.method, bucketName, objectKey, params, headers, target->host, attempt == 0, true);
      if (!formed.ok()) return formed.error();
      req.url = redirect;
      const size_t q = formed->find('?');
      if (q != std::string::npos && target->query.empty() && redirect.find('?') == std::string::npos) {
        req.url += formed->substr(q);
      }
    }
    wire::DoLog(wire::LEVEL_DEBUG, "Do request with url [%s] and method [%s]", req.url, call.method);
    if (wire::isDebugLogEnabled())
      wire::DoLog(wire::LEVEL_DEBUG, "Request headers: %v", wire::maskedHeaderText(headers));
    // The Host entry addresses the request; the rest goes out as it is.
    for (const auto& [name, values] : headers) {
      if (name == "Host") {
        if (!values.empty()) req.host = values[0];
        continue;
      }
      // A header with several values goes out as one entry per value, in their order.
      for (const auto& v : values) req.headers.emplace_back(name, v);
    }
    return Error();
  };
  return wire::RunAttempts(V2HeaderSigned(), loopSettings(), call);
}

Error ZekClient::doAction(const std::string& action, const std::string& method, const std::string& bucket,
                          const std::string& key, const IInput& input, IOutput& output, bool xmlResult,
                          bool repeatable) const {
  ParamMap params;
  HeaderMap headers;
  Body body;
  // If the record cannot be serialised, the call ends here, with nothing sent and output
  // untouched.
  if (Error err = input.trans(params, headers, body)) return err;
  return send(action, method, bucket, key, params, std::move(headers), std::move(body), output, xmlResult,
              repeatable);
}

Error ZekClient::send(const std::string& action, const std::string& method, const std::string& bucket,
                      const std::string& key, const ParamMap& params, HeaderMap headers, Body body,
                      IOutput& output, bool xmlResult, bool repeatable) const {
  wire::DoLog(wire::LEVEL_INFO, "Enter method %s...", action);
  const int64_t start = wire::GetCurrentTimestamp();
  const std::string m = assist::ToUpper(method);
  Error result;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "DELETE" || m == "PUT" || m == "POST") {
    // Tells prepareHeaders whether this is an uploading method; it is true for PUT and POST only.
    const bool meta = m == "PUT" || m == "POST";
    auto resp =
        doHttp(action, m, bucket, key, params, prepareHeaders(headers, meta), std::move(body), repeatable);
    // When no usable reply came, output is not filled. After a parse failure in the next branch it
    // does hold the status and headers, so callers have to go by the returned error.
    if (!resp.ok()) {
      result = resp.error();
      wire::DoLog(wire::LEVEL_WARN, "Do http request with error: %v", result.Text());
    } else if (Error err = ParseResponseToBaseModel(*resp, output, xmlResult)) {
      wire::DoLog(wire::LEVEL_WARN, "Parse response to BaseModel with error: %v, but status code is: %d",
                  err.Text(), resp->StatusCode);
      result = err;
    }
  } else {
    // A method outside the six is refused before doHttp, so no request is made.
    result = Error::New("Unexpect http method error");
    wire::DoLog(wire::LEVEL_WARN, "Do http request with error: %v", result.Text());
  }
  if (wire::isDebugLogEnabled()) {
    wire::DoLog(wire::LEVEL_DEBUG, "End method %s, zekclient cost %d ms", action,
                wire::GetCurrentTimestamp() - start);
  }
  return result;
}

Error ZekClient::doActionWithBucket(const std::string& action, const std::string& method,
                                    const std::string& bucket, const IInput& input, IOutput& output) const {
  // The name is trimmed only for this test, so "  " is refused; doHttp trims it again for the
  // request.
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  return doAction(action, method, bucket, "", input, output, true, true);
}

Error ZekClient::doActionWithBucketV2(const std::string& action, const std::string& method,
                                      const std::string& bucket, const IInput& input, IOutput& output) const {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  // Differs from doActionWithBucket in passing false for xmlResult, so the reply body is not
  // treated as an XML document.
  return doAction(action, method, bucket, "", input, output, false, true);
}

Error ZekClient::doHttpWithSignedUrlInternal(const std::string& action, const std::string& methodIn,
                                             const std::string& signedUrl, HeaderMap& headers, Body body,
                                             IOutput* output, bool xmlResult, bool repeatable) const {
  const int64_t start = wire::GetCurrentTimestamp();
  // Wrapped in a lambda so that an early failure, such as a refused body, still reaches the common
  // end with its timing log.
  auto send = [&]() -> Result<HttpResponse> {
    headers.erase("User-Agent");
    auto started = startCall(action, methodIn, headers, body, repeatable);
    if (!started.ok()) return started.error();
    wire::AttemptCall& call = *started;
    std::string host;
    // The host entry goes into req.host instead of the header list; without one, req.host stays
    // empty.
    if (!wire::takeHeader(headers, "host", &host)) host.clear();
    const wire::LoopSettings settings = loopSettings();
    // headers belongs to the caller, who therefore sees this entry after the call. The prepare
    // step skips it, since the loop gets the agent through settings.
    headers["User-Agent"] = {settings.userAgent};
    call.prepare = [&](int, const std::string&, wire::HttpRequest& req) -> Error {
      // Parsed only to reject a malformed URL. The text itself is sent unchanged, because
      // rebuilding it from parts could alter what was signed.
      if (auto parsed = wire::ParseUrl(signedUrl); !parsed.ok()) return parsed.error();
      req.url = signedUrl;
      req.host = host;
      for (const auto& [name, values] : headers) {
        if (name == "User-Agent") continue;
        for (const auto& v : values) req.headers.emplace_back(name, v);
      }
      wire::DoLog(wire::LEVEL_INFO, "Do %s with signedUrl %s...", action, plainSignedUrl(signedUrl));
      return Error();
    };
    return wire::RunAttempts(V2Presigned(), settings, call);
  };
  auto reply = send();
  Error result;
  if (!reply.ok()) {
    result = reply.error();
  } else if (output) {
    if (Error err = ParseResponseToBaseModel(*reply, *output, xmlResult)) {
      wire::DoLog(wire::LEVEL_WARN, "Parse response to BaseModel with error: %v", err.Text());
      result = err;
    }
  } else {
    // With a null output nobody takes over the reply, so it has to be closed here.
    closeResponse(*reply);
  }
  wire::DoLog(wire::LEVEL_DEBUG, "End method %s, zekclient cost %d ms", action,
              wire::GetCurrentTimestamp() - start);
  return result;
}

}  // namespace zek
