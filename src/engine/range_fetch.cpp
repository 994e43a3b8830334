#include "engine/range_fetch.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace command {

std::vector<int> spreadStreams(const std::vector<int64_t>& lengths, int parallel) {
  std::vector<int> streams(lengths.size(), 1);
  if (lengths.empty() || static_cast<int64_t>(lengths.size()) >= parallel) return streams;
  for (int64_t spare = parallel - static_cast<int64_t>(lengths.size()); spare > 0; --spare) {
    size_t best = lengths.size();
    int64_t bestEach = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      const int64_t each = lengths[i] / streams[i];
      if (lengths[i] / (streams[i] + 1) < kMinSubRange || each <= bestEach) continue;
      best = i;
      bestEach = each;
    }
    if (best == lengths.size()) break;
    ++streams[best];
  }
  return streams;
}

std::vector<DownloadPart> splitPart(const DownloadPart& part, int count) {
  const int64_t length = part.RangeEnd - part.RangeStart + 1;
  const int64_t n = std::clamp<int64_t>(count, 1, std::max<int64_t>(length, 1));
  std::vector<DownloadPart> ranges;
  ranges.reserve(static_cast<size_t>(n));
  int64_t start = part.RangeStart;
  for (int64_t i = 0; i < n; ++i) {
    DownloadPart range = part;
    range.RangeStart = start;
    range.RangeEnd = start + length / n + (i < length % n ? 1 : 0) - 1;
    start = range.RangeEnd + 1;
    ranges.push_back(range);
  }
  return ranges;
}

namespace {

// The error a set of ranges gives: the first met, a stop giving way to any
// other.
class FirstError {
 public:
  explicit FirstError(const assist::Error& stopped) : stopped_(stopped) {}
  void add(const assist::Error& err) {
    if (!err) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_ || (first_.Is(stopped_) && !err.Is(stopped_))) first_ = err;
  }
  assist::Error get() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  const assist::Error& stopped_;
  std::mutex mu_;
  assist::Error first_;
};

}  // namespace

assist::Error fetchAtOnce(const std::vector<DownloadPart>& ranges, const RangeFetchFn& fetch,
                          const assist::Error& stopped) {
  FirstError first(stopped);
  const auto one = [&](const DownloadPart& range) {
    try {
      first.add(fetch(range));
    } catch (const std::exception& e) {
      first.add(assist::Error::New(e.what()));
    }
  };
  // Ranges that found no thread of their own run on this one after the first.
  std::vector<const DownloadPart*> here;
  {
    std::vector<std::jthread> threads;
    threads.reserve(ranges.size());
    for (size_t i = 1; i < ranges.size(); ++i) {
      try {
        threads.emplace_back([&one, range = &ranges[i]] { one(*range); });
      } catch (const std::system_error&) {
        here.push_back(&ranges[i]);
      }
    }
    if (!ranges.empty()) one(ranges[0]);
    for (const DownloadPart* range : here) one(*range);
  }
  return first.get();
}

int SubRangeFetch::streamsOf(const std::vector<DownloadPart>& parts, int partNumber) {
  std::call_once(planned_, [&] {
    std::vector<int64_t> lengths;
    std::vector<int> numbers;
    for (const DownloadPart& part : parts) {
      if (part.IsCompleted) continue;
      lengths.push_back(part.RangeEnd - part.RangeStart + 1);
      numbers.push_back(part.PartNumber);
    }
    const std::vector<int> streams = spreadStreams(lengths, parallel_);
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i] > 1) streams_[numbers[i]] = streams[i];
    }
  });
  const auto it = streams_.find(partNumber);
  return it == streams_.end() ? 1 : it->second;
}

assist::Error SubRangeFetch::run(const std::vector<DownloadPart>& parts, const DownloadPart& part,
                                 const RangeFetchFn& fetch, const assist::Error& stopped) {
  const int streams = streamsOf(parts, part.PartNumber);
  if (streams < 2) return fetch(part);
  return fetchAtOnce(splitPart(part, streams), fetch, stopped);
}

}  // namespace command
