// The server-side copy of one object and of a folder against the emulator:
// one copy request, part copies bound to the planned ETag and range, resume
// after a kill, abandonment, the incremental rule and the folder walk.
#include "engine/copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/checkpoint.h"
#include "engine/values.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace engine {
namespace {

constexpr int64_t kPart = 16 * 1024;

class CopyTest : public EngineSuite<CopyTest> {
 protected:
  void SetUp() override {
    transferSetUp(3);
    config_["showBytesForCopy"] = "false";
    settings_ = makeSettings();
    options_.force = true;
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

  // The job of a copy within "bkt", its record mode `mode`.
  static ObjectJob copyJob(const std::string& src, const std::string& dst, const Metadata& meta = {},
                           RecordMode mode = RecordMode::Report) {
    return copyJobOf("bkt", src, dst, meta, mode);
  }

  // A copy on a run of `settings` as they stand.
  Outcome copy(const TransferSettings& settings, const std::string& src, const std::string& dst,
               const Metadata& meta = {}, RecordMode mode = RecordMode::Report) {
    return copyObject(run(settings, options_), copyJob(src, dst, meta, mode));
  }

  std::string checkpointPath(const std::string& key) {
    return getCheckpointFile(checkpointDir_, "bkt", key, "", CheckpointKind::Copy);
  }
};

// Below the threshold: one copy request; COPY keeps the source's attributes,
// -meta replaces the user metadata (the source's md5chksum wins, and the
// content entries are no user metadata).
TEST_F(CopyTest, SmallObjectIsOneCopyRequest) {
  PutWith("src.txt", "payload", {{"a", "1"}, {"md5chksum", "source-md5"}}, "text/x-src");
  emu_->ClearJournal();
  EXPECT_EQ(copy(settings_, "src.txt", "plain.txt"), Outcome::Done);
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 2u);  // the source HEAD and the copy
  EXPECT_EQ(journal[1].Header("x-amz-metadata-directive"), "COPY");
  EXPECT_EQ(objectData("plain.txt"), "payload");
  EXPECT_EQ(head("plain.txt").ContentType, "text/x-src");
  EXPECT_EQ(head("plain.txt").Metadata.at("a"), "1");
  auto lines = succeed_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", n/a, zek://bkt/src.txt --> zek://bkt/plain.txt, cost ["), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("status [200], success message [copy succeed], request id ["), std::string::npos);

  EXPECT_EQ(copy(settings_, "src.txt", "replaced.txt",
                 {{"b", "2"}, {"md5chksum", "mine"}, {"Content-Type", "text/mine"}}),
            Outcome::Done);
  auto replaced = head("replaced.txt");
  EXPECT_EQ(replaced.ContentType, "text/mine");
  EXPECT_EQ(replaced.Metadata.at("a"), "1");
  EXPECT_EQ(replaced.Metadata.at("b"), "2");
  EXPECT_EQ(replaced.Metadata.at("md5chksum"), "source-md5");
  EXPECT_EQ(replaced.Metadata.count("content-type"), 0u);
}

// A key with a blank and a plus is named with "%20" and "%2B", never "+":
// the service copies that very key.
TEST_F(CopyTest, CopySourceKeyIsPercentEncoded) {
  PutWith("dir/a b+c.txt", "blank and plus", {});
  PutWith("dir/a b c.txt", "blanks only", {});
  EXPECT_EQ(copy(settings_, "dir/a b+c.txt", "out.txt"), Outcome::Done);
  EXPECT_EQ(objectData("out.txt"), "blank and plus");
  bool seen = false;
  for (const auto& r : emu_->Journal()) {
    if (!r.HasHeader("x-amz-copy-source")) continue;
    seen = true;
    EXPECT_EQ(r.Header("x-amz-copy-source"), "bkt/dir%2Fa%20b%2Bc.txt");
  }
  EXPECT_TRUE(seen);
}

// From the threshold on: a multipart upload whose parts are ranged copies
// bound to the planned ETag; the destination gets the source's attributes.
TEST_F(CopyTest, BigObjectIsCopiedInParts) {
  const std::string data = zektest::Pattern(6 * kPart + 100);
  PutWith("big", data, {{"k", "v"}}, "application/x-big");
  const std::string etag = head("big").ETag;
  emu_->ClearJournal();
  EXPECT_EQ(copy(settings_, "big", "big-copy", {}, RecordMode::Console), Outcome::Done);
  EXPECT_EQ(objectData("big-copy"), data);
  auto copied = head("big-copy");
  EXPECT_EQ(copied.ContentType, "application/x-big");
  EXPECT_EQ(copied.Metadata.at("k"), "v");
  auto parts = partCopies();
  ASSERT_EQ(parts.size(), 7u);
  std::set<int> numbers;
  for (const auto& p : parts) {
    const int n = partOf(p);
    numbers.insert(n);
    const int64_t first = (n - 1) * kPart;
    const int64_t last = std::min<int64_t>(n * kPart, data.size()) - 1;
    EXPECT_EQ(p.Header("x-amz-copy-source-range"),
              "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    EXPECT_EQ(p.Header("x-amz-copy-source-if-match"), etag);
  }
  EXPECT_EQ(numbers.size(), 7u);
  EXPECT_EQ(count("GET", "uploadId="), 1) << "the parts are listed once before the completion";
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(checkpointPath("big-copy").c_str(), F_OK), 0);
}

// The plan: the automatic part size by source size, at most 10000 parts.
TEST_F(CopyTest, PartCountEstimate) {
  struct Case {
    int64_t size;
    int64_t partSize;
    int64_t threshold;
    int64_t parts;
  };
  const int64_t GiB = int64_t{1} << 30;
  for (const Case& c : {Case{6 * GiB, -1, 50 << 20, 123}, Case{20 * GiB, 1 << 20, 50 << 20, 10000},
                        Case{(50 << 20) - 1, -1, 50 << 20, 1}, Case{50 << 20, -1, 50 << 20, 6},
                        Case{5 * GiB, -1, 10 * GiB, 103}, Case{5 * GiB - 1, -1, 10 * GiB, 1},
                        Case{3 * kPart + 1, kPart, 0, 4}}) {
    settings_.partSize = c.partSize;
    settings_.bigfileThreshold = c.threshold;
    EXPECT_EQ(copyPartCountEstimate(run(settings_).settings(), c.size), c.parts) << c.size;
  }
}

// A run killed mid-copy leaves its checkpoint and upload; the next run
// copies only the parts not done and leaves no upload behind.
TEST_F(CopyTest, ResumeAfterKillCopiesOnlyTheMissingParts) {
  const std::string data = zektest::Pattern(6 * kPart + 100);
  PutWith("big", data, {});
  emu_->AddRule(R"({"method":"PUT","part":3,"delay_ms":8000})");
  const std::string cp = checkpointPath("big-copy");
  const bool ready = killOnceBooked<CopyObjectCheckpoint>(
      cp, [&] { copy(makeSettings(), "big", "big-copy"); },
      [](const CopyObjectCheckpoint& record) { return allBookedBut(record.CopyParts, 6, 3); });
  ASSERT_TRUE(ready) << "the child never got past the other parts";
  ASSERT_EQ(uploads().size(), 1u);

  emu_->ClearRules();
  emu_->ClearJournal();
  EXPECT_EQ(copy(settings_, "big", "big-copy"), Outcome::Done);
  auto parts = partCopies();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(partOf(parts[0]), 3);
  EXPECT_EQ(count("POST", "?uploads"), 0);
  EXPECT_EQ(objectData("big-copy"), data);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(cp.c_str(), F_OK), 0);
}

// A checkpoint made for another version of the source is not resumed: its
// upload is aborted and the copy starts over.
TEST_F(CopyTest, CheckpointOfAnOlderSourceIsReplaced) {
  PutWith("big", zektest::Pattern(5 * kPart), {});
  emu_->AddRule(R"({"method":"PUT","part":2,"status":500,"code":"InternalError","times":-1})");
  EXPECT_EQ(copy(settings_, "big", "dst"), Outcome::Failed);
  auto before = uploads();
  ASSERT_EQ(before.size(), 1u);
  const std::string oldId = before[0]["upload_id"];
  EXPECT_EQ(::access(checkpointPath("dst").c_str(), F_OK), 0);

  emu_->ClearRules();
  const std::string data = zektest::Pattern(5 * kPart + 7);
  PutWith("big", data, {});
  emu_->ClearJournal();
  EXPECT_EQ(copy(settings_, "big", "dst"), Outcome::Done);
  EXPECT_EQ(count("DELETE", "uploadId=" + oldId), 1);
  EXPECT_EQ(partCopies().size(), 6u);
  EXPECT_EQ(objectData("dst"), data);
  EXPECT_TRUE(uploads().empty());
}

// A source replaced while its parts are copied: the next part copy is
// refused (its ETag no longer holds), the upload is abandoned and no object
// mixes two versions.
TEST_F(CopyTest, SourceReplacedDuringTheCopyFailsCleanly) {
  PutWith("big", zektest::Pattern(5 * kPart), {});
  settings_.parallel = 1;
  const int64_t delay = emu_->AddRule(R"({"method":"PUT","part":1,"delay_ms":1500})");
  std::thread writer([&] {
    // Replaced while the first part copy is held up.
    EXPECT_TRUE(this->emu_->WaitRuleSeen(delay));
    PutWith("big", zektest::Pattern(5 * kPart + 1), {});
  });
  const Outcome code = copy(settings_, "big", "dst");
  writer.join();
  EXPECT_EQ(code, Outcome::Failed);
  auto lines = failed_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Source object [big] in the bucket [bkt] changed"), std::string::npos)
      << lines.back();
  EXPECT_EQ(objectData("dst").rfind("<missing", 0), 0u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(checkpointPath("dst").c_str(), F_OK), 0);
}

// A server that ignores the source range of a part copy stores the wrong
// bytes in that part: the check before the completion catches it, and the
// upload is abandoned without ever making an object.
TEST_F(CopyTest, PartCopyThatIgnoredItsRangeIsNeverCompleted) {
  PutWith("big", zektest::Pattern(5 * kPart), {});
  emu_->AddRule(R"({"method":"PUT","part":2,"ignore_range":true})");
  EXPECT_EQ(copy(settings_, "big", "dst"), Outcome::Failed);
  auto lines = failed_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Part [2] of the copy of key [big] in the bucket [bkt] holds [" +
                              std::to_string(5 * kPart) + "] bytes"),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(count("POST", "uploadId="), 0) << "no completion";
  EXPECT_EQ(objectData("dst").rfind("<missing", 0), 0u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(checkpointPath("dst").c_str(), F_OK), 0);
}

// The source's attributes cannot be read (a listing context has none): the
// object fails before anything is initiated, rather than lose them.
TEST_F(CopyTest, FailedAttributeLookupFailsTheObjectWithoutAnUpload) {
  PutWith("big", zektest::Pattern(5 * kPart), {{"k", "v"}});
  MetaContext listed;
  listed.Size = 5 * kPart;
  listed.ETag = head("big").ETag;
  listed.LastModified = head("big").LastModified;
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"HEAD","status":503,"code":"ServiceUnavailable","times":-1})");
  ObjectJob job = copyJob("big", "dst");
  job.planned = &listed;
  job.partCountEstimate = 5;
  EXPECT_EQ(copyObjectWithMetaContext(run(settings_, options_), job), Outcome::Failed);
  EXPECT_EQ(count("POST", "?uploads"), 0);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(failed_->lines().back().find("status [503]"), std::string::npos) << failed_->lines().back();
  // The same for a one-request copy that replaces the metadata.
  job = copyJob("big", "small", {{"x", "y"}});
  job.planned = &listed;
  job.partCountEstimate = 1;
  EXPECT_EQ(copyObjectWithMetaContext(run(settings_, options_), job), Outcome::Failed);
  emu_->ClearRules();
  EXPECT_EQ(objectData("small").rfind("<missing", 0), 0u);
}

// No upload is initiated when its checkpoint cannot be written; an
// abort-list status on a part abandons the upload and its checkpoint.
TEST_F(CopyTest, UploadsAreNeverLeftBehindOnFailures) {
  PutWith("big", zektest::Pattern(5 * kPart), {});
  const std::string folder = checkpointDir_ + "/copy";
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  WriteFile(folder, "");
  EXPECT_EQ(copy(settings_, "big", "dst"), Outcome::Failed);
  // The plan is recorded before the upload is initiated: nothing is.
  EXPECT_EQ(count("POST", "?uploads"), 0);
  EXPECT_TRUE(partCopies().empty());
  EXPECT_TRUE(uploads().empty());
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);

  emu_->ClearJournal();
  settings_.parallel = 1;
  emu_->AddRule(R"({"method":"PUT","part":1,"status":403,"code":"AccessDenied"})");
  EXPECT_EQ(copy(settings_, "big", "dst"), Outcome::Failed);
  EXPECT_EQ(partCopies().size(), 1u);
  EXPECT_EQ(count("DELETE", "uploadId="), 1);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(checkpointPath("dst").c_str(), F_OK), 0);
}

// -u: a missing or different destination is copied; an unchanged one is
// skipped; a source whose state cannot be told fails without a copy.
TEST_F(CopyTest, UpdateRule) {
  PutWith("src", "data", {});
  settings_.update = true;
  EXPECT_EQ(copy(settings_, "src", "dst"), Outcome::Done);
  emu_->ClearJournal();
  EXPECT_EQ(copy(settings_, "src", "dst"), Outcome::Skipped) << "the destination is as new as the source";
  EXPECT_EQ(count("PUT", "/dst"), 0);
  EXPECT_NE(succeed_->lines().back().find("success message [skip since the source is not changed]"),
            std::string::npos);

  PutWith("dst", "other size", {});
  EXPECT_EQ(copy(settings_, "src", "dst"), Outcome::Done);
  EXPECT_EQ(objectData("dst"), "data");

  emu_->AddRule(R"({"method":"HEAD","key":"src","status":503,"code":"ServiceUnavailable","times":-1})");
  emu_->ClearJournal();
  EXPECT_EQ(copy(settings_, "src", "dst"), Outcome::Failed);
  EXPECT_NE(failed_->lines().back().find("error message [skip since the status of source is unknown]"),
            std::string::npos);
  emu_->ClearRules();
  emu_->AddRule(R"({"method":"HEAD","key":"src","status":404,"code":"NoSuchKey","times":-1})");
  EXPECT_EQ(copy(settings_, "src", "dst"), Outcome::Failed);
  EXPECT_NE(failed_->lines().back().find("status [404]"), std::string::npos) << failed_->lines().back();
  EXPECT_EQ(count("PUT", "/dst"), 0);
}

// A dry run sends no copy and books the object as done.
TEST_F(CopyTest, DryRunSendsNoCopy) {
  PutWith("src", zektest::Pattern(5 * kPart), {});
  settings_.dryRun = true;
  emu_->ClearJournal();
  EXPECT_EQ(copy(settings_, "src", "dst"), Outcome::Done);
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "HEAD");
  EXPECT_NE(
      succeed_->lines().back().find(", n/a, zek://bkt/src --> zek://bkt/dst, n/a, n/a, success message [dry "
                                    "run done], n/a"),
      std::string::npos)
      << succeed_->lines().back();
}

// A single copy (-fr) names size and both objects, without an MD5, in its
// console and report lines, for the dry run as for the copy.
TEST_F(CopyTest, LinesOfADryRunAndACopy) {
  PutWith("src", "seven b", {{"md5chksum", "source-md5"}});
  const std::string size = normalizeBytes(7, false);
  struct Case {
    bool dryRun;
    std::string report;
    std::string console;
  } cases[] = {
      {true, size + ", n/a, zek://bkt/src --> zek://bkt/dst, n/a, n/a, success message [dry run done], n/a",
       "\nCopy dry run successfully, " + size + ", zek://bkt/src --> zek://bkt/dst\n"},
      {false, size + ", n/a, zek://bkt/src --> zek://bkt/dst, cost [",
       "\nCopy successfully, " + size + ", zek://bkt/src --> zek://bkt/dst, cost ["},
  };
  for (const Case& c : cases) {
    settings_.dryRun = c.dryRun;
    Outcome code = Outcome::Failed;
    const std::string out = Captured([&] { code = copy(settings_, "src", "dst", {}, RecordMode::Both); });
    EXPECT_EQ(code, Outcome::Done);
    EXPECT_NE(out.find(c.console), std::string::npos) << out;
    ASSERT_FALSE(succeed_->lines().empty());
    EXPECT_EQ(succeed_->lines().back().find(c.report), 0u) << succeed_->lines().back();
  }
}

TEST_F(CopyTest, CopyTaskKeyMapping) {
  struct Case {
    const char* key;
    const char* dstPrefix;
    const char* cut;
    const char* want;
  };
  for (const Case& c :
       {Case{"a/b/c/d.txt", "x/", "a/b/", "x/c/d.txt"}, Case{"a/b/c/d.txt", "", "a/b/", "c/d.txt"},
        Case{"a/b/c/", "x", "a/b/c/", "x/"}, Case{"a/b/c/", "", "a/b/c/", ""}, Case{"k", "x", "", "x/k"}}) {
    EXPECT_EQ(getCopyTaskParams(c.key, c.dstPrefix, c.cut), c.want) << c.key;
  }
}

}  // namespace
}  // namespace engine
