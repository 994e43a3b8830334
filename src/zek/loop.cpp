// The request loop: attempts, retries with back-off, redirects, and the loop
// of presigned URLs.
#include <chrono>
#include <cstring>
#include <thread>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/timeutil.h"
#include "zek/client.h"
#include "zek/consts.h"
#include "zek/convert.h"
#include "zek/log.h"

namespace zek {

namespace {

// An in-memory body that can start over.
class MemoryReader : public assist::ByteReader, public assist::Rewindable {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Reset() override {
    pos_ = 0;
    return Error();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::shared_ptr<assist::ByteReader> prepareHeadersAndData(HeaderMap& headers, const Body& body) {
  switch (body.kind) {
    case Body::Kind::kNone:
      return nullptr;
    case Body::Kind::kText:
      doLog(LEVEL_DEBUG, "Do http request with string: %s", body.data);
      headers["Content-Length"] = {std::to_string(body.data.size())};
      return std::make_shared<MemoryReader>(body.data);
    case Body::Kind::kBytes:
      doLog(LEVEL_DEBUG, "Do http request with byte array");
      headers["Content-Length"] = {std::to_string(body.data.size())};
      return std::make_shared<MemoryReader>(body.data);
    case Body::Kind::kReader:
      return body.reader;
  }
  return nullptr;
}

Error rewindBody(const std::shared_ptr<assist::ByteReader>& body) {
  if (!body) return Error();
  if (auto* r = dynamic_cast<assist::Rewindable*>(body.get())) return r->Reset();
  return Error::New("the request body cannot be rewound");
}

std::function<Error()> rewinder(const std::shared_ptr<assist::ByteReader>& body) {
  if (!canRewind(body.get())) return nullptr;
  return [body] { return rewindBody(body); };
}

// Takes the entries named `name` in any case out of the map; the first value
// of the first one found.
bool takeHeader(HeaderMap& headers, const std::string& lowerName, std::string* value) {
  bool found = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (assist::ToLower(it->first) == lowerName) {
      if (!found && !it->second.empty()) {
        *value = it->second[0];
        found = true;
      }
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

int64_t parseLength(const std::string& text) {
  if (text.empty()) return -1;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool hasHeader(const HeaderMap& headers, const std::string& lowerName) {
  for (const auto& entry : headers) {
    if (assist::ToLower(entry.first) == lowerName) return true;
  }
  return false;
}

// The body length when the headers do not give one: in-memory bodies and
// length-limited wrappers know it.
int64_t knownLength(const std::shared_ptr<assist::ByteReader>& body) {
  if (auto* w = dynamic_cast<readerWrapper*>(body.get())) return w->totalCount >= 0 ? w->totalCount : -1;
  return -1;
}

// The length of a reader body that nobody gave one: a reader already at its
// end is an empty body, sent with "Content-Length: 0". Any other stays of
// unknown length (-1), which the transport refuses; a byte taken to find out
// is put back by rewinding where the reader can.
Result<int64_t> probeLength(const std::shared_ptr<assist::ByteReader>& body) {
  char byte = 0;
  auto n = body->Read(&byte, 1);
  if (!n.ok()) return n.error();
  if (*n == 0) return int64_t{0};
  if (canRewind(body.get())) {
    if (Error err = rewindBody(body)) return err;
  }
  return int64_t{-1};
}

// The request's length: the Content-Length entry (taken out of the map),
// else what the body itself tells.
Result<int64_t> takeLength(HeaderMap& headers, const std::shared_ptr<assist::ByteReader>& reader) {
  std::string lengthText;
  int64_t length = takeHeader(headers, "content-length", &lengthText) ? parseLength(lengthText) : -1;
  if (!reader || length >= 0) return length;
  length = knownLength(reader);
  if (length >= 0) return length;
  return probeLength(reader);
}

std::string headerText(const HeaderMap& headers) {
  std::vector<std::string> entries;
  for (const auto& [name, values] : headers) entries.push_back(name + ":" + assist::ListText(values));
  return "map[" + assist::Join(entries, " ") + "]";
}

void closeResponse(HttpResponse& resp) {
  if (resp.Body) {
    resp.Body->Close();
    resp.Body.reset();
  }
}

// Work between two attempts: the failed reply is closed, the signature is
// dropped and the body starts over.
Error prepareRetry(HttpResponse* resp, HeaderMap* headers, const std::shared_ptr<assist::ByteReader>& body,
                   const std::string& reason) {
  if (resp) closeResponse(*resp);
  if (headers) headers->erase("Authorization");
  doLog(LEVEL_WARN, "Failed to send request with reason:%v and will try again", reason);
  return rewindBody(body);
}

bool compressionAllowed(const config& conf, const std::string& action, const std::string& method,
                        const HeaderMap& headers) {
  // Object bodies are passed on byte for byte; only service documents may
  // come compressed.
  if (conf.disableCompression || action == "GetObject" || method == "HEAD") return false;
  return !hasHeader(headers, "accept-encoding") && !hasHeader(headers, "range");
}

}  // namespace

HeaderMap prepareHeaders(const HeaderMap& headers, bool meta) {
  HeaderMap out;
  for (const auto& [rawName, values] : headers) {
    const std::string name = assist::TrimSpace(rawName);
    if (name.empty()) continue;
    const std::string lower = assist::ToLower(name);
    if (IsAllowedRequestHeader(lower) || assist::HasPrefix(name, "x-amz-") ||
        assist::HasPrefix(name, "x-zek-")) {
      out[name] = values;
    } else if (meta) {
      out["x-amz-meta-" + lower] = values;
    }
  }
  return out;
}

void ZekClient::sleep(int attempt) const {
  const double seconds = std::min((attempt + 2) * assist::RandomUnit(), 10.0);
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  if (conf_->sleeper) {
    conf_->sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

Result<HttpResponse> ZekClient::doHttp(const std::string& action, const std::string& methodIn,
                                       const std::string& bucketIn, const std::string& objectKey,
                                       const ParamMap& params, HeaderMap headers, Body body,
                                       bool repeatable) const {
  const std::string bucketName = assist::TrimSpace(bucketIn);
  const std::string method = assist::ToUpper(methodIn);
  if (Error err = checkHeaderText(headers)) return err;
  auto reader = prepareHeadersAndData(headers, body);
  auto length = takeLength(headers, reader);
  if (!length.ok()) return length.error();
  const int64_t contentLength = *length;
  const bool compression = compressionAllowed(*conf_, action, method, headers);
  const int maxRetry = repeatable ? conf_->maxRetryCount : 0;

  std::string redirectTarget;
  Error lastErr;
  for (int i = 0; i <= maxRetry; ++i) {
    HttpRequest req;
    req.method = method;
    if (redirectTarget.empty()) {
      auto url = doAuth(method, bucketName, objectKey, params, headers, "", i == 0, false);
      if (!url.ok()) return url.error();
      req.url = *url;
    } else {
      auto target = ParseUrl(redirectTarget);
      if (!target.ok()) return target.error();
      auto formed = doAuth(method, bucketName, objectKey, params, headers, target->host, i == 0, true);
      if (!formed.ok()) return formed.error();
      req.url = redirectTarget;
      const size_t q = formed->find('?');
      if (q != std::string::npos && target->query.empty() && redirectTarget.find('?') == std::string::npos) {
        req.url += formed->substr(q);
      }
    }
    doLog(LEVEL_DEBUG, "Do request with url [%s] and method [%s]", req.url, method);
    if (isDebugLogEnabled()) doLog(LEVEL_DEBUG, "Request headers: %v", maskedHeaderText(headers));

    // The Host entry addresses the request; the rest goes out as it is.
    for (const auto& [name, values] : headers) {
      if (name == "Host") {
        if (!values.empty()) req.host = values[0];
        continue;
      }
      for (const auto& v : values) req.headers.emplace_back(name, v);
    }
    req.userAgent = conf_->userAgent.empty() ? std::string("zek-sdk/") + kSdkVersion : conf_->userAgent;
    req.body = reader;
    req.contentLength = reader ? contentLength : -1;
    req.rewind = rewinder(reader);
    req.compression = compression;

    const std::string attemptUrl = req.url;
    const int64_t start = GetCurrentTimestamp();
    auto result = transport_->Do(std::move(req));
    doLog(LEVEL_INFO, "Do http request cost %d ms", GetCurrentTimestamp() - start);

    std::string reason;
    HttpResponse resp;
    bool haveResponse = false;
    if (!result.ok()) {
      if (!repeatable) return result.error();
      lastErr = result.error();
      reason = lastErr.Text();
    } else {
      resp = std::move(*result);
      haveResponse = true;
      doLog(LEVEL_DEBUG, "Response headers: %v", headerText(resp.Header));
      const int code = resp.StatusCode;
      if (code < 300) return resp;
      bool retry = false;
      if (repeatable) {
        if (code == 408 || code >= 500) {
          retry = true;
        } else if (code >= 300 && code < 400 && code != 304) {
          std::string location;
          for (const auto& [name, values] : resp.Header) {
            if (assist::ToLower(name) == "location" && !values.empty()) location = values[0];
          }
          // Never let a redirect move the exchange off TLS.
          const bool downgrade = assist::HasPrefix(assist::ToLower(attemptUrl), "https://") &&
                                 assist::HasPrefix(assist::ToLower(location), "http://");
          if (!location.empty() && downgrade) {
            doLog(LEVEL_WARN, "Refuse to redirect request from https to %s", location);
          } else if (!location.empty()) {
            doLog(LEVEL_WARN, "Redirect request to %s", location);
            redirectTarget = location;
            retry = true;
          }
        }
      }
      if (!retry) return ParseResponseToZekError(resp);
      reason = resp.Status;
    }
    if (i == maxRetry) {
      doLog(LEVEL_ERROR, "Failed to send request with reason:%v", reason);
      if (haveResponse) return ParseResponseToZekError(resp);
      return lastErr;
    }
    if (Error err = prepareRetry(haveResponse ? &resp : nullptr, &headers, reader, reason)) return err;
    sleep(i);
  }
  return lastErr;
}

Error ZekClient::doAction(const std::string& action, const std::string& method, const std::string& bucket,
                          const std::string& key, IInput& input, IOutput& output, bool xmlResult,
                          bool repeatable) const {
  doLog(LEVEL_INFO, "Enter method %s...", action);
  const int64_t start = GetCurrentTimestamp();
  ParamMap params;
  HeaderMap headers;
  Body body;
  if (Error err = input.trans(params, headers, body)) return err;

  const std::string m = assist::ToUpper(method);
  Error result;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "DELETE" || m == "PUT" || m == "POST") {
    const bool meta = m == "PUT" || m == "POST";
    auto resp =
        doHttp(action, m, bucket, key, params, prepareHeaders(headers, meta), std::move(body), repeatable);
    if (!resp.ok()) {
      result = resp.error();
      doLog(LEVEL_WARN, "Do http request with error: %v", result.Text());
    } else if (Error err = ParseResponseToBaseModel(*resp, output, xmlResult)) {
      doLog(LEVEL_WARN, "Parse response to BaseModel with error: %v, but status code is: %d", err.Text(),
            resp->StatusCode);
      result = err;
    }
  } else {
    result = Error::New("Unexpect http method error");
    doLog(LEVEL_WARN, "Do http request with error: %v", result.Text());
  }
  if (isDebugLogEnabled()) {
    doLog(LEVEL_DEBUG, "End method %s, zekclient cost %d ms", action, GetCurrentTimestamp() - start);
  }
  return result;
}

Error ZekClient::doActionWithBucket(const std::string& action, const std::string& method,
                                    const std::string& bucket, IInput& input, IOutput& output) const {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  return doAction(action, method, bucket, "", input, output, true, true);
}

Error ZekClient::doActionWithBucketV2(const std::string& action, const std::string& method,
                                      const std::string& bucket, IInput& input, IOutput& output) const {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  return doAction(action, method, bucket, "", input, output, false, true);
}

Error ZekClient::_doActionWithBucketAndKey(const std::string& action, const std::string& method,
                                           const std::string& bucket, const std::string& key, IInput& input,
                                           IOutput& output, bool repeatable) const {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Bucket is empty");
  if (assist::TrimSpace(key).empty()) return Error::New("Key is empty");
  return doAction(action, method, bucket, key, input, output, true, repeatable);
}

Error ZekClient::doHttpWithSignedUrlInternal(const std::string& action, const std::string& methodIn,
                                             const std::string& signedUrl, HeaderMap& headers, Body body,
                                             IOutput* output, bool xmlResult, bool repeatable) const {
  const int64_t start = GetCurrentTimestamp();
  const std::string method = assist::ToUpper(methodIn);
  if (Error err = checkHeaderText(headers)) return err;
  auto reader = prepareHeadersAndData(headers, body);
  std::string host;
  if (!takeHeader(headers, "host", &host)) host.clear();
  auto length = takeLength(headers, reader);
  if (!length.ok()) return length.error();
  const int64_t contentLength = *length;
  const std::string userAgent =
      conf_->userAgent.empty() ? std::string("zek-sdk/") + kSdkVersion : conf_->userAgent;
  headers.erase("User-Agent");
  const bool compression = compressionAllowed(*conf_, action, method, headers);
  headers["User-Agent"] = {userAgent};
  const int maxRetry = repeatable ? conf_->maxRetryCount : 0;

  Error result;
  for (int i = 0; i <= maxRetry; ++i) {
    if (auto parsed = ParseUrl(signedUrl); !parsed.ok()) {
      result = parsed.error();
      break;
    }
    HttpRequest req;
    req.method = method;
    req.url = signedUrl;
    req.host = host;
    for (const auto& [name, values] : headers) {
      if (name == "User-Agent") continue;
      for (const auto& v : values) req.headers.emplace_back(name, v);
    }
    req.userAgent = userAgent;
    req.body = reader;
    req.contentLength = reader ? contentLength : -1;
    req.rewind = rewinder(reader);
    req.compression = compression;
    doLog(LEVEL_INFO, "Do %s with signedUrl %s...", action, prepareLogSignedURL(signedUrl));

    const int64_t sent = GetCurrentTimestamp();
    auto r = transport_->Do(std::move(req));
    doLog(LEVEL_INFO, "Do http request cost %d ms", GetCurrentTimestamp() - sent);
    std::string reason;
    HttpResponse resp;
    bool haveResponse = false;
    if (!r.ok()) {
      if (!repeatable) {
        result = r.error();
        break;
      }
      result = r.error();
      reason = result.Text();
    } else {
      resp = std::move(*r);
      haveResponse = true;
      doLog(LEVEL_DEBUG, "Response headers: %v", headerText(resp.Header));
      if (resp.StatusCode < 300) {
        result = Error();
        if (output) {
          if (Error err = ParseResponseToBaseModel(resp, *output, xmlResult)) {
            doLog(LEVEL_WARN, "Parse response to BaseModel with error: %v", err.Text());
            result = err;
          }
        } else {
          closeResponse(resp);
        }
        break;
      }
      if (!repeatable || (resp.StatusCode < 500 && resp.StatusCode != 408)) {
        result = ParseResponseToZekError(resp);
        break;
      }
      reason = resp.Status;
    }
    if (i == maxRetry) {
      doLog(LEVEL_ERROR, "Failed to send request with reason:%v", reason);
      if (haveResponse) result = ParseResponseToZekError(resp);
      break;
    }
    if (Error err = prepareRetry(haveResponse ? &resp : nullptr, nullptr, reader, reason)) {
      result = err;
      break;
    }
    sleep(i);
  }
  doLog(LEVEL_DEBUG, "End method %s, zekclient cost %d ms", action, GetCurrentTimestamp() - start);
  return result;
}

}  // namespace zek
