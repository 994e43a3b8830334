// Uploads whose source meets an event while the emulator holds one of their
// requests, from ext4, tmpfs and exFAT through FUSE (fuse-exfat), each
// mounted for the test: a twin of the same size and times renamed over the
// file, the file rewritten in place with its times put back (`dd
// conv=notrunc`, then `touch -r`), or only its status touched (chmod, chown,
// the access time put back, a rename within its folder, a link made and
// removed), at the open, while the single PUT is sent, between the parts and
// at the last part, with one name, two, or a name made meanwhile, with and
// without -arcDir and -vmd5, single and folder uploads. The emulator holds
// the request at a gate until the event is done, so that the event lands at
// its moment. Either one whole version goes with exit 0 (an archive holds
// exactly that version, and the MD5 stored is the object's), or the item
// fails as changed and nothing is archived; never an object made of both. A
// status touched alone keeps the upload. Needs root, /dev/fuse,
// a loop device and the tools of each file system; a mount that cannot be
// made says why and is skipped.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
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

// What happens to the source while one of its requests is held: nothing, a
// twin renamed over it, a rewrite in place with its times put back, or only
// its status touched.
enum class How { None, Twin, InPlace, Chmod, Chown, AccessTimeBack, Rename, LinkMadeAndRemoved };
enum class When { Open, OnePut, BetweenParts, LastPart };
// The names of the source: its own, a second one from the start (a
// hard-linked backup tree), or a second one made during the upload.
enum class Names { One, Two, MadeDuring };

struct Case {
  How how;
  When when;
  bool archive;  // -arcDir
  bool folder;   // a folder upload (cp -r), else the file's own
  bool md5;      // -vmd5
  Names names;
};

const char* NameOf(How how) {
  switch (how) {
    case How::None:
      return "nothing done";
    case How::Twin:
      return "a twin renamed over";
    case How::InPlace:
      return "rewritten in place";
    case How::Chmod:
      return "chmod";
    case How::Chown:
      return "chown";
    case How::AccessTimeBack:
      return "access time put back";
    case How::Rename:
      return "renamed within its folder";
    case How::LinkMadeAndRemoved:
      return "a link made and removed";
  }
  return "";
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
const char* NameOf(Names names) {
  return names == Names::One ? "one name" : names == Names::Two ? "two names" : "a name made during it";
}

// The rule that holds the request of `key` during which the event comes, at
// the gate `gate`, until the test has acted and opens it.
std::string HeldRequest(When when, const std::string& key, const std::string& gate) {
  nlohmann::json rule = {{"method", "PUT"}, {"key", key}, {"hold", gate}};
  switch (when) {
    case When::Open:
      // The source is opened before its upload is initiated.
      rule["method"] = "POST";
      rule["query"] = "uploads";
      break;
    case When::OnePut:
      break;
    case When::BetweenParts:
      rule["part"] = 2;
      break;
    case When::LastPart:
      rule["part"] = 3;
      break;
  }
  return rule.dump();
}

// Opens the emulator's gate `gate` at the latest when it goes: a request
// held there never outlives a step of the test that failed.
class GateOpener {
 public:
  GateOpener(Emulator& emu, std::string gate) : emu_(emu), gate_(std::move(gate)) {}
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;
  ~GateOpener() { open(); }
  void open() {
    if (opened_) return;
    opened_ = true;
    EXPECT_EQ(emu_.Control("POST", "gates", nlohmann::json{{"open", gate_}}.dump()).status, 204);
  }

 private:
  Emulator& emu_;
  const std::string gate_;
  bool opened_ = false;
};

// The reads of one file, from an inotify watch begun before the run.
class ReadsOf {
 public:
  explicit ReadsOf(const std::string& path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_ACCESS) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReadsOf() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadsOf(const ReadsOf&) = delete;
  ReadsOf& operator=(const ReadsOf&) = delete;
  bool watching() const { return fd_ >= 0; }
  // Waits for the first read since the watch began (at most a minute);
  // whether it came.
  bool waitForOne() const {
    struct pollfd p = {fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 60 * 1000) == 1 && (p.revents & POLLIN) != 0;
  }

 private:
  int fd_ = -1;
};

// Every event at every moment, -arcDir, -vmd5, the names and single and
// folder uploads taking turns so that each event meets each of them, and
// controls with nothing done. Where the file system keeps no change time
// (`keepsChangeTime` false: fuse-exfat, which keeps no hard links either)
// the events it can show: a twin, a rewrite in place (with -vmd5, which
// reads the bytes again; without it that is the README's limit), the access
// time put back and a rename, each with one name.
std::vector<Case> CasesFor(bool keepsChangeTime) {
  std::vector<Case> cases;
  int turn = 0;
  for (const How how : {How::Twin, How::InPlace, How::Chmod, How::Chown, How::AccessTimeBack, How::Rename,
                        How::LinkMadeAndRemoved}) {
    const bool shown =
        how == How::Twin || how == How::InPlace || how == How::AccessTimeBack || how == How::Rename;
    if (!keepsChangeTime && !shown) continue;
    for (const When when : {When::Open, When::OnePut, When::BetweenParts, When::LastPart}) {
      ++turn;
      Case c{how, when, turn % 2 == 0, (turn / 2) % 2 == 0, (turn / 4) % 2 == 0, Names(turn % 3)};
      if (!keepsChangeTime) {
        c.names = Names::One;
        if (how == How::InPlace) c.md5 = true;
      }
      cases.push_back(c);
    }
  }
  cases.push_back({How::None, When::OnePut, true, false, true, Names::One});
  cases.push_back(
      {How::None, When::BetweenParts, true, true, false, keepsChangeTime ? Names::Two : Names::One});
  return cases;
}

// The event `how` on the source `path` (`was` its status as written; `twin`
// a file of the same size and times made beforehand).
void Act(How how, const std::string& path, const std::string& twin, const std::string& other,
         const struct stat& was) {
  switch (how) {
    case How::None:
      break;
    case How::Twin:
      EXPECT_EQ(::rename(twin.c_str(), path.c_str()), 0) << std::strerror(errno);
      break;
    case How::InPlace:
      WriteInPlace(path, other, was);
      break;
    case How::Chmod:
      EXPECT_EQ(::chmod(path.c_str(), 0600), 0) << std::strerror(errno);
      break;
    case How::Chown:
      EXPECT_EQ(::chown(path.c_str(), 1000, 1000), 0) << std::strerror(errno);
      break;
    case How::AccessTimeBack: {
      const struct timespec times[2] = {was.st_atim, {0, UTIME_OMIT}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
      break;
    }
    case How::Rename:
      EXPECT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0) << std::strerror(errno);
      break;
    case How::LinkMadeAndRemoved:
      EXPECT_EQ(::link(path.c_str(), (path + ".x").c_str()), 0) << std::strerror(errno);
      EXPECT_EQ(::unlink((path + ".x").c_str()), 0) << std::strerror(errno);
      break;
  }
}

TEST_F(ReplacedUploadMountTest, AnEventOnTheSourceLeavesOneWholeVersionOrNoneAndKeepsItWhereOnlyTouched) {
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
  auto describe = [&](const std::string& bytes) -> std::string {
    return bytes == old     ? "the old file"
           : bytes == other ? "the new bytes"
           : bytes.empty()  ? "nothing"
                            : "mixed";
  };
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
      const std::string label = std::string(row.name) + ", " + NameOf(c.how) + " " + NameOf(c.when) + ", " +
                                NameOf(c.names) + (c.archive ? ", -arcDir" : "") + (c.md5 ? ", -vmd5" : "") +
                                (c.folder ? ", folder" : ", file");
      SCOPED_TRACE(label);
      std::string name = "c";  // appended: GCC 12 at -O3 warns of a literal plus a new string
      name += std::to_string(++n);
      const std::string key = name + "/big";
      const std::string up = m.dir() + "/" + name;
      const std::string path = up + "/big";
      const std::string arc = m.dir() + "/arc-" + name;
      const std::string twin = m.dir() + "/twin-" + name;
      // A second name, outside the folder uploaded.
      const std::string second = m.dir() + "/second-" + name;
      fs::create_directories(up);
      WriteFile(path, old);
      if (c.names == Names::Two) {
        ASSERT_EQ(::link(path.c_str(), second.c_str()), 0) << std::strerror(errno);
      }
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
      if (c.md5) args.push_back("-vmd5");
      emu_.ClearRules();
      std::string gate = "g";
      gate += name;
      const int64_t held = emu_.AddRule(HeldRequest(c.when, key, gate));
      fs::remove_all(box_.path(".zektool_output"));
      // While the one PUT is held, the event comes once its body has begun
      // to be read from the file: some of the bytes sent are the old ones.
      const ReadsOf reads(path);
      ASSERT_TRUE(reads.watching()) << std::strerror(errno);

      RunResult r;
      bool seen = false;
      bool reading = false;
      {
        GateOpener opener(emu_, gate);
        std::thread runner([&] { r = zek(args); });
        seen =
            testsupport::WaitFor([&] { return emu_.RuleSeen(held) >= 1; },
                                 {.within = std::chrono::seconds(60), .every = std::chrono::milliseconds(5)});
        reading = seen && (c.when != When::OnePut || reads.waitForOne());
        if (reading && c.names == Names::MadeDuring) {
          EXPECT_EQ(::link(path.c_str(), second.c_str()), 0) << std::strerror(errno);
        }
        if (reading) Act(c.how, path, twin, other, was);
        opener.open();
        runner.join();
      }
      ASSERT_TRUE(seen) << "the held request never came: " << r.out;
      ASSERT_TRUE(reading) << "the one PUT never read its source: " << r.out;

      const std::string said = c.folder ? reportText("failed") : r.out;
      // A rewrite before any byte is read is the file as it is read, whole:
      // at the open. Once the one PUT has read some of its bytes, the file
      // is no longer the one they came from: a changed source.
      const bool renewed = c.how == How::InPlace && c.when == When::Open;
      const bool whole = renewed || (c.how != How::InPlace && !(c.how == How::Twin && c.archive));
      const std::string& version = renewed ? other : old;
      // The bytes each name of the file read holds once the run is over.
      const std::string& secondHolds = c.how == How::InPlace ? other : old;
      if (c.names != Names::One) {
        EXPECT_TRUE(ReadFile(second) == secondHolds)
            << "its second name holds " << describe(ReadFile(second));
      }
      if (whole) {
        EXPECT_EQ(r.exitCode, 0) << r.out << said;
        const std::string stored = status("bkt", key) == 200 ? get("bkt", key) : "";
        EXPECT_TRUE(stored == version) << "the object holds " << describe(stored);
        const std::string left = c.how == How::Rename ? path + ".moved" : path;
        if (c.archive && c.how != How::Rename) {
          EXPECT_TRUE(ReadFile(arc + "/big") == version)
              << "the archive holds " << describe(ReadFile(arc + "/big"));
          EXPECT_FALSE(fs::exists(path));
        } else {
          EXPECT_FALSE(fs::exists(arc + "/big")) << "a file was archived";
          const std::string here = ReadFile(left);
          EXPECT_TRUE(here == (c.how == How::Twin ? other : version)) << left << " holds " << describe(here);
        }
        if (c.md5) {
          auto head = emu_.Raw("HEAD", objectTarget("bkt", key));
          std::string stamped;
          for (const auto& [header, value] : head.headers) {
            if (header.size() >= 9 && header.compare(header.size() - 9, 9, "md5chksum") == 0) stamped = value;
          }
          EXPECT_EQ(stamped, assist::HexMd5(stored)) << "the MD5 stored is not the object's";
        }
      } else {
        EXPECT_EQ(r.exitCode, c.folder ? 8 : 6) << r.out << said;
        const std::string why = c.how == How::Twin
                                    ? "Try to archive file but source file [" + path + "] changed"
                                    : "Source file [" + path + "] changed";
        EXPECT_NE(said.find(why), std::string::npos) << said;
        EXPECT_EQ(status("bkt", key), 404) << "an object is left";
        EXPECT_FALSE(fs::exists(arc + "/big")) << "a file was archived";
        EXPECT_TRUE(ReadFile(path) == other) << "the source holds " << describe(ReadFile(path));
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

// A `chmod -R go-rwx` over a folder while it uploads moves the change time
// of every file, those being sent and those not opened yet: a folder of 12
// files in parts, one at a time, whose parts the emulator holds at a gate
// from the first file's first part on until the chmod is done (so that it
// lands while that file is open), goes whole, 12 objects of 12, exit 0.
TEST_F(ReplacedUploadMountTest, AChmodOverAFolderWhileItUploadsKeepsEveryFile) {
  Mount m;
  if (const std::string why = m.mount(Mount::kExt4, box_.path("fs-chmod")); !why.empty()) GTEST_SKIP() << why;
  const std::string up = m.dir() + "/photos";
  fs::create_directories(up);
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) WriteFile(up + "/p" + std::to_string(i), Filled(3 * kPart, char('a' + i)));
  emu_.ClearRules();
  // Parts only: the folder's own object goes first, before any file is open.
  const int64_t held = emu_.AddRule(R"({"method":"PUT","query":"partNumber","hold":"chmod","times":-1})");
  RunResult r;
  bool seen = false;
  {
    GateOpener opener(emu_, "chmod");
    std::thread runner([&] {
      r = zek({"cp", up + "/", "zek://bkt/photos/", "-r", "-flat", "-f", "-j=1", "-p=1",
               "-ps=" + std::to_string(kPart), "-threshold=" + std::to_string(kPart)});
    });
    seen = testsupport::WaitFor([&] { return emu_.RuleSeen(held) >= 1; },
                                {.within = std::chrono::seconds(60), .every = std::chrono::milliseconds(5)});
    if (seen) {
      for (const auto& entry : fs::directory_iterator(up)) {
        EXPECT_EQ(::chmod(entry.path().c_str(), 0600), 0) << entry.path() << ": " << std::strerror(errno);
      }
      EXPECT_EQ(::chmod(up.c_str(), 0700), 0) << std::strerror(errno);
    }
    opener.open();
    runner.join();
  }
  ASSERT_TRUE(seen) << "the held request never came: " << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out << reportText("failed");
  int whole = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string key = "photos/p" + std::to_string(i);
    if (status("bkt", key) == 200 && get("bkt", key) == Filled(3 * kPart, char('a' + i))) ++whole;
  }
  EXPECT_EQ(whole, kFiles) << "objects whole";
  EXPECT_EQ(emu_.Uploads().find("photos/"), std::string::npos) << emu_.Uploads();
  if (const std::string lost = m.lost(); !lost.empty()) ADD_FAILURE() << lost;
}

}  // namespace
}  // namespace e2e
