// The slowed-server settings: the per-connection bandwidth cap on a clock the
// test drives, and the service times as the journal records them applied.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pacer.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "wire_client.h"

namespace {

using emutest::XmlCount;
using nlohmann::json;
using testsupport::EmulatorOptions;

struct FakeTime {
  int64_t now = 1000000;
  std::vector<int64_t> slept;
  zekemu::Pacer Make() {
    return zekemu::Pacer([this] { return now; },
                         [this](int64_t us) {
                           slept.push_back(us);
                           now += us;
                         });
  }
};

TEST(PacerTest, HoldsTheBytesOfAPeriodToTheRate) {
  FakeTime t;
  zekemu::Pacer p = t.Make();
  p.Start(1000);                      // bytes per second
  EXPECT_EQ(p.Account(500), 500000);  // at once: half a second early
  t.now += 200000;                    // the next piece took 0.2 s to move
  EXPECT_EQ(p.Account(500), 300000);
  t.now += 2000000;  // slower than the cap: no wait
  EXPECT_EQ(p.Account(1000), 0);
  EXPECT_EQ(p.waited(), 800000);
  // Idle time before a new period earns no credit.
  t.now += 60000000;
  p.Start(1000);
  EXPECT_EQ(p.waited(), 0);
  EXPECT_EQ(p.Account(2000), 2000000);
  EXPECT_EQ(t.slept, (std::vector<int64_t>{500000, 300000, 2000000}));
}

TEST(PacerTest, NoCapNeverSleepsAndPiecesFollowTheRate) {
  FakeTime t;
  zekemu::Pacer p = t.Make();
  p.Start(0);
  EXPECT_EQ(p.Account(int64_t{1} << 40), 0);
  EXPECT_EQ(p.Piece(size_t{1} << 30), size_t{1} << 30);
  EXPECT_TRUE(t.slept.empty());
  p.Start(100 << 20);
  EXPECT_EQ(p.Piece(size_t{1} << 30), size_t{(100 << 20) / 50});
  EXPECT_EQ(p.Piece(10), 10u);
  p.Start(10);  // a tiny cap still moves a useful piece at a time
  EXPECT_EQ(p.Piece(1 << 20), 1024u);
  // A huge byte count does not overflow the due time.
  p.Start(4);
  EXPECT_EQ(p.Account(int64_t{1} << 45), (int64_t{1} << 43) * 1000000);
}

class SlowServerTest : public emutest::EmulatorSuite<SlowServerTest> {
 public:
  static EmulatorOptions Options() {
    EmulatorOptions options;
    options.extraArgs = {"--service-time", "2", "--delete-key-time", "0.5", "--bandwidth", "64M"};
    return options;
  }
  static json Config(const std::string& body = "{}") {
    testsupport::HttpReply r = emu_->Control("POST", "config", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static std::vector<json> JournalLines() {
    std::vector<json> out;
    std::string text = emu_->Control("GET", "journal").body;
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) out.push_back(json::parse(text.substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }
};

TEST_F(SlowServerTest, StartOptionsShowInTheConfigAndResetRestoresThem) {
  json j = Config();
  EXPECT_EQ(j["service_time_ms"], 2.0);
  EXPECT_EQ(j["delete_key_ms"], 0.5);
  EXPECT_EQ(j["bandwidth"], 64 << 20);
  j = Config(R"({"service_time_ms": 0.25, "delete_key_ms": 0, "bandwidth": 0})");
  EXPECT_EQ(j["service_time_ms"], 0.25);
  EXPECT_EQ(j["bandwidth"], 0);
  // A bad value changes none of them.
  for (const char* bad : {R"({"service_time_ms": -1, "bandwidth": 5})", R"({"delete_key_ms": "x"})",
                          R"({"bandwidth": -1, "delete_key_ms": 7})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(emu_->Control("POST", "config", bad).status, 400);
    j = Config();
    EXPECT_EQ(j["service_time_ms"], 0.25);
    EXPECT_EQ(j["delete_key_ms"], 0.0);
    EXPECT_EQ(j["bandwidth"], 0);
  }
  emu_->Reset();
  j = Config();
  EXPECT_EQ(j["service_time_ms"], 2.0);
  EXPECT_EQ(j["bandwidth"], 64 << 20);
}

TEST_F(SlowServerTest, JournalShowsTheServiceTimeOfEachRequestAndEachDeletedKey) {
  Bucket("slow-b");
  ASSERT_EQ(Put("/slow-b/a", "x").status, 200);
  std::string doc =
      "<Delete><Object><Key>a</Key></Object><Object><Key>b</Key></Object>"
      "<Object><Key>c</Key></Object></Delete>";
  emu_->ClearJournal();
  ASSERT_EQ(Put("/slow-b/z", "y").status, 200);
  auto r = c_.Do("POST", "/slow-b", "delete", "?delete", doc, {{"Content-MD5", emutest::Md5B64(doc)}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(XmlCount(r.body, "Deleted"), 3u);
  auto journal = JournalLines();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["service_us"], 2000);
  EXPECT_EQ(journal[1]["service_us"], 2000 + 3 * 500);
  // A refused batch holds no key.
  emu_->ClearJournal();
  EXPECT_EQ(c_.Do("POST", "/slow-b", "delete", "?delete", doc).status, 400);
  journal = JournalLines();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["service_us"], 2000);
}

TEST_F(SlowServerTest, BodiesCrossACappedConnectionWhole) {
  // Small pieces under the cap, each way, through plain writes and the file
  // path of a GET: the bytes arrive in order and complete.
  Config(R"({"bandwidth": 8388608, "service_time_ms": 0})");
  Bucket("cap-b");
  std::string body;
  for (int i = 0; body.size() < (600 << 10); ++i) body += std::to_string(i) + ",";
  ASSERT_EQ(Put("/cap-b/k", body).status, 200);
  auto got = c_.Do("GET", "/cap-b/k");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == body);
  auto ranged = c_.Do("GET", "/cap-b/k", "", "", "", {{"Range", "bytes=300000-400000"}});
  EXPECT_TRUE(ranged.body == body.substr(300000, 100001));
  auto journal = JournalLines();
  ASSERT_FALSE(journal.empty());
  EXPECT_TRUE(journal.back().contains("paced_us"));
}

TEST(SlowServerStart, BadValuesAreRefused) {
  testsupport::TempDir dir;
  const std::string bin = ZEKEMU_BIN;
  for (const char* args :
       {"--service-time -1", "--service-time abc", "--service-time ''", "--delete-key-time 1e9",
        "--bandwidth -3", "--bandwidth 5X", "--bandwidth 2000000G", "--bandwidth", "--idle-timeout -1",
        "--idle-timeout abc", "--idle-timeout 1e9", "--idle-timeout"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(testsupport::Shell(bin + " --listen 127.0.0.1:0 --data " + dir.path() + " --cred a:b " + args +
                                 " 2>/dev/null"),
              2);
  }
}

}  // namespace
