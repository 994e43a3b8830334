// A part of a ranged download fetched as several sub-ranges at once, so that
// an object of fewer parts than streams still keeps its streams busy. The
// part plan, and so the checkpoint, stays as it is: a part is done only when
// every one of its sub-ranges is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "assist/error.h"
#include "engine/checkpoint.h"

namespace command {

// No sub-range is cut shorter than this: below it another request costs
// about what the stream it adds would gain.
inline constexpr int64_t kMinSubRange = 1024 * 1024;

// The streams of each part of `lengths` bytes (one entry a part, in order),
// at most `parallel` in all. Each part has one; when there are fewer parts
// than streams, each spare stream goes to the part whose streams would carry
// the most bytes each, as long as a stream of it carries at least
// kMinSubRange bytes.
std::vector<int> spreadStreams(const std::vector<int64_t>& lengths, int parallel);

// `part` cut into `count` adjacent ranges of nearly equal length (the first
// ones a byte longer), in order, each with the part's number; never more
// ranges than the part has bytes. One range (the part) for a count below 2.
std::vector<DownloadPart> splitPart(const DownloadPart& part, int count);

using RangeFetchFn = std::function<assist::Error(const DownloadPart&)>;

// Runs `fetch` on every range at once, the first on the calling thread and
// each other on a thread of its own, and waits for all of them. Returns the
// first error met, an error that `Is(stopped)` giving way to any other (a
// range that fails may stop the others); an exception of `fetch` becomes an
// error of its text.
assist::Error fetchAtOnce(const std::vector<DownloadPart>& ranges, const RangeFetchFn& fetch,
                          const assist::Error& stopped);

// The sub-range fetch of the parts of one download at `parallel` streams.
// The streams of each open part are planned once, from the record that the
// first part runs with.
class SubRangeFetch {
 public:
  explicit SubRangeFetch(int parallel) : parallel_(parallel) {}

  // Fetches `part` of `parts` through `fetch`: whole, or as its sub-ranges at
  // once when it has spare streams (see fetchAtOnce for the error).
  assist::Error run(const std::vector<DownloadPart>& parts, const DownloadPart& part,
                    const RangeFetchFn& fetch, const assist::Error& stopped);
  // The streams planned for part `partNumber` of `parts` (1 for a part that
  // was done when the plan was made).
  int streamsOf(const std::vector<DownloadPart>& parts, int partNumber);

 private:
  const int parallel_;
  std::once_flag planned_;
  std::map<int, int> streams_;  // part number -> streams, for the parts open when planned
};

}  // namespace command
