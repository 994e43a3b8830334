// The HTTP transport shared by the client lines: HTTP/1.1 over libcurl with
// reused connections, no automatic redirects, explicit proxy, verified TLS,
// connect and stall time-outs, rewindable request bodies and streamed reply
// bodies.
//
// A request is sent exactly as described: the transport adds only "Host",
// "User-Agent" (as given), "Content-Length" (always exact; a body of unknown
// length is refused, never sent chunked) and, when asked for, "Accept-Encoding:
// gzip". It suppresses "Expect: 100-continue", "Accept" and any form
// "Content-Type". Do returns once the reply's headers have arrived; the body
// is then pulled piece by piece by the caller, so a download never sits in
// memory whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/io.h"
#include "wire/types.h"

namespace wire {

struct TransportOptions {
  int connectTimeout = 60;   // seconds
  int socketTimeout = 60;    // seconds without any progress on a read or write
  int headerTimeout = 60;    // seconds from the end of the request to the reply headers
  int idleConnTimeout = 30;  // seconds an idle connection may wait; 0: no limit
  int maxIdleConns = 1000;   // idle connections kept for reuse
  std::string proxyUrl;      // "" for none; the environment is never consulted
  bool sslVerify = true;
  std::string pemCerts;  // PEM roots trusted instead of the system's
  std::string caFile;    // a PEM file of roots trusted instead of the system's
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE, OPTIONS
  std::string url;
  std::string host;                                          // the Host header; empty: from the URL
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string userAgent;
  // The body; absent for none. `contentLength` must be given with a body.
  std::shared_ptr<assist::ByteReader> body;
  int64_t contentLength = -1;
  // Starts the body over; used when the connection broke before the request
  // was sent and libcurl sends it again on a fresh one. Absent: not possible.
  std::function<assist::Error()> rewind;
  bool compression = false;  // ask for gzip and inflate it transparently
  // Called with the milliseconds a new connection took to dial (or to fail),
  // once the reply's headers have arrived or the exchange failed; never for a
  // reused connection.
  std::function<void(int64_t ms)> onDial;
};

// The error of an exchange that got no reply (connection, TLS, time-out).
class NetworkError : public assist::ErrorDetail {
 public:
  NetworkError(int curlCode, std::string text) : curlCode_(curlCode), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int curlCode() const { return curlCode_; }
  bool timeout() const;

 private:
  int curlCode_;
  std::string text_;
};

// The error of a request whose body ended before its declared length: the
// source shrank while it was sent. Sending again would send the same short
// body, so the request loop does not retry it.
class ShortRequestBodyError : public assist::ErrorDetail {
 public:
  ShortRequestBodyError(int64_t sent, int64_t length) : sent_(sent), length_(length) {}
  std::string Text() const override;
  int64_t sent() const { return sent_; }
  int64_t length() const { return length_; }

 private:
  int64_t sent_;
  int64_t length_;
};

class HttpTransport {
 public:
  // Fails when the proxy text does not parse as a URL.
  static assist::Result<std::shared_ptr<HttpTransport>> Make(TransportOptions options);
  ~HttpTransport();

  // Sends one request and waits for the reply's headers. The reply's body is
  // never null; it must be read to its end or closed to free the connection.
  assist::Result<HttpResponse> Do(HttpRequest request);

  // Drops the idle connections (the ones in use finish normally).
  void CloseIdleConnections();
  size_t idleCount() const;
  const TransportOptions& options() const { return options_; }

  struct Slot;  // one reusable connection: a curl multi and easy handle
  struct Pool;

 private:
  explicit HttpTransport(TransportOptions options);
  TransportOptions options_;
  std::shared_ptr<Pool> pool_;
};

// Query escaping of URL components; see UrlEncode.
std::string QueryEscape(const std::string& text);

// A client's endpoint as configured: scheme, host and port (both lines).
struct UrlHolder {
  std::string scheme;
  std::string host;
  int port = 0;
};

// The parts of an absolute URL that the loop needs.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // host, with ":port" when the URL names one
  std::string query;   // without "?"
};
assist::Result<ParsedUrl> ParseUrl(const std::string& url);

}  // namespace wire
