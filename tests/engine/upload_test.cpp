// The upload of one file against the emulator: one PUT, parts on a pool,
// resume after a kill, abandonment, retries, the incremental rule and files
// that change while they are read.
#include "engine/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "assist/digest.h"
#include "assist/log.h"
#include "engine/checkpoint.h"
#include "engine/job_result.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/faulty_files.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "zek/client.h"

namespace engine {

using assist::Error;
namespace {

constexpr int64_t kPart = 16 * 1024;

class UploadTest : public EngineSuite<UploadTest> {
 protected:
  void SetUp() override {
    transferSetUp(3);
    settings_ = makeSettings();
  }

  TransferSettings makeSettings() {
    TransferSettings s = defaults();
    s.parallel = 4;
    s.bigfileThreshold = 4 * kPart;
    s.partSize = kPart;
    s.flushPolicy.everyParts = 1;
    return s;
  }

  Outcome upload(const TransferSettings& settings, const std::string& key, const std::string& path,
                 RecordMode mode = RecordMode::Report) {
    return uploadFile(run(settings), uploadJobOf("bkt", key, path, mode));
  }

  std::string checkpointPath(const std::string& key) {
    return getCheckpointFile(checkpointDir_, "bkt", key, "", CheckpointKind::Upload);
  }

  // The multipart uploads in progress for `key`.
  int uploadsOf(const std::string& key) {
    int n = 0;
    for (const auto& open : uploads()) n += open["key"] == key ? 1 : 0;
    return n;
  }
};

TEST_F(UploadTest, SmallFileIsOnePutAndBooksTheDoneLine) {
  const std::string data = zektest::Pattern(1000);
  WriteFile(dir_ / "f.txt", data);
  EXPECT_EQ(upload(settings_, "d/f.txt", dir_ / "f.txt"), Outcome::Done);
  auto journal = emu_->Journal();
  EXPECT_EQ(objectData("d/f.txt"), data);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "PUT");
  EXPECT_EQ(journal[0].Header("content-length"), "1000");
  auto lines = succeed_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", n/a, " + (dir_ / "f.txt") + " --> zek://bkt/d/f.txt, cost ["), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("status [200], success message [upload succeed], request id ["), std::string::npos);
  EXPECT_TRUE(failed_->lines().empty());
}

// The size at the head of a report line is written as the run settled
// humanReadableFormat, whatever the configuration says by the time it runs.
TEST_F(UploadTest, SizeTextFollowsTheSettledFormat) {
  WriteFile(dir_ / "f", zektest::Pattern(2048));
  for (const auto& [settled, later, want] :
       {std::tuple{"true", "false", "2.00KB, "}, std::tuple{"false", "true", "2048B, "}}) {
    config_["humanReadableFormat"] = settled;
    TransferRun& settledRun = run(settings_);
    config_["humanReadableFormat"] = later;
    EXPECT_EQ(uploadFile(settledRun, uploadJobOf("bkt", "f", dir_ / "f")), Outcome::Done);
    EXPECT_EQ(succeed_->lines().back().rfind(want, 0), 0u) << succeed_->lines().back();
  }
}

// An empty file is one PUT of length 0 whatever the threshold.
TEST_F(UploadTest, EmptyFileIsOnePutOfLengthZero) {
  for (int64_t threshold : {int64_t{1} << 20, int64_t{0}}) {
    emu_->ClearJournal();
    settings_.bigfileThreshold = threshold;
    WriteFile(dir_ / "empty", "");
    EXPECT_EQ(upload(settings_, "empty", dir_ / "empty"), Outcome::Done) << threshold;
    auto journal = emu_->Journal();
    ASSERT_EQ(journal.size(), 1u) << threshold;
    EXPECT_EQ(journal[0].method, "PUT");
    EXPECT_EQ(journal[0].target.find("uploads"), std::string::npos);
    EXPECT_EQ(journal[0].Header("content-length"), "0");
    EXPECT_EQ(objectData("empty"), "");
  }
}

// A link handed in with its own (lstat) information is uploaded with the
// target's size and content, in one request or in parts.
TEST_F(UploadTest, LinkIsUploadedWithItsTargetsContent) {
  for (size_t size : {size_t{3000}, size_t{5 * kPart + 7}}) {
    const std::string data = zektest::Pattern(size);
    WriteFile(dir_ / "target", data);
    ::unlink((dir_ / "link").c_str());
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
    EXPECT_EQ(upload(settings_, "l", dir_ / "link"), Outcome::Done) << size;
    EXPECT_EQ(objectData("l"), data) << size;
  }
}

TEST_F(UploadTest, PartsRunInParallelAndCompleteTheObject) {
  const std::string data = zektest::Pattern(6 * kPart + 100);
  WriteFile(dir_ / "big", data);
  // Part 1 is held up by the server; with 4 workers the others go past it.
  emu_->AddRule(R"({"method":"PUT","part":1,"stall_after":1,"stall_ms":3000})");
  std::optional<Outcome> code;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    code = upload(settings_, "big", dir_ / "big");
    finished = true;
  });
  // Looked for until the upload ends: once part 1 is in, it cannot be seen.
  bool overtaken = false;
  testsupport::WaitFor(
      [&] {
        auto list = uploads();
        if (list.size() == 1) {
          std::set<int> done;
          for (const auto& p : list[0]["parts"]) done.insert(p["part"].get<int>());
          overtaken = !done.count(1) && done.count(2) && done.count(3) && done.count(4);
        }
        return overtaken || finished;
      },
      {.every = std::chrono::milliseconds(10)});
  runner.join();
  EXPECT_TRUE(overtaken) << "parts 2 to 4 never finished while part 1 was held";
  EXPECT_EQ(code, Outcome::Done);
  EXPECT_EQ(objectData("big"), data);
  auto sent = partsSent();
  EXPECT_EQ(std::multiset<int>(sent.begin(), sent.end()), (std::multiset<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(count("POST", "?uploads"), 1);
  EXPECT_EQ(count("POST", "uploadId="), 1);
  EXPECT_TRUE(uploads().empty());
  EXPECT_NE(::access(checkpointPath("big").c_str(), F_OK), 0);
}

// A run killed mid-upload leaves its checkpoint; the next run sends only
// the parts that were not done and the object is byte-identical.
TEST_F(UploadTest, ResumeAfterKillSendsOnlyTheMissingParts) {
  uploadKilledDuringPart3Resumes(kPart, makeSettings());
}

// A run killed after initiating its upload and before recording the id
// leaves its plan without an id; the next run aborts the upload that run
// started, and no other upload of the key (one in progress before, one with
// parts begun since).
TEST_F(UploadTest, KillDuringInitiationLeavesNoUpload) {
  const std::string data = zektest::Pattern(5 * kPart);
  WriteFile(dir_ / "big", data);
  // An upload of the same key by someone else, in progress before the run.
  zek::InitiateMultipartUploadInput other;
  other.Bucket = "bkt";
  other.Key = "big";
  auto initiated = host_.client->InitiateMultipartUpload(other);
  ASSERT_TRUE(initiated.ok());
  const std::string foreign = initiated->UploadId;
  emu_->AddRule(R"({"method":"POST","query":"uploads","stall_after":0,"stall_ms":8000,"on":"response"})");
  const std::string cp = checkpointPath("big");
  const bool ready = killOnceBooked<UploadFileCheckpoint>(
      cp, [&] { upload(makeSettings(), "big", dir_ / "big"); },
      [&](const UploadFileCheckpoint& record) { return record.UploadId.empty() && uploads().size() == 2; });
  ASSERT_TRUE(ready) << "the child never initiated its upload";
  emu_->ClearRules();
  // Another one begun since, with a part: someone else's too.
  auto later = host_.client->InitiateMultipartUpload(other);
  ASSERT_TRUE(later.ok());
  zek::UploadPartInput part;
  part.Bucket = "bkt";
  part.Key = "big";
  part.UploadId = later->UploadId;
  part.PartNumber = 1;
  part.Body = wire::Body::Text(zektest::Pattern(kPart));
  ASSERT_TRUE(host_.client->UploadPart(part).ok());

  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Done);
  EXPECT_EQ(objectData("big"), data);
  std::set<std::string> left;
  for (const auto& upload : uploads()) left.insert(upload["upload_id"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{foreign, later->UploadId}));
  EXPECT_NE(::access(cp.c_str(), F_OK), 0);
}

// A part that keeps failing with a server error leaves checkpoint and upload
// for the next run, which sends that part only.
TEST_F(UploadTest, ServerErrorsKeepTheUploadForTheNextRun) {
  const std::string data = zektest::Pattern(5 * kPart);
  WriteFile(dir_ / "big", data);
  emu_->AddRule(R"({"method":"PUT","part":2,"status":500,"code":"InternalError","times":-1})");
  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Failed);
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(::access(checkpointPath("big").c_str(), F_OK), 0);
  auto lines = failed_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("status [500], error code [InternalError]"), std::string::npos) << lines[0];

  emu_->ClearRules();
  emu_->ClearJournal();
  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Done);
  EXPECT_EQ(partsSent(), std::vector<int>{2});
  EXPECT_EQ(objectData("big"), data);
  EXPECT_TRUE(uploads().empty());
}

// A checkpoint left by a run over another state of the file is not resumed:
// its upload is aborted and the file goes again from a new plan.
TEST_F(UploadTest, CheckpointOfAnOlderFileStateIsReplaced) {
  WriteFile(dir_ / "big", zektest::Pattern(5 * kPart));
  emu_->AddRule(R"({"method":"PUT","part":2,"status":500,"code":"InternalError","times":-1})");
  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Failed);
  auto before = uploads();
  ASSERT_EQ(before.size(), 1u);
  const std::string oldId = before[0]["upload_id"];

  emu_->ClearRules();
  emu_->ClearJournal();
  const std::string data = zektest::Pattern(5 * kPart + 1);
  WriteFile(dir_ / "big", data);
  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Done);
  EXPECT_EQ(count("DELETE", "uploadId=" + oldId), 1);
  EXPECT_EQ(count("POST", "?uploads"), 1);
  EXPECT_EQ(partsSent().size(), 6u);
  EXPECT_EQ(objectData("big"), data);
  EXPECT_TRUE(uploads().empty());
}

// A file rewritten since the checkpoint with the same size and within the
// same second is not resumed: a resume would complete the object from parts
// of two versions. Nor is a checkpoint written before the file's exact state
// was kept (it cannot tell such a rewrite apart).
TEST_F(UploadTest, ResumeRestartsForAFileRewrittenWithinTheSameSecond) {
  const auto setMtime = [](const std::string& path, timespec mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  struct Case {
    std::string name;
    // Changes the file (or its checkpoint `cp`) between the two runs;
    // `before` is the file's modification time when the first run planned it.
    std::function<void(const std::string& path, const std::string& cp, const std::string& data,
                       timespec before)>
        change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same second, other nanoseconds",
       [&](const std::string& path, const std::string&, const std::string& data, timespec before) {
         WriteFile(path, data);
         setMtime(path, {before.tv_sec, (before.tv_nsec + 1) % 1000000000});
       }},
      {"replaced by another file with the same modification time",
       [&](const std::string& path, const std::string&, const std::string& data, timespec before) {
         WriteFile(path + ".new", data);
         setMtime(path + ".new", before);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"checkpoint of an older version without the file's state",
       [&](const std::string& path, const std::string& cp, const std::string& data, timespec before) {
         WriteFile(path, data);
         setMtime(path, before);
         std::string text = ReadFile(cp);
         const size_t from = text.find("<LastModifiedNanos>");
         if (from != std::string::npos) {
           text.erase(from, text.find("</FileInfo>") - from);
           WriteFile(cp, text);
         }
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "big" + std::to_string(i);
    const std::string path = dir_ / key;
    WriteFile(path, zektest::Pattern(5 * kPart));
    const timespec before = lstatOf(path).st_mtim;
    emu_->AddRule(R"({"method":"PUT","part":2,"status":500,"code":"InternalError","times":-1})");
    ASSERT_EQ(upload(settings_, key, path), Outcome::Failed);
    auto open = uploads();
    ASSERT_EQ(open.size(), 1u);
    const std::string oldId = open[0]["upload_id"];
    emu_->ClearRules();

    // Same size, other bytes.
    std::string data = zektest::Pattern(5 * kPart);
    for (char& ch : data) ch = static_cast<char>(ch ^ 0x5a);
    c.change(path, checkpointPath(key), data, before);
    ASSERT_EQ(lstatOf(path).st_size, 5 * kPart);
    ASSERT_EQ(lstatOf(path).st_mtim.tv_sec, before.tv_sec);

    emu_->ClearJournal();
    EXPECT_EQ(upload(settings_, key, path), Outcome::Done);
    EXPECT_EQ(count("DELETE", "uploadId=" + oldId), 1);
    EXPECT_EQ(count("POST", "?uploads"), 1);
    EXPECT_EQ(partsSent().size(), 5u);
    EXPECT_EQ(assist::HexMd5(objectData(key)), assist::HexMd5(data));  // no bytes printed
    EXPECT_TRUE(uploads().empty());
  }
}

// What cannot be uploaded at all is booked with the fast-failed line and
// sends nothing.
TEST_F(UploadTest, SourcesThatCannotBeReadFailWithoutARequest) {
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);
  WriteFile(dir_ / "f", "x");
  struct Case {
    std::string path;
    Error fastFailed;
    std::string message;
  };
  for (const Case& c : {Case{dir_ / "f", Error::New("stat failed"), "stat failed"},
                        Case{dir_ / "folder", Error(), "is not a regular file"},
                        Case{dir_ / "dangling", Error(), "doesnot exist"}}) {
    ObjectJob job = uploadJobOf("bkt", "k", c.path);
    job.fastFailed = c.fastFailed;
    const Outcome code = uploadFile(run(settings_), job);
    EXPECT_EQ(code, Outcome::Failed) << c.path;
    const std::string line = failed_->lines().back();
    EXPECT_NE(line.find(c.path + " --> zek://bkt/k, n/a, n/a, n/a, error message ["), std::string::npos)
        << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
  }
  EXPECT_TRUE(emu_->Journal().empty());
}

TEST_F(UploadTest, ServerErrorOnAPartIsRetried) {
  const std::string data = zektest::Pattern(5 * kPart);
  WriteFile(dir_ / "big", data);
  emu_->AddRule(R"({"method":"PUT","part":2,"status":503,"code":"SlowDown","times":2})");
  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Done);
  auto sent = partsSent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 2), 3);
  EXPECT_EQ(objectData("big"), data);
}

// A status of the abort list ends the upload: no further parts, the
// multipart upload aborted, the checkpoint deleted.
TEST_F(UploadTest, AbortListStatusAbandonsTheUpload) {
  struct Case {
    const char* rule;
    const char* what;
  };
  for (const Case& c :
       {Case{R"({"method":"PUT","part":1,"status":403,"code":"AccessDenied"})", "part"},
        Case{R"({"method":"POST","query":"uploadId","status":404,"code":"NoSuchUpload"})", "completion"}}) {
    emu_->Reset(false);
    WriteFile(dir_ / "big", zektest::Pattern(5 * kPart));
    // A fresh run: the 403 of the first case also aborts its run.
    host_.abort.store(0);
    settings_ = makeSettings();
    settings_.parallel = 1;
    emu_->AddRule(c.rule);
    EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Failed) << c.what;
    EXPECT_TRUE(uploads().empty()) << c.what;
    EXPECT_NE(::access(checkpointPath("big").c_str(), F_OK), 0) << c.what;
    EXPECT_EQ(count("DELETE", "uploadId="), 1) << c.what;
    if (std::string(c.what) == "part") {
      EXPECT_EQ(partsSent(), std::vector<int>{1});
      // 403 is an abort status of uploads: once the fast-fail allowance is
      // spent, the run's later files are booked aborted without a request.
      emu_->ClearJournal();
      EXPECT_EQ(upload(settings_, "next", dir_ / "big"), Outcome::Failed);
      EXPECT_TRUE(emu_->Journal().empty());
      EXPECT_NE(failed_->lines().back().find("error code [AbortError], error message [Task is aborted]"),
                std::string::npos);
    }
  }
}

// An upload that cannot write its first checkpoint leaves no upload: the plan
// is recorded before the upload is initiated, so nothing is initiated.
TEST_F(UploadTest, FailureBeforeTheCheckpointAbortsTheInitiatedUpload) {
  WriteFile(dir_ / "big", zektest::Pattern(5 * kPart));
  // The upload folder of the checkpoints is a file: no checkpoint can be written.
  const std::string folder = checkpointDir_ + "/upload";
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  WriteFile(folder, "");
  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Failed);
  EXPECT_EQ(count("POST", "?uploads"), 0);
  EXPECT_TRUE(partsSent().empty());
  EXPECT_TRUE(uploads().empty());
}

// A damaged checkpoint still gives up the upload it names.
TEST_F(UploadTest, UnreadableCheckpointAbortsTheUploadItNames) {
  zek::InitiateMultipartUploadInput init;
  init.Bucket = "bkt";
  init.Key = "big";
  auto old = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(old.ok());
  WriteFile(checkpointPath("big"), "<UploadFileCheckpoint><Bucket>bkt</Bucket><Key>big</Key><UploadId>" +
                                       old->UploadId + "</UploadId><FileUrl>trunc");
  const std::string data = zektest::Pattern(5 * kPart);
  WriteFile(dir_ / "big", data);
  EXPECT_EQ(upload(settings_, "big", dir_ / "big"), Outcome::Done);
  EXPECT_EQ(objectData("big"), data);
  EXPECT_TRUE(uploads().empty());
}

TEST_F(UploadTest, UpdateSkipsAnUnchangedFile) {
  WriteFile(dir_ / "f", "first");
  settings_.update = true;  // the object is missing: uploaded
  ASSERT_EQ(upload(settings_, "f", dir_ / "f"), Outcome::Done);
  // The object is newer than the file.
  struct timespec past[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), past, 0), 0);
  settings_.update = true;
  emu_->ClearJournal();
  std::optional<Outcome> code;
  const std::string out = Captured([&] { code = upload(settings_, "f", dir_ / "f", RecordMode::Console); });
  EXPECT_EQ(code, Outcome::Skipped);
  EXPECT_EQ(out, "5B, " + (dir_ / "f") + " --> zek://bkt/f, skip since the source is not changed\n");
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "HEAD");

  WriteFile(dir_ / "f", "second, longer");
  EXPECT_EQ(upload(settings_, "f", dir_ / "f"), Outcome::Done);
  EXPECT_EQ(objectData("f"), "second, longer");

  // A destination whose state cannot be told fails the file.
  emu_->AddRule(R"({"method":"HEAD","status":503,"code":"ServiceUnavailable","times":-1})");
  EXPECT_EQ(upload(settings_, "f", dir_ / "f"), Outcome::Failed);
  auto lines = failed_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("error message [skip since the status of source is unknown]"),
            std::string::npos);
}

// A file touched while it is read fails, in one request or in parts, and
// leaves no object or upload behind (a later -u would skip it otherwise).
TEST_F(UploadTest, FileChangedDuringTheUploadFails) {
  for (int64_t threshold : {int64_t{1} << 30, kPart}) {
    emu_->Reset(false);
    settings_.bigfileThreshold = threshold;
    const std::string path = dir_ / "moving";
    WriteFile(path, zektest::Pattern(3 * kPart));
    const int64_t stall = emu_->AddRule(R"({"method":"PUT","stall_after":1,"stall_ms":1500,"times":-1})");
    std::thread toucher([&] {
      // Touched while a body is held up.
      EXPECT_TRUE(this->emu_->WaitRuleSeen(stall));
      struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      ::utimensat(AT_FDCWD, path.c_str(), now, 0);
    });
    const Outcome code = upload(settings_, "moving", path);
    toucher.join();
    EXPECT_EQ(code, Outcome::Failed) << threshold;
    auto lines = failed_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Source file [" + path + "] changed"), std::string::npos) << lines.back();
    EXPECT_EQ(objectData("moving").rfind("<missing", 0), 0u) << threshold;
    EXPECT_TRUE(uploads().empty()) << threshold;
    EXPECT_NE(::access(checkpointPath("moving").c_str(), F_OK), 0);
  }
}

// A source the caller holds open is read and checked through its
// descriptor alone: another file at its name is never read, whole or in
// parts, MD5 included, and lines still name it; touched while it is sent,
// it fails as changed as any source does.
TEST_F(UploadTest, AHeldSourceIsReadThroughItsDescriptorOnly) {
  settings_.verifyMd5 = true;
  host_.setBucketVersion("bkt", "10.0");
  for (int64_t threshold : {int64_t{1} << 30, kPart}) {
    SCOPED_TRACE(threshold);
    emu_->Reset(false);
    settings_.bigfileThreshold = threshold;
    const std::string data = zektest::Pattern(5 * kPart + 3);
    const std::string path = dir_ / "held";
    WriteFile(path, data);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ObjectJob job = uploadJobOf("bkt", "held", path);
    ASSERT_EQ(::fstat(fd, &job.localStat), 0);
    job.localFd = fd;
    // Another file at the name, of the same size and time.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    WriteFile(path, std::string(data.size(), 'x'));
    const struct timespec times[2] = {job.localStat.st_atim, job.localStat.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    EXPECT_EQ(uploadFile(run(settings_), job), Outcome::Done);
    EXPECT_EQ(objectData("held"), data);
    ASSERT_FALSE(succeed_->lines().empty());
    EXPECT_NE(
        succeed_->lines().back().find(", " + assist::HexMd5(data) + ", " + path + " --> zek://bkt/held"),
        std::string::npos)
        << succeed_->lines().back();

    // Touched through the descriptor while a body is held up.
    emu_->Reset(false);
    const int64_t stall = emu_->AddRule(R"({"method":"PUT","stall_after":1,"stall_ms":1500,"times":-1})");
    std::thread toucher([&] {
      EXPECT_TRUE(this->emu_->WaitRuleSeen(stall));
      struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      ::futimens(fd, now);
    });
    job.object.key = "touched";
    EXPECT_EQ(uploadFile(run(settings_), job), Outcome::Failed);
    toucher.join();
    ASSERT_FALSE(failed_->lines().empty());
    EXPECT_NE(failed_->lines().back().find("Source file [" + path + "] changed"), std::string::npos)
        << failed_->lines().back();
    EXPECT_EQ(objectData("touched").rfind("<missing", 0), 0u);
    EXPECT_TRUE(uploads().empty());
    ::close(fd);
  }
}

// -arcDir: an uploaded file moves to its archive path; an archive path that
// cannot take it leaves the file in place with a warning and the upload done.
TEST_F(UploadTest, UploadedFileMovesToItsArchivePath) {
  const std::string source = dir_ / "a.txt";
  const std::string archived = dir_ / "arc/photos/a.txt";
  for (int64_t threshold : {int64_t{1} << 30, kPart}) {
    settings_.bigfileThreshold = threshold;
    WriteFile(source, zektest::Pattern(3 * kPart));
    ObjectJob job = uploadJobOf("bkt", "a.txt", source);
    job.arcPath = archived;
    ASSERT_EQ(uploadFile(run(settings_), job), Outcome::Done) << threshold;
    EXPECT_EQ(objectData("a.txt"), zektest::Pattern(3 * kPart));
    EXPECT_EQ(ReadFile(archived), zektest::Pattern(3 * kPart));
    EXPECT_NE(::access(source.c_str(), F_OK), 0) << "the source is gone";
    ::unlink(archived.c_str());
  }

  WriteFile(source, "stays");
  const std::string blocked = dir_ / "arc/dir";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ObjectJob job = uploadJobOf("bkt", "b.txt", source);
  job.arcPath = blocked;
  ASSERT_EQ(uploadFile(run(settings_), job), Outcome::Done);
  EXPECT_EQ(ReadFile(source), "stays");
  auto warnings = warning_->lines();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Archive file " + source + " --> " + blocked + " failed due to"),
            std::string::npos)
      << warnings[0];
}

// Two names of one file (a hard link) in one run with -arcDir, both planned
// before either goes, as a folder's scan plans them: archiving the first
// renames the file, which moves its change time, and the second name still
// goes and is archived, in one request or in parts. The run's own steps
// never make its other sources "changed".
TEST_F(UploadTest, TheOtherNameOfAnArchivedFileStillGoes) {
  for (int64_t threshold : {int64_t{1} << 30, kPart}) {
    SCOPED_TRACE(threshold);
    settings_.bigfileThreshold = threshold;
    const std::string data = zektest::Pattern(3 * kPart);
    const std::string first = dir_ / "first";
    const std::string second = dir_ / "second";
    ::unlink(second.c_str());
    WriteFile(first, data);
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    ObjectJob one = uploadJobOf("bkt", "first", first);
    ObjectJob two = uploadJobOf("bkt", "second", second);
    one.arcPath = dir_ / "arc/first";
    two.arcPath = dir_ / "arc/second";
    ASSERT_EQ(uploadFile(run(settings_), one), Outcome::Done) << failed_->lines().back();
    ASSERT_EQ(uploadFile(run(settings_), two), Outcome::Done) << failed_->lines().back();
    EXPECT_TRUE(objectData("second") == data);
    EXPECT_TRUE(ReadFile(dir_ / "arc/second") == data);
    EXPECT_NE(::access(second.c_str(), F_OK), 0);
    ::unlink((dir_ / "arc/first").c_str());
    ::unlink((dir_ / "arc/second").c_str());
  }
}

// A file that changed after `-u` left its object alone is booked failed and
// stays; the object, which this run did not write, is never deleted.
TEST_F(UploadTest, ArchiveOfAChangedSkippedFileKeepsTheObject) {
  const std::string source = dir_ / "f";
  WriteFile(source, "first");
  ASSERT_EQ(upload(settings_, "f", source), Outcome::Done);
  struct timespec past[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), past, 0), 0);
  const struct stat seen = lstatOf(source);  // what the run planned from
  WriteFile(source, "grown meanwhile");
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), past, 0), 0);

  settings_.update = true;
  const std::string archived = dir_ / "arc/f";
  ObjectJob job = uploadJobOf("bkt", "f", source);
  job.localStat = seen;
  job.arcPath = archived;
  EXPECT_EQ(uploadFile(run(settings_), job), Outcome::Failed);
  EXPECT_EQ(objectData("f"), "first");
  EXPECT_EQ(ReadFile(source), "grown meanwhile");
  EXPECT_NE(::access(archived.c_str(), F_OK), 0);
  auto lines = failed_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Try to archive file but source file [" + source + "] changed"),
            std::string::npos)
      << lines.back();
}

// -vmd5: the MD5 of the bytes sent is reported and, on a service of version
// 3.0 or later (compared as numbers), stored on the object.
TEST_F(UploadTest, Md5IsVerifiedAndStoredByServiceVersion) {
  const std::string data = zektest::Pattern(5 * kPart + 3);
  const std::string md5 = assist::HexMd5(data);
  WriteFile(dir_ / "f", data);
  settings_.verifyMd5 = true;
  struct Case {
    const char* version;  // nullptr: not looked up
    bool stored;
    const char* warning;
  };
  for (const Case& c :
       {Case{"10.0", true, nullptr}, Case{"2.9", false, "cannot support setObjectMetadata interface"},
        Case{"unknown", false, "because of zek version check failed"},
        Case{nullptr, false, "cannot support setObjectMetadata interface"}}) {
    for (int64_t threshold : {int64_t{1} << 30, kPart}) {
      const std::string label = std::string(c.version ? c.version : "none") + "/" + std::to_string(threshold);
      emu_->ClearJournal();
      host_.forgetBucketVersions();
      if (c.version) host_.setBucketVersion("bkt", c.version);
      settings_.bigfileThreshold = threshold;
      const size_t warningsBefore = warning_->lines().size();
      EXPECT_EQ(upload(settings_, "f", dir_ / "f"), Outcome::Done) << label;
      EXPECT_NE(succeed_->lines().back().find(", " + md5 + ", "), std::string::npos) << label;
      EXPECT_EQ(count("PUT", "?metadata"), c.stored ? 1 : 0) << label;
      if (c.stored) {
        auto head = client_.GetObjectMetadata([] {
          zek::GetObjectMetadataInput in;
          in.Bucket = "bkt";
          in.Key = "f";
          return in;
        }());
        ASSERT_TRUE(head.ok());
        EXPECT_EQ(head->Metadata["md5chksum"], md5) << label;
      }
      auto warnings = warning_->lines();
      if (c.warning) {
        ASSERT_EQ(warnings.size(), warningsBefore + 1) << label;
        EXPECT_NE(warnings.back().find(c.warning), std::string::npos) << warnings.back();
      } else {
        EXPECT_EQ(warnings.size(), warningsBefore) << label;
      }
    }
  }
}

// A server whose ETags are no MD5 of the bytes (an encrypting gateway gives
// 32 hex digits of something else). With -vmd5 the upload fails with the
// MD5 check's own error, naming the local MD5 and the server's tag, never
// as a changed source: in one request (the object deleted again), in parts
// (the part is not booked as done: a later run sends it again), and in
// parts resumed from a run without -vmd5 (its parts read again and held to
// their tags; the upload abandoned). Without -vmd5, a file nothing touched
// is not read again and its single PUT stands.
TEST_F(UploadTest, Vmd5AgainstTagsThatAreNoMd5FailsTheMd5Check) {
  const std::string fake = "\"0123456789abcdef0123456789abcdef\"";
  const std::string data = zektest::Pattern(3 * kPart + 5);
  const std::string path = dir_ / "f";
  WriteFile(path, data);
  const std::string firstPart = assist::HexMd5(std::string_view(data).substr(0, kPart));
  struct Case {
    const char* name;
    int64_t threshold;
    bool verifyMd5;
    bool resumed;         // an earlier run without -vmd5 sent every part, its completion refused
    std::string message;  // empty: done
    bool uploadKept;
  };
  const Case cases[] = {
      {"one request", int64_t{1} << 30, true, false,
       "Verify md5 failed after uploading file [" + path + "], local md5 [" + assist::HexMd5(data) +
           "] remote md5 [" + fake + "]",
       false},
      {"in parts", kPart, true, false,
       "Verify md5 failed after uploading part [1] of file [" + path + "], local md5 [" + firstPart +
           "] remote md5 [" + fake + "]",
       true},
      {"in parts, resumed", kPart, true, true,
       "Verify md5 failed after uploading part [1] of file [" + path + "], local md5 [" + firstPart +
           "] remote md5 [" + fake + "]",
       false},
      {"one request without -vmd5", int64_t{1} << 30, false, false, "", false},
  };
  host_.setBucketVersion("bkt", "10.0");
  settings_.parallel = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->Reset(false);
    emu_->AddRule(R"({"method":"PUT","headers":{"ETag":)" + nlohmann::json(fake).dump() + R"(},"times":-1})");
    settings_.bigfileThreshold = c.threshold;
    std::string key = "k";
    key += std::to_string(++n);
    if (c.resumed) {
      settings_.verifyMd5 = false;
      ASSERT_EQ(upload(settings_, key, path), Outcome::Failed);
      ASSERT_NE(failed_->lines().back().find("InvalidPart"), std::string::npos) << failed_->lines().back();
      ASSERT_EQ(uploadsOf(key), 1);
      emu_->ClearJournal();
    }
    settings_.verifyMd5 = c.verifyMd5;
    const Outcome code = upload(settings_, key, path);
    if (c.resumed) {
      EXPECT_TRUE(partsSent().empty()) << "every part came from the earlier run";
    }
    if (c.message.empty()) {
      EXPECT_EQ(code, Outcome::Done);
      EXPECT_TRUE(objectData(key) == data) << "the object is not the file whole";
      continue;
    }
    EXPECT_EQ(code, Outcome::Failed);
    ASSERT_FALSE(failed_->lines().empty());
    EXPECT_NE(failed_->lines().back().find(c.message), std::string::npos) << failed_->lines().back();
    EXPECT_EQ(failed_->lines().back().find("changed"), std::string::npos) << failed_->lines().back();
    EXPECT_EQ(objectData(key).rfind("<missing", 0), 0u);
    EXPECT_EQ(uploadsOf(key), c.uploadKept ? 1 : 0);
    EXPECT_EQ(::access(checkpointPath(key).c_str(), F_OK) == 0, c.uploadKept);
  }
}

TEST_F(UploadTest, DryRunSendsNothing) {
  const std::string data = zektest::Pattern(5 * kPart);
  WriteFile(dir_ / "f", data);
  settings_.dryRun = true;
  settings_.verifyMd5 = true;
  for (int64_t threshold : {int64_t{1} << 30, kPart}) {
    settings_.bigfileThreshold = threshold;
    EXPECT_EQ(upload(settings_, "f", dir_ / "f"), Outcome::Done);
    EXPECT_NE(
        succeed_->lines().back().find(", " + assist::HexMd5(data) + ", " + (dir_ / "f") +
                                      " --> zek://bkt/f, n/a, n/a, success message [dry run done], n/a"),
        std::string::npos)
        << succeed_->lines().back();
  }
  EXPECT_TRUE(emu_->Journal().empty());
  EXPECT_TRUE(uploads().empty());
}

// Local files that show the source at a path of their own (`shown`, the
// file at `real`), and can fail its open or its reads, or hand another file
// (`other`) when it is opened.
class ShownSourceFiles final : public testsupport::ForwardingFiles {
 public:
  enum class Fault { None, Open, Read, Other };

  ShownSourceFiles(std::string shown, std::string real, std::string other)
      : shown_(std::move(shown)), real_(std::move(real)), other_(std::move(other)) {}

  Fault fault = Fault::None;
  std::atomic<int> sourceReads{0};

  int statPath(const char* path, struct stat* st, bool follow) override {
    return ForwardingFiles::statPath(path == shown_ ? real_.c_str() : path, st, follow);
  }
  int openPath(const char* path, int flags, mode_t mode) override {
    if (path != shown_) return ForwardingFiles::openPath(path, flags, mode);
    if (fault == Fault::Open) {
      errno = EIO;
      return -1;
    }
    return ForwardingFiles::openPath(fault == Fault::Other ? other_.c_str() : real_.c_str(), flags, mode);
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    if (isSource(fd)) {
      ++sourceReads;
      if (fault == Fault::Read) {
        errno = EIO;
        return -1;
      }
    }
    return ForwardingFiles::readAt(fd, data, size, offset);
  }
  ssize_t read(int fd, void* data, size_t size) override {
    if (isSource(fd)) ++sourceReads;
    return ForwardingFiles::read(fd, data, size);
  }

 private:
  // A descriptor of the real or the other file.
  bool isSource(int fd) const {
    struct stat st {
    }, real{}, other{};
    if (::fstat(fd, &st) != 0 || ::stat(real_.c_str(), &real) != 0 || ::stat(other_.c_str(), &other) != 0)
      return false;
    return st.st_dev == real.st_dev && (st.st_ino == real.st_ino || st.st_ino == other.st_ino);
  }

  const std::string shown_;
  const std::string real_;
  const std::string other_;
};

// The source of an upload is examined, opened and read through the run's
// local files, in one request or in parts: a file that the files show at a
// path of their own is uploaded from them (its MD5 too); an open or a read
// that fails, or an open that hands another file than the one examined,
// fails the item with its cause and leaves no object.
TEST_F(UploadTest, SourceIsOpenedAndReadThroughTheRunsFiles) {
  using Fault = ShownSourceFiles::Fault;
  const std::string data = zektest::Pattern(3 * kPart + 5);
  std::string otherData = data;
  otherData[kPart + 1] ^= 0x55;  // same size, other bytes
  WriteFile(dir_ / "real", data);
  WriteFile(dir_ / "other", otherData);
  const std::string shown = dir_ / "shown/source";
  ShownSourceFiles files(shown, dir_ / "real", dir_ / "other");
  host_.files = &files;
  host_.setBucketVersion("bkt", "10.0");
  struct Case {
    Fault fault;
    std::string message;  // empty: the upload is done
  };
  const Case cases[] = {
      {Fault::None, ""},
      {Fault::Open, assist::MakeOsError("open", shown, EIO).Text()},
      {Fault::Read, assist::MakeOsError("read", shown, EIO).Text()},
      {Fault::Other, "Source file [" + shown + "] changed"},
  };
  for (const Case& c : cases) {
    for (int64_t threshold : {int64_t{1} << 30, kPart}) {
      const std::string label = std::to_string(static_cast<int>(c.fault)) + "/" + std::to_string(threshold);
      emu_->Reset(false);
      files.fault = c.fault;
      files.sourceReads = 0;
      settings_.bigfileThreshold = threshold;
      settings_.verifyMd5 = c.fault == Fault::None;
      // A key of its own: a failed upload in parts keeps its checkpoint.
      const std::string key = "k" + label;
      ObjectJob job = uploadJobOf("bkt", key, dir_ / "real");
      job.localPath = shown;
      const size_t warningsBefore = warning_->lines().size();
      const Outcome code = uploadFile(run(settings_), job);
      if (c.message.empty()) {
        EXPECT_EQ(code, Outcome::Done) << label << ": " << failed_->lines().back();
        EXPECT_EQ(objectData(key), data) << label;
        EXPECT_NE(succeed_->lines().back().find(", " + assist::HexMd5(data) + ", " + shown +
                                                " --> zek://bkt/" + key),
                  std::string::npos)
            << label << ": " << succeed_->lines().back();
        EXPECT_EQ(warning_->lines().size(), warningsBefore) << label;
        EXPECT_GT(files.sourceReads.load(), 0) << label;
        continue;
      }
      EXPECT_EQ(code, Outcome::Failed) << label;
      ASSERT_FALSE(failed_->lines().empty()) << label;
      EXPECT_NE(failed_->lines().back().find(c.message), std::string::npos)
          << label << ": " << failed_->lines().back();
      EXPECT_EQ(objectData(key).rfind("<missing", 0), 0u) << label;
      // Nothing of another file reaches the service.
      if (c.fault == Fault::Other) {
        EXPECT_EQ(files.sourceReads.load(), 0) << label;
        for (const auto& open : uploads()) EXPECT_NE(open["key"], key) << label;
      }
      if (c.fault == Fault::Open || c.fault == Fault::Other) {
        EXPECT_EQ(count("PUT"), 0) << label;
      }
    }
  }
  host_.files = nullptr;
}

// Local files that fail every read of the source `path` at an offset they
// read before: the read again once the bytes are sent, never a read of
// them. With `chmodAtFirstRead` the file's mode changes as its bytes begin to
// be read (its change time moves, its bytes stay).
class RereadFailsFiles final : public testsupport::ForwardingFiles {
 public:
  RereadFailsFiles(std::string path, bool chmodAtFirstRead)
      : path_(std::move(path)), chmod_(chmodAtFirstRead) {
    ::stat(path_.c_str(), &source_);
  }

  std::atomic<int> failedReads{0};

  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == source_.st_dev && st.st_ino == source_.st_ino) {
      const std::lock_guard<std::mutex> lock(mu_);
      if (!offsets_.insert(offset).second) {
        ++failedReads;
        errno = EIO;
        return -1;
      }
      if (chmod_ && !chmodded_) {
        chmodded_ = true;
        EXPECT_EQ(::chmod(path_.c_str(), 0600), 0);
      }
    }
    return ForwardingFiles::readAt(fd, data, size, offset);
  }

 private:
  const std::string path_;
  const bool chmod_;
  struct stat source_ {};
  std::mutex mu_;
  std::set<int64_t> offsets_;
  bool chmodded_ = false;
};

// A read again of the bytes sent that fails is judged one way in one
// request and in parts: where the change time moved, the bytes' answer
// needed it and its error fails the item, the object deleted or the upload
// abandoned; where only -vmd5 asked for it, the object stands with a
// warning and no MD5 to report or store.
TEST_F(UploadTest, AReadAgainThatFailsIsTheAnswerOnlyWhereTheChangeTimeMoved) {
  const std::string data = zektest::Pattern(3 * kPart + 5);
  host_.setBucketVersion("bkt", "10.0");
  settings_.parallel = 1;
  struct Case {
    bool chmod;
    bool verifyMd5;
  };
  int n = 0;
  for (const Case& c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
    for (int64_t threshold : {int64_t{1} << 30, kPart}) {
      const std::string label = std::string(c.chmod ? "chmod while sent" : "nothing touched") +
                                (c.verifyMd5 ? ", -vmd5, " : ", ") + std::to_string(threshold);
      SCOPED_TRACE(label);
      emu_->Reset(false);
      settings_.bigfileThreshold = threshold;
      settings_.verifyMd5 = c.verifyMd5;
      std::string key = "r";
      key += std::to_string(++n);
      const std::string path = dir_ / key;
      WriteFile(path, data);
      RereadFailsFiles files(path, c.chmod);
      host_.files = &files;
      const size_t warningsBefore = warning_->lines().size();
      const Outcome code = upload(settings_, key, path);
      host_.files = nullptr;
      EXPECT_GT(files.failedReads.load(), 0) << "the bytes were never read again";
      const std::string readError = assist::MakeOsError("read", path, EIO).Text();
      if (!c.chmod) {
        ASSERT_EQ(code, Outcome::Done) << failed_->lines().back();
        EXPECT_TRUE(objectData(key) == data) << "the object is not the file whole";
        EXPECT_NE(succeed_->lines().back().find(", n/a, " + path + " --> zek://bkt/" + key),
                  std::string::npos)
            << succeed_->lines().back();
        ASSERT_EQ(warning_->lines().size(), warningsBefore + 1);
        EXPECT_NE(warning_->lines().back().find("Get local md5 failed after uploading file [" + path +
                                                "] - " + readError),
                  std::string::npos)
            << warning_->lines().back();
        EXPECT_EQ(count("PUT", "?metadata"), 0) << "an MD5 was stored";
        continue;
      }
      EXPECT_EQ(code, Outcome::Failed);
      ASSERT_FALSE(failed_->lines().empty());
      EXPECT_NE(failed_->lines().back().find(readError), std::string::npos) << failed_->lines().back();
      EXPECT_EQ(objectData(key).rfind("<missing", 0), 0u);
      EXPECT_TRUE(uploads().empty());
      EXPECT_NE(::access(checkpointPath(key).c_str(), F_OK), 0);
    }
  }
}

// Local files whose file systems say they are of one kind (the f_type of
// fstatfs; negative: fstatfs fails).
class KindOfFiles final : public testsupport::ForwardingFiles {
 public:
  int64_t kind = 0;

  int fileSystemKindOf(int fd, struct statfs* fs) override {
    if (kind < 0) {
      errno = ENOSYS;
      return -1;
    }
    const int rc = ForwardingFiles::fileSystemKindOf(fd, fs);
    if (rc == 0) fs->f_type = static_cast<decltype(fs->f_type)>(kind);
    return rc;
  }
};

// A file system that numbers a file anew whenever the kernel forgets it
// (FUSE, CIFS numbering files itself) shows the source with another inode
// number at the open than at the scan: there an unchanged file is uploaded,
// judged by its size and times. A file replaced by a rename with its size
// and modification time kept still fails there, and a kernel file system
// (or one that cannot say its kind) keeps the inode number in the check.
TEST_F(UploadTest, AFileNumberedAnewIsJudgedByWhatItsFileSystemKeeps) {
  enum class Step { Renumber, Replace, Retime };
  struct Case {
    const char* name;
    int64_t kind;
    Step step;
    bool uploaded;
  };
  const Case cases[] = {
      {"fuse, numbered anew", FUSE_SUPER_MAGIC, Step::Renumber, true},
      {"smb2, numbered anew", SMB2_SUPER_MAGIC, Step::Renumber, true},
      {"ext4, numbered anew", EXT4_SUPER_MAGIC, Step::Renumber, false},
      {"tmpfs, numbered anew", TMPFS_MAGIC, Step::Renumber, false},
      {"kind unknown, numbered anew", -1, Step::Renumber, false},
      {"fuse, replaced keeping size and mtime", FUSE_SUPER_MAGIC, Step::Replace, false},
      {"ext4, replaced keeping size and mtime", EXT4_SUPER_MAGIC, Step::Replace, false},
      {"fuse, numbered anew with another mtime", FUSE_SUPER_MAGIC, Step::Retime, false},
  };
  const std::string data = zektest::Pattern(3 * kPart + 5);
  std::string otherData = data;
  otherData[kPart + 1] ^= 0x55;
  KindOfFiles files;
  host_.files = &files;
  int n = 0;
  for (const Case& c : cases) {
    for (int64_t threshold : {int64_t{1} << 30, kPart}) {
      const std::string label = std::string(c.name) + "/" + std::to_string(threshold);
      emu_->Reset(false);
      settings_.bigfileThreshold = threshold;
      files.kind = c.kind;
      const std::string key = "k" + std::to_string(++n);
      const std::string path = dir_ / key;
      WriteFile(path, data);
      ObjectJob job = uploadJobOf("bkt", key, path);
      const struct stat scanned = job.localStat;
      switch (c.step) {
        case Step::Renumber:
          ++job.localStat.st_ino;
          break;
        case Step::Retime: {
          ++job.localStat.st_ino;
          const struct timespec earlier[2] = {{0, UTIME_OMIT}, {scanned.st_mtim.tv_sec - 1, 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), earlier, 0), 0);
          break;
        }
        case Step::Replace: {
          // Other bytes of the same size and modification time, renamed
          // over the file once the clock shows a later change time.
          const std::string other = path + ".new";
          WriteFile(other, otherData);
          const struct timespec times[2] = {{0, UTIME_OMIT}, scanned.st_mtim};
          struct stat st {};
          do {
            ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
            ASSERT_EQ(::stat(other.c_str(), &st), 0);
          } while (st.st_ctim.tv_sec == scanned.st_ctim.tv_sec &&
                   st.st_ctim.tv_nsec == scanned.st_ctim.tv_nsec);
          ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
          break;
        }
      }
      const Outcome code = uploadFile(run(settings_), job);
      if (c.uploaded) {
        EXPECT_EQ(code, Outcome::Done) << label << ": " << failed_->lines().back();
        EXPECT_EQ(objectData(key), data) << label;
        continue;
      }
      EXPECT_EQ(code, Outcome::Failed) << label;
      ASSERT_FALSE(failed_->lines().empty()) << label;
      EXPECT_NE(failed_->lines().back().find("Source file [" + path + "] changed"), std::string::npos)
          << label << ": " << failed_->lines().back();
      EXPECT_EQ(objectData(key).rfind("<missing", 0), 0u) << label;
      EXPECT_EQ(count("PUT"), 0) << label;
    }
  }
  host_.files = nullptr;
}

// Local files that show every file as fuse-exfat does (a FUSE file system
// whose change time is the modification time, exFAT keeping none), and
// count the opens of one path.
class ExfatLikeFiles final : public testsupport::ForwardingFiles {
 public:
  explicit ExfatLikeFiles(std::string watched) : watched_(std::move(watched)) {}

  std::atomic<int> opens{0};

  int openPath(const char* path, int flags, mode_t mode) override {
    if (path == watched_) ++opens;
    return ForwardingFiles::openPath(path, flags, mode);
  }
  int statPath(const char* path, struct stat* st, bool follow) override {
    return noChangeTime(ForwardingFiles::statPath(path, st, follow), st);
  }
  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    return noChangeTime(ForwardingFiles::statAt(dir, name, st, flags), st);
  }
  int statOf(int fd, struct stat* st) override { return noChangeTime(ForwardingFiles::statOf(fd, st), st); }
  int fileSystemKindOf(int fd, struct statfs* fs) override {
    const int rc = ForwardingFiles::fileSystemKindOf(fd, fs);
    if (rc == 0) fs->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }

 private:
  static int noChangeTime(int rc, struct stat* st) {
    if (rc == 0) st->st_ctim = st->st_mtim;
    return rc;
  }

  const std::string watched_;
};

// The descriptors this process holds of the file `path` was when `st` was
// taken (a file renamed over since included).
int descriptorsOf(const struct stat& st) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat each {};
    if (::stat(entry.path().c_str(), &each) == 0 && each.st_dev == st.st_dev && each.st_ino == st.st_ino) ++n;
  }
  return n;
}

// A file replaced during its upload by a twin of the same size and times
// (renamed over it, as a file system that keeps no change time cannot
// tell) goes whole as one version: the file is opened once when its upload
// starts, and every part, the MD5 and the last check read that one
// descriptor, never one per part. Replaced while the initiation, a part or
// the single PUT is held, the object is the old file's bytes, and so is
// the MD5 the run reports.
TEST_F(UploadTest, AFileReplacedByATwinGoesWholeAsOneVersion) {
  struct Case {
    const char* name;
    int64_t threshold;
    const char* held;  // the rule holding the request the twin is renamed during
    int heldRequests;  // the requests the rule holds before the rename
  };
  const Case cases[] = {
      {"one request, while its PUT is held", int64_t{1} << 30,
       R"({"method":"PUT","stall_after":1,"stall_ms":1500})", 1},
      {"in parts, while the initiation is held", kPart,
       R"({"method":"POST","query":"uploads","delay_ms":1500})", 1},
      {"in parts, while four of five parts are held", kPart,
       R"({"method":"PUT","query":"partNumber","stall_after":1,"stall_ms":1500,"times":4})", 4},
  };
  settings_.verifyMd5 = true;
  host_.setBucketVersion("bkt", "10.0");
  const std::string data = zektest::Pattern(5 * kPart);
  std::string twinData = data;
  for (char& ch : twinData) ch = static_cast<char>(ch ^ 0x5a);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->Reset(false);
    settings_.bigfileThreshold = c.threshold;
    const std::string key = "twin" + std::to_string(++n);
    const std::string path = dir_ / key;
    WriteFile(path, data);
    const struct stat original = lstatOf(path);
    const std::string twin = path + ".twin";
    WriteFile(twin, twinData);
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, twin.c_str(), times, 0), 0);
    ExfatLikeFiles files(path);
    host_.files = &files;

    const int64_t held = emu_->AddRule(c.held);
    std::atomic<int> openWhileHeld{-1};
    std::thread replacer([&] {
      if (!testsupport::WaitFor([&] { return emu_->RuleSeen(held) >= c.heldRequests; },
                                {.every = std::chrono::milliseconds(5)}))
        return;
      openWhileHeld = descriptorsOf(original);
      EXPECT_EQ(::rename(twin.c_str(), path.c_str()), 0);
    });
    const Outcome code = uploadFile(run(settings_), uploadJobOf("bkt", key, path));
    replacer.join();
    host_.files = nullptr;

    EXPECT_EQ(openWhileHeld.load(), 1) << "descriptors of the file while its requests were held";
    EXPECT_EQ(descriptorsOf(original), 0) << "a descriptor outlived the upload";
    EXPECT_EQ(files.opens.load(), 1);
    EXPECT_EQ(ReadFile(path), twinData) << "the twin never replaced the file";
    ASSERT_EQ(code, Outcome::Done) << failed_->lines().back();
    const std::string stored = objectData(key);
    EXPECT_TRUE(stored == data) << "the object is not the old file whole";
    EXPECT_NE(succeed_->lines().back().find(", " + assist::HexMd5(data) + ", "), std::string::npos)
        << succeed_->lines().back();
    EXPECT_TRUE(uploads().empty());
  }
}

// Local files that do one thing to the source once, at a moment of its
// upload: right after it is opened (before the upload looks at what it
// opened), or once a read of the source at `atOffset` has returned (the
// bytes before that offset were read as they were). The thing done: a twin
// of the same size and times renamed over the file; the file rewritten in
// place with its times put back (`dd conv=notrunc`, then `touch -r`); or
// only its status touched: `chmod`, `chown`, `touch -a` putting the access
// time back, a rename within its folder, a link made and removed. A name
// can be made first (`ln`), kept. Shown as fuse-exfat shows files (change
// time = modification time, a FUSE file system) when asked.
class EventFiles final : public testsupport::ForwardingFiles {
 public:
  enum class Event { Twin, InPlace, Chmod, Chown, AccessTimeBack, Rename, LinkMadeAndRemoved };

  EventFiles(std::string path, std::string other, Event event, bool linkFirst, bool exfatLike)
      : path_(std::move(path)),
        other_(std::move(other)),
        event_(event),
        linkFirst_(linkFirst),
        exfatLike_(exfatLike) {
    ::stat(path_.c_str(), &original_);
  }

  // -1: at the open; -2: when the archive step first looks at the name;
  // else at the first read of the source at that offset.
  int64_t atOffset = -1;
  std::atomic<int> opens{0};
  std::atomic<bool> done{false};

  int openPath(const char* path, int flags, mode_t mode) override {
    const int fd = ForwardingFiles::openPath(path, flags, mode);
    if (path == path_ && fd >= 0) {
      ++opens;
      if (atOffset == -1) act();
    }
    return fd;
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    const ssize_t n = ForwardingFiles::readAt(fd, data, size, offset);
    if (offset == atOffset && isOriginal(fd)) act();
    return n;
  }
  int statPath(const char* path, struct stat* st, bool follow) override {
    // The upload itself reads its source through the descriptor only.
    if (atOffset == -2 && path == path_) act();
    return shown(ForwardingFiles::statPath(path, st, follow), st);
  }
  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    return shown(ForwardingFiles::statAt(dir, name, st, flags), st);
  }
  int statOf(int fd, struct stat* st) override { return shown(ForwardingFiles::statOf(fd, st), st); }
  int fileSystemKindOf(int fd, struct statfs* fs) override {
    const int rc = ForwardingFiles::fileSystemKindOf(fd, fs);
    if (rc == 0 && exfatLike_) fs->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }

 private:
  bool isOriginal(int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == original_.st_dev && st.st_ino == original_.st_ino;
  }
  int shown(int rc, struct stat* st) const {
    if (rc == 0 && exfatLike_) st->st_ctim = st->st_mtim;
    return rc;
  }
  void act() {
    if (done.exchange(true)) return;
    if (linkFirst_) {
      ASSERT_EQ(::link(path_.c_str(), (path_ + ".made").c_str()), 0);
    }
    switch (event_) {
      case Event::Twin:
      case Event::InPlace: {
        const std::string bytes = ReadFile(other_);
        const std::string target = event_ == Event::Twin ? path_ + ".twin" : path_;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << target;
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        const struct timespec times[2] = {original_.st_atim, original_.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        if (event_ == Event::Twin) {
          ASSERT_EQ(::rename(target.c_str(), path_.c_str()), 0);
        }
        break;
      }
      case Event::Chmod:
        ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
        break;
      case Event::Chown:
        ASSERT_EQ(::chown(path_.c_str(), 1000, 1000), 0);
        break;
      case Event::AccessTimeBack: {
        const struct timespec times[2] = {original_.st_atim, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
        break;
      }
      case Event::Rename:
        ASSERT_EQ(::rename(path_.c_str(), (path_ + ".moved").c_str()), 0);
        break;
      case Event::LinkMadeAndRemoved:
        ASSERT_EQ(::link(path_.c_str(), (path_ + ".x").c_str()), 0);
        ASSERT_EQ(::unlink((path_ + ".x").c_str()), 0);
        break;
    }
  }

  const std::string path_;
  const std::string other_;
  const Event event_;
  const bool linkFirst_;
  const bool exfatLike_;
  struct stat original_ {};
};

// What the user must find after an upload whose source met an event.
enum class Found {
  Old,             // done: the object and the archive hold the file as it was, whole
  New,             // done: both hold the file as it was made before the upload read it, whole
  Changed,         // "Source file [%s] changed": no object, nothing archived, the file where it was
  ArchiveChanged,  // "Try to archive file but source file [%s] changed": the same
  Limit,           // exFAT keeps no change time: a rewrite in place is not seen without -vmd5
};

const char* EventName(EventFiles::Event event) {
  switch (event) {
    case EventFiles::Event::Twin:
      return "TwinRenamedOver";
    case EventFiles::Event::InPlace:
      return "RewrittenInPlaceTimesPutBack";
    case EventFiles::Event::Chmod:
      return "Chmod";
    case EventFiles::Event::Chown:
      return "Chown";
    case EventFiles::Event::AccessTimeBack:
      return "AccessTimePutBack";
    case EventFiles::Event::Rename:
      return "RenamedWithinItsFolder";
    case EventFiles::Event::LinkMadeAndRemoved:
      return "LinkMadeAndRemoved";
  }
  return "Unknown";
}
void PrintTo(EventFiles::Event event, std::ostream* os) {
  *os << EventName(event);
}

// A source met by an event during its upload, as one matrix: with one name,
// two names, or a name made during the upload; a twin renamed over it, a
// rewrite in place with its times put back, or only its status touched
// (chmod, chown, the access time put back, a rename within its folder, a
// link made and removed); at the open, while the single PUT is read, before
// the second part, before the last one and when the archive step looks at
// the name; with and without -arcDir and -vmd5; on a file system that keeps
// a change time and on one shown as fuse-exfat. The object is never made of
// two states of the file:
// - a twin leaves the old file whole in the object, read through the
//   descriptor opened first, and -arcDir then refuses to move the twin;
// - a rewrite in place moves the change time where one is kept, and the
//   bytes read again differ from the ETags the server gave: "changed", no
//   object; made before the open, the file is read as it is then, whole;
//   made once the bytes were confirmed, the archive step asks them again
//   and refuses the file; on exFAT only -vmd5 reads the bytes again in any
//   case, before the archive step;
// - a status touched moves the change time alone, and the bytes read again
//   are the ones sent: the upload stands and the file is archived (a file
//   renamed away from its name is not: a warning).
// With -vmd5 the MD5 stored on the object is always the object's.
class UploadEventTest : public UploadTest, public ::testing::WithParamInterface<EventFiles::Event> {};

TEST_P(UploadEventTest, LeavesOneWholeVersionOrNone) {
  using Event = EventFiles::Event;
  struct Moment {
    const char* name;
    int64_t threshold;
    int64_t atOffset;
  };
  const Moment moments[] = {
      {"at the open", kPart, -1},
      {"while the single PUT is read", int64_t{1} << 30, 0},
      {"before the second part", kPart, kPart},
      {"before the last part", kPart, 4 * kPart},
      {"at the archive step", kPart, -2},
  };
  enum class Names { One, Two, MadeDuring };
  const std::pair<Names, const char*> namings[] = {
      {Names::One, "one name"}, {Names::Two, "two names"}, {Names::MadeDuring, "a name made during it"}};
  const Event event = GetParam();
  settings_.parallel = 1;  // one part after the other
  host_.setBucketVersion("bkt", "10.0");
  const std::string data = zektest::Pattern(5 * kPart);
  std::string newData = data;
  for (char& ch : newData) ch = static_cast<char>(ch ^ 0x5a);
  WriteFile(dir_ / "new-bytes", newData);
  auto describe = [&](const std::string& bytes) -> std::string {
    if (bytes.rfind("<missing", 0) == 0) return "missing";
    return bytes == data ? "the old file" : bytes == newData ? "the new bytes" : "mixed";
  };
  // A status touched moves no change time where exFAT keeps none: only the
  // replacements are shown there too.
  std::vector<bool> shownAsExfat = {false};
  if (event == Event::Twin || event == Event::InPlace) shownAsExfat.push_back(true);
  int n = 0;
  for (const bool exfatLike : shownAsExfat) {
    for (const auto& [names, namesText] : namings) {
      for (const Moment& m : moments) {
        for (const bool archived : {false, true}) {
          if (m.atOffset == -2 && !archived) continue;  // no such step
          for (const bool verifyMd5 : {false, true}) {
            const std::string label = std::string(exfatLike ? "on exfat, " : "") + namesText + ", " + m.name +
                                      (archived ? ", -arcDir" : "") + (verifyMd5 ? ", -vmd5" : "");
            SCOPED_TRACE(label);
            emu_->Reset(false);
            settings_.bigfileThreshold = m.threshold;
            settings_.verifyMd5 = verifyMd5;
            // Appended, not a literal plus a new string: GCC 12 at -O3
            // takes that for an overlapping copy.
            std::string key = "e";
            key += std::to_string(++n);
            std::string arcKey = "arc/";
            arcKey += key;
            const std::string path = dir_ / key;
            const std::string arc = dir_ / arcKey;
            WriteFile(path, data);
            if (names == Names::Two) {
              ASSERT_EQ(::link(path.c_str(), (path + ".two").c_str()), 0);
            }
            const struct stat original = lstatOf(path);
            EventFiles files(path, dir_ / "new-bytes", event, names == Names::MadeDuring, exfatLike);
            files.atOffset = m.atOffset;
            host_.files = &files;
            ObjectJob job = uploadJobOf("bkt", key, path);
            if (archived) job.arcPath = arc;
            const Outcome code = uploadFile(run(settings_), job);
            host_.files = nullptr;

            Found want = Found::Old;
            if (event == Event::Twin) {
              want = archived ? Found::ArchiveChanged : Found::Old;
            } else if (event == Event::InPlace) {
              if (m.atOffset == -1) {
                want = Found::New;
              } else if (m.atOffset == -2) {
                // Read, sent and confirmed whole: the archive step asks the
                // bytes again where the change time moved since.
                want = exfatLike ? Found::Limit : Found::ArchiveChanged;
              } else {
                want = exfatLike && !verifyMd5 ? Found::Limit : Found::Changed;
              }
            }
            ASSERT_TRUE(files.done.load()) << "the moment never came";
            EXPECT_EQ(files.opens.load(), 1) << "the source is opened once, the archive step included";
            EXPECT_EQ(descriptorsOf(original), 0) << "a descriptor outlived the upload";
            EXPECT_TRUE(uploads().empty());
            const std::string stored = objectData(key);
            // Where the file read is left, and the names that reach it.
            std::vector<std::string> reaching;
            if (event != Event::Twin) reaching.push_back(event == Event::Rename ? path + ".moved" : path);
            if (names == Names::Two) reaching.push_back(path + ".two");
            if (names == Names::MadeDuring) reaching.push_back(path + ".made");
            if (want == Found::Limit) continue;
            if (want == Found::Old || want == Found::New) {
              const std::string& whole = want == Found::Old ? data : newData;
              EXPECT_EQ(code, Outcome::Done) << failed_->lines().back();
              if (code != Outcome::Done) continue;
              EXPECT_TRUE(stored == whole) << "the object holds " << describe(stored);
              if (archived && event != Event::Rename) {
                EXPECT_TRUE(ReadFile(arc) == whole) << "the archive holds " << describe(ReadFile(arc));
                EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the archived name stayed";
                if (!reaching.empty()) reaching.erase(reaching.begin());
              } else {
                EXPECT_NE(::access(arc.c_str(), F_OK), 0) << "a file was archived";
              }
              for (const std::string& name : reaching) {
                EXPECT_TRUE(ReadFile(name) == whole) << name << " holds " << describe(ReadFile(name));
              }
              if (verifyMd5) {
                auto head = client_.GetObjectMetadata([&] {
                  zek::GetObjectMetadataInput in;
                  in.Bucket = "bkt";
                  in.Key = key;
                  return in;
                }());
                ASSERT_TRUE(head.ok());
                EXPECT_EQ(head->Metadata["md5chksum"], assist::HexMd5(stored)) << "the MD5 stored";
              }
              continue;
            }
            EXPECT_EQ(code, Outcome::Failed);
            EXPECT_EQ(stored.rfind("<missing", 0), 0u) << "an object is left: " << describe(stored);
            EXPECT_NE(::access(arc.c_str(), F_OK), 0) << "a file was archived";
            EXPECT_TRUE(ReadFile(path) == newData) << "the source holds " << describe(ReadFile(path));
            ASSERT_FALSE(failed_->lines().empty());
            const std::string said = want == Found::ArchiveChanged
                                         ? "Try to archive file but source file [" + path + "] changed"
                                         : "Source file [" + path + "] changed";
            EXPECT_NE(failed_->lines().back().find(said), std::string::npos) << failed_->lines().back();
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Events, UploadEventTest,
                         ::testing::Values(EventFiles::Event::Twin, EventFiles::Event::InPlace,
                                           EventFiles::Event::Chmod, EventFiles::Event::Chown,
                                           EventFiles::Event::AccessTimeBack, EventFiles::Event::Rename,
                                           EventFiles::Event::LinkMadeAndRemoved),
                         [](const ::testing::TestParamInfo<EventFiles::Event>& info) -> std::string {
                           return EventName(info.param);
                         });

// A resumed upload holds every part, those of the earlier run included, to
// the state its plan names: where the change time moved since the scan
// that found the checkpoint valid (the file rewritten in place with its
// times put back before its open), the parts are read again and held to
// their ETags. The rewrite fails as changed and leaves nothing, never an
// object of the earlier parts' old bytes and the new parts' new ones; a
// chmod there only moves the change time, and the object is the file whole.
TEST_F(UploadTest, AResumeHoldsEveryPartToThePlansChangeTime) {
  using Event = EventFiles::Event;
  struct Case {
    Event event;
    bool verifyMd5;
    bool changed;
  };
  const std::string data = zektest::Pattern(5 * kPart);
  std::string newData = data;
  for (char& ch : newData) ch = static_cast<char>(ch ^ 0x5a);
  WriteFile(dir_ / "new-bytes", newData);
  host_.setBucketVersion("bkt", "10.0");
  int n = 0;
  for (const Case& c : {Case{Event::InPlace, false, true}, Case{Event::InPlace, true, true},
                        Case{Event::Chmod, false, false}}) {
    SCOPED_TRACE(std::string(EventName(c.event)) + (c.verifyMd5 ? ", -vmd5" : ""));
    emu_->Reset(false);
    std::string key = "resumed";
    key += std::to_string(++n);
    const std::string path = dir_ / key;
    WriteFile(path, data);
    // The first run sends every part but the second.
    settings_.verifyMd5 = false;
    emu_->AddRule(R"({"method":"PUT","part":2,"status":500,"code":"InternalError","times":-1})");
    ASSERT_EQ(upload(settings_, key, path), Outcome::Failed);
    ASSERT_EQ(uploads().size(), 1u);
    emu_->ClearRules();
    emu_->ClearJournal();

    // Scanned as the checkpoint has it, met by the event at the open.
    ObjectJob job = uploadJobOf("bkt", key, path);
    EventFiles files(path, dir_ / "new-bytes", c.event, false, false);
    files.atOffset = -1;
    host_.files = &files;
    settings_.verifyMd5 = c.verifyMd5;
    const Outcome code = uploadFile(run(settings_), job);
    host_.files = nullptr;
    ASSERT_TRUE(files.done.load()) << "the event never came";
    EXPECT_EQ(partsSent(), std::vector<int>{2}) << "the upload was not resumed";
    EXPECT_TRUE(uploads().empty());
    EXPECT_NE(::access(checkpointPath(key).c_str(), F_OK), 0);
    const std::string stored = objectData(key);
    if (!c.changed) {
      ASSERT_EQ(code, Outcome::Done) << failed_->lines().back();
      EXPECT_TRUE(stored == data) << "the object is not the file whole";
      continue;
    }
    EXPECT_EQ(code, Outcome::Failed);
    EXPECT_EQ(stored.rfind("<missing", 0), 0u)
        << "an object is left: " << (stored == newData ? "the new bytes" : "mixed");
    ASSERT_FALSE(failed_->lines().empty());
    EXPECT_NE(failed_->lines().back().find("Source file [" + path + "] changed"), std::string::npos)
        << failed_->lines().back();
  }
}

// --- pieces without the service ---------------------------------------------

TEST(TransferBooking, ResultsGoToTheirCounters) {
  progress::ResetContext();
  bookJobResult({Outcome::Skipped, 100, 1});
  EXPECT_EQ(progress::GetSucceedCount(), 1);
  EXPECT_EQ(progress::GetResumeCount(), 1);
  EXPECT_EQ(progress::GetSucceedStream(), 0);
  EXPECT_EQ(progress::GetTransaction(), 0);
  bookJobResult({Outcome::Done, 100, 1});
  bookJobResult({Outcome::Done, 50, 0});
  EXPECT_EQ(progress::GetSucceedCount(), 3);
  EXPECT_EQ(progress::GetSucceedStream(), 100);
  EXPECT_EQ(progress::GetTransaction(), 1);
  // A failed object counts its transaction, never its bytes.
  bookJobResult({Outcome::Failed, 10, 1});
  bookJobResult({Outcome::Failed, 10, 0});
  EXPECT_EQ(progress::GetFailedCount(), 2);
  EXPECT_EQ(progress::GetSucceedStream(), 100);
  EXPECT_EQ(progress::GetTransaction(), 2);
  EXPECT_EQ(progress::GetFinishedCount(), 5);
}

}  // namespace
}  // namespace engine
