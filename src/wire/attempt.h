// The attempt loop shared by the client lines: one request sent up to
// 1 + maxRetryCount times, with back-off, rewound bodies and (where the line
// wants it) redirects. A line brings its policy and addresses and signs each
// attempt itself; the loop knows nothing of signatures.
//
//   AttemptCall call;
//   call.method = "PUT";
//   auto body = PrepareBody(headers, input.Body);       // once per call
//   call.body = body->reader; call.contentLength = body->length;
//   call.prepare = [&](int attempt, const std::string& redirect, HttpRequest& req) { ...sign... };
//   auto reply = RunAttempts(kV2HeaderSigned, settings, call);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/io.h"
#include "wire/log.h"
#include "wire/transport.h"
#include "wire/types.h"

namespace wire {

// What differs between the client lines (and between the request forms of
// one line) around the same loop.
struct LinePolicy {
  // Reply statuses that are tried again (besides network errors) on a
  // repeatable call.
  std::vector<int> retryStatuses;
  bool retryServerErrors = true;  // every status of 500 and above
  // Whether a 3xx reply (but 304) with a Location is followed: the later
  // attempts go to the location, unsigned. A redirect from https to http is
  // never followed. A presigned URL carries its signature and is never
  // redirected.
  bool followRedirects = false;
  // The line's own header prefix ("x-amz-" for v2, which its signer signs
  // and its reply parsing strips): the header filter passes it.
  std::string headerPrefix;
  // Further prefixes the header filter passes unchanged.
  std::vector<std::string> passPrefixes;
  // The prefix under which the header filter turns unknown headers into
  // user metadata on writes.
  std::string metadataPrefix;
  // A caller's value of this header (an HTTP date) is the request's date.
  std::string dateHeader;
  // The error of a failed reply, from its status, headers and error
  // document; reads and closes the body.
  std::function<assist::Error(HttpResponse&)> errorOf;

  // How a followed redirect is sent. kUnsigned: every later attempt goes to
  // the location unsigned and a redirect uses up an attempt. kByStatus: a 302
  // on a GET goes unsigned, any other redirect is signed afresh (and only
  // followed to the host the call started on); a followed redirect adds an
  // attempt, so it costs the call none of its retries.
  enum class RedirectMode { kUnsigned, kByStatus };
  RedirectMode redirectMode = RedirectMode::kUnsigned;
  // The line's texts of the loop's log lines, and the log they go to (empty:
  // the v2 library log).
  std::string retryText = "Failed to send request with reason:%v and will try again";
  std::function<bool(Level)> logEnabled;
  std::function<void(Level, const std::source_location&, std::string_view)> logText;

  bool retries(int status) const;
};

// Where the attempt after a redirect goes, and whether it is signed.
struct RedirectTarget {
  std::string location;  // empty before any redirect
  bool resign = false;
};

// A request body as the loop sends it: a reader (null for none) and its
// exact length (-1 for unknown, which the transport refuses).
struct PreparedBody {
  std::shared_ptr<assist::ByteReader> reader;
  int64_t length = -1;
};

// Once per call, before the first attempt: refuses header text with CR, LF
// or NUL; turns a text or byte body into a rewindable in-memory reader;
// takes the length from the "Content-Length" entry (removed from the map),
// else from the body (an in-memory body, a length-limited wrapper, or a
// reader already at its end, which is an empty body). `logBody` false: the
// caller logs the body (in its own line's log) or keeps it out of the log.
assist::Result<PreparedBody> PrepareBody(HeaderMap& headers, const Body& body, bool logBody = true);

// The client settings the loop uses.
struct LoopSettings {
  HttpTransport* transport = nullptr;
  int maxRetryCount = 0;
  std::string userAgent;
  std::function<void(int attempt)> sleep;  // the back-off before attempt + 1
  // Redirects followed per call at most; negative: bounded by the attempts.
  int maxRedirectCount = -1;
};

struct AttemptCall {
  std::string action;  // names log lines
  std::string method;
  PreparedBody body;
  bool compression = false;
  // False: exactly one attempt, no redirect followed.
  bool repeatable = true;
  // Addresses (and signs) attempt `attempt`: sets the request's URL, host
  // and headers. `redirect` is the location of the last redirect followed,
  // empty before any. An error ends the call.
  std::function<assist::Error(int attempt, const std::string& redirect, HttpRequest& request)> prepare;
  // Used instead of `prepare` when set: the same with the redirect's mode.
  std::function<assist::Error(int attempt, const RedirectTarget& redirect, HttpRequest& request)>
      prepareTarget;
};

// The header filter of a line's policy: allowed headers and those under the
// policy's prefixes pass; the rest become metadata headers when `meta` is
// set, else are dropped.
HeaderMap prepareHeaders(const HeaderMap& headers, bool meta, const LinePolicy& policy);

// Runs the attempts of one call: a reply below 300 (its body open, for the
// caller to read and close) or an error. Network errors and the policy's
// retried statuses are tried again while attempts are left; the body is
// rewound in between (a failed rewind ends the call).
assist::Result<HttpResponse> RunAttempts(const LinePolicy& policy, const LoopSettings& settings,
                                         const AttemptCall& call);

}  // namespace wire
