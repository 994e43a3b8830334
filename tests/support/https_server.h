// An in-process web server for tests: HTTPS with a certificate from a test-only
// certificate authority made at test time, or plain HTTP. It listens on
// 127.0.0.1 with a free port, serves every GET through handlers registered per
// path, and counts the requests per path.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/sandbox.h"

namespace testsupport {

// A certificate authority that exists only for one test: a key pair and a
// self-signed CA certificate written as PEM files to a private folder. It can
// issue server certificates for 127.0.0.1 and localhost.
class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "zektool test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The PEM file of the CA certificate, to be trusted by the client.
  const std::string& caFile() const { return caFile_; }

  // Issues a server certificate for 127.0.0.1 and localhost; writes the
  // certificate and its key as PEM files and returns their paths.
  void IssueServerCert(std::string* certFile, std::string* keyFile);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string caFile_;
};

class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // HTTPS with a certificate issued by `ca`; plain HTTP when `ca` is null.
  explicit HttpsServer(TestCa* ca);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Serves GET requests of `path` (the path without the query) with `handler`.
  void Handle(const std::string& path, Handler handler);
  // Serves `body` with `status` at `path`.
  void Serve(const std::string& path, int status, const std::string& body,
             const std::string& contentType = "application/octet-stream");

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http://) followed by `path`.
  std::string url(const std::string& path = "/") const;
  // GET requests seen for `path` so far, answered or not.
  int Count(const std::string& path) const;
  // GET requests seen for every path together.
  int Total() const;

  // Stops the listener and waits for its thread; handlers still running must
  // have been released before.
  void Stop();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  bool tls_ = false;
  TempDir certDir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> counts_;
};

}  // namespace testsupport
