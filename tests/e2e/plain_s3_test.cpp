// What a user of another S3-style server does, against the emulator in its
// plain mode (--plain-s3: standard names and sub-resources only, no x-zek-
// headers, none of the service's extensions) on an IPv4 endpoint: every
// command passes, or is refused with a clear error and exit 7, and nothing
// changes an object it did not mean to change.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "e2e/transfer_e2e.h"
#include "support/wait.h"

namespace e2e {
namespace {

using testsupport::JournalRecord;

constexpr int64_t kPart = 20 * 1024;

std::string Pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return out;
}

class PlainS3 : public testing::Test {
 protected:
  PlainS3() : emu_(options()) {}

  static EmulatorOptions options() {
    EmulatorOptions o;
    o.plainS3 = true;
    o.allowAnonymous = true;  // the test reads and writes objects directly
    o.minPartSize = kPart;
    return o;
  }

  void SetUp() override {
    WriteConfig(box_, {{"endpoint", emu_.endpoint()},
                       {"ak", "AK"},
                       {"sk", "SK"},
                       {"maxRetryCount", "0"},
                       {"showStartTime", "false"}});
  }

  RunResult zek(const std::vector<std::string>& args) const { return box_.Zektool(args); }
  std::string local(const std::string& name) const { return box_.path("w/" + name); }
  void writeLocal(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(local(name)).parent_path());
    WriteFile(local(name), content);
  }
  void put(const std::string& target, const std::string& data) {
    ASSERT_EQ(emu_.Raw("PUT", target, {}, data).status, 200) << target;
  }
  std::string get(const std::string& target) {
    auto reply = emu_.Raw("GET", target);
    return reply.status == 200 ? reply.body : "<missing " + std::to_string(reply.status) + ">";
  }
  int status(const std::string& target) { return emu_.Raw("HEAD", target).status; }

  // GET through curl; the status code, a blank, then the body.
  std::string curl(const std::string& url) const {
    const std::string out = ShellOutput("curl -s --max-time 20 -w '\n%{http_code}' '" + url + "'");
    const size_t cut = out.rfind('\n');
    return cut == std::string::npos ? out : out.substr(cut + 1) + " " + out.substr(0, cut);
  }

  // Requests that changed an object through a service-only sub-resource.
  std::vector<std::string> serviceOnlyWrites() {
    static const std::regex kServiceOnly("[?&](metadata|rename|storagePolicy|quota|modify|append)(=|&|$)");
    std::vector<std::string> out;
    for (const JournalRecord& r : emu_.Journal())
      if (r.method != "GET" && r.method != "HEAD" && r.status < 300 &&
          std::regex_search(r.target, kServiceOnly))
        out.push_back(r.method + " " + r.target);
    return out;
  }

  Emulator emu_;
  Sandbox box_;
};

// A URL printed by `sign` works with curl and with `download`, on its own
// and from the report of -r: the key parameter has the standard name.
TEST_F(PlainS3, SignedUrlsFetchWithCurl) {
  put("/bkt", "");
  put("/bkt/docs/hello.txt", "hello plain server");
  put("/bkt/docs/b.txt", "bee");
  RunResult r = zek({"sign", "zek://bkt/docs/hello.txt", "-e=600"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("is:\n  (\\S+)\n"))) << r.out;
  const std::string url = m[1].str();
  EXPECT_TRUE(Contains(url, "?AWSAccessKeyId=AK&")) << url;
  EXPECT_EQ(curl(url), "200 hello plain server");
  RunResult fetched = zek({"download", url, local("got.txt")});
  EXPECT_EQ(fetched.exitCode, 0) << fetched.out;
  EXPECT_EQ(ReadFile(local("got.txt")), "hello plain server");

  RunResult all = zek({"sign", "zek://bkt/docs/", "-r"});
  ASSERT_EQ(all.exitCode, 0) << all.out;
  const std::string report = ReportText(box_, "succeed");
  std::map<std::string, std::string> urls;
  static const std::regex kLine("zek://bkt/(\\S+): (\\S+)");
  for (std::sregex_iterator it(report.begin(), report.end(), kLine), end; it != end; ++it)
    urls[(*it)[1]] = (*it)[2];
  ASSERT_EQ(urls.size(), 2u) << report;
  EXPECT_EQ(curl(urls["docs/b.txt"]), "200 bee");
  EXPECT_EQ(curl(urls["docs/hello.txt"]), "200 hello plain server");
}

// Changing metadata in place is the service's own operation: on another
// server it is refused before anything is sent, and the object keeps its bytes.
TEST_F(PlainS3, ChattriMetaIsRefusedAndTheObjectKeepsItsBytes) {
  put("/bkt", "");
  put("/bkt/p/obj", "precious bytes");
  put("/bkt/p/two", "more precious bytes");
  emu_.ClearJournal();
  struct Case {
    std::vector<std::string> args;
    std::string action;
  } cases[] = {
      {{"chattri", "zek://bkt/p/obj", "-meta=color:red", "-direct=REPLACE_NEW"}, "metadata"},
      {{"chattri", "zek://bkt/p/", "-r", "-f", "-meta=color:red", "-direct=REPLACE"}, "metadata"},
      {{"chattri", "zek://bkt/p/obj", "-sc=warm"}, "storage class"},
  };
  for (const auto& c : cases) {
    RunResult r = zek(c.args);
    EXPECT_EQ(r.exitCode, 7) << r.out;
    EXPECT_TRUE(Contains(r.out, "Error: Bucket [bkt] cannot support setObjectMetadata interface, skip the " +
                                    c.action + " action\n"))
        << r.out;
  }
  EXPECT_EQ(get("/bkt/p/obj"), "precious bytes");
  EXPECT_EQ(get("/bkt/p/two"), "more precious bytes");
  for (const JournalRecord& rec : emu_.Journal()) {
    EXPECT_NE(rec.method, "PUT") << rec.target;
    EXPECT_FALSE(Contains(rec.target, "metadata")) << rec.target;
  }
}

// The everyday commands, one after the other as a user runs them.
TEST_F(PlainS3, EverydayCommandsPassOrAreRefusedCleanly) {
  const std::string parts = "-ps=" + std::to_string(kPart);
  const std::string threshold = "-threshold=" + std::to_string(kPart);
  const std::string big = Pattern(5 * kPart + 333, 'a');
  writeLocal("small.txt", "small file");
  writeLocal("big.bin", big);
  writeLocal("tree/a.txt", "tree a");
  writeLocal("tree/sub/b.txt", "tree b");

  RunResult r = zek({"mb", "zek://bkt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(status("/bkt"), 200);

  // Uploads: single, in parts, a folder.
  r = zek({"cp", local("small.txt"), "zek://bkt/small.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = zek({"cp", local("big.bin"), "zek://bkt/big.bin", parts, threshold});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = zek({"cp", local("tree"), "zek://bkt/up/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(get("/bkt/small.txt"), "small file");
  EXPECT_EQ(get("/bkt/big.bin"), big);
  EXPECT_EQ(get("/bkt/up/tree/sub/b.txt"), "tree b");

  // Downloads: single, in parts, a folder.
  r = zek({"cp", "zek://bkt/small.txt", local("down/small.txt")});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = zek({"cp", "zek://bkt/big.bin", local("down/big.bin"), parts, threshold});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = zek({"cp", "zek://bkt/up/tree", local("down/tree"), "-r", "-f", "-flat"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(local("down/small.txt")), "small file");
  EXPECT_EQ(ReadFile(local("down/big.bin")), big);
  EXPECT_EQ(ReadFile(local("down/tree/a.txt")), "tree a");
  EXPECT_EQ(ReadFile(local("down/tree/sub/b.txt")), "tree b");

  // Server-side copies: single, in parts, a folder.
  r = zek({"cp", "zek://bkt/small.txt", "zek://bkt/copy/small.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = zek({"cp", "zek://bkt/big.bin", "zek://bkt/copy/big.bin", parts, threshold});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = zek({"cp", "zek://bkt/up/tree/", "zek://bkt/copy/up/", "-r", "-f", "-flat"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(get("/bkt/copy/small.txt"), "small file");
  EXPECT_EQ(get("/bkt/copy/big.bin"), big);
  EXPECT_EQ(get("/bkt/copy/up/sub/b.txt"), "tree b");

  // sync sends what is new, then nothing.
  r = zek({"sync", local("tree"), "zek://bkt/synced"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(get("/bkt/synced/a.txt"), "tree a");
  EXPECT_EQ(get("/bkt/synced/sub/b.txt"), "tree b");

  // mv: a copy and a delete (no rename on such a server).
  r = zek({"mv", "zek://bkt/copy/small.txt", "zek://bkt/moved/small.txt", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(get("/bkt/moved/small.txt"), "small file");
  EXPECT_EQ(status("/bkt/copy/small.txt"), 404);

  // ls of objects and of multipart uploads; stat; cat.
  r = zek({"ls", "zek://bkt/up/"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "zek://bkt/up/tree/a.txt")) << r.out;
  EXPECT_TRUE(Contains(r.out, "zek://bkt/up/tree/sub/b.txt")) << r.out;
  auto initiated = emu_.Raw("POST", "/bkt/pending/obj?uploads");
  ASSERT_EQ(initiated.status, 200) << initiated.body;
  r = zek({"ls", "zek://bkt/pending/", "-m"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "zek://bkt/pending/obj")) << r.out;
  r = zek({"stat", "zek://bkt/big.bin"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Size:\n  100.33KB")) << r.out;
  r = zek({"stat", "zek://bkt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = zek({"cat", "zek://bkt/up/tree/a.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "tree a")) << r.out;

  // abort -r ends the pending upload.
  r = zek({"abort", "zek://bkt/pending/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(emu_.Uploads(), "[]");

  // rm -r removes the folder and nothing else.
  r = zek({"rm", "zek://bkt/copy/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(status("/bkt/copy/big.bin"), 404);
  EXPECT_EQ(get("/bkt/big.bin"), big);
  EXPECT_EQ(get("/bkt/moved/small.txt"), "small file");

  // No object was ever written through a sub-resource only the service has.
  EXPECT_TRUE(serviceOnlyWrites().empty()) << serviceOnlyWrites().front();
}

// An upload in parts killed once some parts are in resumes from its
// checkpoint: the same multipart upload, only the missing parts sent.
TEST_F(PlainS3, KilledUploadInPartsResumes) {
  put("/bkt", "");
  const std::string data = Pattern(6 * kPart + 100, 'K');
  writeLocal("big.bin", data);
  const std::vector<std::string> args = {"cp",
                                         local("big.bin"),
                                         "zek://bkt/big.bin",
                                         "-ps=" + std::to_string(kPart),
                                         "-threshold=" + std::to_string(kPart),
                                         "-p=1"};
  // Part 3 takes long enough for the checkpoint to be written when it is
  // done; part 4 hangs. The run is killed once the checkpoint books parts 1
  // to 3 and the fourth has reached the server.
  emu_.AddRule(R"({"method":"PUT","part":3,"stall_after":1,"stall_ms":1200})");
  const int64_t hang = emu_.AddRule(R"({"method":"PUT","part":4,"stall_after":1,"stall_ms":60000})");
  const std::string pidFile = box_.path("zektool.pid");
  RunOptions options;
  options.preamble = "echo $$ > '" + pidFile + "'";  // the shell execs the tool: its pid
  std::atomic<bool> done{false};
  RunResult first;
  std::thread runner([&] {
    first = box_.Zektool(args, options);
    done = true;
  });
  auto partsIn = [&] {
    auto uploads = nlohmann::json::parse(emu_.Uploads(), nullptr, false);
    return uploads.is_array() && uploads.size() == 1 ? uploads[0]["parts"].size() : size_t{0};
  };
  // The rule's counter, not the journal: a request in flight has no record yet.
  auto part4Seen = [&] {
    auto rules = nlohmann::json::parse(emu_.Control("GET", "rules").body, nullptr, false);
    if (!rules.is_array()) return false;
    for (const auto& rule : rules)
      if (rule.value("id", int64_t{0}) == hang) return rule.value("fired", 0) >= 1;
    return false;
  };
  auto booked = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(box_.path(".zektool_checkpoint"), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A copy being written (".<name>.tmp-...") is not the checkpoint yet.
      if (it->path().filename().string().starts_with(".")) continue;
      const std::string text = ReadFile(it->path().string());
      size_t done = 0;
      for (size_t at = text.find("<IsCompleted>true<"); at != std::string::npos;
           at = text.find("<IsCompleted>true<", at + 1))
        ++done;
      if (done >= 3) return true;
    }
    return false;
  };
  bool killed = false;
  // Until the run is at the fourth part with three booked, or has ended.
  testsupport::WaitFor(
      [&] {
        if (done) return true;
        if (!part4Seen() || !booked()) return false;
        const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
        killed = pid > 0 && ::kill(pid, SIGKILL) == 0;
        return true;
      },
      {.within = std::chrono::seconds(60), .every = std::chrono::milliseconds(5)});
  runner.join();
  ASSERT_TRUE(killed) << "the run never got to its fourth part\n" << first.out;
  ASSERT_EQ(partsIn(), 3u);
  const std::string uploadId = nlohmann::json::parse(emu_.Uploads())[0]["upload_id"].get<std::string>();

  emu_.ClearRules();
  emu_.ClearJournal();
  RunResult second = zek(args);
  ASSERT_EQ(second.exitCode, 0) << second.out;
  EXPECT_EQ(get("/bkt/big.bin"), data);
  EXPECT_EQ(emu_.Uploads(), "[]");
  int initiations = 0;
  std::set<std::string> partsSent;
  for (const JournalRecord& rec : emu_.Journal()) {
    if (rec.method == "POST" && Contains(rec.target, "?uploads")) ++initiations;
    if (rec.method == "PUT" && Contains(rec.target, "partNumber=")) {
      EXPECT_TRUE(Contains(rec.target, "uploadId=" + uploadId)) << rec.target;
      std::smatch m;
      std::regex_search(rec.target, m, std::regex("partNumber=(\\d+)"));
      partsSent.insert(m[1].str());
    }
  }
  EXPECT_EQ(initiations, 0);
  for (const char* n : {"4", "5", "6", "7"}) EXPECT_EQ(partsSent.count(n), 1u) << n;
  EXPECT_EQ(partsSent.size(), 4u) << "a booked part was sent again: "
                                  << assist::Join(
                                         std::vector<std::string>(partsSent.begin(), partsSent.end()), ",")
                                  << "\n"
                                  << second.out;
}

}  // namespace
}  // namespace e2e
