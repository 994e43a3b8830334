/*
 * Walks an object listing page by page and turns its entries into pool jobs, while the plan's
 * hooks and mapper decide what is refused, skipped, confirmed or held back. The walker gathers the
 * totals, which reach the progress display once listing is over. Late jobs are submitted after the
 * last page, and only then is the pool shut down and the bar waited for. The result depends on
 * both the listing error and the count of failed jobs.
 */
#include "engine/walk.h"

#include <chrono>
#include <utility>
#include <vector>

#include "assist/gofmt.h"
#include "assist/log.h"
#include "concurrent/pool.h"
#include "progress/bar_handle.h"
#include "progress/context.h"

namespace engine {

assist::Result<std::string> SignedObjectsPaging::Next(const Output& page, const Marker& sent) {
  auto next = zek::NextObjectsMarker(page, sent);
  if (next.ok()) return next;
  return assist::Error::New(assist::Sprintf("The listing did not advance past the marker [%s]", sent));
}

namespace {

int64_t costMillis(assist::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(assist::GetUtcNow() - start).count();
}

// One walk's state while it lists.
class Walker {
 public:
  // Keeps references, so the plan and the pool must outlive the walker.
  Walker(const WalkPlan& plan, concurrent::Pool& pool) : spec_(plan), pool_(pool) {}

  // Lists every page; the listing error, if any.
  assist::Error list(ListingPages& pages);
  // Submits the jobs held to run once the listing is done.
  void submitLate();

  // Refused entries are in `count` but not in `stream` or `units`: of ten entries with one skipped
  // and two refused, `count` is 9 and seven became jobs.
  int64_t count = 0;
  int64_t stream = 0;
  int64_t units = 0;

 private:
  // Walks one page's entries; false when the walk was aborted within it.
  bool walkPage(const ListingPages& pages, const zek::ListObjectsOutput& page);
  void entry(const ListingPages& pages, const zek::Content& content);

  const WalkPlan& spec_;
  concurrent::Pool& pool_;
  bool started_ = false;  // a job was submitted
  std::vector<WalkEntry::Job> late_;
};

void Walker::submitLate() {
  for (WalkEntry::Job& job : late_) submitJob(pool_, std::move(job));
  late_.clear();
}

assist::Error Walker::list(ListingPages& pages) {
  const WalkHooks& hooks = spec_.hooks;
  bool stopped = false;
  bool lastPageLogged = false;
  std::string lastMarker;
  assist::Error listErr;
  while (!pages.done() && !hooks.aborted() && !stopped) {
    const assist::TimePoint pageStart = assist::GetUtcNow();
    // Taken before the page is fetched, so the finished line names the marker the last page was
    // asked with.
    lastMarker = pages.marker();
    auto page = pages.next();
    if (!page.ok()) {
      listErr = page.error();
      break;
    }
    assist::DoLog(assist::Level::INFO, "%s", spec_.texts.listed(page->RequestId, costMillis(pageStart)));
    stopped = !walkPage(pages, *page);
    // LastPage logs the end even if the walk was aborted within the last page;
    // LastPageUnlessStopped does not.
    const bool logNow = spec_.finishedLog == FinishedLog::LastPage ||
                        (spec_.finishedLog == FinishedLog::LastPageUnlessStopped && !stopped);
    if (logNow && pages.done()) {
      assist::DoLog(assist::Level::INFO, "%s", spec_.texts.finished(lastMarker));
      lastPageLogged = true;
    }
  }
  if (spec_.finishedLog == FinishedLog::NoListError && !listErr && !lastPageLogged) {
    assist::DoLog(assist::Level::INFO, "%s", spec_.texts.finished(lastMarker));
  }
  return listErr;
}

bool Walker::walkPage(const ListingPages& pages, const zek::ListObjectsOutput& page) {
  for (const zek::Content& content : page.Contents) {
    if (spec_.hooks.aborted()) return false;
    entry(pages, content);
  }
  return true;
}

// The order matters: a refusal comes before the mapper sees the entry, the prompt before accept()
// makes the job, and the totals grow only for entries that passed them all.
void Walker::entry(const ListingPages& pages, const zek::Content& content) {
  const WalkHooks& hooks = spec_.hooks;
  if (hooks.refuse) {
    if (assist::Error refused = pages.check(content.Key)) {
      hooks.refuse(content, refused);
      count += 1;
      return;
    }
  }
  WalkEntry planned = spec_.mapper(content);
  if (planned.skip) return;
  const bool folderMarker = content.Key.ends_with("/");
  // Without matchFolder a key such as "photos/" is not held to the exclusion rules and goes on.
  if ((!folderMarker || spec_.matchFolder) && hooks.excluded(content.Key, content.LastModified)) return;
  if (!spec_.force && !planned.prompt.empty() && !hooks.confirm(planned.prompt)) return;
  WalkEntry::Job job = planned.accept();
  if (!started_ && hooks.beforeFirstJob) hooks.beforeFirstJob();
  started_ = true;
  stream += planned.stream;
  units += planned.units;
  count += 1;
  // Asked only after accept(), so the answer can depend on what that call did.
  if (planned.late && planned.late()) {
    late_.push_back(std::move(job));
    return;
  }
  submitJob(pool_, std::move(job));
}

}  // namespace

assist::Error walkListing(ListingPages* pages, const WalkPlan& plan, concurrent::Pool& pool,
                          progress::SingleBarChan& bar) {
  // With force no prompt can appear, so the bar runs during the listing; otherwise it starts after
  // the last prompt.
  if (plan.force) bar.Start();
  Walker walk(plan, pool);
  // A null `pages` walks nothing and takes the plan's `noLister` as the listing error; the closing
  // steps still run.
  assist::Error listErr = pages ? walk.list(*pages) : plan.noLister;
  // Also runs after a listing error or an abort, since these jobs are already counted, and has to
  // come before the pool shuts down.
  walk.submitLate();
  if (plan.hooks.aborted()) {
    assist::DoLog(
        assist::Level::ERROR,
        "Abort to scan due to unexpected 4xx error, please check the failed manifest files to locate the "
        "root cause");
  }
  assist::DoLog(assist::Level::INFO, "%s", plan.texts.counted(walk.count, walk.stream));
  progress::SetTotalCount(walk.count);
  progress::SetTotalStream(plan.streamTotal ? walk.stream : -1);
  bar.SetTotalCount(walk.units);
  if (!plan.force) bar.Start();
  pool.ShutDown();
  bar.WaitToFinished();
  if (plan.hooks.afterDrain) {
    // An error from this hook takes precedence over the listing error and returns before the end
    // hook is called.
    if (assist::Error err = plan.hooks.afterDrain(listErr)) return err;
  }
  plan.hooks.end(walk.count);
  if (listErr) {
    plan.hooks.logListError(listErr, plan.texts.listFailed);
    return plan.incomplete;
  }
  // A complete listing is not enough: one failed job makes the result `incomplete`.
  return progress::GetFailedCount() < 1 ? assist::Error() : plan.incomplete;
}

}  // namespace engine
