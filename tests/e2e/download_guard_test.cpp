// Downloads that must not step on each other: two keys of a folder download
// that want one local path, one object downloaded to two destinations (each
// with its own checkpoint and temporary file), and two runs downloading one
// object to one path at once.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "assist/digest.h"
#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A run of zektool in the background, through a shell that books its pid in
// NAME.pid, its output in NAME.txt and its exit status in NAME.rc. Whatever
// the test does, the run is sent `last` (SIGCONT: it goes on; SIGKILL: it
// ends) and waited for when this goes.
class BackgroundRun {
 public:
  BackgroundRun(const testsupport::Sandbox& box, const std::string& name,
                const std::vector<std::string>& args, int last)
      : box_(box), name_(name), last_(last) {
    std::string script = "\"$ZEKTOOL\"";
    for (const auto& a : args) script += " '" + a + "'";
    script += " > " + name + ".txt 2>&1 & echo $! > " + name + ".pid; wait $!; echo $? > " + name + ".rc";
    testsupport::RunOptions ro;
    ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
    (void)::unlink(box.path(name + ".pid").c_str());
    runner_ = std::thread([this, script, ro] { box_.Run("sh", {"-c", script}, ro); });
  }
  ~BackgroundRun() { finish(); }

  // The run's pid once its shell has booked it; 0 when it never did.
  pid_t pid() {
    if (pid_ == 0 && !finished_) pid_ = BookedPid(box_.path(name_ + ".pid"));
    return pid_;
  }
  // Sends `last` and waits for the run to end.
  void finish() {
    if (pid_ > 0 && !finished_) ::kill(pid_, last_);
    finished_ = true;
    if (runner_.joinable()) runner_.join();
  }
  std::string exitStatus() const { return assist::TrimSpace(ReadFile(box_.path(name_ + ".rc"))); }
  std::string output() const { return ReadFile(box_.path(name_ + ".txt")); }

 private:
  const testsupport::Sandbox& box_;
  std::string name_;
  int last_;
  pid_t pid_ = 0;
  bool finished_ = false;
  std::thread runner_;
};

class DownloadGuardTest : public TransferE2E {
 protected:
  void SetUp() override { writeConfig({{"maxRetryCount", "0"}, {"showStartTime", "false"}}); }

  std::string checkpoints() const { return box_.path(".zektool_checkpoint/download"); }
  // Every temporary download file below the work folder.
  std::vector<std::string> tempFiles() const { return filesEndingWith(box_.path("w"), ".zek.temp"); }
};

// ---- folder-download conflicts ---------------------------------------------

// Each case lists its objects under "t<n>/p/" (a key listed twice is served
// by a listing rule), downloads "t<n>/p/" to a folder of its own (by cp -r,
// or by sync) and expects a failed run in which exactly the later key of the
// pair failed, the other object's bytes on disk, and the succeed report
// naming it.
TEST_F(DownloadGuardTest, FolderDownloadConflicts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> objects;  // below the case's prefix
    std::string listedTwice;                                   // a key the listing names twice
    std::string existingFolder;                                // made below the destination first
    std::string failedKey;
    std::string message;
    std::map<std::string, std::string> files;  // what the destination holds after
    bool repeatLast = false;                   // the repeated entry ends the listing
    bool skipEmpty = false;                    // skipCheckEmptyFolder: "a//b" is "a/b"
    bool sync = false;                         // sync instead of cp -r
  };
  std::vector<Case> cases = {
      {"a file and a file below its name",
       {{"p/a", "file a"}, {"p/a/a", "file a/a"}},
       "",
       "",
       "p/a/a",
       "needs the folder",
       {{"p/a", "file a"}}},
      {"a file and a folder marker of its name",
       {{"p/a", "file a"}, {"p/a/", ""}},
       "",
       "",
       "p/a/",
       "needs the folder",
       {{"p/a", "file a"}}},
      {"a key listed twice",
       {{"p/a", "file a"}, {"p/b", "file b"}},
       "p/a",
       "",
       "p/a",
       "is listed twice",
       {{"p/a", "file a"}, {"p/b", "file b"}}},
      {"a folder already where the file goes",
       {{"p/a", "file a"}, {"p/b", "file b"}},
       "",
       "p/a",
       "p/a",
       "it is a folder",
       {{"p/a/keep", "kept"}, {"p/b", "file b"}}},
  };
  // Two keys of one path with another key listed between them: the claim of
  // the first holds for the whole run.
  for (const bool sync : {false, true}) {
    cases.push_back({"two keys of one file once empty elements are dropped, a key between",
                     {{"p/a//b", "first"}, {"p/a//c", "c"}, {"p/a/b", "second"}},
                     "",
                     "",
                     "p/a/b",
                     "the file of another key",
                     {{"p/a/b", "first"}, {"p/a/c", "c"}},
                     false,
                     true,
                     sync});
    cases.push_back({"a key listed twice, a key between",
                     {{"p/a", "file a"}, {"p/b", "file b"}},
                     "p/a",
                     "",
                     "p/a",
                     "is listed twice",
                     {{"p/a", "file a"}, {"p/b", "file b"}},
                     true,
                     false,
                     sync});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.sync ? " (sync)" : ""));
    writeConfig({{"maxRetryCount", "0"},
                 {"showStartTime", "false"},
                 {"skipCheckEmptyFolder", c.skipEmpty ? "true" : "false"}});
    const std::string top = "t" + std::to_string(++n) + "/";
    for (const auto& [key, content] : c.objects) put("bkt", top + key, content);
    emu_.ClearRules();
    if (!c.listedTwice.empty()) {
      // The genuine listing with one entry repeated.
      std::string listing = emu_.Raw("GET", "/bkt?prefix=" + top + "p/").body;
      const std::string open = "<Contents><Key>" + top + c.listedTwice + "</Key>";
      const size_t at = listing.find(open);
      ASSERT_NE(at, std::string::npos) << listing;
      const size_t end = listing.find("</Contents>", at) + std::string("</Contents>").size();
      const size_t after =
          c.repeatLast ? listing.rfind("</Contents>") + std::string("</Contents>").size() : end;
      if (c.repeatLast) {
        ASSERT_GT(after, end) << "no key between\n" << listing;
      }
      listing.insert(after, listing.substr(at, end - at));
      nlohmann::json rule = {{"method", "GET"},   {"bucket", "bkt"}, {"key", ""},
                             {"query", "prefix"}, {"times", -1},     {"reply_body", listing}};
      emu_.AddRule(rule.dump());
    }
    const std::string out = local("out" + std::to_string(n));
    fs::create_directories(out);
    if (!c.existingFolder.empty())
      writeLocal("out" + std::to_string(n) + "/" + c.existingFolder + "/keep", "kept");
    fs::remove_all(box_.path(".zektool_output"));

    RunResult r = c.sync ? zek({"sync", "zek://bkt/" + top + "p/", out, "-j=4"})
                         : zek({"cp", "zek://bkt/" + top + "p/", out, "-r", "-f", "-j=4"});
    EXPECT_EQ(r.exitCode, 8) << r.out;
    const std::string failed = reportText("failed");
    const std::string succeed = reportText("succeed");
    EXPECT_EQ(CountLines(failed, "B, zek://bkt/" + top), 1) << failed;
    EXPECT_TRUE(Contains(failed, "zek://bkt/" + top + c.failedKey + " --> ")) << failed;
    EXPECT_TRUE(Contains(failed, c.message)) << failed;
    // sync puts what is below the prefix into the folder itself.
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : c.files) files[c.sync ? path.substr(2) : path] = content;
    EXPECT_EQ(tree(out), files);
    // Every object that is on disk is booked once, as a success.
    for (const auto& [key, content] : c.objects) {
      if (key.ends_with("/") || key == c.failedKey) continue;
      EXPECT_EQ(CountLines(succeed, "zek://bkt/" + top + key + " --> "), 1) << key << "\n" << succeed;
    }
    if (!c.listedTwice.empty()) {
      EXPECT_EQ(CountLines(succeed, "zek://bkt/" + top + c.listedTwice + " --> "), 1) << succeed;
    }
    EXPECT_TRUE(tempFiles().empty());
  }
}

// A listing out of order (a server we cannot trust): the download never
// puts a file into another key's folder or a folder over another key's
// file: one of the two fails, the other's bytes are on disk. In one request
// and in ranged parts.
TEST_F(DownloadGuardTest, ListingOutOfOrderStillGivesEveryPathOneKey) {
  int n = 0;
  for (const char* threshold : {"50MB", "1KB"}) {
    SCOPED_TRACE(threshold);
    const std::string top = "o" + std::to_string(++n) + "/";
    const std::string fileA = std::string(3000, 'a');
    const std::string fileAA = std::string(3000, 'b');
    put("bkt", top + "p/a", fileA);
    put("bkt", top + "p/a/a", fileAA);
    put("bkt", top + "p/b", "file b");
    // The genuine entries in the order p/a/a, p/b, p/a.
    emu_.ClearRules();
    const std::string listing = emu_.Raw("GET", "/bkt?prefix=" + top + "p/").body;
    const auto entry = [&](const std::string& key) {
      const size_t at = listing.find("<Contents><Key>" + top + key + "</Key>");
      const size_t end = listing.find("</Contents>", at) + std::string("</Contents>").size();
      return listing.substr(at, end - at);
    };
    const size_t first = listing.find("<Contents>");
    const size_t last = listing.rfind("</Contents>") + std::string("</Contents>").size();
    ASSERT_NE(first, std::string::npos) << listing;
    const std::string body =
        listing.substr(0, first) + entry("p/a/a") + entry("p/b") + entry("p/a") + listing.substr(last);
    nlohmann::json rule = {{"method", "GET"},   {"bucket", "bkt"}, {"key", ""},
                           {"query", "prefix"}, {"times", -1},     {"reply_body", body}};
    emu_.AddRule(rule.dump());
    const std::string out = local("order" + std::to_string(n));
    fs::remove_all(box_.path(".zektool_output"));

    RunResult r = zek(
        {"cp", "zek://bkt/" + top + "p/", out, "-r", "-f", "-j=4", std::string("-threshold=") + threshold});
    EXPECT_EQ(r.exitCode, 8) << r.out;
    const std::string failed = reportText("failed");
    EXPECT_EQ(CountLines(failed, "B, zek://bkt/" + top), 1) << failed;
    const auto files = tree(out);
    if (Contains(failed, "zek://bkt/" + top + "p/a --> ")) {
      EXPECT_EQ(files, (std::map<std::string, std::string>{{"p/a/a", fileAA}, {"p/b", "file b"}}));
    } else {
      EXPECT_TRUE(Contains(failed, "zek://bkt/" + top + "p/a/a --> ")) << failed;
      EXPECT_EQ(files, (std::map<std::string, std::string>{{"p/a", fileA}, {"p/b", "file b"}}));
    }
    EXPECT_TRUE(tempFiles().empty());
  }
}

// share-cp -r shares the rule: of "p/a" and "p/a/a" the later key fails and
// the earlier one's file stays.
TEST_F(DownloadGuardTest, ShareCopyOfAFolderGivesEveryPathOneKey) {
  const std::string access = "Qz7kP2";
  writeConfig({{"shareKeyPrefix", "e2e-share-key-prefix-26byt"},
               {"shareIv", "e2e-share-iv-16b"},
               {"shareServerUrl", "share.test.invalid/"},
               {"maxRetryCount", "0"}});
  put("bkt", "s/p/a", "file a");
  put("bkt", "s/p/a/a", "file a/a");
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/s/", access, &code));
  fs::remove_all(box_.path(".zektool_output"));

  RunResult r = zek({"share-cp", code, local("shared"), "-r", "-f", "-ac=" + access});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  const std::string failed = reportText("failed");
  EXPECT_EQ(CountLines(failed, "s/p/a"), 1) << failed;
  EXPECT_TRUE(Contains(failed, "needs the folder")) << failed;
  EXPECT_TRUE(Contains(failed, "s/p/a/a --> ")) << failed;
  EXPECT_EQ(tree(local("shared")), (std::map<std::string, std::string>{{"s/p/a", "file a"}}));
}

// ---- checkpoint take-up: another destination ----------------------------------

// A download in one request killed while the body flows: it leaves no file
// of its own behind, neither beside a file it was to replace (which keeps
// its bytes) nor in a folder run (where the key's file never appears).
TEST_F(DownloadGuardTest, AOneRequestDownloadKilledMidBodyLeavesNothingBehind) {
  const std::string body = pattern(256 * 1024);
  put("bkt", "one", body);
  put("bkt", "f/two", body);
  writeLocal("keep/one", "the old bytes");
  const struct {
    const char* name;
    const char* key;
    std::vector<std::string> args;
  } cases[] = {
      {"over a file", "one", {"cp", "zek://bkt/one", local("keep/one"), "-f"}},
      {"a folder run", "f/two", {"cp", "zek://bkt/f/", local("dir"), "-r", "-f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.ClearRules();
    const int64_t hold = emu_.AddRule(nlohmann::json({{"method", "GET"},
                                                      {"key", c.key},
                                                      {"stall_after", 1000},
                                                      {"stall_ms", 20000},
                                                      {"on", "response"}})
                                          .dump());
    BackgroundRun run(box_, "killed", c.args, SIGKILL);
    // The body is on its way: the first bytes went out before the stall.
    ASSERT_TRUE(emu_.WaitRuleSeen(hold));
    ASSERT_GT(run.pid(), 0);
    run.finish();
    EXPECT_TRUE(tempFiles().empty()) << testing::PrintToString(tempFiles());
    EXPECT_EQ(ReadFile(local("keep/one")), "the old bytes");
    EXPECT_FALSE(testsupport::FileExists(local("dir/f/two")));
  }
  // Let go, the same runs put the object's bytes in place.
  emu_.ClearRules();
  for (const auto& c : cases) {
    RunResult r = zek(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.name << r.out;
  }
  EXPECT_TRUE(ReadFile(local("keep/one")) == body);
  EXPECT_TRUE(ReadFile(local("dir/f/two")) == body);
  EXPECT_TRUE(tempFiles().empty());
}

class DownloadCheckpointTest : public DownloadGuardTest {
 protected:
  static constexpr size_t kPart = 64 * 1024;

  void SetUp() override {
    DownloadGuardTest::SetUp();
    data_ = pattern(6 * kPart);
    put("bkt", "big", data_);
  }
  // A ranged download of "big" to `dest`, one part at a time.
  RunResult download(const std::string& dest) {
    return zek({"cp", "zek://bkt/big", dest, "-threshold=100KB", "-ps=64KB", "-p=1", "-f"});
  }
  // A download to `dest` that fails from its third part on: two parts are
  // booked in its checkpoint and its temporary file stays.
  void interrupt(const std::string& dest) {
    emu_.ClearRules();
    emu_.AddRule(
        R"({"method":"GET","key":"big","attempt":3,"times":-1,"status":500,"code":"InternalError"})");
    RunResult r = download(dest);
    EXPECT_NE(r.exitCode, 0) << r.out;
    emu_.ClearRules();
  }
  // The ranges the journal saw asked for since it was cleared.
  int rangedGets() {
    int n = 0;
    for (const auto& r : emu_.Journal()) n += r.method == "GET" && !r.Header("range").empty() ? 1 : 0;
    return n;
  }

  std::string data_;
};

// An interrupted download to A, then a whole download of the same object to
// B, then the resume to A: each destination keeps its own checkpoint, the
// resume fetches only the four parts A lacked, and nothing is left behind.
TEST_F(DownloadCheckpointTest, AnotherDestinationKeepsTheFirstOnesCheckpoint) {
  const std::string a = local("A/big");
  const std::string b = local("B/big");
  interrupt(a);
  ASSERT_EQ(filesEndingWith(local("A"), ".zek.temp").size(), 1u);
  ASSERT_EQ(filesEndingWith(checkpoints(), ".txt").size(), 1u);

  RunResult r = download(b);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(b), data_);
  EXPECT_EQ(filesEndingWith(local("A"), ".zek.temp").size(), 1u) << "A's temporary file was dropped";
  EXPECT_EQ(filesEndingWith(checkpoints(), ".txt").size(), 1u) << "A's checkpoint was dropped";

  emu_.ClearJournal();
  r = download(a);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(a), data_);
  EXPECT_EQ(rangedGets(), 4) << "the resume did not take up A's checkpoint";
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(filesEndingWith(checkpoints(), "").empty());
  EXPECT_EQ(tree(local("")), (std::map<std::string, std::string>{{"A/big", data_}, {"B/big", data_}}));
}

// Two interrupted downloads to two destinations leave two checkpoints;
// clear -d removes both with both temporary files.
TEST_F(DownloadCheckpointTest, ClearFindsTheTemporaryFileOfEveryDestination) {
  interrupt(local("A/big"));
  interrupt(local("B/big"));
  ASSERT_EQ(tempFiles().size(), 2u);
  EXPECT_EQ(filesEndingWith(checkpoints(), ".txt").size(), 2u);

  RunResult r = zek({"clear", "-d"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Succeed files is:   2         Failed files is:    0")) << r.out;
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(filesEndingWith(checkpoints(), "").empty());
}

// A checkpoint named by the object alone, as earlier versions named it, is
// taken up by a download to the destination it names.
TEST_F(DownloadCheckpointTest, AnOldNamedCheckpointIsTakenUp) {
  const std::string a = local("A/big");
  interrupt(a);
  auto named = filesEndingWith(checkpoints(), ".txt");
  ASSERT_EQ(named.size(), 1u);
  const std::string old = checkpoints() + "/" + assist::HexMd5("bkt_big") + ".txt";
  fs::rename(checkpoints() + "/" + named[0], old);

  emu_.ClearJournal();
  RunResult r = download(a);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(a), data_);
  EXPECT_EQ(rangedGets(), 4);
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(filesEndingWith(checkpoints(), "").empty());
}

// Two runs download one object to one path at once: the first is held in
// the middle of a part (and stopped there), the second fails that item
// cleanly and touches nothing of the first, nor does clear -d; once let go
// the first completes and leaves no checkpoint, temporary or lock file.
TEST_F(DownloadCheckpointTest, ASecondRunRefusesWhileTheFirstDownloads) {
  const std::string a = local("A/big");
  const int64_t hold =
      emu_.AddRule(R"({"method":"GET","key":"big","stall_after":1000,"stall_ms":5000,"on":"response"})");
  // Whatever happens below, the first run goes on and is waited for.
  BackgroundRun first(box_, "first", {"cp", "zek://bkt/big", a, "-threshold=100KB", "-ps=64KB", "-p=1", "-f"},
                      SIGCONT);
  // The first part's GET is being answered: the first run holds its lock.
  emu_.WaitRuleSeen(hold, 2000);
  ASSERT_EQ(emu_.RuleSeen(hold), 1);
  const pid_t pid = first.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto held = filesEndingWith(checkpoints(), ".txt");
  ASSERT_EQ(held.size(), 1u);
  const std::string heldText = ReadFile(checkpoints() + "/" + held[0]);

  RunResult second = download(a);
  // The one operation asked for failed.
  EXPECT_EQ(second.exitCode, 6) << second.out;
  EXPECT_TRUE(Contains(second.out,
                       "Cannot download the key [big] to [" + a + "], it is being downloaded by another run"))
      << second.out;
  EXPECT_EQ(ReadFile(checkpoints() + "/" + held[0]), heldText) << "the second run touched the checkpoint";
  // clear -d leaves a checkpoint alone while its download runs.
  RunResult clear = zek({"clear", "-d"});
  EXPECT_EQ(clear.exitCode, 8) << clear.out;
  EXPECT_TRUE(Contains(clear.out, "The [0] failed path: " + checkpoints() + "/" + held[0])) << clear.out;
  EXPECT_EQ(tempFiles().size(), 1u);
  EXPECT_EQ(ReadFile(checkpoints() + "/" + held[0]), heldText);

  first.finish();
  // (Runs of one sandbox share its captured output: the first one's goes to files.)
  EXPECT_EQ(first.exitStatus(), "0") << first.output();
  EXPECT_EQ(ReadFile(a), data_);
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(filesEndingWith(checkpoints(), "").empty());
  EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint/download-locks"), "").empty());
}

}  // namespace
}  // namespace e2e
