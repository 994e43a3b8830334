// A download of fewer parts than streams fetches each part as sub-ranges at
// once, against the emulator: the sub-ranges tile each part and run
// together; a part is booked only when all its sub-ranges are written, so a
// failed or cut-off sub-range leaves its part (and only it) to the next run;
// a sub-range reply of the wrong range or length is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/checkpoint.h"
#include "engine/download.h"
#include "engine/download_checkpoint.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"

namespace engine {
namespace {

constexpr int64_t kMiB = 1048576;

// One ranged GET of the journal.
struct Ask {
  int64_t start = 0, end = 0;
  double time = 0;  // arrival, seconds
  bool faulted = false;
};

class DownloadRangesTest : public EngineSuite<DownloadRangesTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override {
    transferSetUp(0);
    config_["maxRetryCount"] = "0";
    settings_ = makeSettings();
    out_ = dir_ / "out";
    std::filesystem::create_directory(out_);
  }

  // Parts of `part` bytes, eight streams.
  TransferSettings makeSettings(int64_t part = 2 * kMiB) {
    TransferSettings s = defaults();
    s.parallel = 8;
    s.bigfileThreshold = part;
    s.partSize = part;
    s.flushPolicy.everyParts = 1;
    return s;
  }

  Outcome download(const TransferSettings& settings) {
    return downloadFile(run(settings), downloadJobOf("bkt", "big", target()));
  }

  std::string target() const { return out_ + "/big"; }
  std::string checkpointPath() const {
    return getDownloadCheckpointFile(checkpointDir_, "bkt", "big", "", target());
  }

  // The ranged GETs of the journal, in arrival order.
  std::vector<Ask> asked() {
    std::vector<Ask> out;
    for (const auto& r : emu_->Journal()) {
      const std::string range = r.Header("range");
      if (r.method != "GET" || range.empty()) continue;
      Ask a;
      EXPECT_EQ(std::sscanf(range.c_str(), "bytes=%ld-%ld", &a.start, &a.end), 2) << range;
      a.time = r.time;
      a.faulted = r.rule != 0;
      out.push_back(a);
    }
    return out;
  }

  // Checks that `asks` tile [start, end] exactly, each range at most once,
  // with no other range asked; returns how many there were.
  static size_t expectTiles(std::vector<Ask> asks, int64_t start, int64_t end) {
    std::sort(asks.begin(), asks.end(), [](const Ask& a, const Ask& b) { return a.start < b.start; });
    int64_t next = start;
    for (const Ask& a : asks) {
      EXPECT_EQ(a.start, next) << "a gap or an overlap before byte " << a.start;
      next = a.end + 1;
    }
    EXPECT_EQ(next, end + 1);
    return asks.size();
  }

  // The asks within [start, end]; a range crossing its edge fails the test.
  static std::vector<Ask> within(const std::vector<Ask>& asks, int64_t start, int64_t end) {
    std::vector<Ask> in;
    for (const Ask& a : asks) {
      if (a.end < start || a.start > end) continue;
      EXPECT_TRUE(a.start >= start && a.end <= end) << a.start << "-" << a.end << " crosses a part's edge";
      in.push_back(a);
    }
    return in;
  }

  std::string out_;
};

// 64 MiB-like: a long part and a short one at -p=8. Every ranged GET is held
// 1.5 s before its reply, so the GETs that arrived within 1.5 s of the first
// were all under way at once.
TEST_F(DownloadRangesTest, TwoPartsRunOnAllStreamsAsSubRangesThatTileEachPart) {
  const std::string data = zektest::Pattern(7 * kMiB);
  Put("big", data);
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"GET","key":"big","delay_ms":1500,"times":-1})");
  settings_ = makeSettings(4 * kMiB);
  ASSERT_EQ(download(settings_), Outcome::Done);
  EXPECT_EQ(ReadFile(target()), data);
  EXPECT_FALSE(::access(checkpointPath().c_str(), F_OK) == 0);

  const std::vector<Ask> asks = asked();
  EXPECT_GT(expectTiles(within(asks, 0, 4 * kMiB - 1), 0, 4 * kMiB - 1), 1u);
  EXPECT_GT(expectTiles(within(asks, 4 * kMiB, 7 * kMiB - 1), 4 * kMiB, 7 * kMiB - 1), 1u);
  ASSERT_FALSE(asks.empty());
  double t0 = asks[0].time;
  for (const Ask& a : asks) t0 = std::min(t0, a.time);
  size_t atOnce = 0;
  for (const Ask& a : asks) atOnce += a.time < t0 + 1.5 ? 1 : 0;
  EXPECT_GT(atOnce, 2u) << "ranged GETs under way together";
}

// More parts than streams, the last one short: the last parts are shared by
// the streams that free up, and still every part is tiled exactly.
TEST_F(DownloadRangesTest, MorePartsThanStreamsAreTiledExactly) {
  const std::string data = zektest::Pattern(11 * kMiB + 1);
  Put("big", data);
  emu_->ClearJournal();
  settings_.parallel = 3;
  ASSERT_EQ(download(settings_), Outcome::Done);
  EXPECT_EQ(ReadFile(target()), data);
  const std::vector<Ask> asks = asked();
  size_t total = 0;
  for (int64_t start = 0; start < static_cast<int64_t>(data.size()); start += 2 * kMiB) {
    const int64_t end = std::min<int64_t>(start + 2 * kMiB, data.size()) - 1;
    total += expectTiles(within(asks, start, end), start, end);
  }
  EXPECT_EQ(total, asks.size());
}

// Three parts of 2 MiB, each fetched as two sub-ranges. The first sub-range
// GET gets a bad reply and no retry: that part fails (its other sub-range
// may be written or never asked), the download fails, the other parts are booked and
// the file is untouched. The next run fetches that part alone, as its two
// sub-ranges again.
TEST_F(DownloadRangesTest, ABadSubRangeReplyFailsItsPartAndTheNextRunFetchesOnlyThatPart) {
  struct Case {
    const char* name;
    const char* rule;
  };
  const Case cases[] = {
      {"body shorter than its length", R"({"method":"GET","key":"big","short_body":1000})"},
      {"whole object for a sub-range", R"({"method":"GET","key":"big","ignore_range":true})"},
  };
  const std::string data = zektest::Pattern(6 * kMiB);
  Put("big", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target(), "old");
    failed_ = std::make_shared<EngineHost::Lines>();
    host_.failed = failed_;
    settings_ = makeSettings();
    emu_->ClearJournal();
    emu_->AddRule(c.rule);
    EXPECT_EQ(download(settings_), Outcome::Failed);
    EXPECT_EQ(ReadFile(target()), "old");
    EXPECT_EQ(failed_->lines().size(), 1u);

    const std::vector<Ask> asks = asked();
    const auto bad = std::find_if(asks.begin(), asks.end(), [](const Ask& a) { return a.faulted; });
    ASSERT_NE(bad, asks.end());
    const int badPart = static_cast<int>(bad->start / (2 * kMiB)) + 1;
    for (int p = 1; p <= 3; ++p) {
      const std::vector<Ask> in = within(asks, (p - 1) * 2 * kMiB, p * 2 * kMiB - 1);
      if (p != badPart) {
        EXPECT_EQ(expectTiles(in, (p - 1) * 2 * kMiB, p * 2 * kMiB - 1), 2u) << "part " << p;
      } else {
        // The failed part is not taken further: its other sub-range may never be asked.
        EXPECT_LE(in.size(), 2u);
      }
    }
    DownloadFileCheckpoint record;
    ASSERT_EQ(loadCheckpoint(systemFiles(), checkpointPath(), record).status, CheckpointLoad::Status::Loaded);
    ASSERT_EQ(record.DownloadParts.size(), 3u);
    EXPECT_TRUE(allBookedBut(record.DownloadParts, 2, badPart)) << "part " << badPart << " stays open";

    emu_->ClearRules();
    emu_->ClearJournal();
    EXPECT_EQ(download(settings_), Outcome::Done);
    const int64_t start = (badPart - 1) * 2 * kMiB, end = badPart * 2 * kMiB - 1;
    const std::vector<Ask> again = asked();
    EXPECT_EQ(within(again, start, end).size(), again.size()) << "only the open part is fetched";
    EXPECT_EQ(expectTiles(again, start, end), 2u);
    EXPECT_EQ(ReadFile(target()), data);
    EXPECT_FALSE(::access(checkpointPath().c_str(), F_OK) == 0);
  }
}

// A run killed while one sub-range of a part is held up by the server has
// booked the other part but not that one, whatever of it was written; the
// next run fetches that part again and the file comes out whole (a part
// booked before all of it was written would leave a hole).
TEST_F(DownloadRangesTest, AKillMidPartLeavesThePartToTheNextRun) {
  const std::string data = zektest::Pattern(4 * kMiB);
  Put("big", data);
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"GET","key":"big","stall_after":1,"stall_ms":8000})");
  const bool killed = killOnceBooked<DownloadFileCheckpoint>(
      checkpointPath(), [&] { download(makeSettings()); },
      [](const DownloadFileCheckpoint& record) {
        return record.DownloadParts.size() == 2 &&
               (record.DownloadParts[0].IsCompleted || record.DownloadParts[1].IsCompleted);
      });
  ASSERT_TRUE(killed) << "the child never booked a part";
  EXPECT_FALSE(::access(target().c_str(), F_OK) == 0);
  DownloadFileCheckpoint record;
  ASSERT_EQ(loadCheckpoint(systemFiles(), checkpointPath(), record).status, CheckpointLoad::Status::Loaded);
  ASSERT_EQ(record.DownloadParts.size(), 2u);
  // The part of the held sub-range.
  const int heldPart = record.DownloadParts[0].IsCompleted ? 2 : 1;
  EXPECT_TRUE(allBookedBut(record.DownloadParts, 1, heldPart));

  emu_->ClearRules();
  emu_->ClearJournal();
  EXPECT_EQ(download(settings_), Outcome::Done);
  const std::vector<Ask> again = asked();
  const int64_t start = (heldPart - 1) * 2 * kMiB, end = heldPart * 2 * kMiB - 1;
  EXPECT_EQ(within(again, start, end).size(), again.size());
  EXPECT_EQ(expectTiles(again, start, end), 2u);
  EXPECT_EQ(ReadFile(target()), data);
}

}  // namespace
}  // namespace engine
