// The one listing-to-jobs walk against the emulator, through both listers
// (ListObjects and a lister of signed pages): every listed key once, keys
// outside the prefix refused, listings that fail or stop advancing, the
// filters and questions, an abort between pages, and the end of the run.
#include "engine/walk.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/emulator.h"
#include "zek/client.h"

namespace command {

using engine::EntryMapper;
using engine::JobResult;
using engine::ListingPages;
using engine::ObjectListingPages;
using engine::Outcome;
using engine::SignedListingPages;
using engine::SignedPageLister;
using engine::WalkEntry;
using engine::walkListing;
using engine::WalkPlan;
namespace {

using assist::Error;

// Both values lead to the same ListObjects call in the end; they differ in the class that turns
// its answers into pages, so a case run under each must give the same walk.
enum class Lister { Objects, Signed };

const char* name(Lister lister) {
  return lister == Lister::Objects ? "objects" : "signed";
}

// Each test stores keys in the emulator, builds a listing with pages() and a plan with plan(),
// runs them through walk(), and then compares the lists that the plan's hooks filled. The hooks
// capture this fixture by pointer, so a plan must not outlive it.
class WalkTest : public zektest::EmulatorBucketSuite<WalkTest> {
 public:
  // Unsigned requests serve the listings with foreign entries.
  static testsupport::EmulatorOptions Options() {
    testsupport::EmulatorOptions options;
    options.allowAnonymous = true;
    return options;
  }

 protected:
  // The tests also call this by hand before each case of a loop, since gtest runs it only once per
  // test. Whatever a case records or switches has to be put back here, or the next case's exact
  // comparisons would see it.
  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    progress::ResetContext();
    aborted_ = false;
    answer_ = true;
    // The sets and the vectors are cleared in two loops because a braced list of pointers needs a
    // single element type.
    for (auto* keys : {&excluded_, &skipped_, &ran_}) keys->clear();
    for (auto* keys : {&refused_, &mapped_, &asked_, &accepted_, &listErrors_}) keys->clear();
    ended_.clear();
  }

  // The pages of the prefix "p/" of "bkt", `maxKeys` keys a page.
  std::unique_ptr<ListingPages> pages(Lister lister, int maxKeys, const std::string& delimiter = "") {
    zek::ListObjectsInput input;
    input.Bucket = "bkt";
    input.Prefix = "p/";
    input.Delimiter = delimiter;
    input.MaxKeys = maxKeys;
    if (lister == Lister::Objects) return std::make_unique<ObjectListingPages>(client_, input);
    const zek::ZekClient* client = &client_;
    // The input is captured by value because the callable outlives this call. Each page starts
    // from a fresh copy in which only the marker changes, so prefix, delimiter and page size stay
    // the same for the whole listing.
    SignedPageLister list = [client, input](const std::string& marker) {
      zek::ListObjectsInput page = input;
      page.Marker = marker;
      return client->ListObjects(page);
    };
    // The callable hides its input, so the prefix is handed over separately; it must equal the
    // input.Prefix set above.
    return std::make_unique<SignedListingPages>(std::move(list), "p/");
  }

  // A plan whose hooks and mapper write down what the walk asked of them;
  // every accepted key becomes a job that books a done object of its size.
  WalkPlan plan() {
    WalkPlan s;
    // No questions by default: a test that wants confirm to be called has to set force to false on
    // its own copy of the plan.
    s.force = true;
    s.texts.listed = [](const std::string& requestId, int64_t) { return "listed " + requestId; };
    s.texts.finished = [](const std::string& marker) { return "finished " + marker; };
    s.texts.counted = [](int64_t count, int64_t) { return "counted " + std::to_string(count); };
    s.texts.listFailed = "the listing failed";
    s.hooks.aborted = [this] { return aborted_; };
    s.hooks.refuse = [this](const zek::Content& c, const Error&) { refused_.push_back(c.Key); };
    s.hooks.excluded = [this](const std::string& key, assist::TimePoint) { return excluded_.count(key) > 0; };
    s.hooks.confirm = [this](const engine::Question& question) {
      asked_.push_back(question.text());
      return answer_;
    };
    s.hooks.logListError = [this](const Error& err, const std::string& context) {
      listErrors_.push_back(context + ": " + err.Text());
    };
    s.hooks.end = [this](int64_t count) { ended_.push_back(count); };
    s.mapper = [this](const zek::Content& c) {
      mapped_.push_back(c.Key);
      WalkEntry entry;
      entry.skip = skipped_.count(c.Key) > 0;
      // A key ending in a slash keeps its prompt unset, which is why such keys are accepted even
      // when answer_ is false.
      if (!c.Key.ends_with("/")) entry.prompt = engine::Question("take %s?", c.Key);
      entry.stream = c.Size;
      // Units differ from the stream size on purpose of the sums: p/a has stream 3 and units 4, so
      // five such keys give 15 in one and 20 in the other, and a mix-up of the two shows in the
      // totals.
      entry.units = c.Size + 1;
      const std::string key = c.Key;
      const int64_t size = c.Size;
      // Key and size are copied because the job runs later, when the listed entry may be gone.
      // accepted_ is filled without a lock and compared in listing order, so accept must be called
      // for one key after another; only the inner job runs on the pool.
      entry.accept = [this, key, size] {
        accepted_.push_back(key);
        return WalkEntry::Job([this, key, size] {
          std::lock_guard<std::mutex> lock(ranMutex_);
          ran_.insert(key);
          return JobResult{Outcome::Done, size, 1};
        });
      };
      return entry;
    };
    // The two errors go different ways: noLister ends up in the logged text when the listing is
    // null, while incomplete is what the walk returns for any listing that did not reach its end.
    s.noLister = Error::New("no lister");
    s.incomplete = Error::New("incomplete");
    return s;
  }

  // The tests read ran_ without the lock once this returns, so no job may still be running by
  // then.
  Error walk(ListingPages* listing, const WalkPlan& s) {
    auto pool = concurrent::NewRoutinePool(3, 100);
    auto bar = progress::NewSingleBarChanFor(false);
    return walkListing(listing, s, *pool, *bar);
  }

  // The listing requests the emulator met.
  int listRequests() {
    // A GET with an empty key addresses the bucket rather than an object, so it counts as a
    // listing. The PUTs that filled the bucket fall out by their method.
    int n = 0;
    for (const auto& r : emu_->Journal()) n += r.method == "GET" && r.key.empty() ? 1 : 0;
    return n;
  }

  void putAll(const std::vector<std::string>& keys) {
    for (const auto& k : keys) Put(k, k);  // each key's size is its length
  }

  bool aborted_ = false;
  bool answer_ = true;
  std::set<std::string> excluded_, skipped_;
  std::vector<std::string> refused_, mapped_, asked_, accepted_, listErrors_;
  std::vector<int64_t> ended_;
  // Guards ran_ alone, the one record that the jobs write from the pool's threads.
  std::mutex ranMutex_;
  std::set<std::string> ran_;
};

// Kept in listing order, since mapped_ and accepted_ are compared with it element by element. Each
// key is three bytes long, hence the stream sums of 15.
const std::vector<std::string> kKeys = {"p/a", "p/b", "p/c", "p/d", "p/e"};

TEST_F(WalkTest, EveryListedKeyBecomesOneBookedJob) {
  struct Case {
    const char* what;
    int maxKeys;
    std::string delimiter;  // with one, the pages carry NextMarker
    std::string rule;       // served on the first listing
    int requests;
  };
  // Five keys at two a page take three requests (2 + 2 + 1). In the last case the first page is
  // cut after two keys and the second brings the other three. Without NextMarker the walk has to
  // go on from the last key it got. The delimiter folds nothing away, as no key has a slash after
  // "p/".
  const std::vector<Case> cases = {
      {"one page", 1000, "", "", 1},
      {"pages without NextMarker", 2, "", "", 3},
      {"pages with NextMarker", 2, "/", "", 3},
      {"a truncated page that names no marker", 1000, "", R"({"method":"GET","truncate_listing":2})", 2},
  };
  for (Lister lister : {Lister::Objects, Lister::Signed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(lister)) + ", " + c.what);
      SetUp();
      putAll(kKeys);
      Put("q/outside");
      emu_->ClearJournal();
      if (!c.rule.empty()) emu_->AddRule(c.rule);
      auto listing = pages(lister, c.maxKeys, c.delimiter);
      EXPECT_FALSE(walk(listing.get(), plan()));
      EXPECT_EQ(mapped_, kKeys);
      EXPECT_EQ(accepted_, kKeys);
      EXPECT_EQ(ran_, std::set<std::string>(kKeys.begin(), kKeys.end()));
      EXPECT_EQ(listRequests(), c.requests);
      EXPECT_TRUE(asked_.empty());  // -f
      EXPECT_EQ(progress::GetSucceedCount(), 5);
      EXPECT_EQ(progress::GetSucceedStream(), 15);
      EXPECT_EQ(progress::GetTotalCount(), 5);
      EXPECT_EQ(progress::GetTotalStream(), 15);
      EXPECT_EQ(ended_, std::vector<int64_t>{5});
      EXPECT_TRUE(listErrors_.empty());
    }
  }
}

TEST_F(WalkTest, HostileListingsAreRefusedOrEndTheRunIncomplete) {
  // The second page of two keys a page: p/a again (behind the marker p/b),
  // truncated and naming no marker, so the walk cannot go on.
  const std::string stuckPage =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name><Prefix>p/</Prefix>"
      "<Marker>p/b</Marker><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated><Contents><Key>p/a</Key>"
      "<Size>3</Size></Contents></ListBucketResult>";
  // Only the second listing gets this body; the first one is real and ends at p/b. As the rule
  // serves once, a walk that wrongly went on would meet real pages again and show up in the
  // request count.
  nlohmann::json stuckRule = {{"method", "GET"}, {"bucket", "bkt"}, {"key", ""},
                              {"attempt", 2},    {"times", 1},      {"reply_body", stuckPage}};
  for (Lister lister : {Lister::Objects, Lister::Signed}) {
    SCOPED_TRACE(name(lister));
    {
      SCOPED_TRACE("keys outside the prefix");
      SetUp();
      putAll({"p/a", "p/b", "q/x", "r"});
      ASSERT_FALSE(emu_->ServeForeignEntries("", "Contents", "ListBucketResult").empty());
      auto listing = pages(lister, 1000);
      EXPECT_FALSE(walk(listing.get(), plan()));
      EXPECT_EQ(refused_, (std::vector<std::string>{"q/x", "r"}));
      EXPECT_EQ(mapped_, (std::vector<std::string>{"p/a", "p/b"}));
      EXPECT_EQ(progress::GetTotalCount(), 4);  // the refused keys count as items of the run
      // Two refused keys and two jobs: the end hook gets the same count as the total.
      EXPECT_EQ(ended_, std::vector<int64_t>{4});
    }
    {
      SCOPED_TRACE("without a refusal the mapper judges them");
      SetUp();
      putAll({"p/a", "q/x"});
      ASSERT_FALSE(emu_->ServeForeignEntries("", "Contents", "ListBucketResult").empty());
      WalkPlan s = plan();
      s.hooks.refuse = nullptr;
      auto listing = pages(lister, 1000);
      EXPECT_FALSE(walk(listing.get(), s));
      EXPECT_EQ(mapped_, (std::vector<std::string>{"p/a", "q/x"}));
    }
    {
      SCOPED_TRACE("a marker that does not advance");
      SetUp();
      putAll(kKeys);
      emu_->AddRule(stuckRule.dump());
      auto listing = pages(lister, 2);
      // The caller gets only the plan's general error; the cause goes to logListError, checked
      // below.
      EXPECT_EQ(walk(listing.get(), plan()).Text(), "incomplete");
      // The stuck page is still walked; nothing after it is asked for.
      EXPECT_EQ(mapped_, (std::vector<std::string>{"p/a", "p/b", "p/a"}));
      EXPECT_EQ(listRequests(), 2);
      ASSERT_EQ(listErrors_.size(), 1u);
      EXPECT_NE(listErrors_[0].find("the listing failed: "), std::string::npos) << listErrors_[0];
      // Each lister words the failure its own way, but both name p/b, the marker the second page
      // was asked with. That page's last key, p/a, sorts before it.
      const std::string want = lister == Lister::Signed ? "The listing did not advance past the marker [p/b]"
                                                        : "does not advance past marker [p/b]";
      EXPECT_NE(listErrors_[0].find(want), std::string::npos) << listErrors_[0];
      // p/a is counted twice, as the walk does not merge keys that repeat across pages.
      EXPECT_EQ(ended_, std::vector<int64_t>{3});
    }
    {
      SCOPED_TRACE("a listing that fails after its first page");
      SetUp();
      putAll(kKeys);
      emu_->AddRule(R"({"method":"GET","key":"","attempt":2,"status":500,"code":"InternalError"})");
      auto listing = pages(lister, 2);
      EXPECT_EQ(walk(listing.get(), plan()).Text(), "incomplete");
      // The jobs of the first page still run to their end.
      EXPECT_EQ(ran_, (std::set<std::string>{"p/a", "p/b"}));
      EXPECT_EQ(progress::GetSucceedCount(), 2);
      ASSERT_EQ(listErrors_.size(), 1u);
      EXPECT_EQ(ended_, std::vector<int64_t>{2});
    }
  }
  // Clears what the last case of the loop logged, so that exactly one error is expected below.
  SetUp();
  // A null listing is a valid argument: the walk reports it through the log hook and returns
  // incomplete instead of reading pages.
  EXPECT_EQ(walk(nullptr, plan()).Text(), "incomplete");
  ASSERT_EQ(listErrors_.size(), 1u);
  EXPECT_EQ(listErrors_[0], "the listing failed: no lister");
}

TEST_F(WalkTest, FiltersAndQuestionsChooseTheJobs) {
  // Every key is left out by the filters; a folder marker only with -mf.
  // Markers are never asked about.
  struct Case {
    const char* what;
    bool matchFolder, force, answer;
    std::set<std::string> excluded, skipped;
    std::vector<std::string> asked, accepted;
  };
  // The folder marker is in the set too, so the first case shows that without matchFolder the
  // filter's verdict on p/d/ has no effect.
  const std::set<std::string> all = {"p/a", "p/d/", "p/z"};
  const std::vector<Case> cases = {
      {"filters leave out files", false, true, true, all, {}, {}, {"p/d/"}},
      {"and markers with -mf", true, true, true, all, {}, {}, {}},
      {"questions without -f",
       false,
       false,
       true,
       {},
       {},
       {"take p/a?", "take p/z?"},
       {"p/a", "p/d/", "p/z"}},
      {"a no leaves a key out", false, false, false, {}, {}, {"take p/a?", "take p/z?"}, {"p/d/"}},
      {"a skip is neither filtered nor asked",
       false,
       false,
       true,
       {},
       {"p/a"},
       {"take p/z?"},
       {"p/d/", "p/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    putAll({"p/a", "p/d/", "p/z"});
    // These must follow SetUp, which empties both sets and resets the answer.
    excluded_ = c.excluded;
    skipped_ = c.skipped;
    answer_ = c.answer;
    WalkPlan s = plan();
    s.matchFolder = c.matchFolder;
    s.force = c.force;
    auto listing = pages(Lister::Objects, 1000);
    EXPECT_FALSE(walk(listing.get(), s));
    EXPECT_EQ(asked_, c.asked);
    EXPECT_EQ(accepted_, c.accepted);
    // Keys that are filtered out, declined or skipped do not enter the total, unlike refused keys,
    // which do.
    EXPECT_EQ(progress::GetTotalCount(), static_cast<int64_t>(c.accepted.size()));
    EXPECT_EQ(ran_, std::set<std::string>(c.accepted.begin(), c.accepted.end()));
  }
}

TEST_F(WalkTest, AnAbortStopsTheWalkWithinAndBetweenPages) {
  for (const std::string& abortAt : {std::string("p/b"), std::string("p/c")}) {
    SCOPED_TRACE("abort after " + abortAt);
    SetUp();
    putAll(kKeys);
    emu_->ClearJournal();
    WalkPlan s = plan();
    // The wrapper needs its own copy of the recording mapper; calling s.mapper from inside would
    // call the wrapper itself without end.
    const EntryMapper map = s.mapper;
    s.mapper = [&, map](const zek::Content& c) {
      WalkEntry entry = map(c);
      // The flag goes up after the entry is mapped, so the key at hand still becomes a job: two
      // jobs run for p/b and three for p/c.
      if (c.Key == abortAt) aborted_ = true;
      return entry;
    };
    auto listing = pages(Lister::Objects, 2);
    // An abort is no error: the walk returns an empty one although keys are left.
    EXPECT_FALSE(walk(listing.get(), s));
    // p/b ends the first page: no second page is asked for. p/c opens the
    // second: p/d is never walked.
    EXPECT_EQ(listRequests(), abortAt == "p/b" ? 1 : 2);
    EXPECT_EQ(mapped_.back(), abortAt);
    EXPECT_EQ(ran_.size(), mapped_.size());
  }
}

TEST_F(WalkTest, StreamTotalsAndTheWorkAfterTheDrain) {
  putAll({"p/a", "p/bb"});
  WalkPlan s = plan();
  s.streamTotal = false;
  // Starts at a value no count can have, so a hook that never ran cannot pass for one that saw
  // zero jobs.
  int64_t doneAtDrain = -1;
  s.hooks.afterDrain = [&](const Error& listErr) {
    EXPECT_FALSE(listErr);
    doneAtDrain = progress::GetSucceedCount();
    return Error::New("clean-up failed");
  };
  auto listing = pages(Lister::Objects, 1000);
  // The listing itself succeeded, so the hook's error becomes the result of the walk.
  EXPECT_EQ(walk(listing.get(), s).Text(), "clean-up failed");
  EXPECT_EQ(doneAtDrain, 2);    // every job ran before it
  EXPECT_TRUE(ended_.empty());  // and no end metrics after it
  // With streamTotal off the total stays unknown at -1, while the finished bytes are still summed:
  // 3 for p/a and 4 for p/bb.
  EXPECT_EQ(progress::GetTotalStream(), -1);
  EXPECT_EQ(progress::GetSucceedStream(), 7);
}

}  // namespace
}  // namespace command
