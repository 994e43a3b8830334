// Sub-ranges of a download part: how spare streams are spread over the open
// parts (never more than -p in all, never a sub-range below the floor), how
// a part is cut (every byte once), and the fetch of a part's sub-ranges at
// once (they run together, a real error wins over a stop, an exception is an
// error).
#include "engine/range_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace command {
namespace {

constexpr int64_t kMiB = 1048576;

TEST(SpreadStreamsTest, Table) {
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;
    int parallel;
    std::vector<int> streams;
  };
  std::vector<int64_t> gib(10, 100 * kMiB);
  gib.push_back(24 * kMiB);
  const Case cases[] = {
      {"64 MiB at -p=8: the larger part gets more", {50 * kMiB, 14 * kMiB}, 8, {6, 2}},
      {"one part takes every stream", {64 * kMiB}, 8, {8}},
      {"as many parts as streams", {50 * kMiB, 50 * kMiB}, 2, {1, 1}},
      {"more parts than streams", gib, 8, std::vector<int>(11, 1)},
      {"a one-byte last part keeps one stream", {50 * kMiB, 1}, 8, {7, 1}},
      {"no sub-range below the floor", {2 * kMiB, 2 * kMiB + 1, 3 * kMiB - 1}, 8, {2, 2, 2}},
      {"a part below twice the floor is not cut", {2 * kMiB - 1}, 8, {1}},
      {"-p=1", {50 * kMiB, 14 * kMiB}, 1, {1, 1}},
      {"no parts", {}, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> got = spreadStreams(c.lengths, c.parallel);
    EXPECT_EQ(got, c.streams);
    const int total = std::accumulate(got.begin(), got.end(), 0);
    EXPECT_LE(total, std::max<int>(c.parallel, static_cast<int>(c.lengths.size())));
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] > 1) {
        EXPECT_GE(c.lengths[i] / got[i], kMinSubRange) << i;
      }
    }
  }
}

TEST(SplitPartTest, EveryByteInExactlyOneRange) {
  struct Case {
    int64_t start, end;
    int count;
    size_t ranges;
  };
  const Case cases[] = {
      {0, 50 * kMiB - 1, 6, 6},
      {50 * kMiB, 64 * kMiB - 1, 2, 2},
      {100, 109, 3, 3},  // lengths 4, 3, 3
      {7, 9, 8, 3},      // never more ranges than bytes
      {5, 5, 4, 1},
      {0, 99, 1, 1},
      {0, 99, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " in " << c.count);
    DownloadPart part;
    part.PartNumber = 3;
    part.RangeStart = c.start;
    part.RangeEnd = c.end;
    const std::vector<DownloadPart> got = splitPart(part, c.count);
    ASSERT_EQ(got.size(), c.ranges);
    int64_t next = c.start;
    int64_t shortest = c.end - c.start + 1, longest = 0;
    for (const DownloadPart& r : got) {
      EXPECT_EQ(r.PartNumber, 3);
      EXPECT_FALSE(r.IsCompleted);
      EXPECT_EQ(r.RangeStart, next);
      EXPECT_GE(r.RangeEnd, r.RangeStart);
      shortest = std::min(shortest, r.RangeEnd - r.RangeStart + 1);
      longest = std::max(longest, r.RangeEnd - r.RangeStart + 1);
      next = r.RangeEnd + 1;
    }
    EXPECT_EQ(next, c.end + 1);
    EXPECT_LE(longest - shortest, 1);
  }
}

std::vector<DownloadPart> fourRanges() {
  DownloadPart part;
  part.PartNumber = 1;
  part.RangeEnd = 4 * kMiB - 1;
  return splitPart(part, 4);
}

// Each range waits until every range has started: ranges fetched one after
// the other would never get past the first.
TEST(FetchAtOnceTest, TheRangesRunAtOnce) {
  const std::vector<DownloadPart> ranges = fourRanges();
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  std::set<int64_t> starts;
  const assist::Error stopped = assist::Error::New("stopped");
  const assist::Error err = fetchAtOnce(
      ranges,
      [&](const DownloadPart& r) -> assist::Error {
        std::unique_lock<std::mutex> lock(mu);
        threads.insert(std::this_thread::get_id());
        starts.insert(r.RangeStart);
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return starts.size() == ranges.size(); })) {
          return assist::Error::New("the ranges did not run at once");
        }
        return {};
      },
      stopped);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(threads.size(), ranges.size());
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u) << "the first range runs on the caller's thread";
}

// A range that fails stops the others, which then give the stop error: the
// part fails with the first range's own error whatever came back first. An
// exception is an error of its text.
TEST(FetchAtOnceTest, TheFailureOfARangeWinsOverTheStopItCaused) {
  const std::vector<DownloadPart> ranges = fourRanges();
  const assist::Error stopped = assist::Error::New("stopped");
  const assist::Error full = assist::Error::New("disk full");
  std::mutex mu;
  std::condition_variable cv;
  int stops = 0;
  const assist::Error err = fetchAtOnce(
      ranges,
      [&](const DownloadPart& r) -> assist::Error {
        std::unique_lock<std::mutex> lock(mu);
        if (r.RangeStart != ranges[2].RangeStart) {
          ++stops;
          cv.notify_all();
          return stopped;
        }
        // The failure comes back after every stop.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return stops == 3; });
        return full;
      },
      stopped);
  EXPECT_TRUE(err.Is(full)) << err.Text();

  const assist::Error thrown = fetchAtOnce(
      ranges,
      [&](const DownloadPart& r) -> assist::Error {
        if (r.RangeStart == ranges[3].RangeStart) throw std::runtime_error("bad alloc of a range");
        return {};
      },
      stopped);
  EXPECT_EQ(thrown.Text(), "bad alloc of a range");
  EXPECT_TRUE(fetchAtOnce(
                  ranges, [&](const DownloadPart&) { return stopped; }, stopped)
                  .Is(stopped));
}

// The streams are planned once, from the parts open when the first part
// runs: a done part is not counted, and later bookings change nothing.
TEST(SubRangeFetchTest, PlansFromTheOpenPartsOnce) {
  std::vector<DownloadPart> parts(3);
  const int64_t ends[] = {50 * kMiB - 1, 100 * kMiB - 1, 114 * kMiB - 1};
  for (int i = 0; i < 3; ++i) {
    parts[i].PartNumber = i + 1;
    parts[i].RangeStart = i == 0 ? 0 : ends[i - 1] + 1;
    parts[i].RangeEnd = ends[i];
  }
  parts[0].IsCompleted = true;
  SubRangeFetch fetch(8);
  std::mutex mu;
  std::vector<DownloadPart> asked;
  const auto record = [&](const DownloadPart& r) {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(r);
    return assist::Error();
  };
  EXPECT_FALSE(fetch.run(parts, parts[1], record, assist::Error()));
  EXPECT_EQ(asked.size(), 6u);
  parts[1].IsCompleted = true;
  EXPECT_EQ(fetch.streamsOf(parts, 3), 2);
  EXPECT_EQ(fetch.streamsOf(parts, 1), 1);

  // A part with one stream is fetched whole.
  SubRangeFetch one(1);
  asked.clear();
  EXPECT_FALSE(one.run(parts, parts[2], record, assist::Error()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].RangeStart, parts[2].RangeStart);
  EXPECT_EQ(asked[0].RangeEnd, parts[2].RangeEnd);
}

}  // namespace
}  // namespace command
