// The attempt loop shared by the client lines.
#include "wire/attempt.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/timeutil.h"
#include "wire/consts.h"
#include "wire/headers.h"
#include "wire/log.h"
#include "wire/reply.h"

namespace wire {

using assist::Error;
using assist::Result;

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

std::shared_ptr<assist::ByteReader> prepareHeadersAndData(HeaderMap& headers, const Body& body,
                                                          bool logBody) {
  switch (body.kind) {
    case Body::Kind::kNone:
      return nullptr;
    case Body::Kind::kText:
      if (logBody) DoLog(LEVEL_DEBUG, "Do http request with string: %s", body.data);
      headers["Content-Length"] = {std::to_string(body.data.size())};
      return std::make_shared<MemoryReader>(body.data);
    case Body::Kind::kBytes:
      if (logBody) DoLog(LEVEL_DEBUG, "Do http request with byte array");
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

// A length of decimal digits; -1 for anything else, a value past int64
// too (it must not wrap to a small length that cuts the body short).
int64_t parseLength(const std::string& text) {
  if (text.empty()) return -1;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    const int digit = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  return v;
}

// The body length when the headers do not give one: in-memory bodies and
// length-limited wrappers know it.
int64_t knownLength(const std::shared_ptr<assist::ByteReader>& body) {
  if (auto* w = dynamic_cast<LimitedReader*>(body.get())) return w->totalCount >= 0 ? w->totalCount : -1;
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

std::string locationOf(const HttpResponse& resp) {
  for (const auto& [name, values] : resp.Header) {
    if (assist::ToLower(name) == "location" && !values.empty()) return values[0];
  }
  return "";
}

}  // namespace

void closeResponse(HttpResponse& resp) {
  if (resp.Body) {
    resp.Body->Close();
    resp.Body.reset();
  }
}

// ---------------------------------------------------------------------------
// Policies.

bool LinePolicy::retries(int status) const {
  // 501 Not Implemented: the server lacks the operation, another try cannot help.
  if (status == 501) return false;
  if (retryServerErrors && status >= 500) return true;
  return std::find(retryStatuses.begin(), retryStatuses.end(), status) != retryStatuses.end();
}

// ---------------------------------------------------------------------------
// The attempt loop.

Result<PreparedBody> PrepareBody(HeaderMap& headers, const Body& body, bool logBody) {
  if (Error err = checkHeaderText(headers)) return err;
  PreparedBody prepared;
  prepared.reader = prepareHeadersAndData(headers, body, logBody);
  auto length = takeLength(headers, prepared.reader);
  if (!length.ok()) return length.error();
  prepared.length = *length;
  return prepared;
}

namespace {

// A log line of the loop, in the log of the line whose policy runs it.
template <class... A>
struct LoopLog {
  LoopLog(const LinePolicy& policy, Level level, std::string_view format, const A&... args,
          const std::source_location& where = std::source_location::current()) {
    const bool enabled = policy.logEnabled ? policy.logEnabled(level) : internal::logEnabled(level);
    if (!enabled) return;
    const std::string text = assist::Sprintf(format, args...);
    if (policy.logText) {
      policy.logText(level, where, text);
    } else {
      internal::logText(level, where, text);
    }
  }
};
template <class... A>
LoopLog(const LinePolicy&, Level, std::string_view, const A&...) -> LoopLog<A...>;

std::string hostOf(const std::string& url) {
  auto parsed = ParseUrl(url);
  return parsed.ok() ? assist::ToLower(parsed->host) : std::string();
}

}  // namespace

Result<HttpResponse> RunAttempts(const LinePolicy& policy, const LoopSettings& settings,
                                 const AttemptCall& call) {
  const auto& reader = call.body.reader;
  int maxRetry = call.repeatable ? settings.maxRetryCount : 0;
  const bool byStatus = policy.redirectMode == LinePolicy::RedirectMode::kByStatus;
  RedirectTarget redirect;
  int redirects = 0;
  std::string firstHost;
  Error lastErr;
  for (int i = 0; i <= maxRetry; ++i) {
    HttpRequest req;
    req.method = call.method;
    Error prepared =
        call.prepareTarget ? call.prepareTarget(i, redirect, req) : call.prepare(i, redirect.location, req);
    if (prepared) return prepared;
    req.userAgent = settings.userAgent;
    req.body = reader;
    req.contentLength = reader ? call.body.length : -1;
    req.rewind = rewinder(reader);
    req.compression = call.compression;
    req.onDial = [&policy](int64_t ms) { LoopLog(policy, LEVEL_INFO, "Do http dial cost %d ms", ms); };

    const std::string attemptUrl = req.url;
    if (i == 0) firstHost = assist::ToLower(req.host.empty() ? hostOf(req.url) : req.host);
    const int64_t start = GetCurrentTimestamp();
    auto result = settings.transport->Do(std::move(req));
    LoopLog(policy, LEVEL_INFO, "Do http request cost %d ms", GetCurrentTimestamp() - start);

    std::string reason;
    std::optional<HttpResponse> resp;
    if (!result.ok()) {
      // A body that ended early would end early again.
      if (!call.repeatable || result.error().As<ShortRequestBodyError>()) return result.error();
      lastErr = result.error();
      reason = lastErr.Text();
    } else {
      resp = std::move(*result);
      if (policy.logEnabled ? policy.logEnabled(LEVEL_DEBUG) : internal::logEnabled(LEVEL_DEBUG)) {
        LoopLog(policy, LEVEL_DEBUG, "Response headers: %v", headerText(resp->Header));
      }
      const int code = resp->StatusCode;
      if (code < 300) return std::move(*resp);
      bool retry = false;
      if (call.repeatable) {
        if (policy.retries(code)) {
          retry = true;
        } else if (policy.followRedirects && code >= 300 && code < 400 && code != 304) {
          const std::string location = locationOf(*resp);
          // Never let a redirect move the exchange off TLS.
          const bool downgrade = assist::HasPrefix(assist::ToLower(attemptUrl), "https://") &&
                                 assist::HasPrefix(assist::ToLower(location), "http://");
          const bool resign = byStatus && !(code == 302 && call.method == "GET");
          if (!location.empty() && downgrade) {
            LoopLog(policy, LEVEL_WARN, "Refuse to redirect request from https to %s", location);
          } else if (!location.empty() && settings.maxRedirectCount >= 0 &&
                     redirects >= settings.maxRedirectCount) {
            LoopLog(policy, LEVEL_WARN, "Refuse to redirect request to %s: too many redirects", location);
          } else if (!location.empty() && resign && hostOf(location) != firstHost) {
            // A signature (and the security token) is for the service the
            // call started on, never for another host.
            LoopLog(policy, LEVEL_WARN, "Refuse to redirect signed request to another host %s", location);
          } else if (!location.empty()) {
            LoopLog(policy, LEVEL_WARN, "Redirect request to %s", location);
            redirect.location = location;
            redirect.resign = resign;
            ++redirects;
            if (byStatus) ++maxRetry;
            retry = true;
          }
        }
      }
      if (!retry) return policy.errorOf(*resp);
      reason = resp->Status;
    }
    if (i == maxRetry) {
      LoopLog(policy, LEVEL_ERROR, "Failed to send request with reason:%v", reason);
      if (resp) return policy.errorOf(*resp);
      return lastErr;
    }
    // Between two attempts: the failed reply is closed and the body starts
    // over; the next attempt is signed afresh.
    if (resp) closeResponse(*resp);
    LoopLog(policy, LEVEL_WARN, policy.retryText, reason);
    if (Error err = rewindBody(reader)) return err;
    if (settings.sleep) settings.sleep(i);
  }
  return lastErr;
}

HeaderMap prepareHeaders(const HeaderMap& headers, bool meta, const LinePolicy& policy) {
  HeaderMap out;
  for (const auto& [rawName, values] : headers) {
    const std::string name = assist::TrimSpace(rawName);
    if (name.empty()) continue;
    const std::string lower = assist::ToLower(name);
    bool pass = IsAllowedRequestHeader(lower) || assist::HasPrefix(name, policy.headerPrefix);
    for (const auto& prefix : policy.passPrefixes) pass = pass || assist::HasPrefix(name, prefix);
    if (pass) {
      out[name] = values;
    } else if (meta) {
      out[policy.metadataPrefix + lower] = values;
    }
  }
  return out;
}

}  // namespace wire
