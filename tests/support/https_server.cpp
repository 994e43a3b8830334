/*
 * Makes short-lived X.509 certificates with OpenSSL and runs a cpp-httplib server on a background
 * thread. The server's constructor asks the authority for a signed certificate, loads it from PEM
 * files, binds the port and only then starts the accept loop. GET requests pass through one
 * catch-all route into a dispatcher that counts them and picks a handler by path. The handler and
 * count maps are shared between test code and server threads, so both are used under one mutex.
 */
#include "support/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

// "hash" is computed from the public key already in `cert`, and "keyid" is read from the subject
// key identifier already in `issuer`, so both must be set before this call. X509_add_ext stores a
// copy, hence the free.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The caller owns the result, and must still set the issuer, add extensions and sign.
X509* newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so that a slightly late clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

// Writes one object per call: the certificate if given, else the key, unencrypted.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open PEM file");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write PEM file");
}

// Shared by all authorities in the process, so two with the same name still issue different
// serials.
std::atomic<long> gSerial{1};

}  // namespace

// Both free functions accept null, so a constructor that throws halfway still cleans up.
struct TestCa::Impl {
  TempDir dir;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  int issued = 0;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCert(impl_->key, commonName, gSerial++);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "sign CA");
  caFile_ = impl_->dir / "ca.pem";
  writePem(caFile_, impl_->cert, nullptr);
}

TestCa::~TestCa() = default;

void TestCa::IssueServerCert(std::string* certFile, std::string* keyFile) {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "127.0.0.1", gSerial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  addExtension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  // Clients match an IP address against IP entries and a host name against DNS entries, so each
  // needs its own.
  addExtension(cert, impl_->cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(cert, impl_->cert, NID_subject_key_identifier, "hash");
  addExtension(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign server certificate");
  // The first call yields server1.pem and server1.key; later calls never overwrite earlier files.
  const int n = ++impl_->issued;
  *certFile = impl_->dir / ("server" + std::to_string(n) + ".pem");
  *keyFile = impl_->dir / ("server" + std::to_string(n) + ".key");
  writePem(*certFile, cert, nullptr);
  writePem(*keyFile, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

HttpsServer::HttpsServer(TestCa* ca) : tls_(ca != nullptr) {
  if (tls_) {
    std::string certFile, keyFile;
    ca->IssueServerCert(&certFile, &keyFile);
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: invalid setup");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); });
  // Binding here, not on the thread, makes the port known before the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  // The socket listens already; connections wait until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
  Stop();
}

// Once joined, the thread is no longer joinable, so a second call, such as the destructor's, does
// nothing.
void HttpsServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void HttpsServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[path] = std::move(handler);
}

void HttpsServer::Serve(const std::string& path, int status, const std::string& body,
                        const std::string& contentType) {
  // Captures copies, since the response is built later on a server thread.
  Handle(path, [status, body, contentType](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType.c_str());
  });
}

std::string HttpsServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpsServer::Count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int HttpsServer::Total() const {
  std::lock_guard<std::mutex> lock(mu_);
  int total = 0;
  for (const auto& [path, count] : counts_) total += count;
  return total;
}

// The handler is copied under the lock but run after its release, so it may block or call Handle
// and Count without deadlock. Counting comes first: a request still waiting in its handler, or
// answered 404, is already included.
void HttpsServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_[req.path]++;
    auto it = handlers_.find(req.path);
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("no handler for " + req.path, "text/plain");
  }
}

}  // namespace testsupport
