#include "engine/range_fetch.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "engine/part_plan.h"

namespace engine {

int64_t subRangeLength(int64_t left, int64_t untaken, int parallel) {
  if (left <= 0) return 0;
  int64_t n = std::max(untaken / std::max(parallel, 1), kMinSubRange);
  if (left - n < kMinSubRange) n = left;
  return n;
}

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

// A part under way: what of it is taken, being fetched, and how it went.
struct SubRangeFetch::Open {
  DownloadPart part;
  int64_t next = 0;  // the first byte not taken
  int running = 0;   // sub-ranges being fetched
  int pieces = 0;    // equal sub-ranges left to take; 0: as subRangeLength says
  bool failed = false;
  const RangeFetchFn* fetch = nullptr;
  const assist::Error* stopped = nullptr;
  assist::Error err;

  int64_t left() const { return failed ? 0 : part.RangeEnd + 1 - next; }
};

SubRangeFetch::~SubRangeFetch() {
  for (std::thread& t : helpers_) t.join();
}

// Takes the next sub-range of `open` into `range`; false when none is left.
bool SubRangeFetch::take(Open& open, DownloadPart& range) {
  if (open.left() <= 0) return false;
  const int64_t n = open.pieces > 0 ? ceilDiv(open.left(), open.pieces--)
                                    : subRangeLength(open.left(), untaken_, parallel_);
  range = open.part;
  range.RangeStart = open.next;
  range.RangeEnd = open.next + n - 1;
  open.next += n;
  untaken_ -= n;
  ++open.running;
  return true;
}

// Fetches a taken sub-range without the lock and books how it went.
void SubRangeFetch::fetchOne(Open& open, const DownloadPart& range, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  assist::Error err;
  try {
    err = (*open.fetch)(range);
  } catch (const std::exception& e) {
    err = assist::Error::New(e.what());
  }
  lock.lock();
  if (err) {
    if (!open.err || (open.err.Is(*open.stopped) && !err.Is(*open.stopped))) open.err = err;
    // A failed part is not taken further: its other sub-ranges would be
    // fetched again with it anyway.
    untaken_ -= open.left();
    open.failed = true;
  }
  if (--open.running == 0) done_.notify_all();
}

// Once every open part is under way, puts helpers on the streams no part
// uses while sub-ranges are left to take.
void SubRangeFetch::spare() {
  if (unstarted_ > 0) return;
  int64_t pending = 0;  // sub-ranges left to take, about
  for (const Open* open : open_) {
    pending += open->left() <= 0 ? 0 : open->pieces > 0 ? open->pieces : ceilDiv(open->left(), kMinSubRange);
  }
  for (; pending > 0 && streams_ < std::max(parallel_, 1); --pending) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      return;  // the streams there are do it
    }
    ++streams_;
  }
}

void SubRangeFetch::help() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    Open* most = nullptr;
    for (Open* open : open_) {
      if (open->left() > 0 && (!most || open->left() > most->left())) most = open;
    }
    DownloadPart range;
    if (!most || !take(*most, range)) break;
    fetchOne(*most, range, lock);
  }
  --streams_;
}

void SubRangeFetch::plan(const std::vector<DownloadPart>& parts) {
  planned_ = true;
  std::vector<int64_t> lengths;
  for (const DownloadPart& p : parts) {
    if (p.IsCompleted) continue;
    lengths.push_back(p.RangeEnd - p.RangeStart + 1);
    untaken_ += lengths.back();
  }
  unstarted_ = static_cast<int64_t>(lengths.size());
  if (unstarted_ >= parallel_) return;
  const std::vector<int> streams = spreadStreams(lengths, parallel_);
  size_t i = 0;
  for (const DownloadPart& p : parts) {
    if (!p.IsCompleted) pieces_[p.PartNumber] = streams[i++];
  }
}

assist::Error SubRangeFetch::run(const std::vector<DownloadPart>& parts, const DownloadPart& part,
                                 const RangeFetchFn& fetch, const assist::Error& stopped) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!planned_) plan(parts);
  Open open;
  open.part = part;
  const auto pieces = pieces_.find(part.PartNumber);
  open.pieces = pieces == pieces_.end() ? 0 : pieces->second;
  open.next = part.RangeStart;
  open.fetch = &fetch;
  open.stopped = &stopped;
  open_.push_back(&open);
  --unstarted_;
  ++streams_;
  // The part's own first sub-range is taken before any helper can.
  DownloadPart range;
  bool more = take(open, range);
  spare();
  while (more) {
    fetchOne(open, range, lock);
    more = take(open, range);
  }
  --streams_;
  spare();
  done_.wait(lock, [&] { return open.running == 0; });
  open_.remove(&open);
  return open.err;
}

}  // namespace engine
