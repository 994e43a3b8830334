// The log files of a run (the tool log and both client lines' library logs)
// carry request details: they are created readable by their owner only, in a
// folder closed to others.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class LogFilesTest : public TransferE2E {};

TEST_F(LogFilesTest, LogsAreCreatedPrivate) {
  writeConfig({{"sdkLogLevel", "DEBUG"}, {"utilLogLevel", "DEBUG"}});
  put("bkt", "a.txt", "a");
  // ls of objects runs on the v3 line, stat on the v2 line.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "zek://bkt", "-s"},
                                               std::vector<std::string>{"stat", "zek://bkt/a.txt"}}) {
    RunResult r = zek(args);
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  const std::string folder = box_.path(".zektool_log");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    names.insert(e.path().filename().string());
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"zeksdk.log", "zeksdk-v3.log", "zektool.log"}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u) << std::oct << (st.st_mode & 07777);
}

}  // namespace
}  // namespace e2e
