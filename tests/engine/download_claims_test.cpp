// The local paths of a folder download's keys: the first key in listing
// order keeps a path, a later one that would share it (or need a folder
// where that file is) is refused.
#include "engine/download_claims.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "assist/name_fold.h"
#include "support/faulty_files.h"
#include "support/sandbox.h"

namespace engine {
namespace {

TEST(DownloadPathClaims, LaterKeysThatShareAPathAreRefused) {
  struct Step {
    const char* key;
    bool refused;
    const char* path = nullptr;  // below "/o/"; default: the key less a trailing "/"
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // in listing order
  };
  const Case cases[] = {
      {"a file, then a file below it", {{"p/a", false}, {"p/a/a", true}, {"p/b", false}}},
      {"a file, then a folder marker of its name", {{"p/a", false}, {"p/a/", true}, {"p/a/b", true}}},
      {"the same key twice", {{"p/a", false}, {"p/a", true}, {"p/b/", false}, {"p/b/", true}}},
      {"names in between keep the file claimed",
       {{"p/a", false}, {"p/a b", false}, {"p/a-x", false}, {"p/a.txt", false}, {"p/a/x", true}}},
      {"a folder marker and the files in it",
       {{"p/", false}, {"p/a/", false}, {"p/a/x", false}, {"p/a/y", false}}},
      {"siblings and deep trees", {{"a/b/c", false}, {"a/b/d", false}, {"a/bc", false}, {"a/c/d", false}}},
      {"bytes above '/' end a claim", {{"p/a", false}, {"p/a\xc3\xa9", false}, {"p/b/a", false}}},
      {"out of order: a file where an earlier key needs a folder", {{"p/a/a", false}, {"p/a", true}}},
      // Empty path elements dropped: "s/a//b" is the file "s/a/b"; "s/a//c"
      // sorts between the two keys of that file.
      {"two keys of one file, another key listed between them",
       {{"s/a//b", false, "s/a/b"}, {"s/a//c", false, "s/a/c"}, {"s/a/b", true}}},
      {"a key listed twice, other keys between",
       {{"p/a", false}, {"p/b", false}, {"p/a", true}, {"p/c/", false}, {"p/d", false}, {"p/c/", true}}},
      {"out of order, keys between: a file where a folder is needed",
       {{"p/a/x/y", false}, {"p/b", false}, {"p/a/x", true}, {"p/a", true}, {"p/a/x/z", false}}},
      {"out of order, keys between: a folder where a file is",
       {{"p/b", false}, {"p/c", false}, {"p/b/x", true}, {"p/a/", false}, {"p/b/", true}}},
      {"two folder markers of one folder", {{"s/a//", false, "s/a"}, {"s/a/", false}, {"s/a/x", false}}},
  };
  for (const Case& c : cases) {
    DownloadPathClaims claims;
    for (const Step& s : c.steps) {
      std::string path = std::string("/o/") + (s.path ? s.path : s.key);
      const bool folder = std::string(s.key).ends_with("/");
      if (path.ends_with("/")) path.pop_back();
      EXPECT_EQ(static_cast<bool>(claims.Claim(s.key, path, folder)), s.refused) << c.name << ": " << s.key;
    }
  }
}

// A refusal names the later key and the path; the earlier key's name is not
// kept, so the message says what kind of conflict it is.
TEST(DownloadPathClaims, RefusalsSayWhatTheConflictIs) {
  struct Case {
    const char* earlierKey;
    const char* earlierPath;
    const char* key;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"p/a", "/o/p/a", "p/a", "/o/p/a", "The key [p/a] is listed twice"},
      {"p/m/", "/o/p/m", "p/m/", "/o/p/m", "The key [p/m/] is listed twice"},
      {"s/a//b", "/o/s/a/b", "s/a/b", "/o/s/a/b",
       "The key [s/a/b] would be written to [/o/s/a/b], the file of another key"},
      {"p/a", "/o/p/a", "p/a/b/c", "/o/p/a/b/c",
       "The key [p/a/b/c] needs the folder [/o/p/a], where another key is a file"},
      {"p/a", "/o/p/a", "p/a/", "/o/p/a",
       "The key [p/a/] needs the folder [/o/p/a], where another key is a file"},
      {"p/a/b", "/o/p/a/b", "p/a", "/o/p/a",
       "The key [p/a] would be written to [/o/p/a], a folder that another key needs"},
  };
  for (const Case& c : cases) {
    DownloadPathClaims claims;
    const auto folder = [](const char* key) { return std::string(key).ends_with("/"); };
    ASSERT_FALSE(claims.Claim(c.earlierKey, c.earlierPath, folder(c.earlierKey)));
    const assist::Error err = claims.Claim(c.key, c.path, folder(c.key));
    EXPECT_EQ(err.Text(), c.message);
  }
}

// Claims are kept as digests: a run of many keys in one folder and in many
// folders keeps telling them apart.
TEST(DownloadPathClaims, ManyKeysEachKeepTheirPath) {
  DownloadPathClaims claims;
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "p/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    ASSERT_FALSE(claims.Claim(key, "/o/" + key, false)) << key;
  }
  for (int i = 0; i < 20000; i += 997) {
    const std::string key = "p/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    EXPECT_TRUE(claims.Claim(key, "/o/" + key, false)) << key;
    EXPECT_TRUE(claims.Claim("p/d" + std::to_string(i % 100), "/o/p/d" + std::to_string(i % 100), false));
  }
}

// A name "<device>:<inode>" names that file; any other name, nothing.
class NumberedFiles final : public testsupport::ForwardingFiles {
 public:
  int statAt(int, const char* name, struct stat* st, int) override {
    char* colon = nullptr;
    const unsigned long long dev = std::strtoull(name, &colon, 10);
    if (*colon != ':') {
      errno = ENOENT;
      return -1;
    }
    *st = {};
    st->st_dev = static_cast<dev_t>(dev);
    st->st_ino = static_cast<ino_t>(std::strtoull(colon + 1, nullptr, 10));
    st->st_mode = S_IFREG | 0644;
    return 0;
  }
};

// A name the folder does not list as asked that reaches a booked file is
// refused (a fold beyond the names' tables): files are told by device and
// inode, whatever their numbers (0, above 32 bits, on several devices),
// however many are booked. These files list no folder. (Names of ASCII
// letters alone, which the fold covers, book no number.)
TEST(DownloadFileBookings, FilesAreToldByDeviceAndInode) {
  NumberedFiles files;
  DownloadFileBookings bookings;
  const auto name = [](uint64_t dev, uint64_t ino) {
    return std::to_string(dev) + ":" + std::to_string(ino);
  };
  const auto refused = [&](uint64_t dev, uint64_t ino) {
    return static_cast<bool>(bookings.refuseBooked(files, -1, name(dev, ino), "/o/p", "p"));
  };
  const auto book = [&](uint64_t dev, uint64_t ino) {
    struct stat st {};
    st.st_dev = static_cast<dev_t>(dev);
    st.st_ino = static_cast<ino_t>(ino);
    bookings.book("/o/\xc3\xa9" + name(dev, ino), st);
  };
  std::vector<uint64_t> inodes = {0, 1, 2, UINT32_MAX, uint64_t{UINT32_MAX} + 1, UINT64_MAX};
  for (uint64_t i = 0; i < 30000; ++i) inodes.push_back(1000 + 3 * i);
  for (uint64_t i = 0; i < 3000; ++i) inodes.push_back((uint64_t{7} << 40) + 5 * i);
  for (const uint64_t ino : inodes) {
    ASSERT_FALSE(refused(64769, ino)) << ino;
    book(64769, ino);
  }
  book(42, 7);
  for (const uint64_t ino : inodes) {
    EXPECT_TRUE(refused(64769, ino)) << ino;
    EXPECT_FALSE(refused(42, ino) && ino != 7) << ino;
  }
  for (const uint64_t ino :
       {uint64_t{3}, uint64_t{1001}, uint64_t{UINT32_MAX} + 2, (uint64_t{7} << 40) + 1}) {
    EXPECT_FALSE(refused(64769, ino)) << ino;
  }
  EXPECT_TRUE(refused(42, 7));
  EXPECT_FALSE(bookings.refuseBooked(files, -1, "nothing there", "/o/p", "p"));
  EXPECT_EQ(bookings.refuseBooked(files, -1, name(42, 7), "/o/p/README", "p/README").Text(),
            "The key [p/README] would be written to [/o/p/README], the file of another key");
  // A file kept as it is books itself once: a second key of it is refused.
  EXPECT_FALSE(bookings.keepExisting(files, name(9, 9) + "\xc3\xa9", "p/a"));
  EXPECT_TRUE(bookings.keepExisting(files, name(9, 9) + "\xc3\xa9", "p/A"));
  EXPECT_TRUE(refused(9, 9));
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Looks at a name in a real folder, folding it by case, by form, both or
// neither, as the file systems that do so: FUSE exFAT and NTFS by case,
// casefold ext4 by both, ext4 by neither.
class KindFoldingFiles final : public testsupport::ForwardingFiles {
 public:
  KindFoldingFiles(bool byCase, bool byForm) : byCase_(byCase), byForm_(byForm) {}

  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    const std::string path(name);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string wanted = key(slash == std::string::npos ? path : path.substr(slash + 1));
    std::string found;
    (void)forEachName(dir, folder.c_str(), [&](const char* each) {
      if (key(each) == wanted) found = each;
      return found.empty();
    });
    if (found.empty()) {
      errno = ENOENT;
      return -1;
    }
    return ForwardingFiles::statAt(dir, (folder + "/" + found).c_str(), st, flags);
  }

 private:
  std::string key(const std::string& name) const {
    std::string out = byForm_ ? assist::ComposeNfc(name) : name;
    return byCase_ ? assist::FoldCase(out) : out;
  }
  const bool byCase_;
  const bool byForm_;
};

// Of two keys whose names fold alike, the later one is refused only where
// the folder folds them so: the probe tells case from form, and leaves no
// file behind.
TEST(DownloadFileBookings, AFoldingPairIsRefusedOnlyWhereTheFolderFoldsIt) {
  struct Pair {
    const char* first;
    const char* second;
    bool byCase;  // one name where the folder folds case
    bool byForm;  // one name where the folder composes
  };
  const Pair pairs[] = {
      {"Readme", "README", true, false},
      {"caf\xc3\xa9", "cafe\xcc\x81", false, true},
      {"CAF\xc3\x89", "cafe\xcc\x81", false, false},  // one name only where it folds both
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const bool foldsCase : {false, true}) {
    for (const bool foldsForm : {false, true}) {
      for (const Pair& p : pairs) {
        SCOPED_TRACE(std::string(p.first) + " " + p.second + (foldsCase ? " case" : "") +
                     (foldsForm ? " form" : ""));
        const std::string folder = tmp.path() + "/" + std::to_string(++n);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        KindFoldingFiles files(foldsCase, foldsForm);
        DownloadFileBookings bookings;
        testsupport::WriteFile(folder + "/" + p.first, "first");
        struct stat st {};
        ASSERT_EQ(::stat((folder + "/" + p.first).c_str(), &st), 0);
        bookings.book(folder + "/" + p.first, st);
        const bool folds = (foldsCase && foldsForm) || (foldsCase && p.byCase) || (foldsForm && p.byForm);
        const assist::Error refused =
            bookings.refuseBooked(files, dir, p.second, folder + "/" + p.second, p.second);
        EXPECT_EQ(static_cast<bool>(refused), folds) << refused.Text();
        std::vector<std::string> left;
        (void)files.forEachName(dir, ".", [&](const char* each) {
          if (std::string(each) != "." && std::string(each) != "..") left.push_back(each);
          return true;
        });
        EXPECT_EQ(left, std::vector<std::string>{p.first});
        // A key booked once more under its own spelling is no fold.
        EXPECT_FALSE(bookings.refuseBooked(files, dir, p.first, folder + "/" + p.first, p.first));
        ::close(dir);
      }
    }
  }
}

}  // namespace
}  // namespace engine
