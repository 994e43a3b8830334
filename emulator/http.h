// A small HTTP/1.1 server: one thread per connection, blocking sockets,
// bodies streamed (sendfile for files on plain connections), optional TLS.
// It reads the raw request target and gives the service full control over
// the bytes on the wire, which the fault injection needs.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pacer.h"

namespace zekemu {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Conn {
 public:
  Conn(int fd, SSL* ssl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes (buffered bytes first). 0 = peer closed, -1 = error
  // (a wait past the idle bound included).
  long Read(char* buf, size_t n);
  // Reads the request line and headers (up to the empty line). False on
  // close, error, an over-long head or when the head has not arrived within
  // `timeoutMs` (0: no bound); the idle bound does not cut this wait short.
  bool ReadHead(std::string* head, size_t limit, int64_t timeoutMs = 0);
  // Bounds each wait of a read or a write for the peer to move bytes; a
  // wait past it fails that read or write, and a write so failed resets the
  // connection. Time while bytes keep moving, however slowly, does not
  // count. 0: no bound.
  void SetIdleTimeout(int64_t ms);
  // False on a write error (a write that waited past the idle bound included).
  bool WriteAll(const char* p, size_t n);
  bool WriteAll(std::string_view s) { return WriteAll(s.data(), s.size()); }
  // Sends len bytes of the file from offset; false on a write error (as WriteAll).
  bool SendFile(int fd, int64_t offset, int64_t len);
  // Closes the connection with a TCP reset.
  void Abort();
  bool tls() const { return ssl_ != nullptr; }
  // The connection's bandwidth cap: every read and write goes through it.
  Pacer& pacer() { return pacer_; }

 private:
  long RawRead(char* buf, size_t n);
  // Waits until bytes can be read or the deadline (steady clock, ms; 0:
  // none) passes.
  bool WaitReadable(int64_t deadlineMs);
  // Resets the connection when a write that returned `r` waited past the
  // idle bound.
  void ResetIfStalled(long r);
  int fd_;
  SSL* ssl_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool aborted_ = false;
  int64_t idleMs_ = 0;
  Pacer pacer_;
};

struct Request {
  std::string method;
  std::string target;   // raw request target as sent
  std::string version;  // "HTTP/1.1"
  Pairs headers;        // names as sent

  std::string path;      // raw path part of the target
  std::string rawQuery;  // after "?", raw
  Pairs query;           // form-decoded names and values, in order

  int64_t contentLength = -1;
  bool chunked = false;
  bool expectContinue = false;
  bool keepAlive = true;

  // First value of a header (case-insensitive name); empty when absent.
  std::string Header(std::string_view lowerName) const;
  bool HasHeader(std::string_view lowerName) const;
  const std::string* Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const { return Query(name) != nullptr; }
};

// Parses a request head; false when malformed.
bool ParseRequestHead(const std::string& head, Request* req);
// Splits a raw query into form-decoded pairs.
Pairs ParseQuery(std::string_view raw);

// Faults applied while a body flows: a stall after some bytes and a reset
// after some bytes (negative = off).
struct FlowFaults {
  int64_t stallAfter = -1;
  int64_t stallMs = 0;
  int64_t resetAfter = -1;
};

// The request body, read on demand (Content-Length or chunked).
class BodyReader {
 public:
  BodyReader(Conn* conn, const Request* req);
  // Up to n bytes; 0 at the end; -1 on error (connection then unusable).
  long Read(char* buf, size_t n);
  bool AtEnd() const { return done_; }
  bool failed() const { return failed_; }
  int64_t bytes() const { return bytes_; }
  // Reads and drops the rest; false when more than `limit` bytes remain or on error.
  bool Drain(int64_t limit);
  // Reads the whole body into memory (small bodies only); false when over `limit`.
  bool ReadAll(std::string* out, int64_t limit);
  void SetFaults(const FlowFaults& faults) { faults_ = faults; }
  void SetContinue(bool send) { sendContinue_ = send; }

 private:
  long ReadChunked(char* buf, size_t n);
  bool ReadLine(std::string* line);
  Conn* conn_;
  const Request* req_;
  int64_t remaining_ = 0;  // of the current chunk or the whole body
  bool done_ = false;
  bool failed_ = false;
  bool sendContinue_ = false;
  bool chunkTrailer_ = false;
  int64_t bytes_ = 0;
  FlowFaults faults_;
  bool stalled_ = false;
};

// A range of an open file.
struct FileSpan {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};
// Closes the files of `spans` and empties it.
void CloseSpans(std::vector<FileSpan>& spans);

struct Response {
  int status = 200;
  Pairs headers;
  std::string body;
  // A file body, when there are any: these ranges one after the other; the
  // files are owned and closed by SendResponse (or CloseSpans).
  std::vector<FileSpan> files;
  bool headOnly = false;  // HEAD: headers with the Content-Length, no body
  bool close = false;

  void Set(std::string name, std::string value);
  std::string Get(std::string_view lowerName) const;
  void Remove(std::string_view lowerName);
};

struct ResponseFaults {
  int64_t delayMs = 0;
  FlowFaults flow;
  int64_t shortBody = -1;  // send only this many body bytes, then close
};

struct SendResult {
  bool ok = true;     // connection still usable
  int64_t bytes = 0;  // body bytes sent
};

const char* ReasonPhrase(int status);
SendResult SendResponse(Conn* conn, Response& resp, const ResponseFaults& faults);

// Handles one request; returns false when the connection must be closed.
using Handler = std::function<bool(Conn*, Request&, BodyReader&)>;

class Server {
 public:
  // Runs a connection's work on a thread of its own; throws (as std::thread
  // does) when no thread can be had.
  using ThreadStarter = std::function<void(std::function<void()>)>;

  // Listens on a loopback address ("127.0.0.1:0", "[::1]:0", "localhost:0").
  // Returns false with a message when the address is not loopback or busy.
  bool Listen(const std::string& address, std::string* error);
  int port() const { return port_; }
  std::string host() const { return host_; }
  void SetTls(SSL_CTX* ctx) { tls_ = ctx; }
  // A connection whose request head (or TLS handshake) has not arrived
  // this many milliseconds after the server began waiting for it is closed;
  // this covers keep-alive connections idle between requests. 0: no bound.
  void SetHeadTimeout(int64_t ms) { headTimeoutMs_ = ms; }
  // Once its head has arrived, a connection whose request body or reply
  // moves no byte for this many milliseconds is closed (a stalled reply with
  // a reset). It counts time without progress, not the whole transfer. 0: no
  // bound.
  void SetIdleTimeout(int64_t ms) { idleTimeoutMs_ = ms; }
  // Replaces how connection threads are started (tests).
  void SetThreadStarter(ThreadStarter starter) { starter_ = std::move(starter); }
  // Accepts until Stop(); each connection runs on its own thread. A
  // connection no thread can be had for is refused: a 503 on plain
  // connections, then closed.
  void Run(Handler handler);
  void Stop();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string host_;
  SSL_CTX* tls_ = nullptr;
  int64_t headTimeoutMs_ = 0;
  int64_t idleTimeoutMs_ = 0;
  ThreadStarter starter_;
  std::atomic<bool> stop_{false};
};

// TLS context from PEM files; nullptr with a message on failure.
SSL_CTX* MakeTlsContext(const std::string& certFile, const std::string& keyFile, std::string* error);
// Generates a CA and a server certificate for 127.0.0.1, ::1, localhost and
// *.localhost in `dir` (ca.pem, cert.pem, key.pem).
bool GenerateCertificates(const std::string& dir, std::string* error);

}  // namespace zekemu
