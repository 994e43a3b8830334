// The library log: levels, the file name rule and closing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sandbox.h"
#include "wire/log.h"

namespace {

using testsupport::ReadFile;

// Writes through wire's free log functions into a file in a temporary folder and reads it back, to
// pin which levels pass, how the file is named and when logging is off.
TEST(LibraryLog, LevelsSuffixAndClose) {
  testsupport::TempDir dir;
  // The spaces around the path are dropped and .log is added; the test does not create the folder
  // sub itself.
  ASSERT_FALSE(
      wire::InitLogWithCacheCnt(" " + dir.path() + "/sub/zeksdk ", 0, 0, wire::LEVEL_WARN, false, 50));
  EXPECT_FALSE(wire::isInfoLogEnabled());
  EXPECT_TRUE(wire::isWarnLogEnabled());
  wire::DoLog(wire::LEVEL_INFO, "dropped %d", 1);
  wire::DoLog(wire::LEVEL_WARN, "kept %d", 2);
  wire::CloseLog();
  wire::CloseLog();  // a second close does nothing
  wire::DoLog(wire::LEVEL_ERROR, "after close");
  const std::string text = ReadFile(dir.path() + "/sub/zeksdk.log");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("[WARN]: library_log_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("|kept 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("after close"), std::string::npos);
  EXPECT_FALSE(wire::isErrorLogEnabled());
}

TEST(LibraryLog, FolderPathRefused) {
  testsupport::TempDir dir;
  // A folder holds the name x.log, so the clash shows only once the suffix is added to x.
  ASSERT_EQ(mkdir((dir.path() + "/x.log").c_str(), 0700), 0);
  assist::Error err = wire::InitLogWithCacheCnt(dir.path() + "/x", 0, 0, wire::LEVEL_DEBUG, false, 50);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "logFullPath:[" + dir.path() + "/x.log] is a directory");
  EXPECT_FALSE(wire::isErrorLogEnabled());  // logging stays off
}

}  // namespace
