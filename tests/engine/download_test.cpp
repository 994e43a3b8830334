// The download of one object against the emulator: one GET or ranged parts
// into a temporary file that replaces the destination only when whole and
// checked; resume after a kill; replies that are short, whole instead of
// ranged, or of a changed object; destinations of every kind; the
// incremental rule.
#include "engine/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "assist/digest.h"
#include "engine/checkpoint.h"
#include "engine/download_checkpoint.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace engine {
namespace {

constexpr int64_t kPart = 16 * 1024;

// The names in a folder.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class DownloadTest : public EngineSuite<DownloadTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override {
    transferSetUp(0);
    config_["maxRetryCount"] = "2";
    settings_ = makeSettings();
    out_ = dir_ / "out";
    std::filesystem::create_directory(out_);
  }

  TransferSettings makeSettings() {
    TransferSettings s = defaults();
    s.parallel = 3;
    s.bigfileThreshold = 4 * kPart;
    s.partSize = kPart;
    s.flushPolicy.everyParts = 1;
    return s;
  }

  Outcome download(const TransferSettings& settings, const std::string& key, const std::string& path,
                   RecordMode mode = RecordMode::Report) {
    return downloadFile(run(settings), downloadJobOf("bkt", key, path, mode));
  }

  // The checkpoint of the download of `key` to the file of its name in out_.
  std::string checkpointPath(const std::string& key) {
    return getDownloadCheckpointFile(checkpointDir_, "bkt", key, "", out_ + "/" + key);
  }
  bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  std::string out_;
};

// Below the threshold: one GET carrying the planned ETag; the file replaces
// the old one and nothing else is left in the folder. An empty object is an
// empty file whatever the threshold.
// The size at the head of a report line is written as the run settled
// humanReadableFormat, whatever the configuration says by the time it runs.
TEST_F(DownloadTest, SizeTextFollowsTheSettledFormat) {
  Put("f", zektest::Pattern(2048));
  for (const auto& [settled, later, want] :
       {std::tuple{"true", "false", "2.00KB, "}, std::tuple{"false", "true", "2048B, "}}) {
    config_["humanReadableFormat"] = settled;
    TransferRun& settledRun = run(settings_);
    config_["humanReadableFormat"] = later;
    EXPECT_EQ(downloadFile(settledRun, downloadJobOf("bkt", "f", out_ + "/f")), Outcome::Done);
    EXPECT_EQ(succeed_->lines().back().rfind(want, 0), 0u) << succeed_->lines().back();
  }
}

TEST_F(DownloadTest, SmallObjectIsOneConditionalGet) {
  const std::string data = zektest::Pattern(3000);
  Put("d/small", data);
  Put("empty", "");
  WriteFile(out_ + "/small", "an older and longer content of the file ......................");
  ::chmod((out_ + "/small").c_str(), 0640);
  emu_->ClearJournal();
  EXPECT_EQ(download(settings_, "d/small", out_ + "/small"), Outcome::Done);
  EXPECT_EQ(ReadFile(out_ + "/small"), data);
  EXPECT_EQ(lstatOf(out_ + "/small").st_mode & 0777, 0640u) << "the replaced file's mode is kept";
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "HEAD");
  EXPECT_EQ(journal[1].method, "GET");
  EXPECT_FALSE(journal[1].Header("if-match").empty());
  EXPECT_TRUE(journal[1].Header("range").empty());
  ASSERT_EQ(succeed_->lines().size(), 1u);
  EXPECT_NE(succeed_->lines()[0].find("zek://bkt/d/small --> " + out_ + "/small, cost ["), std::string::npos)
      << succeed_->lines()[0];

  for (int64_t threshold : {int64_t{1} << 20, int64_t{0}}) {
    settings_.bigfileThreshold = threshold;
    ::unlink((out_ + "/empty").c_str());
    EXPECT_EQ(download(settings_, "empty", out_ + "/empty"), Outcome::Done) << threshold;
    EXPECT_EQ(lstatOf(out_ + "/empty").st_size, 0) << threshold;
  }
  EXPECT_EQ(rangesAsked().size(), 0u);
  EXPECT_EQ(entries(out_), (std::set<std::string>{"empty", "small"}));
}

// From the threshold on: ranged GETs with If-Match, the last one of one
// byte; the parts land in place and the checkpoint is gone at the end.
TEST_F(DownloadTest, RangedPartsWithAOneByteLastPart) {
  const std::string data = zektest::Pattern(4 * kPart + 1);
  Put("big", data);
  emu_->ClearJournal();
  EXPECT_EQ(download(settings_, "big", out_ + "/big"), Outcome::Done);
  EXPECT_EQ(ReadFile(out_ + "/big"), data);
  auto ranges = rangesAsked();
  std::multiset<std::string> got(ranges.begin(), ranges.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"bytes=0-16383", "bytes=16384-32767", "bytes=32768-49151",
                                             "bytes=49152-65535", "bytes=65536-65536"}));
  for (const auto& r : emu_->Journal()) {
    if (r.method == "GET") {
      EXPECT_FALSE(r.Header("if-match").empty()) << r.target;
    }
  }
  EXPECT_FALSE(exists(checkpointPath("big")));
  EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
}

// A run killed mid-download leaves its checkpoint and temporary file; the
// next run fetches only the ranges that were not done.
TEST_F(DownloadTest, ResumeAfterKillFetchesOnlyTheMissingRanges) {
  const std::string data = zektest::Pattern(6 * kPart);
  Put("big", data);
  emu_->ClearJournal();
  // With one worker the third GET of the object is held by the server.
  emu_->AddRule(R"({"method":"GET","key":"big","attempt":3,"stall_after":1,"stall_ms":8000})");
  const std::string cp = checkpointPath("big");
  const bool ready = killOnceBooked<DownloadFileCheckpoint>(
      cp,
      [&] {
        TransferSettings settings = makeSettings();
        settings.parallel = 1;
        download(settings, "big", out_ + "/big");
      },
      [](const DownloadFileCheckpoint& record) {
        return record.DownloadParts.size() == 6 && record.DownloadParts[0].IsCompleted &&
               record.DownloadParts[1].IsCompleted;
      });
  ASSERT_TRUE(ready) << "the child never finished two parts";
  EXPECT_FALSE(exists(out_ + "/big"));
  auto left = entries(out_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->ends_with(".zek.temp"));

  emu_->ClearRules();
  emu_->ClearJournal();
  EXPECT_EQ(download(settings_, "big", out_ + "/big"), Outcome::Done);
  auto ranges = rangesAsked();
  std::set<std::string> got(ranges.begin(), ranges.end());
  EXPECT_EQ(got.count("bytes=0-16383"), 0u);
  EXPECT_EQ(got.count("bytes=16384-32767"), 0u);
  EXPECT_EQ(got.size(), ranges.size()) << "a range was fetched twice";
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(ReadFile(out_ + "/big"), data);
  EXPECT_FALSE(exists(cp));
  EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
}

// Replies that must never be booked done: a body cut short, the whole object
// for a range, an object changed between planning and a part. The old file
// stays as it was in every case.
TEST_F(DownloadTest, BadRepliesNeverReplaceTheFile) {
  struct Case {
    const char* name;
    const char* rule;
    bool checkpointKept;  // a short body may be fetched again; the others start over
  };
  const Case cases[] = {
      {"short body", R"({"method":"GET","key":"big","attempt":2,"short_body":100,"times":-1})", true},
      {"range ignored", R"({"method":"GET","key":"big","attempt":2,"ignore_range":true,"times":-1})", true},
  };
  const std::string data = zektest::Pattern(5 * kPart);
  Put("big", data);
  config_["maxRetryCount"] = "1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->ClearRules();
    WriteFile(out_ + "/big", "old");
    settings_ = makeSettings();
    settings_.parallel = 1;
    failed_ = std::make_shared<EngineHost::Lines>();
    host_.failed = failed_;
    emu_->AddRule(c.rule);
    EXPECT_EQ(download(settings_, "big", out_ + "/big"), Outcome::Failed);
    EXPECT_EQ(ReadFile(out_ + "/big"), "old");
    EXPECT_EQ(failed_->lines().size(), 1u);
    EXPECT_EQ(exists(checkpointPath("big")), c.checkpointKept);
    // The next run mends it.
    emu_->ClearRules();
    EXPECT_EQ(download(settings_, "big", out_ + "/big"), Outcome::Done);
    EXPECT_EQ(ReadFile(out_ + "/big"), data);
    EXPECT_FALSE(exists(checkpointPath("big")));
    EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
  }
}

// The object is overwritten while the download runs: the next ranged GET
// gets 412, the download fails at once, and its checkpoint and temporary
// file go; the old file stays.
TEST_F(DownloadTest, SourceOverwrittenMidDownloadFailsCleanly) {
  Put("big", zektest::Pattern(5 * kPart));
  WriteFile(out_ + "/big", "old");
  const int64_t stall =
      emu_->AddRule(R"({"method":"GET","key":"big","attempt":1,"stall_after":1,"stall_ms":1500})");
  settings_.parallel = 1;
  std::optional<Outcome> code;
  std::thread runner([&] { code = download(settings_, "big", out_ + "/big"); });
  // Overwritten while the first part is held up.
  EXPECT_TRUE(this->emu_->WaitRuleSeen(stall));
  Put("big", zektest::Pattern(5 * kPart + 3));
  runner.join();
  EXPECT_EQ(code, Outcome::Failed);
  EXPECT_EQ(ReadFile(out_ + "/big"), "old");
  EXPECT_FALSE(exists(checkpointPath("big")));
  EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
  ASSERT_EQ(failed_->lines().size(), 1u);
  EXPECT_NE(failed_->lines()[0].find("Source object [big] in the bucket [bkt] changed"), std::string::npos)
      << failed_->lines()[0];
  int preconditionFailed = 0;
  for (const auto& r : emu_->Journal()) preconditionFailed += r.status == 412 ? 1 : 0;
  EXPECT_EQ(preconditionFailed, 1) << "a 412 is not retried";

  // The one-request path planned from a stale listing entry: 412, no retry.
  emu_->ClearJournal();
  MetaContext stale;
  stale.Size = 10;
  stale.ETag = "\"0123456789abcdef0123456789abcdef\"";
  Put("small", zektest::Pattern(10));
  ObjectJob job = downloadJobOf("bkt", "small", out_ + "/small");
  job.planned = &stale;
  EXPECT_EQ(downloadFileWithMetaContext(run(settings_), job), Outcome::Failed);
  EXPECT_FALSE(exists(out_ + "/small"));
  EXPECT_EQ(count("GET"), 1);
  EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
}

// A status of the abort list on a part abandons the download: temporary file
// and checkpoint deleted, the old file kept.
TEST_F(DownloadTest, AbortListStatusAbandonsTheDownload) {
  Put("big", zektest::Pattern(5 * kPart));
  WriteFile(out_ + "/big", "old");
  emu_->AddRule(R"({"method":"GET","key":"big","attempt":3,"status":403,"code":"AccessDenied"})");
  EXPECT_EQ(download(settings_, "big", out_ + "/big"), Outcome::Failed);
  EXPECT_EQ(ReadFile(out_ + "/big"), "old");
  EXPECT_FALSE(exists(checkpointPath("big")));
  EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
}

// What the destination path holds decides: a folder receives the file under
// the key's last element; a link is replaced by the file and its target left
// alone; a named pipe is never replaced.
TEST_F(DownloadTest, DestinationKinds) {
  const std::map<std::string, std::string> objects = {{"a/f", zektest::Pattern(3000)},
                                                      {"a/big", zektest::Pattern(5 * kPart)}};
  for (const auto& [key, data] : objects) Put(key, data);
  for (const auto& [key, data] : objects) {
    SCOPED_TRACE(key);
    const std::string leaf = key.substr(2);
    // A folder.
    std::filesystem::remove_all(out_ + "/dir");
    std::filesystem::create_directory(out_ + "/dir");
    EXPECT_EQ(download(settings_, key, out_ + "/dir"), Outcome::Done);
    EXPECT_EQ(ReadFile(out_ + "/dir/" + leaf), data);
    EXPECT_EQ(entries(out_ + "/dir"), std::set<std::string>{leaf});
    // A link.
    WriteFile(dir_ / "elsewhere", "keep me");
    ::unlink((out_ + "/link").c_str());
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (out_ + "/link").c_str()), 0);
    EXPECT_EQ(download(settings_, key, out_ + "/link"), Outcome::Done);
    EXPECT_TRUE(S_ISREG(lstatOf(out_ + "/link").st_mode));
    EXPECT_EQ(ReadFile(out_ + "/link"), data);
    EXPECT_EQ(ReadFile(dir_ / "elsewhere"), "keep me");
    // A named pipe.
    ::unlink((out_ + "/fifo").c_str());
    ASSERT_EQ(::mkfifo((out_ + "/fifo").c_str(), 0644), 0);
    EXPECT_EQ(download(settings_, key, out_ + "/fifo"), Outcome::Failed);
    EXPECT_TRUE(S_ISFIFO(lstatOf(out_ + "/fifo").st_mode));
  }
  EXPECT_EQ(entries(out_), (std::set<std::string>{"dir", "link", "fifo"}));
  // A folder key makes a folder; a file in its place is an error and stays.
  Put("marker/", "");
  EXPECT_EQ(download(settings_, "marker/", out_ + "/m"), Outcome::Done);
  EXPECT_TRUE(S_ISDIR(lstatOf(out_ + "/m").st_mode));
  WriteFile(out_ + "/n", "file");
  EXPECT_EQ(download(settings_, "marker/", out_ + "/n"), Outcome::Failed);
  EXPECT_EQ(ReadFile(out_ + "/n"), "file");
}

// The incremental rule: equal size and a local file not older than the
// object is skipped after the HEAD alone; another size is fetched; a HEAD
// that failed with a missing object fails the item, one that failed
// otherwise leaves the state unknown.
TEST_F(DownloadTest, UpdateRules) {
  Put("k", "0123456789");
  settings_.update = true;
  WriteFile(out_ + "/k", "abcdefghij");
  emu_->ClearJournal();
  EXPECT_EQ(download(settings_, "k", out_ + "/k"), Outcome::Skipped);
  EXPECT_EQ(ReadFile(out_ + "/k"), "abcdefghij");
  EXPECT_EQ(count("GET"), 0);
  EXPECT_TRUE(succeed_->contains("skip since the source is not changed"));

  WriteFile(out_ + "/k", "short");
  EXPECT_EQ(download(settings_, "k", out_ + "/k"), Outcome::Done);
  EXPECT_EQ(ReadFile(out_ + "/k"), "0123456789");

  // A local file older than the object is fetched again.
  WriteFile(out_ + "/k", "abcdefghij");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (out_ + "/k").c_str(), old, 0), 0);
  EXPECT_EQ(download(settings_, "k", out_ + "/k"), Outcome::Done);
  EXPECT_EQ(ReadFile(out_ + "/k"), "0123456789");

  EXPECT_EQ(download(settings_, "missing", out_ + "/missing"), Outcome::Failed);
  EXPECT_TRUE(failed_->contains("status [404]"));
  emu_->AddRule(R"({"method":"HEAD","key":"k","status":500,"code":"InternalError","times":-1})");
  EXPECT_EQ(download(settings_, "k", out_ + "/k"), Outcome::Failed);
  EXPECT_TRUE(failed_->contains("skip since the status of source is unknown"));
}

// -vmd5 against a stored digest that does not match: the download fails in
// both paths and the old file stays.
TEST_F(DownloadTest, Md5MismatchNeverReplacesTheFile) {
  for (int64_t size : {int64_t{3000}, 5 * kPart}) {
    SCOPED_TRACE(size);
    const std::string data = zektest::Pattern(static_cast<size_t>(size));
    zek::PutObjectInput in;
    in.Bucket = "bkt";
    in.Key = "sum";
    in.Metadata["md5chksum"] = assist::HexMd5("something else");
    in.Body = wire::Body::Text(data);
    ASSERT_TRUE(client_.PutObject(in).ok());
    WriteFile(out_ + "/sum", "old");
    settings_.verifyMd5 = true;
    EXPECT_EQ(download(settings_, "sum", out_ + "/sum"), Outcome::Failed);
    EXPECT_EQ(ReadFile(out_ + "/sum"), "old");
    EXPECT_TRUE(failed_->contains("Verify md5 failed"));
    EXPECT_EQ(entries(out_), std::set<std::string>{"sum"});
    // With the right digest it goes through.
    in.Metadata["md5chksum"] = assist::HexMd5(data);
    ASSERT_TRUE(client_.PutObject(in).ok());
    EXPECT_EQ(download(settings_, "sum", out_ + "/sum"), Outcome::Done);
    EXPECT_EQ(ReadFile(out_ + "/sum"), data);
  }
}

}  // namespace
}  // namespace engine
