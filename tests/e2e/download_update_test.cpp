// The incremental rule of a single-object download compares with the file
// the download would replace, whether the destination names that file or
// the folder that holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace e2e
