// The control path is a door into every bucket the emulator serves, and any
// local account can reach a loopback port: it answers only a request signed
// with one of the emulator's keys or carrying the token of its 0600 file.
// Whatever else arrives is refused with 403 and changes nothing, whether
// anonymous object access is on and in the plain S3 mode as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/sandbox.h"
#include "wire_client.h"

extern char** environ;

namespace {

using emutest::Client;
using emutest::Headers;
using nlohmann::json;
using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::HttpReply;

constexpr const char* kTokenHeader = "x-zekemu-control-token";
constexpr int64_t kStartPartSize = 5 * 1024 * 1024;

std::string QueryEscape(const std::string& s) {
  return testsupport::EscapeKey(s, false);
}

// One request of the control path. `applied` tells, after it was served,
// that it did what it says.
struct ControlCase {
  const char* name;
  std::string method, path, query, body;
  int status;  // when served
  std::function<bool(Emulator&, const Client&, const std::string& upload)> applied;
};

// How a request tries to prove it may use the control path: it adds headers
// or query parameters to the request it is given.
struct Proof {
  const char* name;
  // What it adds, given the request; a query to append (without "&").
  std::function<void(const Emulator&, const ControlCase&, Headers*, std::string* query)> add;
};

// The V2 header signature of a control request, as a client signs an object
// request: the path as sent, no sub-resource.
void SignHeader(const std::string& scheme, const std::string& ak, const std::string& sk, const ControlCase& c,
                Headers* headers) {
  const std::string date = emutest::HttpNow();
  const std::string sts = c.method + "\n\n\n" + date + "\n" + c.path;
  headers->emplace_back("Date", date);
  headers->emplace_back("Authorization", scheme + " " + ak + ":" + emutest::HmacB64(sk, sts));
}

// A query-signed URL (expiry form).
std::string Presign(const std::string& ak, const std::string& sk, const ControlCase& c) {
  const std::string expires = std::to_string(std::time(nullptr) + 600);
  const std::string sts = c.method + "\n\n\n" + expires + "\n" + c.path;
  return "AWSAccessKeyId=" + ak + "&Expires=" + expires +
         "&Signature=" + QueryEscape(emutest::HmacB64(sk, sts));
}

// A query-signed URL of the policy form, as a share code is: it signs the
// policy, not the path. `path` is left out of the string to sign.
std::string PolicyUrl(const std::string& ak, const std::string& sk, const std::string& method) {
  const std::string doc = R"({"expiration":"2099-01-01T00:00:00.000Z","conditions":[]})";
  const std::string policy = emutest::B64(reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  const std::string sts = method + "\n\n\n" + policy + "\n";
  return "AccessKeyId=" + ak + "&Policy=" + QueryEscape(policy) +
         "&Signature=" + QueryEscape(emutest::HmacB64(sk, sts));
}

// The token with its byte at `at` changed: the right length, one byte wrong.
std::string OtherToken(const std::string& token, size_t at) {
  std::string t = token;
  t[at] = t[at] == '0' ? '1' : '0';
  return t;
}

// A proof sending `token(e.controlToken())` as the token.
Proof SendsToken(const char* name, std::string (*token)(const std::string&)) {
  return {name, [token](const Emulator& e, const ControlCase&, Headers* h, std::string*) {
            h->emplace_back(kTokenHeader, token(e.controlToken()));
          }};
}

const std::vector<Proof>& RefusedProofs() {
  static const std::vector<Proof> proofs = {
      {"nothing", [](const Emulator&, const ControlCase&, Headers*, std::string*) {}},
      // Tokens near the right one: a comparison over the shorter length
      // only, or over some of the bytes only, lets one of them through.
      SendsToken("empty token", [](const std::string&) { return std::string(); }),
      SendsToken("token differing in its last character",
                 [](const std::string& t) { return OtherToken(t, t.size() - 1); }),
      SendsToken("token differing in its first character",
                 [](const std::string& t) { return OtherToken(t, 0); }),
      SendsToken("token with a byte more", [](const std::string& t) { return t + "0"; }),
      SendsToken("token without its last byte",
                 [](const std::string& t) { return t.substr(0, t.size() - 1); }),
      SendsToken("first half of the token", [](const std::string& t) { return t.substr(0, t.size() / 2); }),
      SendsToken("first byte of the token", [](const std::string& t) { return t.substr(0, 1); }),
      {"signed with an unknown key", [](const Emulator&, const ControlCase& c, Headers* h,
                                        std::string*) { SignHeader("AWS", "NOBODY", "SK", c, h); }},
      {"signed with a wrong secret", [](const Emulator&, const ControlCase& c, Headers* h,
                                        std::string*) { SignHeader("AWS", "AK", "not-the-secret", c, h); }},
      {"signed for another path",
       [](const Emulator&, const ControlCase& c, Headers* h, std::string*) {
         ControlCase other = c;
         other.path = "/bkt/k";
         SignHeader("AWS", "AK", "SK", other, h);
       }},
      {"query-signed with a wrong secret", [](const Emulator&, const ControlCase& c, Headers*,
                                              std::string* q) { *q = Presign("AK", "not-the-secret", c); }},
      {"policy URL of the emulator's key (a share code)",
       [](const Emulator&, const ControlCase& c, Headers*, std::string* q) {
         *q = PolicyUrl("AK", "SK", c.method);
       }},
  };
  return proofs;
}

// What the emulator holds while a refused request is tried, read through the
// token: a bucket with an object, a rule, journal records, an upload in
// progress, no gate open, the settings given.
struct State {
  int objectStatus = 0;
  std::string objectBody;
  int anonymousStatus = 0;
  std::string rules;
  size_t journalRecords = 0;
  json config, gates;
  std::string uploads;
};

class ControlAccess : public ::testing::TestWithParam<const char*> {
 protected:
  static EmulatorOptions Mode(const std::string& mode) {
    EmulatorOptions o;
    o.allowAnonymous = mode == "allow-anonymous";
    o.plainS3 = mode == "plain-s3";
    return o;
  }
  void SetUp() override {
    options_ = Mode(GetParam());
    emu_ = std::make_unique<Emulator>(options_);
    c_ = std::make_unique<Client>(*emu_);
  }

  // A known state; returns the id of the upload in progress.
  std::string Prepare() {
    emu_->Reset(true);
    EXPECT_EQ(
        emu_->Control(
                "POST", "config",
                json{{"allow_anonymous", options_.allowAnonymous}, {"min_part_size", kStartPartSize}}.dump())
            .status,
        200);
    EXPECT_EQ(c_->Do("PUT", "/bkt").status, 200);
    EXPECT_EQ(c_->Do("PUT", "/bkt/k", "", "", "v").status, 200);
    const std::string upload =
        emutest::XmlText(c_->Do("POST", "/bkt/u", "uploads", "?uploads").body, "UploadId");
    EXPECT_FALSE(upload.empty());
    emu_->AddRule(R"({"method":"GET","bucket":"marker-bucket","status":503})");
    return upload;
  }

  State Observe() {
    State s;
    HttpReply object = c_->Do("GET", "/bkt/k");
    s.objectStatus = object.status;
    s.objectBody = object.body;
    s.anonymousStatus = emu_->Raw("GET", "/bkt/k").status;
    s.rules = emu_->Control("GET", "rules").body;
    s.journalRecords = emu_->Journal().size();
    s.config = json::parse(emu_->Control("POST", "config", "{}").body, nullptr, false);
    s.gates = json::parse(emu_->Control("GET", "gates").body, nullptr, false);
    s.uploads = emu_->Uploads();
    return s;
  }

  HttpReply Send(const ControlCase& c, const Proof& proof) {
    Headers headers;
    std::string query = c.query;
    std::string added;
    proof.add(*emu_, c, &headers, &added);
    if (!added.empty()) query += (query.empty() ? "" : "&") + added;
    return emu_->Raw(c.method, c.path + (query.empty() ? "" : "?" + query), headers, c.body);
  }

  EmulatorOptions options_;
  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<Client> c_;
};

// Every request of the control path, with what it does when served.
std::vector<ControlCase> Cases() {
  auto rules = [](Emulator& e) { return json::parse(e.Control("GET", "rules").body, nullptr, false); };
  return {
      {"health", "GET", "/__zekemu/health", "", "", 200, nullptr},
      {"add a rule", "POST", "/__zekemu/rules", "",
       R"({"method":"GET","bucket":"bkt","key":"k","status":418})", 200,
       [](Emulator&, const Client& c, const std::string&) { return c.Do("GET", "/bkt/k").status == 418; }},
      {"list rules", "GET", "/__zekemu/rules", "", "", 200, nullptr},
      {"clear rules", "DELETE", "/__zekemu/rules", "", "", 204,
       [rules](Emulator& e, const Client&, const std::string&) { return rules(e).empty(); }},
      {"read the journal", "GET", "/__zekemu/journal", "", "", 200, nullptr},
      {"clear the journal", "DELETE", "/__zekemu/journal", "", "", 204,
       [](Emulator& e, const Client&, const std::string&) { return e.Journal().empty(); }},
      {"open a gate", "POST", "/__zekemu/gates", "", R"({"open":"g"})", 204,
       [](Emulator& e, const Client&, const std::string&) {
         json g = json::parse(e.Control("GET", "gates").body, nullptr, false);
         return g.contains("g") && g["g"].value("open", false);
       }},
      {"list gates", "GET", "/__zekemu/gates", "", "", 200, nullptr},
      {"reset", "POST", "/__zekemu/reset", "", "", 204,
       [rules](Emulator& e, const Client& c, const std::string&) {
         return rules(e).empty() && c.Do("GET", "/bkt/k").status == 200;
       }},
      {"reset with the data", "POST", "/__zekemu/reset", "data=1", "", 204,
       [](Emulator&, const Client& c, const std::string&) { return c.Do("GET", "/bkt/k").status == 404; }},
      {"config: anonymous access", "POST", "/__zekemu/config", "",
       R"({"allow_anonymous":true,"min_part_size":1})", 200,
       [](Emulator& e, const Client&, const std::string&) { return e.Raw("GET", "/bkt/k").status == 200; }},
      {"config: a slower server", "POST", "/__zekemu/config", "",
       R"({"service_time_ms":1,"clock_skew":3600})", 200, nullptr},
      {"uploads", "GET", "/__zekemu/uploads", "", "", 200,
       [](Emulator& e, const Client&, const std::string& upload) {
         return e.Uploads().find(upload) != std::string::npos;
       }},
      {"an unknown control path", "GET", "/__zekemu/nothing", "", "", 404, nullptr},
      {"the bare control path", "GET", "/__zekemu", "", "", 404, nullptr},
  };
}

TEST_P(ControlAccess, WithoutProofRefusedAndNothingChanged) {
  for (const ControlCase& c : Cases()) {
    for (const Proof& proof : RefusedProofs()) {
      SCOPED_TRACE(std::string(c.name) + ", " + proof.name);
      const std::string upload = Prepare();
      const State before = Observe();
      ASSERT_EQ(before.objectStatus, 200);
      HttpReply r = Send(c, proof);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(emutest::XmlText(r.body, "Code"), "AccessDenied") << r.body;
      // Nothing of what the control path holds comes back.
      for (const std::string& held : {std::string("marker-bucket"), upload, std::string("ok\n")})
        EXPECT_EQ(r.body.find(held), std::string::npos) << held;
      const State after = Observe();
      EXPECT_EQ(after.objectStatus, 200);
      EXPECT_EQ(after.objectBody, "v");
      EXPECT_EQ(after.anonymousStatus, options_.allowAnonymous ? 200 : 403);
      EXPECT_EQ(after.rules, before.rules);
      EXPECT_GE(after.journalRecords, before.journalRecords);
      EXPECT_EQ(after.config, before.config);
      EXPECT_EQ(after.gates, before.gates);
      EXPECT_EQ(after.uploads, before.uploads);
    }
  }
}

TEST_P(ControlAccess, SignedOrWithTheTokenServed) {
  const bool plain = options_.plainS3;
  struct Accepted {
    Proof proof;
    bool served;
  };
  const std::vector<Accepted> accepted = {
      {{"the token", [](const Emulator& e, const ControlCase&, Headers* h,
                        std::string*) { h->emplace_back(kTokenHeader, e.controlToken()); }},
       true},
      {{"header-signed (AWS)", [](const Emulator&, const ControlCase& c, Headers* h,
                                  std::string*) { SignHeader("AWS", "AK", "SK", c, h); }},
       true},
      {{"query-signed",
        [](const Emulator&, const ControlCase& c, Headers*, std::string* q) { *q = Presign("AK", "SK", c); }},
       true},
      // The plain S3 mode knows no native scheme.
      {{"header-signed (native)", [](const Emulator&, const ControlCase& c, Headers* h,
                                     std::string*) { SignHeader("ZEK", "AK", "SK", c, h); }},
       !plain},
  };
  for (const ControlCase& c : Cases()) {
    for (const Accepted& a : accepted) {
      SCOPED_TRACE(std::string(c.name) + ", " + a.proof.name);
      const std::string upload = Prepare();
      HttpReply r = Send(c, a.proof);
      if (!a.served) {
        EXPECT_EQ(r.status, 403) << r.body;
        continue;
      }
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.applied) {
        EXPECT_TRUE(c.applied(*emu_, *c_, upload));
      }
    }
  }
}

// The policy URL refused above is a good one: it serves an object.
TEST_P(ControlAccess, PolicyUrlRefusedThereServesObjects) {
  if (options_.plainS3) GTEST_SKIP() << "the plain S3 mode has no policy URLs";
  Prepare();
  EXPECT_EQ(emu_->Raw("GET", "/bkt/k?" + PolicyUrl("AK", "SK", "GET")).status, 200);
}

// The replies a served request gets carry what it asked for.
TEST_P(ControlAccess, ServedRepliesHoldWhatWasAsked) {
  const std::string upload = Prepare();
  Headers token = {{kTokenHeader, emu_->controlToken()}};
  EXPECT_EQ(emu_->Raw("GET", "/__zekemu/health", token).body, "ok\n");
  EXPECT_NE(emu_->Raw("GET", "/__zekemu/rules", token).body.find("marker-bucket"), std::string::npos);
  EXPECT_NE(emu_->Raw("GET", "/__zekemu/journal", token).body.find("\"key\":\"k\""), std::string::npos);
  EXPECT_NE(emu_->Raw("GET", "/__zekemu/uploads", token).body.find(upload), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, ControlAccess, ::testing::Values("default", "allow-anonymous", "plain-s3"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// A token sent along with an object request is not written to the journal,
// nor the token to the emulator's output.
TEST(ControlToken, NeverInTheJournalOrTheLog) {
  EmulatorOptions options;
  testsupport::TempDir dir;
  const std::string journalFile = dir / "journal.jsonl";
  options.extraArgs = {"--journal", journalFile};
  Emulator emu(options);
  Client c(emu);
  ASSERT_EQ(c.Do("PUT", "/bkt", "", "", "", {{kTokenHeader, emu.controlToken()}}).status, 200);
  const auto journal = emu.Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_FALSE(journal[0].HasHeader(kTokenHeader));
  EXPECT_TRUE(journal[0].HasHeader("authorization"));
  EXPECT_EQ(testsupport::ReadFile(journalFile).find(emu.controlToken()), std::string::npos);
  const std::string log =
      testsupport::ReadFile(std::filesystem::path(emu.dataDir()).parent_path() / "emulator.log");
  EXPECT_EQ(log.find(emu.controlToken()), std::string::npos);
}

// The token file: beside the port file, mode 0600, the token and a line
// feed, a fresh token at every start.
TEST(ControlToken, FileIsPrivateAndFreshAtEveryStart) {
  std::string first;
  for (int start = 0; start < 2; ++start) {
    Emulator emu;
    struct stat st {};
    ASSERT_EQ(::lstat(emu.controlTokenFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(testsupport::ReadFile(emu.controlTokenFile()), emu.controlToken() + "\n");
    EXPECT_EQ(emu.controlToken().size(), 64u);
    EXPECT_EQ(emu.controlToken().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(emu.controlToken(), first);
    first = emu.controlToken();
    // Nothing else was left beside it (no temporary file).
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(emu.controlTokenFile()).parent_path()))
      EXPECT_EQ(entry.path().filename().string().find(".token.tmp"), std::string::npos) << entry.path();
  }
}

// Even a permissive umask yields mode 0600; a link or a readable file that
// someone placed at the token's path is replaced, never written through.
TEST(ControlToken, ReplacesWhatWasAtItsPath) {
  testsupport::TempDir dir;
  const std::string victim = dir / "victim";
  testsupport::WriteFile(victim, "untouched");
  ::chmod(victim.c_str(), 0644);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
  };
  const std::vector<Case> cases = {
      {"a link to another file", [&](const std::string& path) { ::symlink(victim.c_str(), path.c_str()); }},
      {"a dangling link",
       [&](const std::string& path) { ::symlink((dir / "nowhere").c_str(), path.c_str()); }},
      {"a file readable by all", [&](const std::string& path) {
         testsupport::WriteFile(path, "old");
         ::chmod(path.c_str(), 0644);
       }}};
  const mode_t umask = ::umask(0);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EmulatorOptions options;
    options.controlTokenFile = dir / ("token" + std::to_string(i));
    cases[i].place(options.controlTokenFile);
    Emulator emu(options);
    struct stat st {};
    ASSERT_EQ(::lstat(options.controlTokenFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadFile(options.controlTokenFile), emu.controlToken() + "\n");
    EXPECT_EQ(emu.Control("GET", "health").status, 200);
  }
  ::umask(umask);
  EXPECT_EQ(testsupport::ReadFile(victim), "untouched");
  EXPECT_FALSE(testsupport::FileExists(dir / "nowhere"));
}

// Without a port file the token goes into the data folder; a token that
// cannot be written stops the start.
TEST(ControlToken, WithoutAPortFileInTheDataFolder) {
  testsupport::TempDir dir;
  const std::string data = dir / "data";
  // Lives by the pipe's write end, which only this process holds.
  int lifeline[2], out[2];
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
  if (lifeline[0] == 3) {
    // dup2 onto itself would keep close-on-exec.
    const int moved = ::fcntl(lifeline[0], F_DUPFD_CLOEXEC, 4);
    ::close(lifeline[0]);
    lifeline[0] = moved;
  }
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = {ZEKEMU_BIN, "--listen", "127.0.0.1:0", "--data", data,
                                   "--cred",   "AK:SK",    "--lifeline",  "3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(lifeline[0]);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);
  // Its line on standard output says it is ready.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  EXPECT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  const std::string file = data + "/control-token";
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string token = testsupport::ReadFile(file);
  EXPECT_EQ(token.size(), 65u);
  const int port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
  HttpReply served =
      testsupport::RawHttp(port, "GET", "/__zekemu/health", {{kTokenHeader, token.substr(0, 64)}}, "");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(testsupport::RawHttp(port, "GET", "/__zekemu/health", {}, "").status, 403);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(lifeline[1]);

  // A folder that is not there: no token, no start.
  EXPECT_EQ(
      testsupport::Shell(std::string(ZEKEMU_BIN) + " --listen 127.0.0.1:0 --data " + data +
                         " --cred a:b --control-token-file " + dir.path() + "/missing/token 2>/dev/null"),
      2);
}

// The instance-metadata resource hands the first key to anyone who asks:
// only an emulator started to serve it does.
TEST(InstanceMetadata, ServedOnlyWhenAsked) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "--instance-metadata" : "default");
    EmulatorOptions options;
    options.instanceMetadata = on;
    Emulator emu(options);
    HttpReply r = emu.Raw("GET", "/openstack/latest/securitykey");
    // Else it is an ordinary path: a bucket "openstack" there is not.
    EXPECT_EQ(r.status, on ? 200 : 404);
    EXPECT_EQ(r.body.find("\"secret\":\"SK\"") != std::string::npos, on) << r.body;
  }
}

}  // namespace
