// -tempFileDir of a download in parts, through the binary: the temporary
// file goes to the folder named, and clear -d finds it there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class TempFileDirTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"maxRetryCount", "0"}, {"showStartTime", "false"}, {"showProgressBar", "false"}});
  }

  // cp of the object "big" in parts of 16 KiB, one at a time.
  RunResult cpBig(const std::string& target, const std::string& tempDir) {
    return zek(
        {"cp", "zek://bkt/big", target, "-threshold=65536", "-ps=16384", "-p=1", "-tempFileDir=" + tempDir});
  }
};

// A download cut off after two parts leaves its temporary file in the folder
// named (never beside the old file, which stays whole); clear -d deletes it
// and the checkpoint; a re-run then starts over and puts the file in place.
TEST_F(TempFileDirTest, TheTemporaryFileLivesInTheFolderNamedAndClearFindsIt) {
  const std::string data = pattern(6 * 16384);
  put("bkt", "big", data);
  writeLocal("out/big", "old");
  const std::string tempDir = local("tmp");
  emu_.AddRule(R"({"method":"GET","key":"big","attempt":3,"times":-1,"status":500,"code":"InternalError"})");
  RunResult r = cpBig(local("out/big"), tempDir);
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(local("out/big")), "old");
  EXPECT_EQ(names(local("out")), std::set<std::string>{"big"});
  const auto temps = names(tempDir);
  ASSERT_EQ(temps.size(), 1u) << r.out;
  EXPECT_TRUE(temps.begin()->ends_with(".zek.temp"));
  EXPECT_EQ(fs::file_size(tempDir + "/" + *temps.begin()), data.size());

  r = zek({"clear", "-d"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Succeed files is:   1         Failed files is:    0")) << r.out;
  EXPECT_TRUE(names(tempDir).empty());
  EXPECT_EQ(ReadFile(local("out/big")), "old");

  emu_.ClearRules();
  emu_.ClearJournal();
  r = cpBig(local("out/big"), tempDir);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(objectReads(), 6);
  EXPECT_EQ(ReadFile(local("out/big")), data);
  EXPECT_TRUE(names(tempDir).empty());
  EXPECT_EQ(names(local("out")), std::set<std::string>{"big"});
}

// What clear -d deletes of a checkpoint whose temporary file lies away from
// the destination: our name with the length recorded, and a copy under that
// name beside the destination; never a file of another length, nor one that
// is not ours by name.
TEST_F(TempFileDirTest, ClearDeletesOnlyTemporaryFilesOfTheRecordedLength) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e.zek.temp";
  struct Case {
    const char* name;
    std::string temp;     // the file the checkpoint names (in w/tmp)
    std::string content;  // its content
    bool copyBeside;      // a copy under its name beside the destination
    bool tempGoes;
  } cases[] = {
      {"recorded length", uuid, "1234", false, true},
      {"with a copy beside the destination", uuid, "1234", true, true},
      {"another length", uuid, "12345", false, false},
      {"not our name", "notes.zek.temp", "1234", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local(""));
    const std::string temp = local("tmp/" + c.temp);
    writeLocal("tmp/" + c.temp, c.content);
    writeLocal("out/keep", "x");
    if (c.copyBeside) writeLocal("out/" + c.temp, "partial copy");
    const std::string cp = box_.path(".zektool_checkpoint/download/0123456789abcdef0123456789abcdef.txt");
    fs::create_directories(fs::path(cp).parent_path());
    WriteFile(
        cp,
        "<DownloadFileCheckpoint><Bucket>bkt</Bucket><Key>k</Key><VersionId></VersionId><FileUrl>" +
            local("out/f") +
            "</FileUrl><ObjectInfo><LastModified>1700000000</LastModified><Size>4</Size><ETag>&#34;0123&#34;"
            "</ETag></ObjectInfo><TempFileInfo><TempFileUrl>" +
            temp +
            "</TempFileUrl><Size>4</Size></TempFileInfo><DownloadParts><DownloadPart><PartNumber>1"
            "</PartNumber><RangeStart>0</RangeStart><RangeEnd>3</RangeEnd><IsCompleted>false</IsCompleted>"
            "</DownloadPart></DownloadParts></DownloadFileCheckpoint>");
    RunResult r = zek({"clear", "-d"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(fs::exists(cp));
    EXPECT_EQ(fs::exists(temp), !c.tempGoes);
    EXPECT_EQ(names(local("out")), std::set<std::string>{"keep"});
  }
}

}  // namespace
}  // namespace e2e
