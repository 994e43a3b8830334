// Test helper: runs the service emulator (zekemu) as a child process on a
// free loopback port with a temporary data folder, and talks to its control
// path (/__zekemu/...): fault rules, the request journal, resets. The
// control path answers only a request that is signed or carries the token
// the emulator wrote beside its port file; Control() sends that token.
//
//   testsupport::Emulator emu;                 // keys AK / SK
//   emu.AddRule(R"({"method":"PUT","status":503,"times":2})");
//   ... run the client against emu.endpoint() ...
//   for (const auto& r : emu.Journal()) ...
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.h"

namespace testsupport {

// A key as it goes into a request target (a query value: `keepSlash`
// false).
inline std::string EscapeKey(const std::string& objectKey, bool keepSlash = true) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : objectKey) {
    if (std::isalnum(c) || (c == '/' && keepSlash) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct EmulatorOptions {
  std::vector<std::pair<std::string, std::string>> credentials = {{"AK", "SK"}};
  bool tls = false;             // self-signed; the CA is at caFile()
  std::string rulesJson;        // rules given at start (a JSON object or array)
  int64_t minPartSize = -1;     // -1: the emulator's default (5 MiB)
  std::string region;           // bucket location; empty: the default
  bool allowAnonymous = false;  // unsigned requests act as the first key
  int64_t clockSkew = 0;        // seconds the server's clock is ahead (negative: behind)
  bool plainS3 = false;         // answer as a mainstream S3-style server (--plain-s3)
  // Serve the instance-metadata resource (--instance-metadata), which hands
  // the first key to anyone: the credential-source tests read it.
  bool instanceMetadata = true;
  // Where the emulator writes its control token (--control-token-file);
  // empty: its default, beside the port file.
  std::string controlTokenFile;
  std::vector<std::string> extraArgs;
  std::string binary;  // empty: $ZEKEMU_BIN, else the build's bin/zekemu
};

struct HttpReply {
  int status = 0;                              // 0 when no status line arrived
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool reset = false;  // the connection broke before the reply ended
  std::string Header(const std::string& lowerName) const;
};

// One record of the emulator's journal.
struct JournalRecord {
  int64_t seq = 0;
  std::string method, target, host, bucket, key, auth, accessKey, code, fault;
  int status = 0;
  int64_t bytesIn = 0, bytesOut = 0, rule = 0;
  bool chunked = false, expect = false;
  double time = 0;                             // arrival, seconds since the epoch
  std::map<std::string, std::string> headers;  // lower-case names
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string Header(const std::string& lowerName) const;
};

class Emulator {
 public:
  explicit Emulator(EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  int port() const { return port_; }
  // The emulator's process.
  int pid() const { return pid_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string endpoint() const;
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string dataDir() const { return dir_.path() + "/data"; }
  std::string caFile() const { return dir_.path() + "/tls/ca.pem"; }
  // Where the emulator wrote its control token, and the token.
  std::string controlTokenFile() const {
    return options_.controlTokenFile.empty() ? dir_.path() + "/port.token" : options_.controlTokenFile;
  }
  const std::string& controlToken() const { return controlToken_; }

  // Adds one rule (JSON object) and returns its id; throws on refusal.
  int64_t AddRule(const std::string& ruleJson);
  // How many requests the rule `id` has met so far (0 for an unknown rule).
  int64_t RuleSeen(int64_t id) const;
  // Waits until the rule `id` has met a request, checking every 10 ms up to
  // `tries` times; whether it did.
  bool WaitRuleSeen(int64_t id, int tries = 3000) const;
  // Serves once, in place of the listing `query` under the prefix "p/" of
  // bucket "bkt", the emulator's own answer with every `element` of its
  // answer over the whole bucket that names a key outside "p/" slipped in
  // before the closing tag of `root`. Returns the slipped-in text (empty
  // when the whole bucket has no such entry); throws when the answer has no
  // `root`.
  std::string ServeForeignEntries(const std::string& query, const std::string& element,
                                  const std::string& root, const std::string& extraQuery = "");
  void ClearRules();
  std::vector<JournalRecord> Journal();
  void ClearJournal();
  // Clears rules and journal; with `wipeData` also every bucket and object.
  void Reset(bool wipeData = false);
  void SetMinPartSize(int64_t bytes);
  // Shifts the server's clock by `seconds` from now on (Reset restores the
  // shift given at start).
  void SetClockSkew(int64_t seconds);
  // The in-progress multipart uploads with their parts, as JSON text.
  std::string Uploads();

  // A raw HTTP/1.1 exchange on a fresh connection (plain HTTP only). The
  // target is sent as given; Content-Length is added when a body is given.
  HttpReply Raw(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::string& body = "") const;
  // A control request (path below /__zekemu/) carrying the control token.
  HttpReply Control(const std::string& method, const std::string& path, const std::string& body = "") const;

 private:
  TempDir dir_;
  EmulatorOptions options_;
  int pid_ = -1;
  int port_ = 0;
  std::string controlToken_;
  int lifeline_ = -1;  // the write end of the pipe the emulator lives by
};

// A TCP connection to 127.0.0.1:`port` (close-on-exec); -1 when none is had.
int ConnectLoopback(int port);

// A raw HTTP exchange with any loopback port (see Emulator::Raw).
HttpReply RawHttp(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);

}  // namespace testsupport
