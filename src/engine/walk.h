// The one walk from a listing to object jobs: a folder download, copy, move
// or share download lists its prefix page by page while a job pool works on
// the objects already listed.
//
// The walk owns what every such run does alike: the abort checks per page
// and per entry, the refusal of listed keys outside the prefix, the filters
// (folder markers only with -mf), the confirmation, the submission and
// booking of each job, the page, end and abort logs, the totals of the
// progress counters and bar, the drain of the pool and the run's end
// metrics. A run brings only an EntryMapper (what one listed key becomes)
// and the texts and callbacks of its command.
//
//   ObjectListingPages pages(*client, input);
//   WalkPlan plan = ...;  // texts, hooks, mapper
//   return walkListing(&pages, plan, *pool, *bar);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "engine/console.h"
#include "engine/job_result.h"
#include "zek/model.h"
#include "zek/pager.h"

namespace concurrent {
class Pool;
}
namespace progress {
class SingleBarChan;
}

namespace engine {

// One listing walked page by page.
class ListingPages {
 public:
  virtual ~ListingPages() = default;
  // True once the last page was handed out or the listing failed.
  virtual bool done() const = 0;
  // The marker the next page is asked for with.
  virtual std::string marker() const = 0;
  virtual assist::Result<zek::ListObjectsOutput> next() = 0;
  // Empty when a listed key lies under the prefix asked for; else its refusal.
  virtual assist::Error check(const std::string& key) const = 0;
};

// The pages of a ListObjects walk (zek::ObjectPager).
class ObjectListingPages : public ListingPages {
 public:
  ObjectListingPages(const zek::ZekClient& client, zek::ListObjectsInput input)
      : pager_(client, std::move(input)) {}
  bool done() const override { return pager_.done(); }
  std::string marker() const override { return pager_.marker(); }
  assist::Result<zek::ListObjectsOutput> next() override { return pager_.Next(); }
  assist::Error check(const std::string& key) const override { return pager_.check(key); }

 private:
  zek::ObjectPager pager_;
};

// A listing through signed URLs: `list` fetches the page that starts after
// a marker ("" for the first). The same marker rule as ListObjects: a
// truncated page goes on from its NextMarker, else from its last key; a
// marker that does not advance ends the walk with an error.
using SignedPageLister = std::function<assist::Result<zek::ListObjectsOutput>(const std::string& marker)>;

struct SignedListInput {
  std::string Prefix;
  std::string Marker;
};

struct SignedObjectsPaging {
  using Client = SignedPageLister;
  using Input = SignedListInput;
  using Output = zek::ListObjectsOutput;
  using Marker = std::string;
  static assist::Result<Output> List(const Client& list, const Input& input) { return list(input.Marker); }
  static Marker Get(const Input& input) { return input.Marker; }
  static void Set(Input& input, const Marker& marker) { input.Marker = marker; }
  static assist::Result<Marker> Next(const Output& page, const Marker& sent);
};

class SignedListingPages : public ListingPages {
 public:
  SignedListingPages(SignedPageLister list, const std::string& prefix)
      : pager_(std::move(list), {prefix, ""}) {}
  bool done() const override { return pager_.done(); }
  std::string marker() const override { return pager_.marker(); }
  assist::Result<zek::ListObjectsOutput> next() override { return pager_.Next(); }
  assist::Error check(const std::string& key) const override { return pager_.check(key); }

 private:
  zek::Pager<SignedObjectsPaging> pager_;
};

// What the walk makes of one listed key (see EntryMapper).
struct WalkEntry {
  using Job = std::function<JobResult()>;
  // Nothing to do for this key; it is not counted.
  bool skip = false;
  // The question asked unless -f; empty: never asked.
  Question prompt;
  // Added to the run's total stream and to the bar's total.
  int64_t stream = 0;
  int64_t units = 0;
  // Called in the walk's thread once the key passed the filters and the
  // question: the job to run (it may claim what only one key may have).
  std::function<Job()> accept;
  // Optional, asked once accept made the job: true where the job is to
  // run only once the listing is done (after every job of the listing was
  // submitted, in listing order among such jobs).
  std::function<bool()> late;
};
// Called for every listed key that was not refused, before the filters.
using EntryMapper = std::function<WalkEntry(const zek::Content&)>;

// When the "finished" line of the listing is logged.
enum class FinishedLog {
  LastPage,               // once the last page was listed
  LastPageUnlessStopped,  // once the last page was listed and walked to its end
  NoListError,            // after the walk, unless the listing failed
};

// The exact texts of one kind of walk.
struct WalkTexts {
  std::function<std::string(const std::string& requestId, int64_t costMillis)> listed;
  std::function<std::string(const std::string& marker)> finished;
  std::function<std::string(int64_t count, int64_t stream)> counted;
  // The context of a failed listing.
  std::string listFailed;
};

// What the walk needs of its command.
struct WalkHooks {
  std::function<bool()> aborted;
  // Books a listed key outside the prefix; none: such keys go to the mapper.
  std::function<void(const zek::Content&, const assist::Error&)> refuse;
  // True when the filters leave out a key.
  std::function<bool(const std::string& key, assist::TimePoint lastModified)> excluded;
  std::function<bool(const Question& question)> confirm;
  std::function<void(const assist::Error& err, const std::string& context)> logListError;
  // The run's end metrics with the number of listed objects.
  std::function<void(int64_t count)> end;
  // Optional, after the pool drained: an error ends the run with it at once
  // (no end metrics).
  std::function<assist::Error(const assist::Error& listErr)> afterDrain;
  // Optional, once, in the walk's thread, just before the first job is
  // submitted: what a run writes only when its listing found something to
  // do (the destination's folder objects), so that an empty or missing
  // prefix, or one whose every key was filtered out or declined, writes
  // nothing.
  std::function<void()> beforeFirstJob;
};

struct WalkPlan {
  bool matchFolder = false;  // -mf: the filters apply to folder markers too
  bool force = false;        // -f: no questions, the bar starts at once
  // The total stream is set from the entries; else it is unknown (-1).
  bool streamTotal = true;
  FinishedLog finishedLog = FinishedLog::LastPage;
  WalkTexts texts;
  WalkHooks hooks;
  EntryMapper mapper;
  // The listing error when there are no pages to walk.
  assist::Error noLister;
  // The error of a run whose listing failed or that has a failed object.
  assist::Error incomplete;
};

// Walks `pages` (null: the listing fails with plan.noLister), runs the jobs
// on `pool` and waits for them. Shuts `pool` down.
assist::Error walkListing(ListingPages* pages, const WalkPlan& plan, concurrent::Pool& pool,
                          progress::SingleBarChan& bar);

}  // namespace engine
