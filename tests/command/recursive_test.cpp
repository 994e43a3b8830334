// Filters, time ranges and the recursive listings of the command base; the
// listings and bucket probes run against the local service emulator.
#include "command/recursive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assist/timeutil.h"
#include "command/config_file.h"
#include "command/listing.h"
#include "command/result.h"
#include "command/test_util.h"
#include "concurrent/pool.h"
#include "engine/settings.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "zek/client.h"

namespace command {

using engine::getErrorInfo;

using assist::CheckBucketStatusError;
using assist::Error;
using assist::InvalidArgsError;
using assist::UncompeletedError;
namespace {

// Goes through the same UnixSeconds call that gives the expected limits below, so a probed time
// and a range limit can be compared to the second.
assist::TimePoint At(int y, int mo, int d, int h, int mi, int s) {
  return assist::FromUnixSeconds(assist::UnixSeconds(y, mo, d, h, mi, s));
}

TEST(TimeRangeTest, Bounds) {
  RecursionTestCommand cmd;
  // A date without a time of day stands for midnight at its start. The upper limit therefore takes
  // in just the first second of December 31: 00:00:00 still matches, 00:00:01 does not. Both
  // limits belong to the range.
  cmd.rec_.timeRange = "20200101-20201231";
  ASSERT_TRUE(cmd.rec_.checkTimeRange());
  EXPECT_EQ(assist::UnixSeconds(2020, 1, 1, 0, 0, 0), cmd.rec_.gt);
  EXPECT_EQ(assist::UnixSeconds(2020, 12, 31, 0, 0, 0), cmd.rec_.lt);
  EXPECT_TRUE(cmd.rec_.matchLastModifiedTime(At(2020, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(cmd.rec_.matchLastModifiedTime(At(2020, 12, 31, 0, 0, 0)));
  EXPECT_FALSE(cmd.rec_.matchLastModifiedTime(At(2020, 12, 31, 0, 0, 1)));
  EXPECT_FALSE(cmd.rec_.matchLastModifiedTime(At(2019, 12, 31, 23, 59, 59)));

  // A star leaves its side of the range open. The same command is used again on purpose: had the
  // limits of 2020 survived the second check, both 1970 and 2200 would be refused.
  cmd.rec_.timeRange = "*-*";
  ASSERT_TRUE(cmd.rec_.checkTimeRange());
  EXPECT_TRUE(cmd.rec_.matchLastModifiedTime(At(1970, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(cmd.rec_.matchLastModifiedTime(At(2200, 1, 1, 0, 0, 0)));

  cmd.rec_.timeRange = "";
  EXPECT_TRUE(cmd.rec_.checkTimeRange());
  EXPECT_TRUE(cmd.rec_.matchLastAccessTime(At(1900, 1, 1, 0, 0, 0)));
}

TEST(TimeRangeTest, Refusals) {
  struct Case {
    std::string range;
    std::string suffix;  // end of the printed line
  };
  // The first two rows do not split into exactly two parts: one has two dashes, the other none. In
  // the third both dates are valid and just their order is wrong. The last two suffixes stop after
  // the comma, which leaves the wording of the parse detail free.
  const Case cases[] = {
      {"2020-01-01", "is not well-formed, must be time1-time2\n"},
      {"2020", "is not well-formed, must be time1-time2\n"},
      {"20210101-20200101", "is not well-formed, start time greater than end time.\n"},
      {"2020x-*", "is not well-formed, "},
      {"202001010000000-*", "is not well-formed, "},  // more than 14 characters
  };
  for (const auto& c : cases) {
    RecursionTestCommand cmd;
    cmd.rec_.timeRange = c.range;
    bool ok = true;
    // The check reports its complaint by printing, so the output is captured while the verdict
    // comes out through the reference. Starting from true makes sure that the refusal really came
    // from the call.
    const std::string out = Captured([&] { ok = cmd.rec_.checkTimeRange(); });
    EXPECT_FALSE(ok) << c.range;
    // Position 0 pins the start of the output. Rows whose suffix ends in a line break pin the
    // whole first line, the others a prefix of it.
    EXPECT_EQ(0u, out.find("Error: The timeRange pattern [" + c.range + "] " + c.suffix)) << out;
  }
}

// The worker count is range-checked where it is read: a number beyond an int
// (4294967296 would wrap to 0) gives the default, never a wrapped count.
TEST(JobsSettingTest, OutOfRangeCountsFallBackToTheDefault) {
  // Each large number breaks a careless conversion in its own way: 4294967298 is 2^32 + 2 and
  // would wrap to a believable 2, -4294967296 would wrap to 0, and the twenty nines do not even
  // fit 64 bits. A plain 0 is different: it is in range, so it is raised to 1 instead of being
  // replaced by the default of 5.
  const struct {
    const char* text;
    int jobs;
  } cases[] = {{"4294967296", 5}, {"4294967298", 5}, {"-4294967296", 5}, {"99999999999999999999", 5},
               {"abc", 5},        {"8", 8},          {"1", 1},           {"0", 1}};
  ConfigGuard guard;
  for (const auto& c : cases) {
    setConfigValue("defaultJobs", c.text);
    RecursionTestCommand cmd;
    EXPECT_EQ(cmd.rec_.resolveJobs(), c.jobs) << c.text;
  }
}

TEST(FilterTest, IncludeAndExclude) {
  RecursionTestCommand cmd;
  EXPECT_TRUE(cmd.rec_.checkInclude());
  EXPECT_TRUE(cmd.rec_.checkExclude());
  EXPECT_TRUE(cmd.rec_.matchInclude("anything")) << "no include pattern takes everything";
  EXPECT_FALSE(cmd.rec_.matchExclude("anything")) << "no exclude pattern leaves nothing out";

  // Setting a pattern just stores its text. The check calls compile the stored patterns for
  // matching, so they have to run again after a change and before the next match.
  cmd.rec_.includes.Set("*.txt");
  cmd.rec_.excludes.Set("a*");
  ASSERT_TRUE(cmd.rec_.checkInclude());
  ASSERT_TRUE(cmd.rec_.checkExclude());
  const assist::TimePoint any = At(2021, 1, 1, 0, 0, 0);
  // The result is inverted: true means that the entry is skipped. An entry must fit an include
  // pattern, fit no exclude pattern and lie in the time range. "a.txt" fits "*.txt" as well as
  // "a*", which shows that exclusion wins.
  EXPECT_FALSE(cmd.rec_.ifNotMatchDownload("b.txt", any));
  EXPECT_TRUE(cmd.rec_.ifNotMatchDownload("a.txt", any)) << "excluded";
  EXPECT_TRUE(cmd.rec_.ifNotMatchDownload("b.log", any)) << "not included";
  EXPECT_TRUE(cmd.rec_.ifNotMatchDownload("b.txt.bak", any)) << "patterns match the whole text";

  // The probed time is the first second of 2021, past the upper limit, so the name that passed
  // above is now skipped for its time alone.
  cmd.rec_.timeRange = "20200101-20201231";
  ASSERT_TRUE(cmd.rec_.checkTimeRange());
  EXPECT_TRUE(cmd.rec_.ifNotMatchDownload("b.txt", any)) << "outside the time range";
}

TEST(FilterTest, BadPatternStopsTheChecks) {
  RecursionTestCommand cmd;
  cmd.rec_.excludes.Set("ok*");
  // The byte 0xff cannot occur in UTF-8. The bad pattern stands between two good ones so that the
  // count below shows where compiling stopped: after one pattern, neither zero nor two.
  cmd.rec_.excludes.Set("bad\xff");
  cmd.rec_.excludes.Set("later*");
  bool ok = true;
  const std::string out = Captured([&] { ok = cmd.rec_.checkExclude(); });
  EXPECT_FALSE(ok);
  // The byte that is no UTF-8 is shown escaped.
  EXPECT_EQ(0u, out.find("Error: The exclude pattern [bad\\xff] is not well-formed, ")) << out;
  EXPECT_EQ(1u, cmd.rec_.excludeRegexs.size())
      << "patterns before the bad one stay; later ones are not compiled";
}

TEST(FilterTest, InitClearsRunState) {
  RecursionTestCommand cmd;
  cmd.rec_.jobs = 7;
  cmd.rec_.includes.Set("*");
  ASSERT_TRUE(cmd.rec_.checkInclude());
  // The abort flag and the task id live in the reports object, yet the init call on the recursion
  // part has to clear them too. Otherwise a second run with the same command would start out
  // aborted.
  cmd.reports_.abort = 1;
  cmd.reports_.taskId = "t";
  cmd.rec_.gt = 5;
  cmd.rec_.scan.setScanError(Error::New("first"));
  cmd.rec_.scan.setScanError(Error::New("second"));
  EXPECT_EQ("first", cmd.rec_.scan.getScanError().Text()) << "the first scan error is kept";
  cmd.rec_.init();
  EXPECT_EQ(7, cmd.rec_.jobs) << "option fields keep their values";
  EXPECT_TRUE(cmd.rec_.includes.values().empty());
  EXPECT_TRUE(cmd.rec_.includeRegexs.empty());
  EXPECT_EQ(0, cmd.reports_.abort.load());
  EXPECT_EQ("", cmd.reports_.taskId);
  EXPECT_EQ(0, cmd.rec_.gt);
  // The stored error and its flag are separate, so both are checked. Clearing just one would leave
  // a new run with a contradictory scan state.
  EXPECT_FALSE(cmd.rec_.scan.getScanError());
  EXPECT_EQ(0, cmd.rec_.scan.scanErrorFlag.load());
}

TEST(ResultTest, HandleResultAndNeedAbort) {
  ConfigGuard guard;
  // The counters are read through free functions and not from the bar, so they are shared with
  // whatever ran before. The exact counts below need this reset, and the one after them keeps the
  // numbers from later tests.
  progress::ResetContext();
  auto bar = progress::NewNilSingleBarChan();
  // handleResult hands its argument back and counts on the way. Each call adds one to the finished
  // and transaction counters and one to either succeeded or failed, so one success and one failure
  // give 2, 2, 1 and 1.
  EXPECT_TRUE(handleResult(true, bar.get()));
  EXPECT_FALSE(handleResult(false, bar.get()));
  EXPECT_EQ(2, progress::GetFinishedCount());
  EXPECT_EQ(2, progress::GetTransaction());
  EXPECT_EQ(1, progress::GetSucceedCount());
  EXPECT_EQ(1, progress::GetFailedCount());
  progress::ResetContext();

  // The abort rule by the setting as it stands: pool threads read the map
  // without inserting into it.
  const auto isNeedAbort = [](const Error& err) {
    return engine::abortsOnStatus(err, configGet("abortHttpStatusForResumableTasks"));
  };
  setConfigValue("abortHttpStatusForResumableTasks", "401,403,404,405,409");
  // Builds an error that carries an HTTP status and nothing else, so the rule can decide by the
  // status alone.
  auto service = [](int status) {
    auto e = std::make_shared<zek::ZekError>();
    e->StatusCode = status;
    return Error(e);
  };
  EXPECT_TRUE(isNeedAbort(service(404)));
  EXPECT_FALSE(isNeedAbort(service(500)));
  EXPECT_FALSE(isNeedAbort(service(408)));
  // The text "404" is no status: an error that did not come from the service never matches the
  // list, whatever its message says.
  EXPECT_FALSE(isNeedAbort(Error::New("404")));
  EXPECT_FALSE(isNeedAbort(Error()));

  // Pool threads ask at the same time: the lookup must leave the shared
  // configuration map as it is, also when the setting is missing.
  eraseConfigValue("abortHttpStatusForResumableTasks");
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      // With the setting gone no status leads to an abort, so even 404, which matched above, gives
      // false.
      for (int i = 0; i < 100; ++i) EXPECT_FALSE(isNeedAbort(service(404)));
    });
  }
  for (auto& t : askers) t.join();
  // A lookup with operator[] would have inserted an empty entry, and this count would be 1.
  EXPECT_EQ(0u, config().count("abortHttpStatusForResumableTasks"));
}

// ---- Against the emulator ---------------------------------------------------

class RecursiveListingTest : public testing::Test {
 protected:
  void SetUp() override {
    progress::ResetContext();
    setConfigValue("showProgressBar", "false");
    setConfigValue("defaultJobs", "4");
    // Retries are off so that one failed call is one request. The tests below compare exact
    // numbers of requests in the emulator's journal.
    auto made = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(0)});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    client = std::make_shared<zek::ZekClient>(*made);
    zek::CreateBucketInput bucket;
    bucket.Bucket = "bkt";
    auto created = client->CreateBucket(bucket);
    ASSERT_TRUE(created.ok()) << created.error().Text();
    cmd.key = "rm";
    // Skips the question asked for each object. Without it every recursive test would wait on
    // standard input; the test of declined prompts switches it back.
    cmd.rec_.force = true;
    cmd.client = client;
  }
  void TearDown() override { progress::ResetContext(); }

  // Uploads objects 0 to count - 1 from eight threads. Thread t takes t, t + 8, t + 16 and so on,
  // so each index is written once: for 25 objects thread 0 writes 0, 8, 16 and 24. All threads are
  // joined before returning, so a listing that follows sees the full set.
  void PutObjects(int count) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([this, t, count] {
        for (int i = t; i < count; i += 8) {
          zek::PutObjectInput put;
          put.Bucket = "bkt";
          put.Key = Key(i);
          put.Body = wire::Body::Text("x");
          auto out = client->PutObject(put);
          EXPECT_TRUE(out.ok()) << out.error().Text();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // The zero padding makes the order of the names equal the order of the numbers, as in k00009
  // before k00010. The marker checks rely on this to know which key ends a page. It holds up to
  // 99999.
  static std::string Key(int i) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "k%05d", i);
    return buffer;
  }

  // Runs a recursive action over the bucket; records every key acted on.
  Error Run(const Recursion::ContentFilter& filter = nullptr, Error* listError = nullptr) {
    // Runs on pool threads, hence the lock. It counts calls per key instead of collecting names,
    // so a key submitted twice shows up as 2. Tests read the map without the lock once Run is
    // back, which relies on the recursive action having finished its jobs by then.
    auto action = [this](const std::string&, const std::string& key) {
      std::lock_guard<std::mutex> lock(mu);
      ++acted[key];
      return true;
    };
    Error result;
    output = Captured([&] {
      result = cmd.rec_.recursiveAction(
          "bkt", "",
          [&](concurrent::Pool& pool, progress::SingleBarChan* bar) {
            ListResult listed =
                cmd.rec_.submitListObjectsTask("bkt", "", "delete", pool, bar, action, filter);
            // Kept even when the listing fails, so that tests can tell how many jobs were
            // submitted before the error.
            submitted = listed.count;
            return listed;
          },
          [&](const Error& err) {
            // The run itself returns a general error for an incomplete listing. The cause, such as
            // the HTTP status, arrives just here, and is copied out if the caller asked for it.
            if (listError) *listError = err;
          },
          [&] { return cmd.reports_.recordStart(); }, true);
    });
    return result;
  }

  // The listing requests in the journal, read again (boundedly) until at
  // least `atLeast` are there.
  std::vector<testsupport::JournalRecord> Listings(size_t atLeast = 1) {
    std::vector<testsupport::JournalRecord> listings;
    // The result of the wait is not checked: if time runs out, the short list is returned and the
    // caller's size assertion fails with the real number.
    testsupport::WaitFor(
        [&] {
          // Each attempt reads the whole journal again, so records from the attempt before must go
          // or they would be counted twice.
          listings.clear();
          for (const auto& r : emu.Journal()) {
            if (r.method == "GET" && r.bucket == "bkt" && r.key.empty()) listings.push_back(r);
          }
          return listings.size() >= atLeast;
        },
        {.every = std::chrono::milliseconds(10)});
    return listings;
  }
  std::vector<testsupport::JournalRecord> Journal(size_t atLeast) {
    std::vector<testsupport::JournalRecord> journal;
    testsupport::WaitFor(
        [&] {
          journal = emu.Journal();
          return journal.size() >= atLeast;
        },
        {.every = std::chrono::milliseconds(10)});
    return journal;
  }

  // Members are destroyed in reverse order, so the command and the client go before the emulator
  // they talk to, and the configuration guard goes last.
  ConfigGuard guard;
  testsupport::Emulator emu;
  std::shared_ptr<zek::ZekClient> client;
  // Works through the test's client instead of the factory's.
  class ClientCommand : public RecursionTestCommand {
   public:
    std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
    std::shared_ptr<zek::ZekClient> client;
  };
  ClientCommand cmd;
  std::mutex mu;
  std::map<std::string, int> acted;
  // The -1 tells a listing that never ran from one that ran and submitted nothing.
  int64_t submitted = -1;
  std::string output;
};

// The first page ends at 1000 entries, k00000 to k00999, and the second brings the remaining 3.
// The second request must therefore carry k00999 as its marker.
TEST_F(RecursiveListingTest, PagesFollowNextMarker) {
  PutObjects(1003);
  emu.ClearJournal();
  EXPECT_FALSE(Run()) << output;
  EXPECT_EQ(1003, submitted);
  ASSERT_EQ(1003u, acted.size());
  for (const auto& [key, times] : acted) EXPECT_EQ(1, times) << key;
  EXPECT_EQ(1003, progress::GetSucceedCount());
  EXPECT_EQ(1003, progress::GetTotalCount());
  const auto listings = Listings(2);
  ASSERT_EQ(2u, listings.size());
  EXPECT_NE(std::string::npos, listings[1].target.find("marker=" + Key(999))) << listings[1].target;
  EXPECT_NE(std::string::npos, output.find("Succeed count:      1003")) << output;
}

TEST_F(RecursiveListingTest, PagesWithoutNextMarkerContinueAfterLastKey) {
  PutObjects(25);
  // The rule cuts two listings to 10 entries each and is then used up, so the pages hold 10, 10
  // and 5 keys. With no marker in the reply, the next request has to continue after the last key
  // received: k00009, then k00019.
  emu.AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":10,"times":2})");
  emu.ClearJournal();
  EXPECT_FALSE(Run()) << output;
  EXPECT_EQ(25, submitted);
  ASSERT_EQ(25u, acted.size());
  for (const auto& [key, times] : acted) EXPECT_EQ(1, times) << key << " was submitted again";
  const auto listings = Listings(3);
  ASSERT_EQ(3u, listings.size());
  EXPECT_EQ(std::string::npos, listings[0].target.find("marker="));
  EXPECT_NE(std::string::npos, listings[1].target.find("marker=" + Key(9))) << listings[1].target;
  EXPECT_NE(std::string::npos, listings[2].target.find("marker=" + Key(19))) << listings[2].target;
}

TEST_F(RecursiveListingTest, StuckListingIsAnError) {
  // Every page claims more entries but is empty and names no marker: the
  // listing must stop instead of starting over.
  emu.AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":true,"times":-1})");
  Error listError;
  EXPECT_TRUE(Run(nullptr, &listError).Is(UncompeletedError));
  EXPECT_TRUE(listError);
  EXPECT_EQ(0, submitted);
  // A second request would mean that the listing began again from the start, as an empty page
  // gives no key to continue from.
  EXPECT_EQ(1u, Listings().size());
}

TEST_F(RecursiveListingTest, FailingPage) {
  PutObjects(25);
  // This rule needs a marker in the query, so it leaves the first request alone. That one meets
  // the rule below and returns 10 keys; the second carries a marker and gets the 403.
  emu.AddRule(
      R"({"method":"GET","bucket":"bkt","key":"","query":"marker","status":403,"code":"AccessDenied"})");
  emu.AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":10,"times":1})");
  Error listError;
  EXPECT_TRUE(Run(nullptr, &listError).Is(UncompeletedError));
  ASSERT_TRUE(listError);
  EXPECT_EQ(403, getErrorInfo(listError).status) << listError.Text();
  EXPECT_EQ(10, submitted);
  EXPECT_EQ(10u, acted.size()) << "jobs submitted before the failure still run";
  EXPECT_EQ(10, progress::GetSucceedCount());
}

TEST_F(RecursiveListingTest, FilterAndAbortStopTheListing) {
  PutObjects(25);
  // A plain int is enough because the filter runs on the listing's side, one entry after the
  // other, and not in the pool jobs.
  int seen = 0;
  auto filter = [&](const zek::Content& content) {
    ++seen;
    if (seen == 5) cmd.reports_.abort = 1;  // as checkAbort does once the run must end
    return content.Key == Key(1);           // leave one entry out
  };
  EXPECT_FALSE(Run(filter));
  EXPECT_EQ(5, seen) << "the entry after the abort is not looked at";
  // Entry 1 is filtered out, and entry 4, during which the abort is raised, is still submitted, as
  // the flag is looked at before the next entry. That leaves k00000, k00002, k00003 and k00004.
  EXPECT_EQ(4, submitted);
  EXPECT_EQ(0u, acted.count(Key(1)));
}

TEST_F(RecursiveListingTest, DeclinedPromptsRunNothing) {
  PutObjects(3);
  cmd.rec_.force = false;
  testsupport::TempDir dir;
  // One answer for each of the three objects. A full "yes" also counts as a refusal here, since
  // nothing may be submitted.
  testsupport::WriteFile(dir / "in", "n\nno\nyes\n");
  // Standard input is swapped at descriptor level and put back right after the run. No fatal
  // assertion may stand in between: it would leave the test early and later tests would read from
  // the file.
  const int savedIn = ::dup(0);
  const int in = ::open((dir / "in").c_str(), O_RDONLY);
  ::dup2(in, 0);
  ::close(in);
  Error result = Run();
  ::dup2(savedIn, 0);
  ::close(savedIn);
  // Refusing every object is a normal outcome: the run reports no error and just warns that there
  // was nothing to do.
  EXPECT_FALSE(result);
  EXPECT_EQ(0, submitted);
  EXPECT_TRUE(acted.empty());
  EXPECT_NE(std::string::npos,
            output.find("Do you want delete object [" + Key(0) + "] ? Please input (y/n) to confirm:"));
  EXPECT_NE(std::string::npos, output.find("Warn: No task to run"));
}

TEST_F(RecursiveListingTest, VersionListing) {
  PutObjects(3);
  std::map<std::string, std::string> seen;
  std::mutex seenMutex;
  auto pool = concurrent::NewRoutinePool(2, 10);
  auto bar = progress::NewNilSingleBarChan();
  ListResult listed = cmd.rec_.submitListVersionsTask(
      "bkt", "", "restore", *pool, bar.get(),
      [&](const std::string&, const std::string& key, const std::string& versionId) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen[key] = versionId;
        return true;
      },
      nullptr, nullptr, true);
  // The listing returns once the jobs are submitted, not once they are done. The pool must be shut
  // down first, so that the map is complete and can be read without the lock.
  pool->ShutDown();
  EXPECT_FALSE(listed.err) << listed.err.Text();
  EXPECT_EQ(3, listed.count);
  EXPECT_EQ(3u, seen.size());
}

TEST_F(RecursiveListingTest, BucketProbes) {
  EXPECT_FALSE(cmd.ensureBucketByClient("bkt", client.get()));
  // Just the start of the message is pinned; the reason that follows comes from the failed
  // request.
  EXPECT_EQ(0u, cmd.ensureBucketByClient("nothere", client.get())
                    .Text()
                    .find("Check the status of bucket [nothere] failed, "));
  emu.AddRule(R"({"bucket":"bkt","query":"quota","status":403,"code":"AccessDenied"})");
  EXPECT_FALSE(cmd.ensureBucketByClient("bkt", client.get())) << "403 proves the bucket exists";

  FSStatusResult fs = cmd.checkBucketFSStatus("bkt");
  EXPECT_FALSE(fs.err);
  EXPECT_EQ("disabled", fs.status);
  // A refused HEAD request leaves the status "unknown" without an error, while a missing bucket
  // gives "unknown" with one. The status alone does not tell the two apart, so callers have to
  // look at the error too.
  emu.AddRule(R"({"method":"HEAD","bucket":"bkt","key":"","status":405})");
  fs = cmd.checkBucketFSStatus("bkt");
  EXPECT_FALSE(fs.err);
  EXPECT_EQ("unknown", fs.status);
  fs = cmd.checkBucketFSStatus("nothere");
  EXPECT_EQ("unknown", fs.status);
  EXPECT_EQ(0u, fs.err.Text().find("Check the fs status of bucket [nothere] failed, "));
}

TEST_F(RecursiveListingTest, BucketVersionIsCached) {
  emu.ClearJournal();
  EXPECT_EQ("3.0", cmd.rec_.checkBucketVersion("bkt"));
  EXPECT_EQ("3.0", cmd.rec_.checkBucketVersion("bkt"));
  EXPECT_EQ("unknown", cmd.rec_.checkBucketVersion("nothere"));
  EXPECT_EQ("unknown", cmd.rec_.checkBucketVersion("nothere"));
  // Reading a missing key this way would insert an empty string, so getting "unknown" proves that
  // the failed lookup was stored as well.
  EXPECT_EQ("unknown", cmd.rec_.bucketsVersionMap["nothere"]);
  // Four calls for two buckets leave two requests, so failures are cached just like successes.
  const auto journal = Journal(2);
  EXPECT_EQ(2u, journal.size()) << "one request per bucket";
}

}  // namespace
}  // namespace command

namespace command {
namespace {

class ChooseActionTest : public RecursiveListingTest {
 protected:
  // A fresh flag set for each command line keeps arguments of an earlier parse out of the next
  // one.
  void Parse(const std::vector<std::string>& args) {
    cmd.flagSet = std::make_shared<assist::FlagSet>();
    ASSERT_FALSE(cmd.flagSet->Parse(args));
  }
  int bucketActions = 0, objectActions = 0, recursiveActions = 0;
  Recursion::BucketAction bucketAction = [this](const std::string&) {
    ++bucketActions;
    return Error();
  };
  Recursion::RecursiveAction recursiveRun = [this](const std::string&, const std::string&) {
    ++recursiveActions;
    return Error();
  };
};

TEST_F(ChooseActionTest, BucketConfirmationAndSingleObject) {
  Parse({"zek://bkt"});
  // Without recursion or forced recording the result goes to the console alone, and no report
  // files are involved.
  auto object = [&](const std::string&, const std::string&, engine::RecordMode mode) {
    EXPECT_EQ(engine::RecordMode::Console, mode);
    ++objectActions;
    return Error();
  };
  EXPECT_FALSE(cmd.rec_.chooseAction(nullptr, bucketAction, nullptr, object, recursiveRun, nullptr));
  EXPECT_EQ(1, bucketActions);

  Parse({"zek://bkt/key"});
  cmd.rec_.force = false;
  auto declined = [](const std::string&, const std::string&) { return false; };
  EXPECT_FALSE(cmd.rec_.chooseAction(nullptr, bucketAction, declined, object, recursiveRun, nullptr));
  EXPECT_EQ(0, objectActions) << "a declined confirmation does nothing";

  cmd.rec_.force = true;
  Parse({"zek://bkt/key"});
  EXPECT_FALSE(cmd.rec_.chooseAction(nullptr, bucketAction, declined, object, recursiveRun, nullptr));
  EXPECT_EQ(1, objectActions) << "-f skips the confirmation";

  // The capital letter makes the bucket name invalid, so the command line is refused before any
  // action runs.
  Parse({"zek://Bad/key"});
  Error err;
  Captured(
      [&] { err = cmd.rec_.chooseAction(nullptr, bucketAction, nullptr, object, recursiveRun, nullptr); });
  EXPECT_TRUE(err.Is(InvalidArgsError));
  Parse({"zek://bkt/key"});
  // The first callback may veto the target. A false from it ends in the same error as a malformed
  // URL, although this URL is valid.
  EXPECT_TRUE(cmd.rec_
                  .chooseAction([](const std::string&) { return false; }, bucketAction, nullptr, object,
                                recursiveRun, nullptr)
                  .Is(InvalidArgsError));
}

TEST_F(ChooseActionTest, ForceRecordWithFailingAction) {
  testsupport::TempDir out;
  setConfigValue("ak", "AK");
  cmd.reports_.outDir = out.path();
  // Forced recording gives a single-object action report files as well, so its mode changes from
  // Console to Both.
  cmd.reports_.forceRecord = true;
  Parse({"zek://bkt/key"});
  const Error failure = Error::New("action failed");
  Error err;
  const std::string printed = Captured([&] {
    err = cmd.rec_.chooseAction(
        nullptr, nullptr, nullptr,
        [&](const std::string&, const std::string&, engine::RecordMode mode) {
          EXPECT_EQ(engine::RecordMode::Both, mode);
          // The failure logger has to be open before the action is called, because the action
          // writes its own line to it.
          cmd.reports_.failedLogger->doRecord("failed key");
          return failure;
        },
        recursiveRun, nullptr);
  });
  EXPECT_TRUE(err.Is(failure));
  EXPECT_EQ(1, progress::GetFailedCount());
  // Nothing succeeded, so no success report may be left behind. The failure report holds the
  // action's line between a start and an end line.
  EXPECT_FALSE(testsupport::FileExists(cmd.reports_.succeedReportFile));
  const std::string failed = testsupport::ReadFile(cmd.reports_.failedReportFile);
  EXPECT_NE(std::string::npos, failed.find("Start at ")) << failed;
  EXPECT_NE(std::string::npos, failed.find("failed key")) << failed;
  EXPECT_NE(std::string::npos, failed.find("End at ")) << failed;
  EXPECT_NE(std::string::npos, printed.find("Task id: " + cmd.reports_.taskId));
}

TEST_F(ChooseActionTest, RecursiveRunProbesTheBucket) {
  testsupport::TempDir out;
  setConfigValue("ak", "AK");
  cmd.reports_.outDir = out.path();
  cmd.rec_.recursive = true;
  Parse({"zek://nothere/prefix"});
  Error err;
  Captured(
      [&] { err = cmd.rec_.chooseAction(nullptr, bucketAction, nullptr, nullptr, recursiveRun, nullptr); });
  // The bucket is probed before the recursive action starts. For a missing bucket the probe's
  // error is returned and the counter stays at 0.
  EXPECT_TRUE(err.Is(CheckBucketStatusError));
  EXPECT_EQ(0, recursiveActions);

  Parse({"zek://bkt/prefix"});
  EXPECT_FALSE(cmd.rec_.chooseAction(nullptr, bucketAction, nullptr, nullptr, recursiveRun, nullptr));
  EXPECT_EQ(1, recursiveActions);
  // With the recursive flag set, a URL with a prefix goes to the recursive action, never to the
  // bucket action.
  EXPECT_EQ(0, bucketActions);
}

}  // namespace
}  // namespace command
