// Sub-ranges of download parts: how streams are spread over fewer parts, how
// long the next sub-range of more parts is, and the fetch of
// the parts by all streams: each part tiled exactly, every stream busy while
// there is work (fewer parts than streams, and the last parts of more),
// never more streams than -p, a failed sub-range failing its part with its
// own error.
#include "engine/range_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace engine {
namespace {

constexpr int64_t kMiB = 1048576;

TEST(SubRangeLengthTest, Table) {
  struct Case {
    const char* name;
    int64_t left, untaken;
    int parallel;
    int64_t length;
  };
  const Case cases[] = {
      {"a 1 GiB object's first parts go whole", 100 * kMiB, 1024 * kMiB, 8, 100 * kMiB},
      {"64 MiB at -p=8: an eighth of what is left", 50 * kMiB, 64 * kMiB, 8, 8 * kMiB},
      {"a share below the floor is the floor", 2 * kMiB, 2 * kMiB, 8, kMiB},
      {"no piece below the floor is left behind", 2 * kMiB - 1, 64 * kMiB, 8, 2 * kMiB - 1},
      {"nor when the share would leave one", 9 * kMiB - 1, 64 * kMiB, 8, 9 * kMiB - 1},
      {"a one-byte part", 1, 64 * kMiB, 8, 1},
      {"nothing left", 0, 64 * kMiB, 8, 0},
      {"-p=0 is one stream", 50 * kMiB, 64 * kMiB, 0, 50 * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subRangeLength(c.left, c.untaken, c.parallel), c.length) << c.name;
  }
}

TEST(SpreadStreamsTest, Table) {
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;
    int parallel;
    std::vector<int> streams;
  };
  const Case cases[] = {
      {"64 MiB at -p=8: the larger part gets more", {50 * kMiB, 14 * kMiB}, 8, {6, 2}},
      {"one part takes every stream", {64 * kMiB}, 8, {8}},
      {"as many parts as streams", {50 * kMiB, 50 * kMiB}, 2, {1, 1}},
      {"more parts than streams", std::vector<int64_t>(11, 100 * kMiB), 8, std::vector<int>(11, 1)},
      {"a one-byte last part keeps one stream", {50 * kMiB, 1}, 8, {7, 1}},
      {"no sub-range below the floor", {2 * kMiB, 2 * kMiB + 1, 3 * kMiB - 1}, 8, {2, 2, 2}},
      {"a part below twice the floor is not cut", {2 * kMiB - 1}, 8, {1}},
      {"no parts", {}, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> got = spreadStreams(c.lengths, c.parallel);
    EXPECT_EQ(got, c.streams);
    int total = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      total += got[i];
      if (got[i] > 1) {
        EXPECT_GE(c.lengths[i] / got[i], kMinSubRange) << i;
      }
    }
    EXPECT_LE(total, std::max<int>(c.parallel, static_cast<int>(c.lengths.size())));
  }
}

// The parts of a plan, numbered from 1, each of the given length.
std::vector<DownloadPart> planOf(const std::vector<int64_t>& lengths) {
  std::vector<DownloadPart> parts;
  int64_t start = 0;
  for (int64_t length : lengths) {
    DownloadPart p;
    p.PartNumber = static_cast<int>(parts.size() + 1);
    p.RangeStart = start;
    p.RangeEnd = start + length - 1;
    start += length;
    parts.push_back(p);
  }
  return parts;
}

// A fake server for the fetch: keeps what was asked, on which thread, and
// how many sub-ranges were fetched at once. `hold` tells a sub-range
// whether to wait (it is asked again at each change), `answer` what it
// returns.
struct FakeServer {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<DownloadPart> asked;
  std::map<int, std::set<std::thread::id>> threads;  // part -> threads that fetched of it
  int inFlight = 0, mostInFlight = 0;
  std::function<bool(const DownloadPart&)> hold = [](const DownloadPart&) { return false; };
  std::function<assist::Error(const DownloadPart&)> answer = [](const DownloadPart&) {
    return assist::Error();
  };

  assist::Error fetch(const DownloadPart& r) {
    std::unique_lock<std::mutex> lock(mu);
    asked.push_back(r);
    threads[r.PartNumber].insert(std::this_thread::get_id());
    mostInFlight = std::max(mostInFlight, ++inFlight);
    changed.notify_all();
    // A guard only: the awaited event comes at once when the fetch works.
    const bool held = !changed.wait_for(lock, std::chrono::seconds(60), [&] { return !hold(r); });
    const assist::Error out = held ? assist::Error::New("never released") : answer(r);
    --inFlight;
    changed.notify_all();
    return out;
  }
};

// Runs `plan` as the part pool does: `parallel` workers take the parts in
// order and call run() for each; returns each part's error.
std::map<int, assist::Error> runLikeThePool(const std::vector<DownloadPart>& plan, int parallel,
                                            FakeServer& server) {
  SubRangeFetch fetch(parallel);
  std::mutex mu;
  std::deque<DownloadPart> queue(plan.begin(), plan.end());
  std::map<int, assist::Error> errors;
  const RangeFetchFn one = [&](const DownloadPart& r) { return server.fetch(r); };
  const assist::Error stopped = assist::Error::New("stopped");
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < parallel; ++i) {
      workers.emplace_back([&] {
        for (;;) {
          DownloadPart part;
          {
            std::lock_guard<std::mutex> lock(mu);
            if (queue.empty()) return;
            part = queue.front();
            queue.pop_front();
          }
          const assist::Error err = fetch.run(plan, part, one, stopped);
          std::lock_guard<std::mutex> lock(mu);
          errors[part.PartNumber] = err;
        }
      });
    }
  }
  return errors;
}

// Every byte of each part asked exactly once, no sub-range crossing a part.
void expectTiled(const std::vector<DownloadPart>& plan, std::vector<DownloadPart> asked) {
  std::sort(asked.begin(), asked.end(),
            [](const DownloadPart& a, const DownloadPart& b) { return a.RangeStart < b.RangeStart; });
  int64_t next = 0;
  for (const DownloadPart& r : asked) {
    EXPECT_EQ(r.RangeStart, next) << "a gap or an overlap";
    const DownloadPart& part = plan[r.PartNumber - 1];
    EXPECT_TRUE(r.RangeStart >= part.RangeStart && r.RangeEnd <= part.RangeEnd) << r.RangeStart;
    next = r.RangeEnd + 1;
  }
  EXPECT_EQ(next, plan.back().RangeEnd + 1);
}

// Two parts at four streams: the first four sub-ranges wait until four are
// under way together, which fewer streams never reach; the parts go as the
// spread gives them, one request a stream.
TEST(SubRangeFetchTest, TwoPartsKeepEveryStreamBusy) {
  const std::vector<DownloadPart> plan = planOf({8 * kMiB, 4 * kMiB});
  FakeServer server;
  bool reached = false;
  server.hold = [&](const DownloadPart&) {
    reached = reached || server.inFlight == 4;
    return !reached;
  };
  const auto errors = runLikeThePool(plan, 4, server);
  for (const auto& [part, err] : errors) EXPECT_FALSE(err) << part << ": " << err.Text();
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(server.mostInFlight, 4);
  expectTiled(plan, server.asked);
  EXPECT_GT(server.threads[1].size() + server.threads[2].size(), 2u);
  EXPECT_EQ(server.asked.size(), 4u);
}

// Five parts at four streams: the fifth starts when the first ends, and when
// the second ends its stream helps with the fifth (two of its sub-ranges
// under way at once) while the other two still run. The first part ends
// only once the first four are all under way: a worker that took a part
// from the queue but had not started it yet would otherwise start it after
// the fifth, cut shorter, and leave more of it to take than of the fifth.
TEST(SubRangeFetchTest, TheLastPartIsSharedByTheStreamsThatFreeUp) {
  const std::vector<DownloadPart> plan = planOf({4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB});
  FakeServer server;
  bool firstFourUnderWay = false;
  bool shared = false;
  server.hold = [&](const DownloadPart& r) {
    int fifth = 0;
    for (const DownloadPart& a : server.asked) fifth += a.PartNumber == 5 ? 1 : 0;
    // No helper runs before the fifth part starts, so four sub-ranges under
    // way are one of each of the first four parts.
    firstFourUnderWay = firstFourUnderWay || server.inFlight >= 4;
    shared = shared || (fifth >= 2 && server.inFlight >= 4);
    switch (r.PartNumber) {
      case 1:
        return !firstFourUnderWay;
      case 2:
        return fifth == 0;
      default:
        return !shared;
    }
  };
  const auto errors = runLikeThePool(plan, 4, server);
  for (const auto& [part, err] : errors) EXPECT_FALSE(err) << part << ": " << err.Text();
  EXPECT_EQ(errors.size(), 5u);
  EXPECT_TRUE(shared);
  EXPECT_LE(server.mostInFlight, 4);
  EXPECT_GE(server.threads[5].size(), 2u);
  expectTiled(plan, server.asked);
}

// One part at two streams: the part's own sub-range comes back stopped
// (the run stops because of the other) before the helper's fails with its
// own error, which is the part's. A throw is an error of its text; the
// other part of the plan is done.
TEST(SubRangeFetchTest, APartFailsWithItsSubRangeOwnError) {
  const assist::Error full = assist::Error::New("disk full");
  {
    const std::vector<DownloadPart> plan = planOf({4 * kMiB});
    FakeServer server;
    bool stopReturned = false;
    server.hold = [&](const DownloadPart& r) {
      if (r.RangeStart == 0) return server.inFlight < 2;
      return !stopReturned;
    };
    // The stop of the run is the error the fetch hands back.
    SubRangeFetch fetch(2);
    const assist::Error stopped = assist::Error::New("stopped");
    server.answer = [&](const DownloadPart& r) {
      if (r.RangeStart != 0) return full;
      stopReturned = true;
      return stopped;
    };
    const assist::Error err = fetch.run(
        plan, plan[0], [&](const DownloadPart& r) { return server.fetch(r); }, stopped);
    EXPECT_TRUE(err.Is(full)) << err.Text();
  }
  {
    const std::vector<DownloadPart> plan = planOf({4 * kMiB, 4 * kMiB});
    FakeServer server;
    server.answer = [&](const DownloadPart& r) -> assist::Error {
      if (r.PartNumber == 1) throw std::runtime_error("no memory for the range");
      return {};
    };
    const auto errors = runLikeThePool(plan, 2, server);
    EXPECT_EQ(errors.at(1).Text(), "no memory for the range");
    EXPECT_FALSE(errors.at(2)) << errors.at(2).Text();
  }
}

// A part that was done when the plan was made is neither fetched nor
// counted: the one open part gets every stream.
TEST(SubRangeFetchTest, DonePartsAreNotCounted) {
  std::vector<DownloadPart> plan = planOf({8 * kMiB, 8 * kMiB});
  plan[0].IsCompleted = true;
  FakeServer server;
  bool reached = false;
  server.hold = [&](const DownloadPart&) {
    reached = reached || server.inFlight == 3;
    return !reached;
  };
  SubRangeFetch fetch(3);
  const assist::Error err = fetch.run(
      plan, plan[1], [&](const DownloadPart& r) { return server.fetch(r); }, assist::Error());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(server.mostInFlight, 3);
  for (const DownloadPart& r : server.asked) EXPECT_EQ(r.PartNumber, 2);
  int64_t bytes = 0;
  for (const DownloadPart& r : server.asked) bytes += r.RangeEnd - r.RangeStart + 1;
  EXPECT_EQ(bytes, 8 * kMiB);
}

}  // namespace
}  // namespace engine
