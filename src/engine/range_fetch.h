// The parts of a ranged download fetched as sub-ranges by every stream there
// is, so that an object of fewer parts than streams, or the last parts of an
// object of more, still keep all of them busy. The part plan, and so the
// checkpoint, stays as it is: a part is done only when every one of its
// sub-ranges is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "assist/error.h"
#include "engine/checkpoint.h"

namespace engine {

// No sub-range is cut shorter than this (but a shorter part): below it
// another request costs about what the stream it adds would gain.
inline constexpr int64_t kMinSubRange = 1024 * 1024;

// The length of the next sub-range taken from a part with `left` bytes not
// taken yet, when the open parts have `untaken` bytes not taken in all and
// `parallel` streams share them: a `parallel`-th of `untaken`, so that the
// streams finish together, at least kMinSubRange, and never leaving less
// than that of the part behind.
int64_t subRangeLength(int64_t left, int64_t untaken, int parallel);

// The streams of each part of `lengths` bytes (one entry a part, in order)
// when there are fewer parts than `parallel` streams: one each, and each
// spare stream to the part whose streams would carry the most bytes each,
// as long as a stream of it carries at least kMinSubRange bytes. One each
// when there are as many parts as streams or more.
std::vector<int> spreadStreams(const std::vector<int64_t>& lengths, int parallel);

using RangeFetchFn = std::function<assist::Error(const DownloadPart&)>;

// The sub-range fetch of the parts of one download at `parallel` streams
// (the part pool's workers and helpers of its own). A part's worker takes
// sub-ranges of its part one after the other; once every open part is under
// way, the streams left idle by fewer parts run on helper threads that take
// sub-ranges of the part with the most bytes not taken. Streams are never
// more than `parallel`. With fewer open parts than streams, each part is cut
// into as many equal sub-ranges as spreadStreams gives it (one request a
// stream); with more, each take is as long as subRangeLength says, which
// leaves whole parts whole until the last ones are shared.
class SubRangeFetch {
 public:
  explicit SubRangeFetch(int parallel) : parallel_(parallel) {}
  SubRangeFetch(const SubRangeFetch&) = delete;
  SubRangeFetch& operator=(const SubRangeFetch&) = delete;
  // Waits for the helpers, which end once nothing is left to take.
  ~SubRangeFetch();

  // Fetches `part` of `parts` (the record the parts run with: the parts not
  // done in it are those that will run) through `fetch`, one sub-range a
  // call, and returns once all its sub-ranges are written or it failed. The
  // first error of a sub-range fails the part (no more of it is taken), an
  // error that `Is(stopped)` giving way to any other; an exception of
  // `fetch` is an error of its text.
  assist::Error run(const std::vector<DownloadPart>& parts, const DownloadPart& part,
                    const RangeFetchFn& fetch, const assist::Error& stopped);

 private:
  struct Open;

  void plan(const std::vector<DownloadPart>& parts);
  bool take(Open& open, DownloadPart& range);
  void fetchOne(Open& open, const DownloadPart& range, std::unique_lock<std::mutex>& lock);
  void spare();
  void help();

  const int parallel_;
  std::mutex mu_;
  std::condition_variable done_;
  bool planned_ = false;
  int64_t unstarted_ = 0;      // open parts whose run has not begun
  int64_t untaken_ = 0;        // bytes of the open parts no stream has taken
  int streams_ = 0;            // threads taking sub-ranges
  std::list<Open*> open_;      // parts under way
  std::map<int, int> pieces_;  // part number -> equal sub-ranges, with fewer open parts than streams
  std::vector<std::thread> helpers_;
};

}  // namespace engine
