// Timed checkpoint writes: marks of finished parts reach the file once the
// interval has passed, even while no other part finishes, so that a kill
// during one slow part does not send the finished ones again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/checkpoint.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace engine {
namespace {

UploadFileCheckpoint fourParts() {
  UploadFileCheckpoint r;
  r.Bucket = "bucket";
  r.Key = "key";
  r.FileUrl = "/data/key";
  r.UploadId = "upload-1";
  r.FileInfo = {1700000000, 40};
  for (int n = 1; n <= 4; ++n) {
    UploadPart part;
    part.PartNumber = n;
    part.Offset = (n - 1) * 10;
    part.PartSize = 10;
    r.UploadParts.push_back(part);
  }
  return r;
}

// Waits until the file holds a record for which `done` holds.
template <class Record, class Pred>
bool fileShows(const std::string& path, Pred done) {
  return testsupport::WaitFor(
      [&] {
        Record record;
        return ::access(path.c_str(), F_OK) == 0 &&
               loadCheckpoint(systemFiles(), path, record).status == CheckpointLoad::Status::Loaded &&
               done(record);
      },
      {.every = std::chrono::milliseconds(10)});
}

TEST(CheckpointTimedWrites, MarksReachTheFileWithoutAnotherPart) {
  testsupport::TempDir dir;
  const std::string path = dir / "cp.txt";
  CheckpointWriter<UploadFileCheckpoint> writer(
      systemFiles(), path, fourParts(), {.everyParts = 1000, .everyMillis = std::chrono::milliseconds(50)});
  ASSERT_TRUE(writer.Flush().ok());
  ASSERT_TRUE(writer.MarkPartDone(1, "e1").ok());
  ASSERT_TRUE(writer.MarkPartDone(3, "e3").ok());
  // Part 2 never finishes: only the timer can write parts 1 and 3.
  EXPECT_TRUE(fileShows<UploadFileCheckpoint>(path, [](const UploadFileCheckpoint& r) {
    return r.UploadParts[0].IsCompleted && r.UploadParts[2].IsCompleted;
  }));
  UploadFileCheckpoint back;
  ASSERT_EQ(loadCheckpoint(systemFiles(), path, back).status, CheckpointLoad::Status::Loaded);
  EXPECT_FALSE(back.UploadParts[1].IsCompleted);
  EXPECT_EQ(back.UploadParts[2].ETag, "e3");

  // A later mark after an idle spell is written too.
  ASSERT_TRUE(writer.MarkPartDone(4, "e4").ok());
  EXPECT_TRUE(fileShows<UploadFileCheckpoint>(
      path, [](const UploadFileCheckpoint& r) { return r.UploadParts[3].IsCompleted; }));
}

// Once the last marks are flushed and the file removed (a finished
// transfer), no timed write brings it back.
TEST(CheckpointTimedWrites, NothingIsWrittenAfterTheFinalFlushAndRemoval) {
  testsupport::TempDir dir;
  const std::string path = dir / "cp.txt";
  for (int round = 0; round < 50; ++round) {
    {
      CheckpointWriter<DownloadFileCheckpoint> writer(
          systemFiles(), path,
          [] {
            DownloadFileCheckpoint r;
            r.Bucket = "bucket";
            r.Key = "key";
            r.FileUrl = "/data/out";
            r.ObjectInfo = {1700000000, 20, "\"e\""};
            r.TempFileInfo = {"/data/t.zek.temp", 20};
            r.DownloadParts = {{1, 0, 9, false}, {2, 10, 19, false}};
            return r;
          }(),
          {.everyParts = 1000, .everyMillis = std::chrono::milliseconds(0)});
      ASSERT_TRUE(writer.Flush().ok());
      ASSERT_TRUE(writer.MarkPartDone(1).ok());
      ASSERT_TRUE(writer.MarkPartDone(2).ok());
      ASSERT_TRUE(writer.Flush().ok());
      ASSERT_TRUE(removeCheckpointFile(systemFiles(), path).ok());
    }
    ASSERT_NE(::access(path.c_str(), F_OK), 0) << round;
  }
}

constexpr int64_t kPart = 16 * 1024;

class TimedCheckpointTest : public EngineSuite<TimedCheckpointTest> {
 protected:
  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    quietConfig();
    progress::ResetContext();
    hostSetUp(3);
    settings_ = makeSettings();
  }

  // The flush policy of a real run: a write per 64 parts or per second.
  TransferSettings makeSettings() {
    TransferSettings s = defaults();
    s.parallel = 4;
    s.bigfileThreshold = 4 * kPart;
    s.partSize = kPart;
    s.flushPolicy = CheckpointFlushPolicy{};
    return s;
  }
};

// Part 3 stalls long after the others finished; the file shows them within
// the interval, the run is killed, and the resume sends part 3 alone.
TEST_F(TimedCheckpointTest, KillDuringOneSlowPartResumesOnlyThatPart) {
  uploadKilledDuringPart3Resumes(kPart, makeSettings());
}

}  // namespace
}  // namespace engine
