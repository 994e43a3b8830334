// What clear recognises as its own (checkpoint names, temporary download
// files), and the command on the v2 client line run in-process against the
// emulator.
#include "command/clear.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "emulator_suite.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "test_util.h"

namespace command {

using assist::Error;
using assist::UncompeletedError;
namespace {

// Checks which files clear takes for its own, first through the two name tests and then through
// whole runs on a checkpoint folder. In those runs a test opens a real multipart upload on the
// emulator, writes checkpoint files that name it, and parses a clear command line. It then
// compares the files left on disk with the uploads left open. The rule under test is that a
// checkpoint goes once its upload is dealt with and stays when the abort fails.
TEST(ClearNamesTest, CheckpointFileNames) {
  EXPECT_TRUE(isCheckpointFileName("0123456789abcdef0123456789abcdef.txt"));
  // Refused here are upper-case digits, 31 digits instead of 32, and other endings. A name ending
  // in ".txt.unreadable.1" is no checkpoint name either, though the command does clear such files,
  // as the last test shows.
  for (const std::string name :
       {"0123456789ABCDEF0123456789ABCDEF.txt", "0123456789abcdef0123456789abcde.txt",
        "0123456789abcdef0123456789abcdef.txt.unreadable.1", "notes.txt",
        "0123456789abcdef0123456789abcdef.xml", ""}) {
    EXPECT_FALSE(isCheckpointFileName(name)) << name;
  }
}

TEST(ClearNamesTest, OwnTemporaryDownloadFiles) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e.zek.temp";
  // A file is ours when its name is a uuid plus ".zek.temp" and it lies directly in the folder of
  // fileUrl. Paths are normalised first: "/data//" and "/data/./out.bin" both lead to /data.
  struct Case {
    std::string temp;
    std::string fileUrl;
    bool ours;
  } cases[] = {
      {"/data/" + uuid, "/data/out.bin", true},
      {"/data//" + uuid, "/data/./out.bin", true},
      {"/other/" + uuid, "/data/out.bin", false},        // another folder
      {"/data/sub/" + uuid, "/data/out.bin", false},     // below the folder
      {"/data/important.db", "/data/out.bin", false},    // not our name
      {"/data/x.zek.temp", "/data/out.bin", false},      // not a uuid
      {"/data/../etc/" + uuid, "/data/out.bin", false},  // climbs out
      {"data/" + uuid, "data/out.bin", false},           // not absolute
      {"", "/data/out.bin", false},
      {"/data/" + uuid, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnDownloadTempFile(c.temp, c.fileUrl), c.ours) << c.temp;
}

class ClearV2Test : public EmulatorSuite {
 protected:
  void SetUp() override {
    // The base SetUp has to come first, since emu_ is used right after it.
    EmulatorSuite::SetUp();
    ASSERT_EQ(emu_->Raw("PUT", "/clr").status, 200);
  }
  // Returns an empty string when the reply holds no upload ID, so callers assert on the result
  // before they use it.
  std::string startUpload(const std::string& objectKey) {
    auto reply = emu_->Raw("POST", "/clr/" + objectKey + "?uploads");
    static const std::regex kId("<UploadId>([^<]+)</UploadId>");
    std::smatch m;
    return std::regex_search(reply.body, m, kId) ? m[1].str() : std::string();
  }
  // Describes a five-byte upload with one unfinished part. UploadId stands before FileInfo, and
  // the torn checkpoint below depends on that order.
  static std::string checkpoint(const std::string& objectKey, const std::string& uploadId) {
    return "<UploadFileCheckpoint><Bucket>clr</Bucket><Key>" + objectKey +
           "</Key><FileUrl>/f</FileUrl><UploadId>" + uploadId +
           "</UploadId><FileInfo><LastModified>1</LastModified><Size>5</Size></"
           "FileInfo><UploadParts><UploadPart>"
           "<PartNumber>1</PartNumber><ETag></ETag><Offset>0</Offset><PartSize>5</PartSize><IsCompleted>false"
           "</IsCompleted></UploadPart></UploadParts></UploadFileCheckpoint>";
  }
};

TEST_F(ClearV2Test, AbortsThroughTheOlderLineAndKeepsWhatFailed) {
  const std::string live = startUpload("a.bin");
  ASSERT_FALSE(live.empty());
  std::filesystem::create_directories(dir_ / "cp/upload");
  const std::string cleared = dir_ / "cp/upload/0123456789abcdef0123456789abcdef.txt";
  const std::string kept = dir_ / "cp/upload/fedcba9876543210fedcba9876543210.txt";
  testsupport::WriteFile(cleared, checkpoint("a.bin", live));
  testsupport::WriteFile(kept, checkpoint("b.bin", "x"));
  // Makes the abort of b.bin's upload fail while a.bin's goes through, so one run has both
  // outcomes.
  emu_->AddRule(
      "{\"method\":\"DELETE\",\"key\":\"b.bin\",\"times\":-1,\"status\":503,\"code\":\"SlowDown\"}");

  auto cmd = initClear();
  Error err;
  const std::string out = Captured([&] {
    err = cmd->parse({dir_ / "cp", "-u", "-config=" + (dir_ / "config")});
  });
  // A failed abort does not stop the run; it turns the result into UncompeletedError and lists the
  // path.
  EXPECT_TRUE(err.Is(UncompeletedError)) << out;
  EXPECT_NE(out.find("The [0] failed path: " + kept), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(cleared));
  // The file holds the upload ID, so deleting it after a failed abort would lose what a later run
  // needs to try again.
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(emu_->Uploads().find(live), std::string::npos);
}

// A checkpoint that a transfer could not load and moved aside is cleared
// too: the upload that its torn text still names is aborted and the file
// goes; an empty one just goes. Other names stay skipped.
TEST_F(ClearV2Test, ClearsCheckpointsSetAside) {
  const std::string live = startUpload("a.bin");
  ASSERT_FALSE(live.empty());
  std::filesystem::create_directories(dir_ / "cp/upload");
  const std::string torn = checkpoint("a.bin", live);
  const std::string aside = dir_ / "cp/upload/0123456789abcdef0123456789abcdef.txt.unreadable.1";
  const std::string empty = dir_ / "cp/upload/0123456789abcdef0123456789abcdef.txt.unreadable.2";
  const std::string other = dir_ / "cp/upload/notes.txt.unreadable.1";
  // "<FileInfo>" has 10 characters, so adding 15 cuts the text after "<Last". The XML is broken,
  // but bucket, key and upload ID are still whole.
  testsupport::WriteFile(aside, torn.substr(0, torn.find("<FileInfo>") + 15));
  testsupport::WriteFile(empty, "");
  // Holds a complete checkpoint under a foreign name, which shows that the name decides and not
  // the content.
  testsupport::WriteFile(other, torn);

  auto cmd = initClear();
  Error err;
  const std::string out = Captured([&] {
    err = cmd->parse({dir_ / "cp", "-u", "-config=" + (dir_ / "config")});
  });
  // Neither the empty file nor the skipped one counts as a failure.
  EXPECT_TRUE(err.ok()) << out;
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_FALSE(std::filesystem::exists(empty));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_NE(out.find("skipped path, not a checkpoint file: " + other), std::string::npos) << out;
  // notes.txt.unreadable.1 was skipped, so the ID that led to this abort was read from the torn
  // text.
  EXPECT_EQ(emu_->Uploads().find(live), std::string::npos);
}

}  // namespace
}  // namespace command
