// A download's local side through the run's local files (engine/local_files.h)
// with faults the machine does not have to have: a full disk, a rename or a
// sync that fails. The old file stays whole, nothing of ours is left but
// what a later run needs, and the steps that keep a download safe are taken
// in their order and with their flags (no link followed, temporary files of
// our own, the file synced before it takes the name and the folder after).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "assist/log.h"
#include "engine/download.h"
#include "engine/download_checkpoint.h"
#include "engine/download_folder.h"
#include "engine/walk.h"
#include "engine_suite.h"
#include "support/core_fixture.h"
#include "support/faulty_files.h"
#include "support/wait.h"

namespace engine {

using assist::Error;
namespace {

using testsupport::FaultyFiles;
using Op = FaultyFiles::Op;

constexpr int64_t kPart = 16 * 1024;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class LocalFilesTest : public EngineSuite<LocalFilesTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override {
    transferSetUp(0);
    settings_ = defaults();
    settings_.parallel = 3;
    settings_.bigfileThreshold = 4 * kPart;
    settings_.partSize = kPart;
    settings_.flushPolicy.everyParts = 1;
    out_ = dir_ / "out";
    std::filesystem::create_directory(out_);
    host_.files = &files_;
  }
  void TearDown() override { host_.files = nullptr; }

  // The download of `key` to `path` on files_.
  Outcome download(const std::string& key, const std::string& path, const std::string& root = "") {
    ObjectJob job = downloadJobOf("bkt", key, path);
    job.root = root;
    return downloadFile(run(settings_), job);
  }
  std::string checkpointOf(const std::string& key, const std::string& path) {
    return getDownloadCheckpointFile(checkpointDir_, "bkt", key, "", path);
  }
  std::string lastFailed() const { return failed_->lines().empty() ? "" : failed_->lines().back(); }
  int gets() {
    int n = 0;
    for (const auto& r : emu_->Journal()) n += r.method == "GET" ? 1 : 0;
    return n;
  }

  FaultyFiles files_;
  std::string out_;
};

// The disk fills up while the body is written (or when the room of a
// download in parts is reserved): the item fails with the system's message,
// the old file is whole, and neither a temporary file nor a checkpoint is
// left.
TEST_F(LocalFilesTest, AFullDiskFailsTheItemAndLeavesTheOldFile) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t threshold;
    Op op;
    int nth;
  };
  const Case cases[] = {
      {"one request, first write", 3000, 4 * kPart, Op::Write, 1},
      {"one request, a later write", 3 << 20, 4 << 20, Op::Write, 3},
      {"in parts, the reservation", 6 * kPart, 4 * kPart, Op::Allocate, 1},
      {"in parts, a write mid-way", 6 * kPart, 4 * kPart, Op::Write, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "full/" + std::to_string(&c - cases);
    const std::string target = out_ + "/full";
    const std::string data = zektest::Pattern(static_cast<size_t>(c.size));
    Put(key, data);
    WriteFile(target, "old");
    const size_t failedBefore = failed_->lines().size();
    settings_.bigfileThreshold = c.threshold;
    files_.failFrom(c.op, c.nth, ENOSPC);
    EXPECT_EQ(download(key, target), Outcome::Failed);
    EXPECT_GE(files_.failed(c.op), 1);
    EXPECT_EQ(failed_->lines().size(), failedBefore + 1);
    // "write <the temporary file>: No space left on device", as the system
    // says it (the file without a name has the target's path).
    const std::string what = c.op == Op::Write ? "write" : "allocate";
    EXPECT_NE(lastFailed().find("error message [" + what + " " + out_ + "/"), std::string::npos)
        << lastFailed();
    EXPECT_NE(lastFailed().find(std::string(": ") + std::strerror(ENOSPC) + "]"), std::string::npos)
        << lastFailed();
    EXPECT_TRUE(ReadFile(target) == "old");
    EXPECT_EQ(entries(out_), std::set<std::string>{"full"});
    EXPECT_FALSE(std::filesystem::exists(checkpointOf(key, target)));
    // With room again the same download goes through.
    files_.reset();
    EXPECT_EQ(download(key, target), Outcome::Done);
    EXPECT_TRUE(ReadFile(target) == data);
    EXPECT_EQ(entries(out_), std::set<std::string>{"full"});
  }
}

// The rename that puts the file in place fails: the old file is whole. A
// download in one request leaves nothing behind; one in parts keeps its
// finished temporary file and checkpoint, and the next run only moves the
// file. EXDEV (a folder of temporary files on another mount of the file
// system) makes the download copy the file beside the destination instead.
TEST_F(LocalFilesTest, AFailedRenameKeepsTheOldFile) {
  const std::string small = zektest::Pattern(3000);
  const std::string big = zektest::Pattern(6 * kPart);
  Put("small", small);
  Put("big", big);
  const std::string target = out_ + "/t";

  WriteFile(target, "old");
  files_.failOnce(Op::Rename, 1, EACCES);
  EXPECT_EQ(download("small", target), Outcome::Failed);
  EXPECT_EQ(files_.failed(Op::Rename), 1);
  EXPECT_NE(lastFailed().find("error message [rename " + out_ + "/"), std::string::npos) << lastFailed();
  EXPECT_NE(lastFailed().find(std::strerror(EACCES)), std::string::npos) << lastFailed();
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(entries(out_), std::set<std::string>{"t"});

  files_.reset();
  files_.failOnce(Op::Rename, 1, EACCES);
  EXPECT_EQ(download("big", target), Outcome::Failed);
  EXPECT_EQ(files_.failed(Op::Rename), 1);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(entries(out_).size(), 2u) << "the finished temporary file stays";
  EXPECT_TRUE(std::filesystem::exists(checkpointOf("big", target)));
  files_.reset();
  emu_->ClearJournal();
  EXPECT_EQ(download("big", target), Outcome::Done);
  EXPECT_EQ(gets(), 0);
  EXPECT_EQ(ReadFile(target), big);
  EXPECT_EQ(entries(out_), std::set<std::string>{"t"});

  // Across mounts: copied beside the destination, synced, renamed over it.
  const std::string temps = dir_ / "temps";
  std::filesystem::create_directory(temps);
  settings_.tempFileDir = temps;
  WriteFile(target, "old");
  files_.reset();
  files_.failOnce(Op::Rename, 1, EXDEV);
  EXPECT_EQ(download("big", target), Outcome::Done);
  EXPECT_EQ(ReadFile(target), big);
  EXPECT_EQ(files_.calls(Op::Rename).size(), 2u);
  EXPECT_FALSE(files_.calls(Op::CopyRange).empty());
  EXPECT_EQ(entries(out_), std::set<std::string>{"t"});
  EXPECT_TRUE(entries(temps).empty());
}

// The sync of the finished file fails: it never takes the name. A download
// in one request leaves nothing; in a folder run the file is not booked, so
// a later key whose name the file system folds alike is not refused.
TEST_F(LocalFilesTest, AFailedSyncReplacesNothingAndBooksNothing) {
  Put("small", zektest::Pattern(3000));
  Put("big", zektest::Pattern(6 * kPart));
  const std::string target = out_ + "/t";
  for (const char* key : {"small", "big"}) {
    SCOPED_TRACE(key);
    WriteFile(target, "old");
    files_.reset();
    files_.failOnce(Op::Sync, 1, EIO);
    EXPECT_EQ(download(key, target), Outcome::Failed);
    ASSERT_EQ(files_.failed(Op::Sync), 1);
    EXPECT_FALSE(files_.calls(Op::Sync)[0].folder) << "the file is synced first";
    EXPECT_NE(lastFailed().find("error message [sync "), std::string::npos) << lastFailed();
    EXPECT_NE(lastFailed().find(std::strerror(EIO)), std::string::npos) << lastFailed();
    EXPECT_EQ(ReadFile(target), "old");
    for (const auto& call : files_.calls()) {
      EXPECT_FALSE((call.op == Op::Rename || call.op == Op::Link) && call.name == "t") << "replaced";
    }
  }
  EXPECT_EQ(entries(out_).count("t"), 1u);

  // Two keys of one file where names fold: the first to finish fails its
  // sync, the other is not refused. Without the fault the other is refused.
  for (const bool fault : {true, false}) {
    SCOPED_TRACE(fault ? "a failed sync" : "no fault");
    const std::string prefix = fault ? "fold1/" : "fold2/";
    Put(prefix + "A", "first");
    Put(prefix + "a", "second");
    files_.reset();
    files_.foldNames(true);
    if (fault) files_.failOnce(Op::Sync, 1, EIO);
    const size_t failedBefore = failed_->lines().size();
    const std::string folder = out_ + "/" + prefix;
    std::filesystem::create_directories(folder);
    TransferSettings settings = settings_;
    settings.jobs = 1;
    const WalkHooks hooks = quietWalkHooks();
    (void)downloadDir(run(settings), "bkt", prefix, folder, hooks);
    ASSERT_EQ(failed_->lines().size(), failedBefore + 1) << ::testing::PrintToString(failed_->lines());
    const std::string why = fault ? "error message [sync " : "], the file of another key";
    EXPECT_NE(lastFailed().find(why), std::string::npos) << lastFailed();
    EXPECT_EQ(entries(folder + prefix).size(), 1u);
    EXPECT_EQ(files_.failed(Op::Sync), fault ? 1 : 0);
  }
}

// The steps of the last part of a download, as the file system sees them:
// no name is looked at or opened through a link, our temporary files are
// new files of our own (O_EXCL), the file gets the replaced file's owner and
// mode and is synced before it takes the name, the folder after.
TEST_F(LocalFilesTest, TheSafeStepsAreTakenInOrder) {
  Put("k/small", zektest::Pattern(3000));
  Put("k/big", zektest::Pattern(6 * kPart));
  for (const char* key : {"k/small", "k/big"}) {
    for (const bool folderRun : {false, true}) {
      SCOPED_TRACE(std::string(key) + (folderRun ? " in a folder run" : ""));
      const std::string target = out_ + (folderRun ? "/d/e/f" : "/f");
      std::filesystem::create_directories(std::filesystem::path(target).parent_path());
      WriteFile(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      files_.reset();
      files_.pretendOwner(4242, 4343);
      ASSERT_EQ(download(key, target, folderRun ? out_ : ""), Outcome::Done);
      EXPECT_EQ(lstatOf(target).st_mode & 07777, 0640u);

      const std::vector<FaultyFiles::Call> calls = files_.calls();
      int fileSync = -1, placed = -1, folderSync = -1, chmod = -1, chown = -1;
      // The checkpoint of a download in parts and its lock are files of the
      // checkpoint folder, kept by steps of their own.
      const auto ofCheckpoints = [](const std::string& name) {
        return name == "download" || name.ends_with(".lock") || name.find(".txt.tmp-") != std::string::npos;
      };
      for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        const FaultyFiles::Call& c = calls[i];
        if (ofCheckpoints(c.name)) continue;
        if (c.op == Op::Open && (c.flags & O_CREAT)) {
          EXPECT_TRUE(c.flags & O_NOFOLLOW) << c.name;
          EXPECT_TRUE(c.flags & O_EXCL) << c.name;
        }
        if (c.op == Op::Open && folderRun && (c.flags & O_TMPFILE) != O_TMPFILE && (c.flags & O_DIRECTORY) &&
            c.name != "out") {
          EXPECT_TRUE(c.flags & O_NOFOLLOW) << c.name;
        }
        if (c.op == Op::Stat && c.name == "f") {
          EXPECT_TRUE(c.flags & AT_SYMLINK_NOFOLLOW);
        }
        // The last attempt to take the name is the one that took it.
        if ((c.op == Op::Rename || c.op == Op::Link) && c.name == "f") placed = i;
      }
      for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        const FaultyFiles::Call& c = calls[i];
        if (c.op == Op::ChangeMode && i < placed) chmod = i;
        if (c.op == Op::ChangeOwner && i < placed) chown = i;
        if (c.op == Op::Sync && !c.folder && i < placed) fileSync = i;
        if (c.op == Op::Sync && c.folder && i > placed && folderSync < 0) folderSync = i;
      }
      ASSERT_GE(chown, 0);
      EXPECT_EQ(calls[chown].uid, 4242u);
      EXPECT_EQ(calls[chown].gid, 4343u);
      EXPECT_LT(chown, fileSync);
      ASSERT_GE(chmod, 0);
      EXPECT_EQ(calls[chmod].flags, 0640u);
      EXPECT_LT(chmod, fileSync);
      EXPECT_GE(fileSync, 0);
      EXPECT_LT(fileSync, placed);
      EXPECT_LT(placed, folderSync);
    }
  }
}

// A file system that holds no modes (FAT through FUSE has no mode change;
// vfat and exfat refuse a mode they cannot hold; neither makes a file
// without a name) answers the mode change of our own temporary file with
// ENOSYS, EPERM or EOPNOTSUPP: the download finishes with the mode the file
// system gave the file, and the tool log says so once for the file system
// and answer. Any other failure of the mode change fails the item and
// replaces nothing.
TEST_F(LocalFilesTest, AFileSystemWithoutModesKeepsTheModeItGives) {
  // The folder `folder` is on such a file system; the checkpoints are not.
  class NoModes final : public testsupport::ForwardingFiles {
   public:
    NoModes(LocalFiles& to, int error, std::string folder)
        : ForwardingFiles(to), error_(error), folder_(std::move(folder) + "/") {}
    int openAt(int dir, const char* name, int flags, mode_t mode) override {
      if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
      }
      return ForwardingFiles::openAt(dir, name, flags, mode);
    }
    int changeMode(int fd, mode_t mode) override {
      char path[PATH_MAX] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      if (::readlink(link.c_str(), path, sizeof path - 1) < 0 || !std::string(path).starts_with(folder_))
        return ForwardingFiles::changeMode(fd, mode);
      ++changes;
      errno = error_;
      return -1;
    }
    int changes = 0;

   private:
    const int error_;
    const std::string folder_;
  };
  testsupport::TempDir logs;
  ASSERT_FALSE(assist::initLog(logs / "tool", 1 << 20, 5, assist::Level::INFO, 1));
  const std::string small = zektest::Pattern(3000);
  const std::string big = zektest::Pattern(6 * kPart);
  Put("m/small", small);
  Put("m/big", big);
  const struct Case {
    int error;
    bool kept;
  } cases[] = {{ENOSYS, true}, {EPERM, true}, {EOPNOTSUPP, true}, {EIO, false}, {EACCES, false}};
  for (const Case& c : cases) {
    for (const char* key : {"m/small", "m/big"}) {
      for (const bool replacing : {false, true}) {
        SCOPED_TRACE(std::string(std::strerror(c.error)) + ", " + key +
                     (replacing ? ", replacing" : ", new"));
        const std::string target = out_ + "/t";
        std::filesystem::remove(target);
        if (replacing) {
          WriteFile(target, "old");
          ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        }
        NoModes files(files_, c.error, out_);
        host_.files = &files;
        const Outcome outcome = download(key, target);
        host_.files = &files_;
        EXPECT_GE(files.changes, 1);
        if (c.kept) {
          ASSERT_EQ(outcome, Outcome::Done) << lastFailed();
          EXPECT_TRUE(ReadFile(target) == (std::string(key) == "m/small" ? small : big));
          // As the temporary file was made: ours alone.
          struct stat st {};
          ASSERT_EQ(::stat(target.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
          EXPECT_EQ(outcome, Outcome::Failed);
          EXPECT_NE(lastFailed().find("error message [chmod " + out_ + "/"), std::string::npos)
              << lastFailed();
          EXPECT_NE(lastFailed().find(std::strerror(c.error)), std::string::npos) << lastFailed();
          EXPECT_EQ(std::filesystem::exists(target), replacing);
          if (replacing) {
            EXPECT_EQ(ReadFile(target), "old");
          }
        }
        // A download in parts may keep its finished file for the next run.
        std::filesystem::remove(checkpointOf(key, target));
        for (const std::string& name : entries(out_)) std::filesystem::remove(out_ + "/" + name);
      }
    }
  }
  assist::closeLog();
  const std::string log = ReadFile(logs / "tool.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    int told = 0;
    for (const std::string& line : assist::Split(log, "\n")) {
      told += line.find("[WARN]") != std::string::npos &&
                      line.find("cannot hold the mode") != std::string::npos &&
                      line.find(std::strerror(c.error)) != std::string::npos
                  ? 1
                  : 0;
    }
    EXPECT_EQ(told, c.kept ? 1 : 0) << log;
  }
}

// The temporary file of a download in parts on a file system that grows a
// file only by writing at its end (a FAT one through FUSE refuses both a
// growing ftruncate and fallocate, and may refuse a write past the end):
// the file's room is reserved by writing zeros up to its length, the parts
// are written only where the zeros are, and the download finishes. A
// failure other than a refusal still fails the download early, with the
// system's words, and leaves nothing behind.
TEST_F(LocalFilesTest, AFileSystemThatGrowsFilesOnlyByWritingTakesTheDownload) {
  // Files under `folder` grow as on such a file system; each refusal counted.
  class GrowsByWriting final : public testsupport::ForwardingFiles {
   public:
    GrowsByWriting(LocalFiles& to, std::string folder, int truncateError, int allocateError)
        : ForwardingFiles(to),
          folder_(std::move(folder) + "/"),
          truncateError_(truncateError),
          allocateError_(allocateError) {}
    int truncate(int fd, int64_t size) override {
      if (ours(fd) && size > sizeOf(fd)) return refuse(truncates, truncateError_);
      return ForwardingFiles::truncate(fd, size);
    }
    int allocate(int fd, int mode, int64_t offset, int64_t size) override {
      if (ours(fd)) return refuse(allocates, allocateError_);
      return ForwardingFiles::allocate(fd, mode, offset, size);
    }
    ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
      if (ours(fd) && offset > sizeOf(fd)) return refuse(pastTheEnd, EPERM);
      return ForwardingFiles::writeAt(fd, data, size, offset);
    }
    std::atomic<int> truncates{0}, allocates{0}, pastTheEnd{0};

   private:
    bool ours(int fd) const {
      char path[PATH_MAX] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      return ::readlink(link.c_str(), path, sizeof path - 1) > 0 && std::string(path).starts_with(folder_);
    }
    static int64_t sizeOf(int fd) {
      struct stat st {};
      return ::fstat(fd, &st) == 0 ? st.st_size : -1;
    }
    static int refuse(std::atomic<int>& count, int error) {
      ++count;
      errno = error;
      return -1;
    }
    const std::string folder_;
    const int truncateError_;
    const int allocateError_;
  };
  // Several parts and sub-ranges at once, so that a later part's bytes
  // arrive while the zeros have not reached them.
  settings_.parallel = 4;
  settings_.bigfileThreshold = 1 << 20;
  settings_.partSize = 1 << 20;
  const std::string data = zektest::Pattern((3 << 20) + 12345);
  Put("grow/big", data);
  const std::string target = out_ + "/big";
  const struct Case {
    int truncateError;
    int allocateError;
    const char* failure;  // the failed line's words, else null
  } cases[] = {
      {EPERM, EOPNOTSUPP, nullptr}, {EOPNOTSUPP, ENOSYS, nullptr}, {EINVAL, EINVAL, nullptr},
      {ENOSYS, EPERM, nullptr},     {EPERM, ENOSPC, "allocate"},   {EIO, EOPNOTSUPP, "truncate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.truncateError)) + ", then " + std::strerror(c.allocateError));
    WriteFile(target, "old");
    GrowsByWriting files(files_, out_, c.truncateError, c.allocateError);
    host_.files = &files;
    const Outcome outcome = download("grow/big", target);
    host_.files = &files_;
    EXPECT_EQ(files.truncates.load(), 1);
    EXPECT_EQ(files.pastTheEnd.load(), 0) << "a part was written past the file's end";
    if (!c.failure) {
      ASSERT_EQ(outcome, Outcome::Done) << lastFailed();
      EXPECT_EQ(files.allocates.load(), 1);
      EXPECT_TRUE(ReadFile(target) == data);
    } else {
      EXPECT_EQ(outcome, Outcome::Failed);
      EXPECT_NE(lastFailed().find(std::string("error message [") + c.failure + " " + out_ + "/"),
                std::string::npos)
          << lastFailed();
      EXPECT_NE(lastFailed().find(std::strerror(c.failure == std::string("allocate") ? ENOSPC : EIO)),
                std::string::npos)
          << lastFailed();
      EXPECT_EQ(ReadFile(target), "old");
    }
    EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
    EXPECT_FALSE(std::filesystem::exists(checkpointOf("grow/big", target)));
  }
}

// The room of a download in parts is reserved while its first requests go
// out: here the reservation cannot end before the emulator has seen a GET
// of the object. A reservation that fails still fails the download (the
// full disk above).
TEST_F(LocalFilesTest, TheFirstRequestsGoOutWhileTheRoomIsReserved) {
  // fallocate waits for the first GET of the object (for a while only, so
  // that a reservation that comes first fails the test, not hangs it).
  class ReservesLate final : public testsupport::ForwardingFiles {
   public:
    ReservesLate(LocalFiles& to, std::function<bool()> requested)
        : ForwardingFiles(to), requested_(std::move(requested)) {}
    int allocate(int fd, int mode, int64_t offset, int64_t size) override {
      if (!waited_.exchange(true)) {
        // The journal is asked over HTTP: not too often.
        requestedFirst = testsupport::WaitFor(requested_, {.every = std::chrono::milliseconds(10)});
      }
      return ForwardingFiles::allocate(fd, mode, offset, size);
    }
    bool requestedFirst = false;

   private:
    const std::function<bool()> requested_;
    std::atomic<bool> waited_{false};
  };
  const std::string data = zektest::Pattern(6 * kPart);
  Put("late/big", data);
  const std::string target = out_ + "/big";
  ReservesLate files(files_, [this] { return gets() > 0; });
  host_.files = &files;
  const Outcome outcome = download("late/big", target);
  host_.files = &files_;
  ASSERT_EQ(outcome, Outcome::Done) << lastFailed();
  EXPECT_TRUE(files.requestedFirst) << "the reservation ended before the first request";
  EXPECT_TRUE(ReadFile(target) == data);
  EXPECT_EQ(entries(out_), std::set<std::string>{"big"});
}

// The parts of a download write two at a time: the first two writes wait
// for each other (for a while only, so that writes one at a time fail the
// test, not hang it), and the file is whole.
TEST_F(LocalFilesTest, TwoPartsWriteAtOnce) {
  class MeetingWrites final : public testsupport::ForwardingFiles {
   public:
    using ForwardingFiles::ForwardingFiles;
    ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
      ++inside_;
      if (arrived_.fetch_add(1) < 2 && testsupport::WaitFor([this] { return inside_.load() >= 2; }))
        met_.store(true);
      const ssize_t n = ForwardingFiles::writeAt(fd, data, size, offset);
      --inside_;
      return n;
    }
    bool met() const { return met_.load(); }

   private:
    std::atomic<int> inside_{0};
    std::atomic<int> arrived_{0};
    std::atomic<bool> met_{false};
  };
  const std::string data = zektest::Pattern(6 * kPart);
  Put("two/big", data);
  const std::string target = out_ + "/big";
  MeetingWrites files(files_);
  host_.files = &files;
  const Outcome outcome = download("two/big", target);
  host_.files = &files_;
  ASSERT_EQ(outcome, Outcome::Done) << lastFailed();
  EXPECT_TRUE(files.met()) << "the parts wrote one at a time";
  EXPECT_TRUE(ReadFile(target) == data);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A folder below an open folder is opened without a link on the way and
// never above it, by the system's one call and by the default one element
// at a time (which a file-system double gets); a listing through the
// descriptor held reads every entry, wherever an earlier read left it.
TEST(LocalFilesBelow, AFolderBelowIsOpenedWithoutALinkAndListedWhole) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path();
  std::filesystem::create_directories(root + "/a/b/c");
  std::filesystem::create_directories(root + "/elsewhere/c");
  std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/a/link");
  for (int i = 0; i < 300; ++i) testsupport::WriteFile(root + "/a/b/c/file-" + std::to_string(i), "");
  testsupport::ForwardingFiles forwarding;
  for (LocalFiles* files : {&systemFiles(), static_cast<LocalFiles*>(&forwarding)}) {
    SCOPED_TRACE(files == &systemFiles() ? "system" : "one element at a time");
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    const int c = files->openFolderBelow(top, "a/b/c");
    ASSERT_GE(c, 0);
    std::set<std::string> names;
    for (int round = 0; round < 2; ++round) {
      names.clear();
      ASSERT_EQ(files->forEachNameOf(c,
                                     [&](const char* name) {
                                       names.insert(name);
                                       return true;
                                     }),
                0);
      EXPECT_EQ(names.size(), 302U);  // with "." and ".."
      // Stopped half way: the next read starts at the first entry again.
      int seen = 0;
      files->forEachNameOf(c, [&](const char*) { return ++seen < 100; });
    }
    ::close(c);
    const int self = files->openFolderBelow(top, "");
    EXPECT_GE(self, 0);
    if (self >= 0) ::close(self);
    for (const char* refused : {"a/link/c", "a/link", "a/../a/b", "missing/c"}) {
      errno = 0;
      const int fd = files->openFolderBelow(top, refused);
      EXPECT_LT(fd, 0) << refused;
      if (fd >= 0) ::close(fd);
    }
    ::close(top);
  }
}

}  // namespace
}  // namespace engine
