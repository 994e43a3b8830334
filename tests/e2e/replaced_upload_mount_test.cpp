// Uploads whose source is replaced while the emulator holds one of their
// requests, from ext4, tmpfs and exFAT through FUSE (fuse-exfat), each
// mounted for the test: a twin of the same size and times renamed over the
// file, or the file rewritten in place with its times put back (`dd
// conv=notrunc`, then `touch -r`), at the open, while the single PUT is sent,
// between the parts and at the last part, with and without -arcDir, single
// and folder uploads. Either one whole version goes with exit 0 (and an
// archive holds exactly that version), or the item fails as changed and
// nothing is archived; never an object made of both. Needs root, /dev/fuse,
// a loop device and the tools of each file system; a mount that cannot be
// made says why and is skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assist/digest.h"
#include "e2e/transfer_e2e.h"
#include "support/mounts.h"
#include "support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::Mount;

constexpr size_t kPart = 64 * 1024;

class ReplacedUploadMountTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"maxRetryCount", "0"}, {"showProgressBar", "false"}, {"showStartTime", "false"}});
    emu_.SetMinPartSize(kPart);
  }
};

// `size` bytes of a pattern of its own for each `seed`.
std::string Filled(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + i / 4093) ^ static_cast<size_t>(seed));
  return out;
}

// Writes `bytes` over the file at `path` from its start, without truncating
// it, and sets its times to those of `was`.
void WriteInPlace(const std::string& path, const std::string& bytes, const struct stat& was) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

enum class How { None, Twin, InPlace };
enum class When { Open, OnePut, BetweenParts, LastPart };

struct Case {
  How how;
  When when;
  bool archive;  // -arcDir
  bool folder;   // a folder upload (cp -r), else the file's own
};

const char* NameOf(How how) {
  return how == How::None   ? "nothing replaced"
         : how == How::Twin ? "a twin renamed over"
                            : "rewritten in place";
}
const char* NameOf(When when) {
  switch (when) {
    case When::Open:
      return "at the open";
    case When::OnePut:
      return "while the one PUT is sent";
    case When::BetweenParts:
      return "between the parts";
    case When::LastPart:
      return "at the last part";
  }
  return "";
}

// The rule that holds the request of `key` during which the file is replaced.
std::string HeldRequest(When when, const std::string& key) {
  const std::string k = "\"key\":\"" + key + "\"";
  switch (when) {
    case When::Open:
      // The source is opened before its upload is initiated.
      return "{\"method\":\"POST\"," + k + ",\"query\":\"uploads\",\"delay_ms\":1000}";
    case When::OnePut:
      return "{\"method\":\"PUT\"," + k + ",\"stall_after\":1,\"stall_ms\":1000}";
    case When::BetweenParts:
      return "{\"method\":\"PUT\"," + k + ",\"part\":2,\"stall_after\":1,\"stall_ms\":1000}";
    case When::LastPart:
      return "{\"method\":\"PUT\"," + k + ",\"part\":3,\"stall_after\":1,\"stall_ms\":1000}";
  }
  return "";
}

// Every case of replacement, moment and -arcDir, single and folder uploads
// taking turns, and a control with nothing replaced; a rewrite in place
// only where the file system keeps a change time of its own.
std::vector<Case> CasesFor(bool keepsChangeTime) {
  std::vector<Case> cases;
  for (const How how : {How::Twin, How::InPlace}) {
    if (how == How::InPlace && !keepsChangeTime) continue;
    int turn = 0;
    for (const When when : {When::Open, When::OnePut, When::BetweenParts, When::LastPart}) {
      ++turn;
      for (const bool archive : {false, true})
        cases.push_back({how, when, archive, (turn + archive) % 2 == 0});
    }
  }
  cases.push_back({How::None, When::OnePut, true, false});
  cases.push_back({How::None, When::BetweenParts, true, true});
  return cases;
}

TEST_F(ReplacedUploadMountTest, AReplacedSourceGoesWholeOrFailsAsChangedAndIsNeverArchivedOtherwise) {
  struct Row {
    const char* name;
    Mount::Kind kind;
    bool keepsChangeTime;  // fuse-exfat shows the modification time as the change time
  };
  const Row rows[] = {
      {"ext4", Mount::kExt4, true},
      {"tmpfs", Mount::kTmpfs, true},
      {"exfat", Mount::kExfat, false},
  };
  const std::string old = Filled(3 * kPart, 'o');
  const std::string other = Filled(3 * kPart, 'n');
  std::string skipped;
  int ran = 0;
  int n = 0;
  for (const Row& row : rows) {
    Mount m;
    if (const std::string why = m.mount(row.kind, box_.path(std::string("fs-") + row.name)); !why.empty()) {
      skipped += std::string(row.name) + ": " + why + "; ";
      continue;
    }
    ++ran;
    for (const Case& c : CasesFor(row.keepsChangeTime)) {
      const std::string label = std::string(row.name) + ", " + NameOf(c.how) + " " + NameOf(c.when) +
                                (c.archive ? ", -arcDir" : "") + (c.folder ? ", folder" : ", file");
      SCOPED_TRACE(label);
      std::string name = "c";  // appended: GCC 12 at -O3 warns of a literal plus a new string
      name += std::to_string(++n);
      const std::string key = name + "/big";
      const std::string up = m.dir() + "/" + name;
      const std::string path = up + "/big";
      const std::string arc = m.dir() + "/arc-" + name;
      const std::string twin = m.dir() + "/twin-" + name;
      fs::create_directories(up);
      WriteFile(path, old);
      struct stat was {};
      ASSERT_EQ(::stat(path.c_str(), &was), 0);
      if (c.how == How::Twin) {
        // Made beforehand, of the same size and times.
        WriteFile(twin, other);
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, twin.c_str(), times, 0), 0);
      }

      std::vector<std::string> args = {
          "cp",   c.folder ? up + "/" : path,    "zek://bkt/" + (c.folder ? name + "/" : key), "-f",
          "-p=1", "-ps=" + std::to_string(kPart)};
      args.push_back(c.when == When::OnePut ? "-threshold=1MB" : "-threshold=" + std::to_string(kPart));
      if (c.folder) {
        for (const char* more : {"-r", "-flat", "-j=1"}) args.push_back(more);
      }
      if (c.archive) args.push_back("-arcDir=" + arc);
      emu_.ClearRules();
      const int64_t held = emu_.AddRule(HeldRequest(c.when, key));
      fs::remove_all(box_.path(".zektool_output"));

      RunResult r;
      std::thread runner([&] { r = zek(args); });
      const bool seen =
          testsupport::WaitFor([&] { return emu_.RuleSeen(held) >= 1; },
                               {.within = std::chrono::seconds(60), .every = std::chrono::milliseconds(5)});
      if (seen && c.how == How::Twin) {
        EXPECT_EQ(::rename(twin.c_str(), path.c_str()), 0) << std::strerror(errno);
      }
      if (seen && c.how == How::InPlace) WriteInPlace(path, other, was);
      runner.join();
      ASSERT_TRUE(seen) << "the held request never came: " << r.out;

      const std::string said = c.folder ? reportText("failed") : r.out;
      const bool whole = c.how == How::None || (c.how == How::Twin && !c.archive);
      if (whole) {
        EXPECT_EQ(r.exitCode, 0) << r.out << said;
        const std::string stored = status("bkt", key) == 200 ? get("bkt", key) : "";
        EXPECT_EQ(assist::HexMd5(stored), assist::HexMd5(old)) << "the object is not the file read, whole";
        if (c.archive) {
          EXPECT_EQ(assist::HexMd5(ReadFile(arc + "/big")), assist::HexMd5(old)) << "the archive is not it";
          EXPECT_FALSE(fs::exists(path));
        } else {
          EXPECT_EQ(ReadFile(path), c.how == How::None ? old : other);
        }
      } else {
        EXPECT_EQ(r.exitCode, c.folder ? 8 : 6) << r.out << said;
        const std::string why = c.how == How::Twin
                                    ? "Try to archive file but source file [" + path + "] changed"
                                    : "Source file [" + path + "] changed";
        EXPECT_NE(said.find(why), std::string::npos) << said;
        EXPECT_EQ(status("bkt", key), 404) << "an object is left";
        EXPECT_FALSE(fs::exists(arc + "/big")) << "a file was archived";
        EXPECT_TRUE(ReadFile(path) == other) << "the replacement left its name";
      }
      EXPECT_EQ(emu_.Uploads().find("\"" + key + "\""), std::string::npos) << emu_.Uploads();
      // No hidden copy of an open file is left on a FUSE mount.
      for (const auto& entry : fs::directory_iterator(fs::exists(up) ? up : m.dir()))
        EXPECT_EQ(entry.path().filename().string().rfind(".fuse_hidden", 0), std::string::npos)
            << entry.path();
    }
    if (const std::string lost = m.lost(); !lost.empty()) ADD_FAILURE() << row.name << ": " << lost;
  }
  if (ran == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::printf("not mounted: %s\n", skipped.c_str());
}

}  // namespace
}  // namespace e2e
