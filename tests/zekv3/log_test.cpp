// The v3 library log: its own file, levels, the lines queued before a close,
// and backups numbered from the log's own folder only.
#include "wire/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.h"
#include "zekv3/log.h"

namespace {

using testsupport::ReadFile;

// Counts newline characters, so a last line without one is left out: "a\nb" gives 1. An exact
// count in a test therefore also shows that each line was ended.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The log is reached through free functions and outlives a single call, so TearDown closes it even
// when an ASSERT has left the test early. dir_ is destroyed after TearDown, so the log is already
// closed when its folder's holder goes.
class V3Log : public ::testing::Test {
 protected:
  void TearDown() override { zekv3::CloseLog(); }
  testsupport::TempDir dir_;
};

TEST_F(V3Log, RelativePathQueuedLinesAndFormat) {
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process and is changed only around the init. It is put
  // back before the ASSERT, which could leave the test, and before a line is logged, so the
  // relative path has to be settled during the init and not when the lines are written.
  std::filesystem::current_path(dir_.path());
  auto err = zekv3::InitLogWithCacheCnt("logs/client", 0, 0, wire::LEVEL_INFO, false, 50);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(err.ok()) << err.Text();
  // 49 lines stay one short of the cache count of 50, so it is the close that has to bring them to
  // the file.
  for (int i = 0; i < 49; ++i) zekv3::DoLog(wire::LEVEL_INFO, "line %d", i);
  zekv3::DoLog(wire::LEVEL_DEBUG, "below the level");
  // ERROR would pass the INFO level set above, so only the separation of the two logs can keep
  // this line out of the file.
  wire::DoLog(wire::LEVEL_ERROR, "the v2 log is another log");
  zekv3::CloseLog();
  zekv3::DoLog(wire::LEVEL_ERROR, "after the close");
  const std::string text = ReadFile(dir_ / "logs/client.log");
  EXPECT_EQ(Lines(text), 49u) << text;
  EXPECT_NE(text.find("[INFO]: log_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("|line 48\n"), std::string::npos);
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_EQ(text.find("v2 log"), std::string::npos);
  EXPECT_EQ(text.find("after the close"), std::string::npos);
}

TEST_F(V3Log, LevelsAndAnEmptyPath) {
  // A path that already ends in .log is used as it is, while "off" further down becomes off.log.
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir_ / "l.log", 0, 0, wire::LEVEL_ERROR, false, 0).ok());
  zekv3::DoLog(wire::LEVEL_WARN, "warn");
  zekv3::DoLog(wire::LEVEL_ERROR, "error");
  zekv3::CloseLog();
  const std::string text = ReadFile(dir_ / "l.log");
  EXPECT_EQ(Lines(text), 1u) << text;
  EXPECT_NE(text.find("[ERROR]: "), std::string::npos);

  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir_ / "off", 0, 0, wire::LEVEL_OFF, false, 0).ok());
  zekv3::DoLog(wire::LEVEL_ERROR, "error");
  zekv3::CloseLog();
  EXPECT_EQ(ReadFile(dir_ / "off.log"), "");

  // No file, but the level is set.
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt("  ", 0, 0, wire::LEVEL_DEBUG, false, 0).ok());
  EXPECT_TRUE(zekv3::isDebugLogEnabled());
  // The close has to reset the level too: without that, callers asking isDebugLogEnabled would go
  // on preparing debug text for a closed log.
  zekv3::CloseLog();
  EXPECT_FALSE(zekv3::isDebugLogEnabled());

  // A folder holds the very name the log file needs, so the file cannot be opened and the init
  // must report it.
  std::filesystem::create_directory(dir_ / "folder.log");
  EXPECT_FALSE(zekv3::InitLogWithCacheCnt(dir_ / "folder.log", 0, 0, wire::LEVEL_INFO, false, 0).ok());
}

TEST_F(V3Log, BackupsNumberedFromTheOwnFolderOnly) {
  // A backup in a folder below does not count, however new.
  std::filesystem::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sdk.log.2") << "old";
  std::ofstream(dir_ / "sdk.log.3") << "newest";
  std::ofstream(dir_ / "sub/sdk.log.9") << "elsewhere";
  // The write times are set by hand because files made in quick succession may carry equal times.
  // Number 3 is an hour newer than number 2, so number and age agree on which backup is the
  // latest.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(dir_ / "sdk.log.2", now - std::chrono::hours(2));
  std::filesystem::last_write_time(dir_ / "sdk.log.3", now - std::chrono::hours(1));
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir_ / "sdk", 10, 10, wire::LEVEL_INFO, false, 1).ok());
  for (int i = 0; i < 3; ++i) zekv3::DoLog(wire::LEVEL_INFO, "a line long enough to pass the limit %d", i);
  zekv3::CloseLog();
  // The newest backup beside the log is 3, so the next one is 4. Had sub/sdk.log.9 counted, the
  // numbering would have gone on from 9.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sdk.log.4"));
  EXPECT_EQ(ReadFile(dir_ / "sdk.log.3"), "newest");
  EXPECT_EQ(ReadFile(dir_ / "sub/sdk.log.9"), "elsewhere");
}

// Library logs carry request details: each line's log file is private to its
// owner from its creation on, also after a rotation, and the folders made for
// it are closed to others.
TEST_F(V3Log, LogFilesArePrivate) {
  // The mask 07777 drops the file type and keeps the permission bits with the set-id and sticky
  // bits. The lambda returns a value, so it can't use ASSERT; after a failed stat the zeroed
  // struct yields 0, which matches none of the expected modes.
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // A fixed mask makes the result independent of the caller's environment. Under 022 a plain 0666
  // file would come out as 0644 and a 0777 folder as 0755, so 0600 and 0750 can only come from
  // modes the log asks for itself.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(zekv3::InitLogWithCacheCnt(dir_ / "new/deeper/v3", 40, 2, wire::LEVEL_INFO, false, 1).ok());
  ASSERT_TRUE(wire::InitLogWithCacheCnt(dir_ / "new/v2", 0, 0, wire::LEVEL_INFO, false, 1).ok());
  ::umask(mask);
  for (int i = 0; i < 3; ++i) zekv3::DoLog(wire::LEVEL_INFO, "a line long enough to pass the limit %d", i);
  wire::DoLog(wire::LEVEL_INFO, "one line");
  zekv3::CloseLog();
  wire::CloseLog();
  // The backup proves that a rotation took place, so the mode checked next is that of a log file
  // made by the rotation and not by the init.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "new/deeper/v3.log.1"));
  EXPECT_EQ(mode(dir_ / "new/deeper/v3.log"), 0600u);
  EXPECT_EQ(mode(dir_ / "new/v2.log"), 0600u);
  EXPECT_EQ(mode(dir_ / "new"), 0750u);
  EXPECT_EQ(mode(dir_ / "new/deeper"), 0750u);
}

}  // namespace
