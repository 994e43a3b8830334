// A folder's listing is read once a run and kept; a name it lacks reads it
// again only where the folder may have changed since: another folder at its
// path, its mtime or ctime moved, or a time too close to the read to tell
// (exFAT keeps whole seconds). A name it holds asks nothing of the folder.
#include "engine/folder_listings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "assist/name_fold.h"
#include "engine/download_bookings.h"
#include "engine/keyed_digest.h"
#include "support/faulty_files.h"
#include "support/mounts.h"
#include "support/sandbox.h"

namespace engine {
namespace {

// A time long before any read: too far from it to hide a change.
constexpr struct timespec kLongAgo = {1000000000, 0};
// Stands for the whole second in which the folder was first looked at, as
// exFAT shows a folder changed in the second it was read.
constexpr struct timespec kReadSecond = {-1, 0};

// The real folders, each folder's stat showing what the test sets in place
// of its own times and device (its inode stays its own), and each read of a
// folder's names counted.
class ShownFolders final : public testsupport::ForwardingFiles {
 public:
  struct Shown {
    bool set = false;  // else the folder's own
    struct timespec mtime {};
    struct timespec ctime {};
    dev_t deviceOffset = 0;
  };
  Shown shown;
  // Each look shows the mtime a second later than the one before.
  bool movesEachLook = false;
  int reads = 0;

  int statOf(int fd, struct stat* st) override {
    if (ForwardingFiles::statOf(fd, st) != 0) return -1;
    if (!S_ISDIR(st->st_mode)) return 0;
    if (firstLook_ == 0) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      firstLook_ = now.tv_sec;
    }
    if (shown.set) {
      st->st_mtim = resolve(shown.mtime);
      st->st_ctim = resolve(shown.ctime);
      st->st_dev += shown.deviceOffset;
    }
    if (movesEachLook) st->st_mtim = {kLongAgo.tv_sec + ++looks_, 0};
    return 0;
  }
  int forEachNameOf(int fd, const std::function<bool(const char*)>& each) override {
    ++reads;
    return ForwardingFiles::forEachNameOf(fd, each);
  }

 private:
  struct timespec resolve(const struct timespec& t) const {
    return t.tv_sec == kReadSecond.tv_sec ? timespec{firstLook_, 0} : t;
  }
  time_t firstLook_ = 0;
  int looks_ = 0;
};

// The folder `path` as the bookings hand it over: opened by its path at
// each read (so that a folder put in its place is the one read), closed
// after it.
struct Opener {
  std::string path;
  int opens = 0;
  FolderListings::Folder operator()() {
    ++opens;
    return {::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), true, nullptr};
  }
};

// A folder's digest, as the bookings make it of its path.
constexpr uint64_t kFolder = 0x5eed;

TEST(FolderListings, ANameTheListingLacksReadsItAgainOnlyWhereTheFolderMayHaveChanged) {
  using Shown = ShownFolders::Shown;
  const Shown longAgo{true, kLongAgo, kLongAgo, 0};
  const Shown readSecond{true, kReadSecond, kReadSecond, 0};
  struct Case {
    const char* what;
    Shown before;   // the folder's stat at the first read
    Shown after;    // at the question, after "b" was made
    bool replaced;  // the folder renamed away, another made in its place
    bool readAgain;
  };
  const Case cases[] = {
      {"nothing moved", longAgo, longAgo, false, false},
      {"its mtime moved", longAgo, {true, {kLongAgo.tv_sec + 1, 0}, kLongAgo, 0}, false, true},
      {"its mtime put back, its ctime moved",
       longAgo,
       {true, kLongAgo, {kLongAgo.tv_sec, 1}, 0},
       false,
       true},
      // exFAT: times put back, and no ctime of its own.
      {"another folder in its place, with its times", longAgo, longAgo, true, true},
      {"another device's folder at its path", longAgo, {true, kLongAgo, kLongAgo, 1}, false, true},
      // exFAT: the whole second of the read, before and after the change.
      {"whole seconds, the second of the read", readSecond, readSecond, false, true},
      {"its ctime in the second of the read",
       {true, kLongAgo, kReadSecond, 0},
       {true, kLongAgo, kReadSecond, 0},
       false,
       true},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = tmp.path() + "/" + std::to_string(++n);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    testsupport::WriteFile(folder + "/a", "");
    ShownFolders files;
    files.shown = c.before;
    KeyedDigest digest;
    assist::NameFold fold;
    FolderListings listings(digest, fold);
    const uint64_t a = listings.entryOf("a");
    const uint64_t b = listings.entryOf("b");
    Opener open{folder};
    const FolderListings::Listing* in = listings.with(files, kFolder, std::ref(open), {});
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->has(a));
    EXPECT_FALSE(in->has(b));

    if (c.replaced) {
      ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      testsupport::WriteFile(folder + "/a", "");
    }
    testsupport::WriteFile(folder + "/b", "");
    files.shown = c.after;

    // A name the listing holds asks nothing of the folder, however it changed.
    open.opens = 0;
    in = listings.with(files, kFolder, std::ref(open), {a});
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->has(a));
    EXPECT_EQ(open.opens, 0);
    EXPECT_EQ(files.reads, 1);

    in = listings.with(files, kFolder, std::ref(open), {b});
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->has(b), c.readAgain);
    EXPECT_TRUE(in->has(a));
    EXPECT_EQ(files.reads, c.readAgain ? 2 : 1);
    // Asked again, a folder that changed no further is not read again.
    in = listings.with(files, kFolder, std::ref(open), {b});
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(files.reads, c.readAgain ? 2 : 1);
  }
}

// However often its times move, a large folder is read again at most once
// for a quarter of its entries' questions about names it lacks (another
// writer's, or names reached under spellings no entry has): a run asking
// about each of its names stays linear in them.
TEST(FolderListings, ALargeFolderIsReadAgainAtMostOnceAQuarterOfItsEntriesQuestions) {
  testsupport::TempDir tmp;
  constexpr int kEntries = 1200;
  for (int i = 0; i < kEntries; ++i) testsupport::WriteFile(tmp.path() + "/e" + std::to_string(i), "");
  ShownFolders files;
  files.movesEachLook = true;
  KeyedDigest digest;
  assist::NameFold fold;
  FolderListings listings(digest, fold);
  Opener open{tmp.path()};
  ASSERT_NE(listings.with(files, kFolder, std::ref(open), {}), nullptr);
  for (int i = 0; i < kEntries; ++i) {
    std::string name("n");  // appended: GCC 12 at -O3 warns on a literal plus a new string
    name.append(std::to_string(i));
    const uint64_t lacking = listings.entryOf(name);
    const FolderListings::Listing* in = listings.with(files, kFolder, std::ref(open), {lacking});
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->has(lacking));
  }
  EXPECT_GE(files.reads, 2);
  EXPECT_LE(files.reads, 1 + 4);
}

// On real folders, a change between two questions that leaves the mtime as
// it was: a folder renamed away and another made in its place with the old
// one's times, an entry made and the mtime put back, an entry made in the
// second of the read. exFAT (fuse-exfat) keeps whole seconds and no ctime
// of its own; there an mtime put back cannot be told, and is not asked.
TEST(FolderListings, AFolderChangedBetweenTwoQuestionsIsReadAgainOnARealFileSystem) {
  enum class Change { Replaced, MtimePutBack, WithinTheSecond };
  const char* const changeNames[] = {"renamed away, another made in its place with its times",
                                     "an entry made, the mtime put back",
                                     "an entry made in the second of the read"};
  struct Row {
    const char* name;
    bool mounted;
    testsupport::Mount::Kind kind;
  };
  const Row rows[] = {{"the local disk", false, testsupport::Mount::kExt4},
                      {"exFAT", true, testsupport::Mount::kExfat}};
  testsupport::TempDir tmp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::Mount m;
    std::string base = tmp.path() + "/" + row.name;
    if (row.mounted) {
      const std::string why = m.mount(row.kind, tmp.path() + "/fs");
      if (!why.empty()) {
        std::printf("not mounted: %s: %s\n", row.name, why.c_str());
        continue;
      }
      base = m.dir();
    } else {
      std::filesystem::create_directories(base);
    }
    const bool keepsCtime = !row.mounted;
    for (const Change change : {Change::Replaced, Change::MtimePutBack, Change::WithinTheSecond}) {
      if (change == Change::MtimePutBack && !keepsCtime) continue;
      SCOPED_TRACE(changeNames[static_cast<int>(change)]);
      const std::string folder = base + "/d" + std::to_string(static_cast<int>(change));
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      testsupport::WriteFile(folder + "/a", "");
      const struct timespec longAgo[2] = {kLongAgo, kLongAgo};
      if (change != Change::WithinTheSecond) {
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), longAgo, 0), 0);
      }
      ShownFolders files;
      KeyedDigest digest;
      assist::NameFold fold;
      FolderListings listings(digest, fold);
      const uint64_t b = listings.entryOf("b");
      Opener open{folder};
      const FolderListings::Listing* in = listings.with(files, kFolder, std::ref(open), {});
      ASSERT_NE(in, nullptr);
      ASSERT_FALSE(in->has(b));
      if (change == Change::Replaced) {
        ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      }
      testsupport::WriteFile(folder + "/b", "");
      if (change != Change::WithinTheSecond) {
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), longAgo, 0), 0);
      }
      in = listings.with(files, kFolder, std::ref(open), {b});
      ASSERT_NE(in, nullptr);
      EXPECT_TRUE(in->has(b));
      EXPECT_EQ(files.reads, 2);
    }
  }
}

// The real folders, as a FUSE file system to the bookings: inode numbers
// tell nothing there, so every path is walked through the listings.
class FuseFolders final : public testsupport::ForwardingFiles {
 public:
  int fileSystemKindOf(int fd, struct statfs* fs) override {
    if (ForwardingFiles::fileSystemKindOf(fd, fs) != 0) return -1;
    fs->f_type = FUSE_SUPER_MAGIC;
    return 0;
  }
};

// Between two keys another writer puts a folder in place of the one the
// run listed, or makes an entry and puts the folder's mtime back: the later
// key's file, listed by the folder under its own name, is no alias of
// another entry. A listing kept as it was refused it.
TEST(FolderListings, AFileAnotherWriterMadeBetweenTwoKeysIsNoAlias) {
  enum class Change { Replaced, MtimePutBack };
  struct Row {
    const char* what;
    bool exfat;
    Change change;
  };
  const Row rows[] = {
      {"the local disk, a folder put in place of the listed one", false, Change::Replaced},
      {"the local disk, an entry made and the mtime put back", false, Change::MtimePutBack},
      // No ctime of its own there: only the inode tells.
      {"exFAT, a folder put in place of the listed one", true, Change::Replaced},
  };
  testsupport::TempDir tmp;
  testsupport::Mount exfat;
  const std::string whyNot = exfat.mount(testsupport::Mount::kExfat, tmp.path() + "/fs");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.exfat && !whyNot.empty()) {
      std::printf("not mounted: exFAT: %s\n", whyNot.c_str());
      continue;
    }
    const std::string root = (row.exfat ? exfat.dir() : tmp.path()) + "/" + std::to_string(++n);
    const std::string folder = root + "/d";
    std::filesystem::create_directories(folder);
    testsupport::WriteFile(folder + "/a", "a");
    const struct timespec longAgo[2] = {kLongAgo, kLongAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), longAgo, 0), 0);
    FuseFolders files;
    DownloadFileBookings bookings;
    ASSERT_FALSE(bookings.keepExisting(files, folder + "/a", root, "d/a"));
    if (row.change == Change::Replaced) {
      ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      testsupport::WriteFile(folder + "/a", "a");
    }
    testsupport::WriteFile(folder + "/b", "b");
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), longAgo, 0), 0);
    const assist::Error refused = bookings.keepExisting(files, folder + "/b", root, "d/b");
    EXPECT_FALSE(refused) << refused.Text();
  }
}

}  // namespace
}  // namespace engine
