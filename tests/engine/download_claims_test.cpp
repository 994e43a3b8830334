// The local paths of a folder download's keys: the first key in listing
// order keeps a path, a later one that would share it (or need a folder
// where that file is) is refused.
#include "engine/download_claims.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/faulty_files.h"
#include "support/name_pairs.h"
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

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// How a folder double compares and lists names. Each folds by a rule of a
// file system, built from the Unicode library's own mappings.
enum class Folding {
  AsciiOnly,     // vfat over a single-byte character set, fusefat
  UpperTable,    // exFAT: each character by its upper case
  UpperPairs,    // NTFS: an upper case table of one upper for one lower letter
  CaseFoldNfc,   // ext4 and tmpfs casefold: full case folding, composed
  LowerListing,  // NTFS mounted to ignore case that lists names in lower case
  NumberedAnew,  // casefold through FUSE without use_ino: a number per spelling
};

const char* nameOf(Folding f) {
  switch (f) {
    case Folding::AsciiOnly:
      return "ASCII only";
    case Folding::UpperTable:
      return "upper-case table";
    case Folding::UpperPairs:
      return "upper-case pairs";
    case Folding::CaseFoldNfc:
      return "case folding and NFC";
    case Folding::LowerListing:
      return "listed in lower case";
    case Folding::NumberedAnew:
      return "numbered anew";
  }
  return "";
}

// `name` with each character mapped by `map`.
template <class Map>
std::string eachCharacter(const std::string& name, Map map) {
  std::string out;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(name.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    const UChar32 m = c < 0 ? 0xFFFD : map(c);
    char buf[4];
    int32_t len = 0;
    UBool bad = false;
    U8_APPEND(buf, len, 4, m, bad);
    EXPECT_FALSE(bad);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

std::string fullFoldNfc(const std::string& name) {
  std::u16string in(name.size() + 1, u'\0'), folded(name.size() * 3 + 8, u'\0'),
      out(name.size() * 3 + 8, u'\0');
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &len, name.data(),
                static_cast<int32_t>(name.size()), &st);
  len = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), in.data(), len, U_FOLD_CASE_DEFAULT,
                      &st);
  len = unorm2_normalize(unorm2_getNFCInstance(&st), folded.data(), len, out.data(),
                         static_cast<int32_t>(out.size()), &st);
  std::string utf8(static_cast<size_t>(len) * 3 + 1, '\0');
  int32_t bytes = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &bytes, out.data(), len, &st);
  EXPECT_TRUE(U_SUCCESS(st)) << name;
  utf8.resize(static_cast<size_t>(bytes));
  return utf8;
}

// A real folder seen through a fold: a name is looked up as the entry that
// folds like it, and listed as the kind lists it. Files are made in the
// real folder by the test; the bookings must make none.
class FoldingFolder final : public testsupport::ForwardingFiles {
 public:
  explicit FoldingFolder(Folding kind) : kind_(kind) {}

  // The name the folder compares.
  std::string key(const std::string& name) const {
    switch (kind_) {
      case Folding::AsciiOnly:
        return eachCharacter(name, [](UChar32 c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
      case Folding::UpperTable:
        return eachCharacter(name, [](UChar32 c) { return u_toupper(c); });
      case Folding::UpperPairs:
      case Folding::LowerListing:
        return eachCharacter(name, [](UChar32 c) { return u_tolower(u_toupper(c)) == c ? u_toupper(c) : c; });
      case Folding::CaseFoldNfc:
      case Folding::NumberedAnew:
        return fullFoldNfc(name);
    }
    return name;
  }
  // The entry `name` as the folder lists it.
  std::string listed(const std::string& name) const {
    if (kind_ != Folding::LowerListing) return name;
    return eachCharacter(name, [](UChar32 c) { return u_tolower(c); });
  }

  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    const std::string path(name);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string wanted = key(slash == std::string::npos ? path : path.substr(slash + 1));
    std::string found;
    (void)ForwardingFiles::forEachName(dir, folder.c_str(), [&](const char* each) {
      if (key(each) == wanted) found = each;
      return found.empty();
    });
    if (found.empty()) {
      errno = ENOENT;
      return -1;
    }
    const int rc = ForwardingFiles::statAt(dir, (folder + "/" + found).c_str(), st, flags);
    if (rc == 0 && kind_ == Folding::NumberedAnew) st->st_ino = std::hash<std::string>()(path) | 1;
    return rc;
  }
  int forEachName(int dir, const char* folder, const std::function<bool(const char*)>& each) override {
    return ForwardingFiles::forEachName(dir, folder,
                                        [&](const char* name) { return each(listed(name).c_str()); });
  }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    if (flags & O_CREAT) ++creates_;
    return ForwardingFiles::openAt(dir, name, flags, mode);
  }
  int creates() const { return creates_; }

 private:
  const Folding kind_;
  int creates_ = 0;
};

// Two keys whose names some file system takes for one file: where the
// folder (each kind of double) folds them, the later key is refused, and
// where it keeps them apart, both have files of their own. The later name
// is a new file (a download), or both spellings are there already and up
// to date (-u, sync). The folder is asked about the very names: no file of
// the bookings' own is made in it.
TEST(DownloadFileBookings, ALaterSpellingIsRefusedExactlyWhereTheFolderFoldsIt) {
  testsupport::TempDir tmp;
  int n = 0;
  for (const Folding kind : {Folding::AsciiOnly, Folding::UpperTable, Folding::UpperPairs,
                             Folding::CaseFoldNfc, Folding::LowerListing, Folding::NumberedAnew}) {
    FoldingFolder files(kind);
    int folded = 0;
    int apart = 0;
    for (const testsupport::NamePair& p : testsupport::kFoldingPairs) {
      for (const bool bothThere : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(kind)) + ": " + p.what + (bothThere ? ", both there" : ""));
        const std::string a = p.a;
        const std::string b = p.b;
        const bool folds = files.key(a) == files.key(b);
        (folds ? folded : apart) += bothThere ? 0 : 1;
        if (folds && bothThere) continue;  // a folding folder holds one of them
        const std::string folder = tmp.path() + "/" + std::to_string(++n);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        DownloadFileBookings bookings;
        testsupport::WriteFile(folder + "/" + a, "first");
        assist::Error refused;
        std::set<std::string> expected = {a};
        if (bothThere) {
          testsupport::WriteFile(folder + "/" + b, "second");
          expected.insert(b);
          ASSERT_FALSE(bookings.keepExisting(files, folder + "/" + a, a));
          refused = bookings.keepExisting(files, folder + "/" + b, b);
        } else {
          {
            const auto hold = bookings.hold();
            ASSERT_FALSE(bookings.refuseBooked(files, dir, a, folder + "/" + a, a));
            bookings.book(folder + "/" + a);
          }
          const auto hold = bookings.hold();
          refused = bookings.refuseBooked(files, dir, b, folder + "/" + b, b);
          if (!refused) {
            testsupport::WriteFile(folder + "/" + b, "second");
            expected.insert(b);
            bookings.book(folder + "/" + b);
          }
        }
        // A folder that lists names otherwise than they are spelled cannot
        // show both as entries of their own where it lists them alike.
        const std::set<std::string> listing = {files.listed(a), files.listed(b)};
        const bool shown = listing.count(a) && listing.count(b);
        EXPECT_EQ(static_cast<bool>(refused), folds || (bothThere && !shown)) << refused.Text();
        if (refused) {
          EXPECT_EQ(refused.Text(), "The key [" + b + "] would be written to [" + folder + "/" + b +
                                        "], the file of another key");
        }
        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(folder)) left.insert(e.path().filename());
        EXPECT_EQ(left, expected);
        EXPECT_EQ(testsupport::ReadFile(folder + "/" + a), "first");
        ::close(dir);
      }
    }
    // Each double folds some pairs and keeps others apart.
    EXPECT_GT(folded, 0) << nameOf(kind);
    EXPECT_GT(apart, 0) << nameOf(kind);
    EXPECT_EQ(files.creates(), 0) << nameOf(kind);
  }
}

// A key whose name folds like no booked name asks nothing of the folder,
// however many files are booked; a spelling booked under the folded name
// is found among them.
TEST(DownloadFileBookings, NamesThatFoldLikeNoBookedNameAskNothing) {
  class Counting final : public testsupport::ForwardingFiles {
   public:
    int statAt(int dir, const char* name, struct stat* st, int flags) override {
      ++asked;
      return ForwardingFiles::statAt(dir, name, st, flags);
    }
    int forEachName(int dir, const char* folder, const std::function<bool(const char*)>& each) override {
      ++asked;
      return ForwardingFiles::forEachName(dir, folder, each);
    }
    int asked = 0;
  } files;
  testsupport::TempDir tmp;
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  DownloadFileBookings bookings;
  for (int i = 0; i < 30000; ++i) {
    const std::string name = "F" + std::to_string(i) + (i % 3 ? "\xc3\x89" : "");
    ASSERT_FALSE(bookings.refuseBooked(files, dir, name, tmp.path() + "/" + name, name));
    bookings.book(tmp.path() + "/" + name);
  }
  EXPECT_EQ(files.asked, 0);
  testsupport::WriteFile(tmp.path() + "/F29999\xc3\x89", "booked");
  // Folds like a booked name, nothing there: asked, and placed.
  EXPECT_FALSE(bookings.refuseBooked(files, dir, "f29998\xc3\xa9", tmp.path() + "/f29998\xc3\xa9", "k"));
  EXPECT_GT(files.asked, 0);
  // There, the booked spelling listed beside it: two files.
  testsupport::WriteFile(tmp.path() + "/f29999\xc3\xa9", "another");
  EXPECT_FALSE(bookings.refuseBooked(files, dir, "f29999\xc3\xa9", tmp.path() + "/f29999\xc3\xa9", "k"));
  ::close(dir);
}

}  // namespace
}  // namespace engine
