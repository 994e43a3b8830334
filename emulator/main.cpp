// zekemu: a local emulator of the storage service for tests, demos and
// benchmarks. See README.md for the command line and the control path.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "control_token.h"
#include "faults.h"
#include "http.h"
#include "service.h"
#include "store.h"
#include "util.h"

namespace {

const char* kUsage =
    "usage: zekemu --listen 127.0.0.1:0 --data DIR --cred AK:SK[:TOKEN] [--cred ...]\n"
    "              [--port-file PATH] [--control-token-file PATH]\n"
    "              [--tls-cert CERT --tls-key KEY | --tls-self-signed DIR]\n"
    "              [--rules FILE] [--min-part-size BYTES] [--journal FILE]\n"
    "              [--region NAME] [--host-base NAME]... [--bucket-version TEXT] [--allow-anonymous]\n"
    "              [--clock-skew SECONDS] [--bucket NAME]... [--plain-s3]\n"
    "              [--service-time MS] [--delete-key-time MS] [--bandwidth BYTES_PER_SECOND[K|M|G]]\n"
    "              [--head-timeout MS] [--idle-timeout MS] [--journal-bytes BYTES]\n"
    "              [--lifeline FD] [--instance-metadata]\n"
    "\n"
    "  --control-token-file PATH  where the control path's token goes (mode 0600;\n"
    "                     default: PORT-FILE.token, else DATA/control-token)\n"
    "  --head-timeout MS  close a connection whose request head has not arrived this long\n"
    "                     (default 120000; 0: no bound)\n"
    "  --idle-timeout MS  close a connection whose request body or reply has moved no byte\n"
    "                     this long (default 120000; 0: no bound); it counts time without\n"
    "                     progress, so a slow but moving transfer is never cut\n"
    "  --lifeline FD      exit when the pipe FD (its read end) comes to its end: the\n"
    "                     program that started the emulator keeps the write end\n"
    "  See README.md for every option.\n";

int Fail(const std::string& message) {
  std::cerr << "zekemu: " << message << "\n";
  return 2;
}

// Milliseconds (a fraction allowed, up to an hour) as microseconds; false
// when the text is not such a number.
bool ParseMillis(const std::string& text, int64_t* us) {
  double ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(ms >= 0 && ms <= 3600e3))
    return false;
  *us = static_cast<int64_t>(ms * 1000 + 0.5);
  return true;
}

// Bytes per second with an optional binary suffix (K, M, G).
bool ParseRate(std::string text, int64_t* out) {
  int shift = 0;
  if (!text.empty()) {
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    shift = last == 'K' ? 10 : last == 'M' ? 20 : last == 'G' ? 30 : 0;
    if (shift) text.pop_back();
  }
  int64_t v = 0;
  if (!zekemu::ParseInt(text, &v) || v < 0 || v > (int64_t{1} << 40) >> shift) return false;
  *out = v << shift;
  return true;
}

// Exits the process once the pipe `fd` comes to its end: every holder of
// its write end has gone, however it ended. A pipe rather than
// PR_SET_PDEATHSIG, which fires when the starter's spawning thread ends,
// not its process, and not at all for a starter that died before the call.
void ExitWithLifeline(int fd) {
  std::thread([fd] {
    char byte;
    for (;;) {
      const ssize_t n = ::read(fd, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zekemu;
  std::string listen, data, portFile, tokenFile, tlsCert, tlsKey, tlsDir, rulesFile, journalFile;
  std::vector<Credential> creds;
  ServiceOptions options;
  std::vector<std::string> hostBases;
  std::vector<std::string> startBuckets;  // made at start, owned by the first credential
  // Well above how long the client keeps an idle connection (30 s) and the
  // longest stall a test asks of the server, as real servers' bounds are.
  int64_t headTimeoutUs = 120'000'000;
  // The same for a body or a reply that stops moving: well above the longest
  // stall the slowed-server settings and the fault rules ask of the server.
  int64_t idleTimeoutUs = 120'000'000;
  int64_t journalBytes = Journal::kDefaultBytes;
  int64_t lifeline = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "zekemu: " << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen")
      listen = value();
    else if (arg == "--data")
      data = value();
    else if (arg == "--cred") {
      std::string v = value();
      size_t c1 = v.find(':');
      if (c1 == std::string::npos || c1 == 0) return Fail("--cred wants AK:SK[:TOKEN]");
      Credential cred;
      cred.accessKey = v.substr(0, c1);
      std::string rest = v.substr(c1 + 1);
      size_t c2 = rest.find(':');
      cred.secretKey = rest.substr(0, c2);
      if (c2 != std::string::npos) cred.token = rest.substr(c2 + 1);
      if (cred.secretKey.empty()) return Fail("--cred wants AK:SK[:TOKEN]");
      creds.push_back(cred);
    } else if (arg == "--port-file")
      portFile = value();
    else if (arg == "--control-token-file")
      tokenFile = value();
    else if (arg == "--instance-metadata")
      options.instanceMetadata = true;
    else if (arg == "--tls-cert")
      tlsCert = value();
    else if (arg == "--tls-key")
      tlsKey = value();
    else if (arg == "--tls-self-signed")
      tlsDir = value();
    else if (arg == "--rules")
      rulesFile = value();
    else if (arg == "--journal")
      journalFile = value();
    else if (arg == "--min-part-size") {
      int64_t v = 0;
      if (!ParseInt(value(), &v)) return Fail("--min-part-size wants a number of bytes");
      options.minPartSize = v;
    } else if (arg == "--clock-skew") {
      std::string v = value();
      int64_t skew = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), skew);
      if (ec != std::errc() || end != v.data() + v.size())
        return Fail("--clock-skew wants a number of seconds");
      SetClockSkew(skew);
    } else if (arg == "--region")
      options.region = value();
    else if (arg == "--host-base")
      hostBases.push_back(ToLower(value()));
    else if (arg == "--bucket-version")
      options.bucketVersion = value();
    else if (arg == "--bucket")
      startBuckets.push_back(value());
    else if (arg == "--allow-anonymous")
      options.allowAnonymous = true;
    else if (arg == "--plain-s3")
      options.plainS3 = true;
    else if (arg == "--service-time") {
      if (!ParseMillis(value(), &options.serviceTimeUs)) return Fail("--service-time wants milliseconds");
    } else if (arg == "--delete-key-time") {
      if (!ParseMillis(value(), &options.deleteKeyTimeUs))
        return Fail("--delete-key-time wants milliseconds");
    } else if (arg == "--bandwidth") {
      if (!ParseRate(value(), &options.bandwidth))
        return Fail("--bandwidth wants bytes per second, optionally with K, M or G");
    } else if (arg == "--head-timeout") {
      if (!ParseMillis(value(), &headTimeoutUs)) return Fail("--head-timeout wants milliseconds");
    } else if (arg == "--idle-timeout") {
      if (!ParseMillis(value(), &idleTimeoutUs)) return Fail("--idle-timeout wants milliseconds");
    } else if (arg == "--journal-bytes") {
      if (!ParseInt(value(), &journalBytes) || journalBytes <= 0)
        return Fail("--journal-bytes wants a number of bytes");
    } else if (arg == "--lifeline") {
      if (!ParseInt(value(), &lifeline) || lifeline < 0 || lifeline > INT32_MAX ||
          ::fcntl(static_cast<int>(lifeline), F_GETFD) < 0)
        return Fail("--lifeline wants an open descriptor");
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "zekemu: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (listen.empty() || data.empty() || creds.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (!hostBases.empty()) options.baseHosts = hostBases;
  if ((tlsCert.empty()) != (tlsKey.empty())) return Fail("--tls-cert and --tls-key go together");

  signal(SIGPIPE, SIG_IGN);
  if (lifeline >= 0) ExitWithLifeline(static_cast<int>(lifeline));

  Store store;
  std::string error;
  if (!store.Open(data, &error)) return Fail(error);
  for (const std::string& name : startBuckets) {
    BucketInfo info;
    info.name = name;
    info.owner = creds.front().accessKey;
    info.created = NowSeconds();
    info.location = options.region;
    Err e = store.CreateBucket(info);
    // A data folder kept from an earlier start may hold the bucket already.
    if (!e.ok() && e.code != "BucketAlreadyOwnedByYou") return Fail("--bucket " + name + ": " + e.message);
  }
  Authenticator auth(creds);
  if (options.plainS3) {
    auth.AddFamily(PlainS3Family());
  } else {
    auth.AddFamily(S3Family());
    auth.AddFamily(NativeFamily());
  }
  Rules rules;
  if (!rulesFile.empty()) {
    std::ifstream in(rulesFile);
    if (!in) return Fail("cannot read " + rulesFile);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    std::vector<int64_t> ids;
    if (j.is_discarded()) return Fail(rulesFile + ": bad JSON");
    if (!rules.Add(j, &ids, &error)) return Fail(rulesFile + ": " + error);
  }
  Journal journal(Journal::kDefaultCount, static_cast<size_t>(journalBytes));
  if (!journalFile.empty() && !journal.OpenFile(journalFile, &error)) return Fail(error);

  Server server;
  if (!server.Listen(listen, &error)) return Fail(error);
  // Rounded up: a fraction of a millisecond is still a bound.
  server.SetHeadTimeout((headTimeoutUs + 999) / 1000);
  server.SetIdleTimeout((idleTimeoutUs + 999) / 1000);
  if (!tlsDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(tlsDir, ec);
    if (!GenerateCertificates(tlsDir, &error)) return Fail(error);
    tlsCert = tlsDir + "/cert.pem";
    tlsKey = tlsDir + "/key.pem";
  }
  if (!tlsCert.empty()) {
    SSL_CTX* ctx = MakeTlsContext(tlsCert, tlsKey, &error);
    if (!ctx) return Fail(error);
    server.SetTls(ctx);
  }
  // The token is in its file before the port is named, so that whoever
  // waits for the port file finds the token beside it.
  if (tokenFile.empty()) tokenFile = !portFile.empty() ? portFile + ".token" : data + "/control-token";
  options.controlToken = MakeControlToken();
  if (options.controlToken.empty()) return Fail("no random bytes for the control token");
  if (!WriteControlToken(tokenFile, options.controlToken, &error)) return Fail(error);
  Service service(&store, &auth, &rules, &journal, options);

  if (!portFile.empty()) {
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream out(tmp);
      out << server.port() << "\n";
    }
    std::filesystem::rename(tmp, portFile);
  }
  std::printf("listening on %s:%d\n", server.host().c_str(), server.port());
  std::fflush(stdout);

  server.Run(
      [&service](Conn* conn, Request& req, BodyReader& body) { return service.Handle(conn, req, body); });
  return 0;
}
