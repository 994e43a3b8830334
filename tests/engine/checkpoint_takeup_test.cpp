// The take-up of a checkpoint that does not load, for uploads, copies and
// downloads: a run interrupted by a failing part leaves its checkpoint, the
// file is then emptied or cut short, and the next run starts anew, moves the
// bad file aside and aborts the stale upload it still names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "assist/digest.h"
#include "assist/files.h"
#include "engine/checkpoint.h"
#include "engine/copy.h"
#include "engine/download.h"
#include "engine/upload.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace engine {
namespace {

constexpr int64_t kPart = 16 * 1024;

// The regular files of a folder (none when it is missing).
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  return names;
}

class CheckpointTakeUpTest : public EngineSuite<CheckpointTakeUpTest> {
 protected:
  void SetUp() override {
    transferSetUp(0);
    config_["showBytesForCopy"] = "false";
    config_["maxRetryCount"] = "0";
    settings_ = defaults();
    settings_.parallel = 1;
    settings_.jobs = 1;
    options_.force = true;
    settings_.bigfileThreshold = 4 * kPart;
    settings_.partSize = kPart;
    settings_.flushPolicy.everyParts = 1;
  }

  RunOptions options_;

  std::set<std::string> openUploads() {
    std::set<std::string> ids;
    for (const auto& u : uploads()) ids.insert(u["upload_id"].get<std::string>());
    return ids;
  }

  // The one checkpoint file of `kind` ("upload", "download", "copy").
  std::string onlyCheckpoint(const std::string& kind) {
    const std::vector<std::string> names = filesIn(checkpointDir_ + "/" + kind);
    EXPECT_EQ(names.size(), 1u) << kind;
    return names.empty() ? std::string() : checkpointDir_ + "/" + kind + "/" + names[0];
  }

  Outcome download(const std::string& key, const std::string& path) {
    return downloadFile(run(settings_, options_), downloadJobOf("bkt", key, path));
  }
};

// {upload, copy, download} x {empty file, valid file cut in the middle}.
TEST_F(CheckpointTakeUpTest, CheckpointThatDoesNotLoadIsSetAsideAndTheTransferStartsAnew) {
  const std::string data = zektest::Pattern(5 * kPart + 3);
  struct Direction {
    std::string kind;  // the checkpoint subfolder
    bool multipart;    // an upload id is in the checkpoint
    std::string failRule;
    std::function<Outcome(const std::string& name)> run;  // the transfer of this row
    std::function<std::string(const std::string& name)> result;
  };
  const std::vector<Direction> directions = {
      {"upload", true, R"({"method":"PUT","part":2,"status":500,"code":"InternalError","times":-1})",
       [&](const std::string& name) {
         const std::string path = dir_ / name;
         if (::access(path.c_str(), F_OK) != 0) WriteFile(path, data);
         return uploadFile(run(settings_, options_), uploadJobOf("bkt", name, path));
       },
       [&](const std::string& name) { return objectData(name); }},
      {"copy", true, R"({"method":"PUT","part":2,"status":500,"code":"InternalError","times":-1})",
       [&](const std::string& name) {
         ObjectJob job;
         job.object = {"bkt", "src", ""};
         job.destination = {"bkt", name, ""};
         job.recordMode = RecordMode::Report;
         return copyObject(run(settings_, options_), job);
       },
       [&](const std::string& name) { return objectData(name); }},
      {"download", false,
       R"({"method":"GET","key":"src","attempt":2,"status":500,"code":"InternalError","times":-1})",
       [&](const std::string& name) { return download("src", dir_ / name); },
       [&](const std::string& name) { return ReadFile(dir_ / name); }},
  };
  struct Damage {
    std::string name;
    std::function<std::string(const std::string&)> apply;  // the new content of a valid checkpoint
  };
  const std::vector<Damage> damages = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"cut short", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
  };
  int row = 0;
  for (const Direction& d : directions) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(d.kind + ", " + damage.name);
      const std::string name = "obj" + std::to_string(row++);
      Put("src", data);
      ASSERT_TRUE(openUploads().empty());

      // A first run fails on a part and keeps its checkpoint.
      emu_->AddRule(d.failRule);
      ASSERT_EQ(d.run(name), Outcome::Failed);
      emu_->ClearRules();
      const std::string cp = onlyCheckpoint(d.kind);
      ASSERT_FALSE(cp.empty());
      const std::set<std::string> stale = openUploads();
      ASSERT_EQ(stale.size(), d.multipart ? 1u : 0u);
      const std::string bad = damage.apply(ReadFile(cp));
      if (d.multipart && !bad.empty()) {
        ASSERT_NE(bad.find("</UploadId>"), std::string::npos) << "the cut should keep the upload id";
      }
      WriteFile(cp, bad);

      // The next run starts anew.
      emu_->ClearJournal();
      EXPECT_EQ(d.run(name), Outcome::Done);
      // Digests, so that a failure does not print the bytes.
      EXPECT_EQ(assist::HexMd5(d.result(name)), assist::HexMd5(data));
      if (d.multipart) {
        EXPECT_EQ(count("POST", "?uploads"), 1);
        // The stale upload is aborted when the file still names it; an empty
        // file names nothing, and nothing is aborted on a guess.
        EXPECT_EQ(openUploads(), bad.empty() ? stale : std::set<std::string>{});
        if (!bad.empty()) {
          EXPECT_EQ(count("DELETE", "uploadId=" + *stale.begin()), 1);
        }
      }
      // The bad file is set aside with its content, where clear finds it;
      // nothing else is left in the folder.
      const std::vector<std::string> left = filesIn(checkpointDir_ + "/" + d.kind);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0], assist::BaseName(cp) + ".unreadable.1");
      EXPECT_EQ(ReadFile(checkpointDir_ + "/" + d.kind + "/" + left[0]), bad);
      EXPECT_EQ(setAsideFrom(left[0]), assist::BaseName(cp));

      // A download's temporary file goes with a file that still names it;
      // an empty file names none.
      if (d.kind == "download") {
        int temps = 0;
        for (const std::string& f : filesIn(dir_.path())) {
          if (!f.ends_with(".zek.temp")) continue;
          ++temps;
          ::unlink((dir_ / f).c_str());
        }
        EXPECT_EQ(temps, bad.empty() ? 1 : 0);
      }

      // Tidy for the next row: what was left on purpose.
      ::unlink((checkpointDir_ + "/" + d.kind + "/" + left[0]).c_str());
      for (const auto& u : uploads()) {
        zek::AbortMultipartUploadInput abort;
        abort.Bucket = "bkt";
        abort.Key = u["key"].get<std::string>();
        abort.UploadId = u["upload_id"].get<std::string>();
        ASSERT_TRUE(client_.AbortMultipartUpload(abort).ok());
      }
    }
  }
}

// A cut-short checkpoint that names an upload of another key leaves that
// upload alone: the file is set aside with its id for clear, and the
// transfer of this key starts anew.
TEST_F(CheckpointTakeUpTest, UploadOfAnotherKeyIsNeverAbortedOnADamagedFilesWord) {
  zek::InitiateMultipartUploadInput init;
  init.Bucket = "bkt";
  init.Key = "other";
  auto other = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(other.ok());
  const std::string cp = getCheckpointFile(checkpointDir_, "bkt", "mine", "", CheckpointKind::Upload);
  const std::string torn =
      "<UploadFileCheckpoint><Bucket>bkt</Bucket><Key>other</Key><FileUrl>/x</FileUrl>"
      "<UploadId>" +
      other->UploadId + "</UploadId><FileInfo><LastMod";
  WriteFile(cp, torn);
  const std::string data = zektest::Pattern(5 * kPart);
  WriteFile(dir_ / "mine", data);
  EXPECT_EQ(uploadFile(run(settings_, options_), uploadJobOf("bkt", "mine", dir_ / "mine")), Outcome::Done);
  EXPECT_EQ(objectData("mine"), data);
  EXPECT_EQ(count("DELETE", "uploadId="), 0);
  EXPECT_EQ(openUploads(), std::set<std::string>{other->UploadId});
  EXPECT_EQ(ReadFile(cp + ".unreadable.1"), torn);
}

}  // namespace
}  // namespace engine
