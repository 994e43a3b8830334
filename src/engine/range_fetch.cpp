#include "engine/range_fetch.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "engine/part_plan.h"

namespace command {

int64_t subRangeLength(int64_t left, int64_t untaken, int parallel) {
  if (left <= 0) return 0;
  int64_t n = std::max(untaken / std::max(parallel, 1), kMinSubRange);
  if (left - n < kMinSubRange) n = left;
  return n;
}

// A part under way: what of it is taken, being fetched, and how it went.
struct SubRangeFetch::Open {
  DownloadPart part;
  int64_t next = 0;  // the first byte not taken
  int running = 0;   // sub-ranges being fetched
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
  const int64_t n = subRangeLength(open.left(), untaken_, parallel_);
  if (n == 0) return false;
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
  for (int64_t pending = ceilDiv(std::max<int64_t>(untaken_, 0), kMinSubRange);
       pending > 0 && streams_ < std::max(parallel_, 1); --pending) {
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

assist::Error SubRangeFetch::run(const std::vector<DownloadPart>& parts, const DownloadPart& part,
                                 const RangeFetchFn& fetch, const assist::Error& stopped) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!planned_) {
    planned_ = true;
    for (const DownloadPart& p : parts) {
      if (p.IsCompleted) continue;
      ++unstarted_;
      untaken_ += p.RangeEnd - p.RangeStart + 1;
    }
  }
  Open open;
  open.part = part;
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

}  // namespace command
