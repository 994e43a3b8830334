// The incremental rule of a download of one object compares with the file
// the download would replace, whether the destination names that file, the
// folder that holds it, or a link to either.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class DownloadUpdateTest : public TransferE2E {};

TEST_F(DownloadUpdateTest, ComparesWithTheFileInsideAFolder) {
  const std::string object(64, 'o');
  put("bkt", "d/f1.bin", object);
  const auto now = std::filesystem::file_time_type::clock::now();
  struct Case {
    const char* destination;  // under the work folder
    std::chrono::hours age;   // of the local file against now
    std::string local;        // its content
    bool downloads;
  };
  const Case cases[] = {
      {"dl", std::chrono::hours(-1), std::string(64, 'n'), false},  // newer, same size: skipped
      {"dl/f1.bin", std::chrono::hours(-1), std::string(64, 'n'), false},
      {"dl", std::chrono::hours(1), std::string(64, 'n'), true},  // older: downloaded
      {"dl/f1.bin", std::chrono::hours(1), std::string(64, 'n'), true},
      {"dl", std::chrono::hours(-1), "short", true},  // another size: downloaded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " age " + std::to_string(c.age.count()) + "h, " + c.local);
    writeLocal("dl/f1.bin", c.local);
    std::filesystem::last_write_time(local("dl/f1.bin"), now - c.age);
    emu_.ClearJournal();
    RunResult r = zek({"cp", "zek://bkt/d/f1.bin", local(c.destination), "-u"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(objectReads(), c.downloads ? 1 : 0) << r.out;
    EXPECT_EQ(ReadFile(local("dl/f1.bin")), c.downloads ? object : c.local);
    EXPECT_EQ(Contains(r.out, "skip since the source is not changed"), !c.downloads) << r.out;
  }
}

// Every download of one object compares with the file it would write,
// wherever the destination leads (the file, the folder holding it, given
// with a slash or through a link, or a link to the file): the run after one
// that wrote the file skips it, leaving the file as it is.
TEST_F(DownloadUpdateTest, ASecondRunSkipsWhereverTheDestinationLeads) {
  writeConfig({{"shareKeyPrefix", "e2e-share-key-prefix-26byt"},
               {"shareIv", "e2e-share-iv-16b"},
               {"shareServerUrl", "share.test.invalid/"}});
  const std::string object(64, 'o');
  put("bkt", "d/f1.bin", object);
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/d/", "Qz7kP2", &code));
  std::filesystem::create_directories(local("dl"));
  std::filesystem::create_directory_symlink("dl", local("to-folder"));
  std::filesystem::create_symlink("dl/f1.bin", local("to-file"));
  struct Command {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const std::vector<Command> commands = {
      {{"cp", "zek://bkt/d/f1.bin"}, {"-u"}},
      {{"download", emu_.endpoint() + "/bkt/d/f1.bin"}, {"-u"}},
      {{"share-cp", code}, {"-key=d/f1.bin", "-ac=Qz7kP2", "-u"}},
  };
  // A download puts a new file in place: a skipped one leaves the inode.
  const auto inode = [this] {
    struct stat st {};
    EXPECT_EQ(::stat(local("dl/f1.bin").c_str(), &st), 0);
    return st.st_ino;
  };
  for (const Command& c : commands) {
    for (const std::string destination : {"dl", "dl/", "dl/f1.bin", "to-folder", "to-folder/", "to-file"}) {
      SCOPED_TRACE(c.before[0] + " " + destination);
      writeLocal("dl/f1.bin", "short");
      std::vector<std::string> args = c.before;
      args.push_back(local(destination));
      args.insert(args.end(), c.after.begin(), c.after.end());
      RunResult first = zek(args);
      ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
      EXPECT_TRUE(Contains(first.out, "Download successfully")) << first.out;
      EXPECT_EQ(ReadFile(local("dl/f1.bin")), object);
      const ino_t written = inode();
      RunResult second = zek(args);
      ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
      EXPECT_TRUE(Contains(second.out, "skip since the source is not changed")) << second.out;
      EXPECT_EQ(inode(), written);
      EXPECT_TRUE(std::filesystem::is_symlink(local("to-file")));
    }
  }
}

}  // namespace
}  // namespace e2e
