/*
 * Runs the emulator program as a child process and drives it over loopback for tests. The
 * constructor turns the options into arguments, spawns the program, then waits for the port file
 * and reads the control token, which later control requests must carry. Control is the path by
 * which rules, journal, resets and configuration are handled; it uses RawHttp on a plain endpoint
 * and the curl program on a TLS one. A pipe held open by this process ties the child's life to it,
 * and the destructor stops and reaps the child. Startup failures and refused changes are reported
 * as exceptions.
 */
#include "support/emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

extern char** environ;

namespace testsupport {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 can be.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An environment variable that is set but empty counts as unset, and the path fixed at build time
// comes next.
std::string DefaultBinary() {
  if (const char* env = std::getenv("ZEKEMU_BIN"); env && *env) return env;
#ifdef ZEKEMU_BIN_PATH
  return ZEKEMU_BIN_PATH;
#else
  return "zekemu";
#endif
}

// Inside single quotes the shell gives no character a meaning, so only the quote itself needs
// care: it closes the string, adds an escaped quote and opens it again. The text it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The lookup is exact and RawHttp stores names in lower case, so a name with capitals finds
// nothing. An absent header and an empty one both give "".
std::string HttpReply::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string JournalRecord::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

// The caller owns the returned descriptor and must close it; -1 means no connection. Close-on-exec
// keeps the socket out of programs started meanwhile.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request on its own connection and reads until the server closes. Headers go out as
// given, and the reply body is kept as received, with no chunked decoding. A reply that breaks off
// is marked by reset rather than by an exception; only a failed connection throws.
HttpReply RawHttp(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpReply reply;
  const int fd = ConnectLoopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false, hasLength = false;
  for (const auto& [n, v] : headers) {
    req += n + ": " + v + "\r\n";
    hasHost |= Lower(n) == "host";
    // Either header means the caller frames the body itself, so no second length is added, even if
    // the given one is deliberately wrong.
    hasLength |= Lower(n) == "content-length" || Lower(n) == "transfer-encoding";
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty PUT or POST still announces a length of 0, while an empty GET announces none.
  if (!hasLength && (!body.empty() || method == "PUT" || method == "POST"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The receive loop below ends when the peer closes, so the server is asked not to keep the
  // connection open.
  req += "Connection: close\r\n\r\n";
  req += body;
  for (size_t off = 0; off < req.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default kill the test program.
    ssize_t w = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;  // the server may cut the upload short on purpose
    off += static_cast<size_t>(w);
  }
  // Reading goes ahead even after a send cut short, since the server may have answered before it
  // stopped taking the body.
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0) {
      // What arrived before the error is still parsed, so a reply can have both a status and reset
      // set.
      reply.reset = true;
      break;
    }
    if (r == 0) break;
    raw.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  size_t headEnd = raw.find("\r\n\r\n");
  // Without the blank line that ends the headers there is no usable reply, and status keeps its
  // initial value.
  if (headEnd == std::string::npos) {
    reply.reset = true;
    return reply;
  }
  size_t lineEnd = raw.find("\r\n");
  std::string statusLine = raw.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  // For "HTTP/1.1 200 OK" the first space is at 8, and atoi reads from "200 OK" up to the next
  // space, giving 200.
  if (sp != std::string::npos) reply.status = std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd + 2;
  // The last header's line end is at headEnd itself, so pos then becomes headEnd + 2 and the loop
  // stops. A reply without headers has lineEnd equal to headEnd and skips the loop.
  while (pos < headEnd) {
    size_t end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // When a name is repeated, the last value replaces the earlier ones.
      reply.headers[Lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  reply.body = raw.substr(headEnd + 4);
  auto cl = reply.headers.find("content-length");
  // A body shorter than announced, say 60 bytes of 100, counts as cut off. HEAD is exempt because
  // its reply announces a length without sending a body.
  if (method != "HEAD" && cl != reply.headers.end() &&
      reply.body.size() < static_cast<size_t>(std::stoll(cl->second)))
    reply.reset = true;
  return reply;
}

// Returns only once the server has a port and a control token, and throws otherwise. An exception
// here means the destructor will not run, so each failing path has to release the lifeline itself.
Emulator::Emulator(EmulatorOptions options) : options_(std::move(options)) {
  std::string binary = options_.binary.empty() ? DefaultBinary() : options_.binary;
  std::string portFile = dir_.path() + "/port";
  // Port 0 lets the system pick a free port, so emulators can run side by side; the port file
  // tells which one it was.
  std::vector<std::string> args = {binary,    "--listen",    "127.0.0.1:0", "--data",
                                   dataDir(), "--port-file", portFile};
  for (const auto& [ak, sk] : options_.credentials) {
    args.push_back("--cred");
    args.push_back(ak + ":" + sk);
  }
  if (options_.tls) {
    args.push_back("--tls-self-signed");
    args.push_back(dir_.path() + "/tls");
  }
  if (!options_.rulesJson.empty()) {
    WriteFile(dir_.path() + "/rules.json", options_.rulesJson);
    args.push_back("--rules");
    args.push_back(dir_.path() + "/rules.json");
  }
  // Zero is a real setting and is passed on; a negative value leaves the program's own default.
  if (options_.minPartSize >= 0) {
    args.push_back("--min-part-size");
    args.push_back(std::to_string(options_.minPartSize));
  }
  if (!options_.region.empty()) {
    args.push_back("--region");
    args.push_back(options_.region);
  }
  if (options_.allowAnonymous) args.push_back("--allow-anonymous");
  if (options_.plainS3) args.push_back("--plain-s3");
  if (options_.instanceMetadata) args.push_back("--instance-metadata");
  if (!options_.controlTokenFile.empty()) {
    args.push_back("--control-token-file");
    args.push_back(options_.controlTokenFile);
  }
  if (options_.clockSkew != 0) {
    args.push_back("--clock-skew");
    args.push_back(std::to_string(options_.clockSkew));
  }
  for (const auto& a : options_.extraArgs) args.push_back(a);
  // The emulator's life is tied to this program's: it exits when the write
  // end, which only this process holds (close-on-exec), closes, so a test
  // that crashes or is killed leaves no server behind.
  constexpr int kLifelineFd = 3;
  int lifeline[2];
  // Close-on-exec applies to both ends, so the child does not inherit the write end. If it did, it
  // would keep its own lifeline open and never see it close.
  if (::pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the emulator's lifeline");
  if (lifeline[0] == kLifelineFd) {
    // dup2 onto itself would keep close-on-exec.
    const int moved = ::fcntl(lifeline[0], F_DUPFD_CLOEXEC, kLifelineFd + 1);
    ::close(lifeline[0]);
    // If the duplicate failed this is -1, which skips the spawn below and ends in its exception.
    lifeline[0] = moved;
  }
  args.push_back("--lifeline");
  args.push_back(std::to_string(kLifelineFd));

  std::vector<char*> argv;
  // These pointers refer to the strings in args, so args must not change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_.path() + "/emulator.log";
  // The actions run in this order in the child: standard output must be the log before standard
  // error is copied from it. The last one puts the pipe's read end at descriptor 3, and that copy
  // survives the exec.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], kLifelineFd);
  pid_t pid;
  // posix_spawn returns its error number instead of setting errno, hence the two sources for rc.
  int rc =
      lifeline[0] < 0 ? errno : posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (lifeline[0] >= 0) ::close(lifeline[0]);
  if (rc != 0) {
    ::close(lifeline[1]);
    throw std::runtime_error("cannot start " + binary);
  }
  lifeline_ = lifeline[1];
  pid_ = pid;
  bool exited = false;
  WaitFor(
      [&] {
        // A file that is still empty gives 0, which means not ready and leads to another round.
        if (FileExists(portFile)) port_ = std::atoi(ReadFile(portFile).c_str());
        int status;
        // Noticing an early exit saves waiting the full ten seconds. This waitpid also reaps the
        // child, after which its pid may be used again by the system.
        exited = port_ <= 0 && waitpid(pid_, &status, WNOHANG) == pid_;
        return port_ > 0 || exited;
      },
      {.within = std::chrono::seconds(10), .every = std::chrono::milliseconds(10)});
  if (port_ > 0) {
    // Written before the port file: it is there now.
    controlToken_ = ReadFile(controlTokenFile());
    // A line end left on the token would break the header line it is sent in.
    while (!controlToken_.empty() && std::isspace(static_cast<unsigned char>(controlToken_.back())))
      controlToken_.pop_back();
    if (!controlToken_.empty()) return;
  }
  // No destructor runs after a throw: the lifeline's end stops the emulator.
  ::close(lifeline_);
  if (port_ > 0) throw std::runtime_error("zekemu wrote no control token at " + controlTokenFile());
  if (exited) {
    // The child was already reaped in the wait above, so this pid must not be signalled or waited
    // for again.
    pid_ = -1;
    throw std::runtime_error("zekemu exited at start: " + ReadFile(log));
  }
  throw std::runtime_error("zekemu did not start listening: " + ReadFile(log));
}

// The test on pid_ matters because kill with 0 or -1 addresses groups of processes, not one child.
// Waiting after the signal leaves no zombie and ensures the server has gone before the object has.
Emulator::~Emulator() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (lifeline_ >= 0) ::close(lifeline_);
}

std::string Emulator::endpoint() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Speaks plain HTTP whatever the options say, which is why Control takes another way when TLS is
// on.
HttpReply Emulator::Raw(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) const {
  return RawHttp(port_, method, target, headers, body);
}

HttpReply Emulator::Control(const std::string& method, const std::string& path,
                            const std::string& body) const {
  if (!options_.tls)
    return Raw(method, "/__zekemu/" + path, {{"x-zekemu-control-token", controlToken_}}, body);
  // Over TLS the control path is reached through the curl program; the token
  // goes through a file, not its command line, which any account can read.
  std::string out = dir_.path() + "/control.out";
  std::string in = dir_.path() + "/control.in";
  std::string headers = dir_.path() + "/control.headers";
  WriteFile(in, body);
  WriteFile(headers, "x-zekemu-control-token: " + controlToken_ + "\n");
  // The reply body goes to one file, while the status that curl prints is redirected to a second,
  // so the two cannot mix. --data-binary sends the request body unchanged, line ends included.
  std::string cmd = "curl -s -o " + ShellQuote(out) + " -w '%{http_code}' --cacert " + ShellQuote(caFile()) +
                    " -H @" + ShellQuote(headers) + " -X " + method + " --data-binary @" + ShellQuote(in) +
                    " " + ShellQuote(endpoint() + "/__zekemu/" + path) + " > " + ShellQuote(out + ".code");
  Shell(cmd);
  HttpReply reply;
  // curl prints 000 when it got no reply, which becomes status 0. Reply headers are not collected
  // on this path.
  reply.status = std::atoi(ReadFile(out + ".code").c_str());
  reply.body = ReadFile(out);
  return reply;
}

// The returned id is the first one in the reply, and it is what RuleSeen and WaitRuleSeen look
// for.
int64_t Emulator::AddRule(const std::string& ruleJson) {
  HttpReply r = Control("POST", "rules", ruleJson);
  if (r.status != 200) throw std::runtime_error("rule refused: " + r.body);
  auto j = nlohmann::json::parse(r.body);
  return j["ids"].at(0).get<int64_t>();
}

// An id that is not in the list gives 0, the same as a rule not met yet.
int64_t Emulator::RuleSeen(int64_t id) const {
  for (const auto& rule : nlohmann::json::parse(Control("GET", "rules").body)) {
    if (rule.value("id", int64_t{-1}) == id) return rule.value("seen", int64_t{0});
  }
  return 0;
}

// Each try stands for 10 ms, so 50 tries wait up to half a second. False means the time ran out.
bool Emulator::WaitRuleSeen(int64_t id, int tries) const {
  return WaitFor([&] { return RuleSeen(id) > 0; },
                 {.within = std::chrono::milliseconds(10) * tries, .every = std::chrono::milliseconds(10)});
}

// Prepares a listing reply for prefix "p/" that also holds entries from outside it. Those come
// from a listing without the prefix and go in before the root's closing tag; a rule then serves
// the result. Returns the added entries, or an empty string with no rule set when there are none.
// Both listings are fetched before the rule exists, so they cannot use it up.
std::string Emulator::ServeForeignEntries(const std::string& query, const std::string& element,
                                          const std::string& root, const std::string& extraQuery) {
  const std::string sep = query.empty() ? "" : "&";
  const std::string genuine = Raw("GET", "/bkt?" + query + sep + "prefix=p%2F" + extraQuery).body;
  const std::string whole = Raw("GET", "/bkt?" + query + extraQuery).body;
  std::string foreign;
  // The lazy match ends each entry at its first closing tag; a greedy one would swallow all
  // entries up to the last. [\s\S] is used because a dot does not match line ends.
  const std::regex entry("<" + element + ">[\\s\\S]*?</" + element + ">");
  const std::regex keyOf("<(?:Key|Prefix)>([^<]*)</(?:Key|Prefix)>");
  for (std::sregex_iterator it(whole.begin(), whole.end(), entry), end; it != end; ++it) {
    const std::string text = it->str();
    std::smatch m;
    // rfind with position 0 tests only the start of the key: "q/a" is foreign, "p/a" is not. The
    // first Key or Prefix inside an entry decides.
    if (std::regex_search(text, m, keyOf) && m[1].str().rfind("p/", 0) != 0) foreign += text;
  }
  if (foreign.empty()) return foreign;
  std::string body = genuine;
  const size_t close = body.rfind("</" + root + ">");
  if (close == std::string::npos) throw std::runtime_error("no </" + root + "> in the listing: " + body);
  body.insert(close, foreign);
  // An empty query is replaced by "prefix", the parameter that the listing to be answered carries.
  nlohmann::json rule = {{"method", "GET"}, {"bucket", "bkt"},
                         {"key", ""},       {"query", query.empty() ? std::string("prefix") : query},
                         {"times", 1},      {"reply_body", body}};
  AddRule(rule.dump());
  return foreign;
}

namespace {

// A control request that only changes something: a refusal (a token not
// taken) must not pass unseen.
void Expect(const HttpReply& reply, int status, const std::string& what) {
  if (reply.status != status)
    throw std::runtime_error(what + ": " + std::to_string(reply.status) + " " + reply.body);
}

}  // namespace

void Emulator::ClearRules() {
  Expect(Control("DELETE", "rules"), 204, "clearing the rules");
}
void Emulator::ClearJournal() {
  Expect(Control("DELETE", "journal"), 204, "clearing the journal");
}
// Without wipeData the request leaves out data=1, which is what asks for stored data to go as
// well.
void Emulator::Reset(bool wipeData) {
  Expect(Control("POST", wipeData ? "reset?data=1" : "reset"), 204, "reset");
}
// Gives the reply as JSON text, which the caller parses.
std::string Emulator::Uploads() {
  return Control("GET", "uploads").body;
}

void Emulator::SetMinPartSize(int64_t bytes) {
  Expect(Control("POST", "config", nlohmann::json{{"min_part_size", bytes}}.dump()), 200, "min part size");
}

void Emulator::SetClockSkew(int64_t seconds) {
  HttpReply r = Control("POST", "config", nlohmann::json{{"clock_skew", seconds}}.dump());
  if (r.status != 200) throw std::runtime_error("clock skew refused: " + r.body);
}

// Fetches the whole journal anew on each call, one JSON object to a line, and keeps the server's
// order. A field missing from a line takes the default given here, while a line that is not JSON
// throws.
std::vector<JournalRecord> Emulator::Journal() {
  std::vector<JournalRecord> out;
  std::string text = Control("GET", "journal").body;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its line end; it then runs to the end of the text, and pos passes the
    // size and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    JournalRecord r;
    r.seq = j.value("seq", int64_t{0});
    r.method = j.value("method", "");
    r.target = j.value("target", "");
    r.host = j.value("host", "");
    r.bucket = j.value("bucket", "");
    r.key = j.value("key", "");
    r.auth = j.value("auth", "");
    r.accessKey = j.value("access_key", "");
    r.code = j.value("code", "");
    r.fault = j.value("fault", "");
    r.status = j.value("status", 0);
    r.bytesIn = j.value("bytes_in", int64_t{0});
    r.bytesOut = j.value("bytes_out", int64_t{0});
    r.rule = j.value("rule", int64_t{0});
    r.chunked = j.value("chunked", false);
    r.expect = j.value("expect", false);
    r.time = j.value("time", 0.0);
    // Indexing a missing "headers" yields a null value, whose items are empty, so such a record
    // simply has no headers.
    for (const auto& [n, v] : j["headers"].items()) r.headers[n] = v.get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testsupport
