// A download in parts with a folder of temporary files: the temporary file
// lives there while the parts come in, an interrupted download resumes from
// it, and the finished file replaces the destination in one rename, or, from
// another file system, through a synced copy beside the destination. The old
// file is whole until then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "engine/checkpoint.h"
#include "engine/download.h"
#include "engine/download_checkpoint.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/sandbox.h"

namespace engine {
namespace {

constexpr int64_t kPart = 16 * 1024;

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

dev_t deviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

class TempDirDownloadTest : public EngineSuite<TempDirDownloadTest> {
 protected:
  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    quietConfig();
    config_["maxRetryCount"] = "0";
    progress::ResetContext();
    hostSetUp(0);
    settings_ = makeSettings("");
    out_ = dir_ / "out";
    std::filesystem::create_directory(out_);
  }

  TransferSettings makeSettings(const std::string& tempDir) {
    TransferSettings s = defaults();
    s.parallel = 1;  // parts in order: the n-th GET is part n
    s.bigfileThreshold = 4 * kPart;
    s.partSize = kPart;
    s.flushPolicy.everyParts = 1;
    s.tempFileDir = tempDir;
    return s;
  }

  Outcome download(const TransferSettings& settings, const std::string& key, const std::string& path) {
    return downloadFile(run(settings), downloadJobOf("bkt", key, path));
  }

  int gets() {
    int n = 0;
    for (const auto& r : emu_->Journal()) n += r.method == "GET" ? 1 : 0;
    return n;
  }

  std::string cpOf(const TransferSettings& settings, const std::string& target) {
    return getDownloadCheckpointFile(settings.checkpointDir, "bkt", "big", "", target);
  }

  std::string out_;
};

// Interrupted after three of six parts: the temporary file is in the folder
// named, with the object's length, and nothing but the old file is beside the
// destination. The next run fetches only the missing parts into that file and
// puts it in place: by one rename on the same file system, by a copy from
// another (the shared-memory file system against the test's folder).
TEST_F(TempDirDownloadTest, PartsGoToTheTempFolderAndResumeFromThere) {
  const std::string data = zektest::Pattern(6 * kPart);
  Put("big", data);
  struct Case {
    const char* name;
    std::string tempDir;
  };
  const std::string shm = "/dev/shm/zektool-temp-dir-test-" + std::to_string(::getpid());
  std::vector<Case> cases = {{"same file system", dir_ / "tmp"}};
  if (std::filesystem::is_directory("/dev/shm") && deviceOf("/dev/shm") != deviceOf(dir_.path())) {
    cases.push_back({"another file system", shm});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.tempDir);
    const std::string target = out_ + "/big";
    testsupport::WriteFile(target, "old");
    const TransferSettings settings = makeSettings(c.tempDir);
    emu_->ClearJournal();
    emu_->AddRule(
        R"({"method":"GET","key":"big","attempt":4,"times":-1,"status":500,"code":"InternalError"})");
    EXPECT_EQ(download(settings, "big", target), Outcome::Failed);
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(names(out_), std::set<std::string>{"big"});
    const auto temps = names(c.tempDir);
    ASSERT_EQ(temps.size(), 1u);
    const std::string temp = c.tempDir + "/" + *temps.begin();
    EXPECT_TRUE(temp.ends_with(".zek.temp")) << temp;
    EXPECT_EQ(std::filesystem::file_size(temp), data.size());
    DownloadFileCheckpoint record;
    ASSERT_EQ(loadCheckpoint(systemFiles(), cpOf(settings, target), record).status,
              CheckpointLoad::Status::Loaded);
    EXPECT_EQ(record.TempFileInfo.TempFileUrl, temp);

    emu_->ClearRules();
    emu_->ClearJournal();
    EXPECT_EQ(download(settings, "big", target), Outcome::Done);
    EXPECT_EQ(gets(), 3);
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_EQ(names(out_), std::set<std::string>{"big"});
    EXPECT_TRUE(names(c.tempDir).empty());
    EXPECT_FALSE(std::filesystem::exists(cpOf(settings, target)));
  }
  std::filesystem::remove_all(shm);
}

// A checkpoint whose temporary file lies in the folder of an earlier run's
// -tempFileDir resumes there whatever this run names; one given up (the
// object changed) takes that file with it, and a copy under its name beside
// the destination (a move across file systems cut short) too.
TEST_F(TempDirDownloadTest, ACheckpointKeepsItsTemporaryFileWhereItIs) {
  const std::string data = zektest::Pattern(6 * kPart);
  Put("big", data);
  const std::string first = dir_ / "first";
  const std::string second = dir_ / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  const std::string target = out_ + "/big";
  const TransferSettings settings = makeSettings(first);
  emu_->AddRule(R"({"method":"GET","key":"big","attempt":4,"times":-1,"status":500,"code":"InternalError"})");
  EXPECT_EQ(download(settings, "big", target), Outcome::Failed);
  ASSERT_EQ(names(first).size(), 1u);
  emu_->ClearRules();
  emu_->ClearJournal();
  const TransferSettings other = makeSettings(second);
  EXPECT_EQ(download(other, "big", target), Outcome::Done);
  EXPECT_EQ(gets(), 3);
  EXPECT_EQ(ReadFile(target), data);
  EXPECT_TRUE(names(first).empty());
  EXPECT_TRUE(names(second).empty());

  // Interrupted again; then the object changes.
  std::filesystem::remove(target);
  emu_->AddRule(R"({"method":"GET","key":"big","attempt":2,"times":-1,"status":500,"code":"InternalError"})");
  EXPECT_EQ(download(settings, "big", target), Outcome::Failed);
  emu_->ClearRules();
  ASSERT_EQ(names(first).size(), 1u);
  const std::string name = *names(first).begin();
  testsupport::WriteFile(out_ + "/" + name, "a copy cut short");
  const std::string changed = zektest::Pattern(7 * kPart);
  Put("big", changed);
  EXPECT_EQ(download(other, "big", target), Outcome::Done);
  EXPECT_EQ(ReadFile(target), changed);
  EXPECT_TRUE(names(first).empty());
  EXPECT_TRUE(names(second).empty());
  EXPECT_EQ(names(out_), std::set<std::string>{"big"});
}

// The destination's file system has no room for the finished file, which
// lies complete in a folder on another file system: the move fails, the old
// file stays whole, no copy is left beside it, and the temporary file and
// the checkpoint stay for a run that only moves the file.
TEST_F(TempDirDownloadTest, FullDestinationKeepsTheOldFileAndTheFinishedParts) {
  const std::string data = zektest::Pattern(20 * kPart);
  Put("big", data);
  const std::string mnt = dir_ / "small-fs";
  const std::string tempDir = dir_ / "tmp";
  std::filesystem::create_directory(mnt);
  std::filesystem::create_directory(tempDir);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) ::_exit(2);
    const std::string target = mnt + "/big";
    WriteFile(mnt + "/filler", std::string(400 * 1024, 'f'));
    WriteFile(target, "old");
    const TransferSettings settings = makeSettings(tempDir);
    bool ok = download(settings, "big", target) == Outcome::Failed;
    ok = ok && ReadFile(target) == "old";
    ok = ok && names(mnt) == (std::set<std::string>{"big", "filler"});
    ok = ok && names(tempDir).size() == 1 && std::filesystem::exists(cpOf(settings, target));
    // With room made, the next run only moves the file.
    ::unlink((mnt + "/filler").c_str());
    emu_->ClearJournal();
    ok = ok && download(settings, "big", target) == Outcome::Done && gets() == 0;
    ok = ok && ReadFile(target) == data && names(tempDir).empty() &&
         names(mnt) == std::set<std::string>{"big"};
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace engine
