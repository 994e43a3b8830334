// The cross-endpoint copy against two emulators: the source endpoint (its
// own keys, reached through the "Crr" settings) and the main one. Objects
// stream through the process in one PUT or in parts; every ranged GET is
// checked and bound to the planned ETag; broken streams start over from a
// new GET; a killed run resumes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "assist/digest.h"
#include "engine/checkpoint.h"
#include "engine/copy.h"
#include "engine/values.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace engine {
namespace {

constexpr int64_t kPart = 16 * 1024;

class CrrTest : public EngineSuite<CrrTest>, protected zektest::SourceEndpoint {
 protected:
  static void SetUpTestSuite() {
    EmulatorBucketSuite::SetUpTestSuite();
    startSource();
  }
  static void TearDownTestSuite() {
    stopSource();
    EmulatorBucketSuite::TearDownTestSuite();
  }

  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    resetSource();
    if (HasFatalFailure()) return;

    config_["abortHttpStatusForResumableTasks"] = "401,403,404,405,409";
    quietConfig();
    config_["maxRetryCount"] = "2";
    progress::ResetContext();
    hostSetUp(2);
    useSourceClient(2);
    settings_ = makeSettings();
    options_.force = true;
    options_.crossEndpoint = true;
  }

  // The host's client of the source endpoint, with `retries` retries (the
  // setting maxRetryCount of a command).
  void useSourceClient(int retries) {
    auto c = zek::New("AK2", "SK2", source_->endpoint(), {zek::WithMaxRetryCount(retries)});
    ASSERT_TRUE(c.ok());
    host_.crrClient = std::make_shared<zek::ZekClient>(*c);
  }

  TransferSettings makeSettings() {
    TransferSettings s = defaults();
    s.parallel = 4;
    s.jobs = 3;
    s.bigfileThreshold = 4 * kPart;
    s.partSize = kPart;
    s.flushPolicy.everyParts = 1;
    return s;
  }

  RunOptions options_;

  // The job of a copy from "src" of the source endpoint into "bkt".
  static ObjectJob copyJob(const std::string& src, const std::string& dst, const Metadata& meta = {},
                           RecordMode mode = RecordMode::Report) {
    return copyJobOf("src", src, dst, meta, mode);
  }

  // A copy on a run of `settings` and the configuration as they stand.
  Outcome copy(const TransferSettings& settings, const std::string& src, const std::string& dst,
               const Metadata& meta = {}) {
    return copyObjectCrr(run(settings, options_), copyJob(src, dst, meta));
  }

  std::string checkpointPath(const std::string& key) {
    return getCheckpointFile(checkpointDir_, "bkt", key, "", CheckpointKind::Copy);
  }
};

// Below the threshold: one GET of the source (bound to its ETag) streamed
// into one PUT; the destination gets the source's attributes and -vmd5
// books the MD5 of the bytes that passed.
TEST_F(CrrTest, SmallObjectStreamsIntoOnePut) {
  const std::string data = zektest::Pattern(3 * kPart);
  PutSource("dir/a b.txt", data, {{"k", "v"}}, "text/x-src");
  const std::string etag = sourceETag("dir/a b.txt");
  source_->ClearJournal();
  settings_.verifyMd5 = true;
  EXPECT_EQ(copy(settings_, "dir/a b.txt", "out.txt", {{"extra", "1"}}), Outcome::Done);
  EXPECT_EQ(objectData("out.txt"), data);
  auto gets = requests(*source_, "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("if-match"), etag);
  auto puts = requests(*emu_, "PUT", "/out.txt");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(puts[0].Header("content-type"), "text/x-src");
  EXPECT_EQ(puts[0].Header("x-amz-meta-k"), "v");
  EXPECT_EQ(puts[0].Header("x-amz-meta-extra"), "1");
  auto lines = succeed_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(", " + assist::HexMd5(data) + ", zek://src/dir/a b.txt --> zek://bkt/out.txt, cost ["),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("success message [copy done]"), std::string::npos);
  EXPECT_EQ(progress::GetFinishedStream(), static_cast<int64_t>(data.size()));
}

// A single cross-endpoint copy (-fr) with -vmd5 names the MD5 text in its
// console and report lines: the source's own for the dry run, the one of the
// bytes streamed for the copy.
TEST_F(CrrTest, LinesOfADryRunAndACopyNameTheMd5) {
  const std::string data = "seven b";
  PutSource("a", data, {{"md5chksum", "source-md5"}});
  const std::string size = normalizeBytes(7, false);
  const std::string md5 = assist::HexMd5(data);
  struct Case {
    bool dryRun;
    std::string report;
    std::string console;
  } cases[] = {
      {true,
       size + ", source-md5, zek://src/a --> zek://bkt/b, n/a, n/a, success message [dry run done], n/a",
       "\nCopy dry run successfully, " + size + ", source-md5, zek://src/a --> zek://bkt/b\n"},
      {false, size + ", " + md5 + ", zek://src/a --> zek://bkt/b, cost [",
       "\nCopy successfully, " + size + ", " + md5 + ", zek://src/a --> zek://bkt/b, cost ["},
  };
  settings_.verifyMd5 = true;
  for (const Case& c : cases) {
    settings_.dryRun = c.dryRun;
    Outcome code = Outcome::Failed;
    const std::string out = Captured(
        [&] { code = copyObjectCrr(run(settings_, options_), copyJob("a", "b", {}, RecordMode::Both)); });
    EXPECT_EQ(code, Outcome::Done);
    EXPECT_NE(out.find(c.console), std::string::npos) << out;
    ASSERT_FALSE(succeed_->lines().empty());
    EXPECT_EQ(succeed_->lines().back().find(c.report), 0u) << succeed_->lines().back();
  }
}

// From the threshold on: ranged GETs, each checked and bound to the planned
// ETag, streamed into part uploads; the object is byte-identical.
TEST_F(CrrTest, BigObjectStreamsInParts) {
  const std::string data = zektest::Pattern(6 * kPart + 100);
  PutSource("big", data, {{"md5chksum", "source-sum"}}, "application/x-big");
  const std::string etag = sourceETag("big");
  source_->ClearJournal();
  settings_.verifyMd5 = true;
  EXPECT_EQ(copy(settings_, "big", "big"), Outcome::Done);
  EXPECT_EQ(objectData("big"), data);
  auto gets = requests(*source_, "GET");
  ASSERT_EQ(gets.size(), 7u);
  std::set<std::string> ranges;
  for (const auto& g : gets) {
    EXPECT_EQ(g.Header("if-match"), etag);
    ranges.insert(g.Header("range"));
  }
  EXPECT_EQ(ranges.size(), 7u);
  EXPECT_TRUE(ranges.count("bytes=" + std::to_string(6 * kPart) + "-" + std::to_string(6 * kPart + 99)));
  EXPECT_EQ(requests(*emu_, "PUT", "partNumber=").size(), 7u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(checkpointPath("big").c_str(), F_OK), 0);
  EXPECT_NE(succeed_->lines().at(0).find(", source-sum, zek://src/big --> zek://bkt/big"), std::string::npos)
      << succeed_->lines().at(0);
  EXPECT_EQ(progress::GetFinishedStream(), static_cast<int64_t>(data.size()));
}

// A source that ignores Range answers the whole object: no part is ever
// filled from that reply, and no attempt is wasted on it again.
TEST_F(CrrTest, SourceThatIgnoresRangeNeverFillsAPart) {
  PutSource("big", zektest::Pattern(5 * kPart));
  source_->ClearJournal();
  source_->AddRule(R"({"method":"GET","ignore_range":true,"times":-1})");
  EXPECT_EQ(copy(settings_, "big", "big"), Outcome::Failed);
  EXPECT_TRUE(requests(*emu_, "PUT", "partNumber=").empty());
  EXPECT_EQ(requests(*source_, "GET").size(), 5u) << "one GET per part, no retry";
  EXPECT_NE(failed_->lines().back().find("the server answered the whole object"), std::string::npos)
      << failed_->lines().back();
  EXPECT_EQ(objectData("big").rfind("<missing", 0), 0u);
}

// A stream broken on either side is not sent again by the client (its bytes
// are gone): the engine starts over with a new GET, and the progress counts
// the object once. A body small enough to go out with the request head is
// read whole first: a short GET then sends no PUT at all, and a PUT whose
// connection broke is sent again from memory, without a new GET.
TEST_F(CrrTest, BrokenStreamStartsOverFromANewGet) {
  struct Case {
    testsupport::Emulator* emu;
    const char* rule;
    int64_t size;
    size_t gets, puts;
  };
  // Streamed bodies are those over 64 KiB; the threshold keeps them whole.
  settings_.bigfileThreshold = 8 * kPart;
  for (const Case& c :
       {Case{source_, R"({"method":"GET","short_body":1000,"times":1})", 5 * kPart, 2, 2},
        Case{emu_, R"({"method":"PUT","key":"out","reset_after":2000,"times":1})", 5 * kPart, 2, 2},
        Case{source_, R"({"method":"GET","short_body":1000,"times":1})", 3 * kPart, 2, 1},
        Case{emu_, R"({"method":"PUT","key":"out","reset_after":2000,"times":1})", 3 * kPart, 1, 2}}) {
    SCOPED_TRACE(std::string(c.rule) + " size " + std::to_string(c.size));
    const std::string data = zektest::Pattern(c.size);
    source_->Reset(false);
    emu_->Reset(false);
    progress::ResetContext();
    PutSource("obj", data);
    source_->ClearJournal();
    c.emu->AddRule(c.rule);
    EXPECT_EQ(copy(settings_, "obj", "out"), Outcome::Done);
    EXPECT_EQ(objectData("out"), data);
    EXPECT_EQ(requests(*source_, "GET").size(), c.gets);
    EXPECT_EQ(requests(*emu_, "PUT", "/out").size(), c.puts);
    EXPECT_EQ(progress::GetFinishedStream(), c.size);
  }
}

// A GET refused with a status of the abort list ends the copy at once; any
// other refusal is tried again up to maxRetryCount.
TEST_F(CrrTest, RetriesStopAtAbortListStatuses) {
  PutSource("obj", "data");
  config_["maxRetryCount"] = "1";
  useSourceClient(1);
  struct Case {
    const char* rule;
    size_t gets;
  };
  for (const Case& c : {Case{R"({"method":"GET","status":404,"code":"NoSuchKey","times":-1})", 1},
                        Case{R"({"method":"GET","status":400,"code":"BadRequest","times":-1})", 2}}) {
    source_->Reset(false);
    source_->AddRule(c.rule);
    EXPECT_EQ(copy(settings_, "obj", "out"), Outcome::Failed) << c.rule;
    EXPECT_EQ(requests(*source_, "GET").size(), c.gets) << c.rule;
    EXPECT_TRUE(requests(*emu_, "PUT").empty()) << c.rule;
  }
}

// A source replaced while its parts stream: the next ranged GET is refused
// (If-Match), the upload is abandoned and nothing mixes two versions.
TEST_F(CrrTest, SourceReplacedDuringTheCopyFailsCleanly) {
  PutSource("big", zektest::Pattern(5 * kPart));
  settings_.parallel = 1;
  const int64_t delay = emu_->AddRule(R"({"method":"PUT","part":1,"delay_ms":1500})");
  std::thread writer([&] {
    // Replaced while the first part is held up.
    EXPECT_TRUE(this->emu_->WaitRuleSeen(delay));
    PutSource("big", zektest::Pattern(5 * kPart + 1));
  });
  const Outcome code = copy(settings_, "big", "big");
  writer.join();
  EXPECT_EQ(code, Outcome::Failed);
  EXPECT_NE(failed_->lines().back().find("Source object [big] in the bucket [src] changed"),
            std::string::npos)
      << failed_->lines().back();
  EXPECT_EQ(objectData("big").rfind("<missing", 0), 0u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(checkpointPath("big").c_str(), F_OK), 0);
}

// A run killed mid-copy resumes: only the missing part is read and sent,
// and no upload is left behind.
TEST_F(CrrTest, ResumeAfterKillStreamsOnlyTheMissingParts) {
  const std::string data = zektest::Pattern(6 * kPart + 100);
  PutSource("big", data);
  emu_->AddRule(R"({"method":"PUT","part":3,"stall_after":1,"stall_ms":8000})");
  const std::string cp = checkpointPath("big");
  const bool ready = killOnceBooked<CopyObjectCheckpoint>(
      cp, [&] { copy(makeSettings(), "big", "big"); },
      [](const CopyObjectCheckpoint& record) { return allBookedBut(record.CopyParts, 6, 3); });
  ASSERT_TRUE(ready) << "the child never got past the other parts";
  ASSERT_EQ(uploads().size(), 1u);

  emu_->ClearRules();
  emu_->ClearJournal();
  source_->ClearJournal();
  EXPECT_EQ(copy(settings_, "big", "big"), Outcome::Done);
  auto gets = requests(*source_, "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("range"),
            "bytes=" + std::to_string(2 * kPart) + "-" + std::to_string(3 * kPart - 1));
  auto parts = requests(*emu_, "PUT", "partNumber=");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(partOf(parts[0]), 3);
  EXPECT_EQ(objectData("big"), data);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(cp.c_str(), F_OK), 0);
}

// A checkpoint that does not load (empty, cut short) is set aside and the
// copy starts anew; the stale upload that a cut-short one names is aborted.
TEST_F(CrrTest, CheckpointThatDoesNotLoadIsSetAsideAndTheCopyStartsAnew) {
  const std::string data = zektest::Pattern(5 * kPart);
  PutSource("big", data);
  const std::string cp = checkpointPath("big");
  zek::InitiateMultipartUploadInput init;
  init.Bucket = "bkt";
  init.Key = "big";
  auto stale = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(stale.ok());
  const std::string torn =
      "<CopyObjectCheckpoint><SourceBucket>src</SourceBucket><SourceKey>big</SourceKey><SourceVersionId>"
      "</SourceVersionId><DestinationBucket>bkt</DestinationBucket><DestinationKey>big</DestinationKey>"
      "<UploadId>" +
      stale->UploadId + "</UploadId><ObjectInfo><LastMod";
  for (const std::string& bad : {std::string(), torn}) {
    SCOPED_TRACE(bad.empty() ? "empty" : "cut short");
    WriteFile(cp, bad);
    EXPECT_EQ(copy(settings_, "big", "big"), Outcome::Done);
    EXPECT_EQ(objectData("big"), data);
    EXPECT_EQ(ReadFile(cp + ".unreadable.1"), bad);
    ::unlink((cp + ".unreadable.1").c_str());
  }
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(cp.c_str(), F_OK), 0);
}

// The source's attributes cannot be read: the object fails, nothing is
// written and nothing initiated.
TEST_F(CrrTest, FailedSourceHeadFailsTheObject) {
  PutSource("obj", zektest::Pattern(5 * kPart), {{"k", "v"}});
  MetaContext listed;
  listed.Size = 5 * kPart;
  listed.ETag = sourceETag("obj");
  config_["maxRetryCount"] = "0";  // no back-off between the HEADs
  useSourceClient(0);
  source_->AddRule(R"({"method":"HEAD","status":503,"code":"ServiceUnavailable","times":-1})");
  for (int64_t threshold : {int64_t{1} << 30, kPart}) {
    settings_.bigfileThreshold = threshold;
    emu_->ClearJournal();
    ObjectJob job = copyJob("obj", "out");
    job.planned = &listed;
    EXPECT_EQ(copyObjectCrrWithMetaContext(run(settings_, options_), job), Outcome::Failed) << threshold;
    EXPECT_TRUE(requests(*emu_, "PUT").empty()) << threshold;
    EXPECT_TRUE(requests(*emu_, "POST").empty()) << threshold;
    EXPECT_NE(failed_->lines().back().find("status [503]"), std::string::npos) << failed_->lines().back();
  }
}

}  // namespace
}  // namespace engine
