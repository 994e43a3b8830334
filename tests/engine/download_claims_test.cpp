// The local paths of a folder download's keys: the first key in listing
// order keeps a path, a later one that would share it (or need a folder
// where that file is) is refused.
#include "engine/download_claims.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assist/name_fold.h"
#include "engine/download_bookings.h"
#include "engine/download_sink.h"
#include "engine/key_turns.h"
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
  AsciiOnly,       // vfat over a single-byte character set, fusefat
  UpperTable,      // exFAT: each character by its upper case
  UpperPairs,      // NTFS: an upper case table of one upper for one lower letter
  CaseFoldNfc,     // casefold through FUSE: full case folding, composed
  LowerListing,    // NTFS mounted to ignore case that lists names in lower case
  NumberedAnew,    // casefold through FUSE without use_ino: a number per spelling
  TrailingDots,    // vfat: ASCII case, trailing dots and spaces dropped
  KernelCaseFold,  // ext4 and tmpfs casefold: inode numbers tell
  KernelNone,      // ext4 and tmpfs: inode numbers tell, nothing folds
  None,            // a FUSE folder that folds nothing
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
    case Folding::TrailingDots:
      return "trailing dots dropped";
    case Folding::KernelCaseFold:
      return "kernel casefold";
    case Folding::KernelNone:
      return "kernel, case-sensitive";
    case Folding::None:
      return "no fold";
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

std::string asciiLower(const std::string& name) {
  return eachCharacter(name, [](UChar32 c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
}

// Real folders seen through a fold: each element of a name is looked up as
// the entry that folds like it, and listed as the kind lists it; `aliases`
// are second names of entries, reached but never listed (as short DOS
// names are). Files are made in the real folders by the test; the bookings
// must make none.
class FoldingFolder final : public testsupport::ForwardingFiles {
 public:
  explicit FoldingFolder(Folding kind, std::map<std::string, std::string> aliases = {})
      : kind_(kind), aliases_(std::move(aliases)) {}

  // The name the folder compares.
  std::string key(const std::string& name) const {
    switch (kind_) {
      case Folding::AsciiOnly:
        return asciiLower(name);
      case Folding::UpperTable:
        return eachCharacter(name, [](UChar32 c) { return u_toupper(c); });
      case Folding::UpperPairs:
      case Folding::LowerListing:
        return eachCharacter(name, [](UChar32 c) { return u_tolower(u_toupper(c)) == c ? u_toupper(c) : c; });
      case Folding::CaseFoldNfc:
      case Folding::NumberedAnew:
      case Folding::KernelCaseFold:
        return fullFoldNfc(name);
      case Folding::TrailingDots: {
        std::string cut = name;
        while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.pop_back();
        return asciiLower(cut);
      }
      case Folding::KernelNone:
      case Folding::None:
        return name;
    }
    return name;
  }
  // The entry `name` as the folder lists it.
  std::string listed(const std::string& name) const {
    if (kind_ != Folding::LowerListing) return name;
    return eachCharacter(name, [](UChar32 c) { return u_tolower(c); });
  }

  // The real entry of `dir` that `name` (one element) reaches, or "".
  std::string resolve(int dir, const std::string& name) {
    if (auto alias = aliases_.find(name); alias != aliases_.end()) return resolve(dir, alias->second);
    if (name == "." || name == "..") return name;
    const std::string wanted = key(name);
    std::string found;
    (void)ForwardingFiles::forEachName(dir, ".", [&](const char* each) {
      if (std::string(each) != "." && std::string(each) != ".." && key(each) == wanted) found = each;
      return found.empty();
    });
    return found;
  }

  // The real path below `root` that `rel` reaches, element by element,
  // or `rel` where it reaches nothing.
  std::string resolvePath(const std::string& root, const std::string& rel) {
    std::string out;
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& element : std::filesystem::path(rel)) {
      const std::string found = dir < 0 ? "" : resolve(dir, element.string());
      if (found.empty()) {
        if (dir >= 0) ::close(dir);
        return rel;
      }
      out += (out.empty() ? "" : "/") + found;
      const int next = ::openat(dir, found.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    if (dir >= 0) ::close(dir);
    return out;
  }

  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    const std::string path(name);
    if (path.find('/') != std::string::npos) {
      // Only single elements are asked of a folder held open.
      errno = EINVAL;
      return -1;
    }
    const std::string found = resolve(dir, path);
    if (found.empty()) {
      errno = ENOENT;
      return -1;
    }
    const int rc = ForwardingFiles::statAt(dir, found.c_str(), st, flags);
    if (rc == 0 && kind_ == Folding::NumberedAnew) {
      // A number of its own for each spelling in each folder.
      struct stat folder {};
      (void)ForwardingFiles::statOf(dir, &folder);
      st->st_ino = std::hash<std::string>()(std::to_string(folder.st_ino) + "/" + path) | 1;
    }
    return rc;
  }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    if (flags & O_CREAT) {
      ++creates_;
      return ForwardingFiles::openAt(dir, name, flags, mode);
    }
    const std::string found = resolve(dir, name);
    if (found.empty()) {
      errno = ENOENT;
      return -1;
    }
    return ForwardingFiles::openAt(dir, found.c_str(), flags, mode);
  }
  int forEachName(int dir, const char* folder, const std::function<bool(const char*)>& each) override {
    ++listings_;
    return ForwardingFiles::forEachName(dir, folder,
                                        [&](const char* name) { return each(listed(name).c_str()); });
  }
  int fileSystemKindOf(int fd, struct statfs* fs) override {
    if (ForwardingFiles::fileSystemKindOf(fd, fs) != 0) return -1;
    const bool kernel = kind_ == Folding::KernelCaseFold || kind_ == Folding::KernelNone;
    fs->f_type = kernel ? TMPFS_MAGIC : FUSE_SUPER_MAGIC;
    return 0;
  }
  // A kernel's file system that folds nothing says so once.
  bool mayFoldNames(int, const struct statfs&) override { return kind_ != Folding::KernelNone; }
  // A kernel casefold folder says so in its inode flags.
  int inodeFlags(int fd, int* flags) override {
    if (ForwardingFiles::inodeFlags(fd, flags) != 0) *flags = 0;
    if (kind_ == Folding::KernelCaseFold) *flags |= FS_CASEFOLD_FL;
    return 0;
  }
  int creates() const { return creates_; }
  int listings() const { return listings_; }

 private:
  const Folding kind_;
  const std::map<std::string, std::string> aliases_;
  int creates_ = 0;
  int listings_ = 0;
};

constexpr Folding kEveryFolding[] = {Folding::AsciiOnly,    Folding::UpperTable,    Folding::UpperPairs,
                                     Folding::CaseFoldNfc,  Folding::LowerListing,  Folding::NumberedAnew,
                                     Folding::TrailingDots, Folding::KernelCaseFold};

// A placement as a download makes it: the look at the name under the lock,
// the file made where the look allowed it, booked through its descriptor.
assist::Error place(DownloadFileBookings& bookings, LocalFiles& files, const std::string& root,
                    const std::string& rel, const std::string& content) {
  const std::string path = root + "/" + rel;
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // The folder as the download opens it: each element through the fold.
  int dir = files.openPath(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  std::string at = root;
  for (size_t pos = 0; dir >= 0 && folder.size() > root.size();) {
    const size_t next = rel.find('/', pos);
    if (next == std::string::npos) break;
    const std::string element = rel.substr(pos, next - pos);
    int inner = files.openAt(dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (inner < 0 && errno == ENOENT) {
      // Another key's worker may have made it since the look.
      if (!bookings.makeFolder(files, dir, root, at, element)) {
        EXPECT_EQ(errno, EEXIST);
      }
      inner = files.openAt(dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    ::close(dir);
    dir = inner;
    at += "/" + element;
    pos = next + 1;
  }
  EXPECT_GE(dir, 0) << path;
  const auto hold = bookings.hold();
  auto passed = bookings.refuseBooked(files, dir, name, path, root, rel);
  if (!passed.ok()) {
    ::close(dir);
    return passed.error();
  }
  struct stat st {};
  std::string real = name;
  if (files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Replaced as a download replaces a file: a new file renamed over it.
    auto* folding = dynamic_cast<FoldingFolder*>(&files);
    if (folding) real = folding->resolve(dir, name);
  }
  const int fd = ::openat(dir, (real + ".tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(::renameat(dir, (real + ".tmp").c_str(), dir, real.c_str()), 0);
  bookings.book(std::move(*passed));
  ::close(fd);
  ::close(dir);
  return assist::Error();
}

// The names of a real folder and below, as paths relative to it.
std::set<std::string> filesBelow(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), folder).string());
  }
  return out;
}

// Two keys whose names some file system takes for one file: where the
// folder (each kind of double) folds them, the later key is refused, and
// where it keeps them apart, both have files of their own. The later name
// is a new file (a download), or both spellings are there already and up
// to date (-u, sync). The folder is asked about the very names: no file of
// the bookings' own is made in it.
TEST(DownloadFileBookings, ALaterSpellingIsRefusedExactlyWhereTheFolderFoldsIt) {
  testsupport::TempDir tmp;
  std::vector<testsupport::NamePair> pairs(std::begin(testsupport::kFoldingPairs),
                                           std::end(testsupport::kFoldingPairs));
  pairs.push_back({"notes.txt", "notes.txt.", "a trailing dot"});
  pairs.push_back({"d", "d. .", "trailing dots and spaces"});
  pairs.push_back({"Notes", "notes. ", "case and a trailing space"});
  int n = 0;
  for (const Folding kind : kEveryFolding) {
    FoldingFolder files(kind);
    int folded = 0;
    int apart = 0;
    for (const testsupport::NamePair& p : pairs) {
      for (const bool bothThere : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(kind)) + ": " + p.what + (bothThere ? ", both there" : ""));
        const std::string a = p.a;
        const std::string b = p.b;
        const bool folds = files.key(a) == files.key(b);
        (folds ? folded : apart) += bothThere ? 0 : 1;
        if (folds && bothThere) continue;  // a folding folder holds one of them
        const std::string folder = tmp.path() + "/" + std::to_string(++n);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        DownloadFileBookings bookings;
        assist::Error earlier;
        assist::Error refused;
        std::set<std::string> expected = {a};
        if (bothThere) {
          testsupport::WriteFile(folder + "/" + a, "first");
          testsupport::WriteFile(folder + "/" + b, "second");
          expected.insert(b);
          earlier = bookings.keepExisting(files, folder + "/" + a, folder, a);
          refused = bookings.keepExisting(files, folder + "/" + b, folder, b);
        } else {
          ASSERT_FALSE(place(bookings, files, folder, a, "first"));
          refused = place(bookings, files, folder, b, "second");
          if (!refused) expected.insert(b);
        }
        // A folder that lists names otherwise than they are spelled cannot
        // show both as entries of their own where it lists them alike.
        const std::set<std::string> listing = {files.listed(a), files.listed(b)};
        const bool shown = listing.count(a) && listing.count(b);
        if (bothThere && !shown) {
          // Two files the folder lists alike (in lower case): a name may be
          // taken for an alias of the other's file, never written.
        } else {
          EXPECT_FALSE(earlier) << earlier.Text();
          EXPECT_EQ(static_cast<bool>(refused), folds) << refused.Text();
        }
        if (refused) {
          EXPECT_EQ(refused.Text(), "The key [" + b + "] would be written to [" + folder + "/" + b +
                                        "], the file of another key");
        }
        EXPECT_EQ(filesBelow(folder), expected);
        EXPECT_EQ(testsupport::ReadFile(folder + "/" + a), "first");
      }
    }
    // Each double folds some pairs and keeps others apart.
    EXPECT_GT(folded, 0) << nameOf(kind);
    EXPECT_GT(apart, 0) << nameOf(kind);
    EXPECT_EQ(files.creates(), 0) << nameOf(kind);
  }
}

// Two keys whose paths fold alike, element by element: folders are shared,
// so the later key is refused exactly where its path reaches the earlier
// key's very file ("Dir/F", then "dir/f" where the folder joins both
// elements); where only a folder is joined ("Dir/f", then "dir/g"), or the
// folder keeps the spellings apart, both keys have files of their own. A
// later run (-u keeps, -f rewrites) answers the same: the first key keeps
// its file, the later one is refused where it reaches that file.
TEST(DownloadFileBookings, FoldersAreSharedAndOneKeyOwnsEachFile) {
  struct Case {
    const char* earlier;
    const char* later;
  };
  const Case cases[] = {
      {"Dir/f", "dir/f"},
      {"A/b/c", "a/B/c"},
      {"p/Q/r/S", "p/q/r/s"},
      {"Dir/f", "dir/F"},
      {"Dotdir/f", "dotdir./f"},
      {"x/Dir/f", "x/dir/g"},
      {"caf\xc3\xa9/h", "cafe\xcc\x81/h"},
      {"\xe2\x91\xa0/n", "1/n"},
      // Spelled otherwise in a folder and in the leaf.
      {"Dir/F", "dir/f"},
      {"Docs/Img/A.JPG", "docs/img/a.jpg"},
      {"p/A/x", "p/a/X"},
      // Greek sigmas as folders.
      {"p/\xce\xa3/x", "p/\xcf\x83/x"},
      // A fold that makes a "/" of a name joins no elements: care-of and
      // a full-width solidus are names of their own.
      {"p/\xe2\x84\x85", "p/c/o"},
      {"p/a\xef\xbc\x8f"
       "b",
       "p/a/b"},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const Folding kind : {Folding::AsciiOnly, Folding::UpperTable, Folding::CaseFoldNfc,
                             Folding::LowerListing, Folding::NumberedAnew, Folding::TrailingDots,
                             Folding::KernelCaseFold, Folding::KernelNone, Folding::None}) {
    FoldingFolder files(kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(kind)) + ": " + c.earlier + " then " + c.later);
      const std::string a = c.earlier;
      const std::string b = c.later;
      const std::string folder = tmp.path() + "/" + std::to_string(++n);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      bool sameFile = false;
      {
        DownloadFileBookings first;
        ASSERT_FALSE(place(first, files, folder, a, "first"));
        // What the folder answers: the later path reaches the earlier file.
        sameFile = files.resolvePath(folder, b) == a;
        const assist::Error refused = place(first, files, folder, b, "second");
        EXPECT_EQ(static_cast<bool>(refused), sameFile) << refused.Text();
      }
      EXPECT_EQ(testsupport::ReadFile(folder + "/" + a), "first");
      EXPECT_EQ(filesBelow(folder).size(), sameFile ? 1U : 2U);
      if (!sameFile) {
        EXPECT_EQ(testsupport::ReadFile(folder + "/" + files.resolvePath(folder, b)), "second");
      }
      // A later run into the tree the first one left.
      DownloadFileBookings later;
      EXPECT_FALSE(later.keepExisting(files, folder + "/" + a, folder, a));
      EXPECT_EQ(static_cast<bool>(later.keepExisting(files, folder + "/" + b, folder, b)), sameFile);
      DownloadFileBookings rewrite;
      EXPECT_FALSE(place(rewrite, files, folder, a, "first"));
      EXPECT_EQ(static_cast<bool>(place(rewrite, files, folder, b, "second")), sameFile);
      EXPECT_EQ(testsupport::ReadFile(folder + "/" + a), "first");
    }
    EXPECT_EQ(files.creates(), 0) << nameOf(kind);
  }
}

// A name that reaches an entry its folder lists under another name that no
// fold joins with it (a short DOS name, of a file or of a folder) is
// refused, whatever the run has put there: its bytes would land under a
// name the user never sees. The long name keeps its file, in either order.
TEST(DownloadFileBookings, ANameReachingAnEntryListedUnderAnotherNameIsRefused) {
  testsupport::TempDir tmp;
  FoldingFolder files(Folding::None, {{"LONGFI~1.TXT", "LONGFILENAME.TXT"}, {"LONGFO~1", "Longfoldername"}});
  struct Step {
    const char* rel;
    bool refused;
  };
  struct Case {
    const char* what;
    std::vector<const char*> there;  // made before the run ("x/" a folder)
    std::vector<Step> steps;         // placed in this order
  };
  const Case cases[] = {
      {"the short name of a booked file", {}, {{"LONGFILENAME.TXT", false}, {"LONGFI~1.TXT", true}}},
      {"the short name first, of a file there",
       {"LONGFILENAME.TXT"},
       {{"LONGFI~1.TXT", true}, {"LONGFILENAME.TXT", false}}},
      {"a file there, nothing booked near it",
       {"LONGFILENAME.TXT"},
       {{"sub/x", false}, {"LONGFI~1.TXT", true}}},
      {"the short folder name first, a new file below it",
       {"Longfoldername/"},
       {{"LONGFO~1/x", true}, {"Longfoldername/x", false}}},
      {"the long folder name first",
       {"Longfoldername/"},
       {{"Longfoldername/x", false}, {"LONGFO~1/x", true}}},
      {"a short folder name above a booked file", {}, {{"Longfoldername/f", false}, {"LONGFO~1/f", true}}},
      {"a short folder name, other files of the folder there",
       {"Longfoldername/y"},
       {{"LONGFO~1/x", true}, {"LONGFO~1/y", true}, {"Longfoldername/x", false}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = tmp.path() + "/" + std::to_string(++n);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string there : c.there) {
      if (there.ends_with("/")) {
        std::filesystem::create_directories(folder + "/" + there);
      } else {
        std::filesystem::create_directories(std::filesystem::path(folder + "/" + there).parent_path());
        testsupport::WriteFile(folder + "/" + there, "there");
      }
    }
    DownloadFileBookings bookings;
    for (const Step& step : c.steps) {
      const assist::Error refused = place(bookings, files, folder, step.rel, step.rel);
      EXPECT_EQ(static_cast<bool>(refused), step.refused) << step.rel << ": " << refused.Text();
    }
    // Each long name holds its own key's bytes, or what was there.
    for (const Step& step : c.steps) {
      if (!step.refused) {
        EXPECT_EQ(testsupport::ReadFile(folder + "/" + step.rel), step.rel);
      }
    }
    // A later run that finds the files up to date refuses the short names too.
    DownloadFileBookings later;
    for (const Step& step : c.steps) {
      EXPECT_EQ(static_cast<bool>(later.keepExisting(files, folder + "/" + step.rel, folder, step.rel)),
                step.refused)
          << "kept: " << step.rel;
    }
    EXPECT_EQ(files.creates(), 0);
  }
}

// A name its folder does not list is the entry it reaches where that entry
// is listed under a name folding like it (a folder shared, a file of one
// owner), whether the file system shows one inode for both spellings or
// numbers each anew (fuse-exfat: what it keeps of the entry tells). A DOS
// short name that folds like an entry of its own ("LONGFO~1" beside a
// folder "longfo~1", while it reaches "Longfoldername") is an alias,
// refused in every run; the two folders keep their keys' files.
TEST(DownloadFileBookings, AnUnlistedSpellingIsAnAliasOfWhatItReaches) {
  testsupport::TempDir tmp;
  const std::map<std::string, std::string> dosNames = {{"LONGFO~1", "Longfoldername"},
                                                       {"LONGFI~1.TXT", "Longfilename.txt"}};
  struct Step {
    const char* rel;
    bool refused;
  };
  struct Case {
    const char* what;
    Folding kind;
    std::vector<const char*> there;  // folders made before the run
    std::vector<Step> steps;         // placed in this order
  };
  const Case cases[] = {
      {"a DOS folder name beside a folder spelled like it",
       Folding::None,
       {"p/Longfoldername", "p/longfo~1"},
       {{"p/LONGFO~1/x", true}, {"p/Longfoldername/x", false}, {"p/longfo~1/x", false}}},
      {"the same, the short name's key last",
       Folding::None,
       {"p/Longfoldername", "p/longfo~1"},
       {{"p/longfo~1/x", false}, {"p/Longfoldername/x", false}, {"p/LONGFO~1/x", true}}},
      {"a DOS file name beside a file spelled like it",
       Folding::None,
       {"p"},
       {{"p/Longfilename.txt", false}, {"p/longfi~1.txt", false}, {"p/LONGFI~1.TXT", true}}},
      {"a folder spelled otherwise, one inode for both spellings: shared",
       Folding::UpperTable,
       {"p/Dir"},
       {{"p/Dir/f", false}, {"p/dir/g", false}, {"p/DIR/f", true}}},
      {"a folder spelled otherwise, each spelling numbered anew: shared",
       Folding::NumberedAnew,
       {"p/Dir"},
       {{"p/Dir/f", false}, {"p/dir/g", false}, {"p/DIR/F", true}}},
      {"a folder the run made, spelled otherwise",
       Folding::NumberedAnew,
       {"p"},
       {{"p/Dir/f", false}, {"p/dir/g", false}, {"p/DIR/f", true}}},
      {"a DOS folder name beside a folder spelled like it, each spelling numbered anew",
       Folding::NumberedAnew,
       {"p/Longfoldername", "p/longfo~1"},
       {{"p/LONGFO~1/x", true}, {"p/Longfoldername/x", false}, {"p/longfo~1/x", false}}},
      {"a file spelled otherwise, each spelling numbered anew",
       Folding::NumberedAnew,
       {"p"},
       {{"p/readme", false}, {"p/README", true}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FoldingFolder files(c.kind, dosNames);
    const std::string folder = tmp.path() + "/" + std::to_string(++n);
    // Folders made at moments of their own (a coarse clock may give two
    // made one after the other the same times).
    for (const std::string there : c.there) std::filesystem::create_directories(folder + "/" + there);
    const auto stamp = [&] {
      int64_t moment = 1600000000;
      for (const std::string there : c.there) {
        const struct timespec times[2] = {{moment, 0}, {moment, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + there).c_str(), times, 0), 0);
        moment += 60;
      }
    };
    stamp();
    DownloadFileBookings bookings;
    for (const Step& step : c.steps) {
      const assist::Error refused = place(bookings, files, folder, step.rel, step.rel);
      EXPECT_EQ(static_cast<bool>(refused), step.refused) << step.rel << ": " << refused.Text();
    }
    // Each placed key's bytes are in the file of its own spelling, and no
    // refused key's bytes are anywhere.
    std::set<std::string> placed;
    for (const Step& step : c.steps) {
      if (step.refused) continue;
      EXPECT_EQ(testsupport::ReadFile(folder + "/" + files.resolvePath(folder, step.rel)), step.rel);
      placed.insert(files.resolvePath(folder, step.rel));
    }
    EXPECT_EQ(filesBelow(folder), placed);
    // A later run that finds the files up to date answers the same.
    stamp();
    DownloadFileBookings later;
    for (const Step& step : c.steps) {
      const bool reaches = std::filesystem::exists(folder + "/" + files.resolvePath(folder, step.rel));
      EXPECT_EQ(static_cast<bool>(later.keepExisting(files, folder + "/" + step.rel, folder, step.rel)),
                step.refused && reaches)
          << "kept: " << step.rel;
    }
    EXPECT_EQ(files.creates(), 0);
  }
}

// Keys whose names share a fold, several to a fold, where the file system
// numbers each spelling anew: after a first run, the key whose spelling the
// folder lists owns its file in every later run that lists it, whatever the
// order the run's workers take the keys in, and a key with a file of its own is never refused
// for another's. A key whose spelling the folder does not list is refused,
// and its bytes are on no file.
TEST(DownloadFileBookings, TheListedSpellingOwnsTheFileInEveryOrder) {
  testsupport::TempDir tmp;
  // I i, dotless i, dotted I, K k, Kelvin sign, A a: in listing order.
  std::vector<std::string> keys = {"A", "I", "K", "a", "i", "k", "\xc4\xb1", "\xc4\xb0", "\xe2\x84\xaa"};
  FoldingFolder files(Folding::NumberedAnew);
  const std::string folder = tmp.path() + "/f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  {
    DownloadFileBookings first;
    for (const std::string& key : keys) (void)place(first, files, folder, key, key);
  }
  const std::set<std::string> listed = filesBelow(folder);
  std::set<std::string> unlisted;
  for (const std::string& key : keys) {
    if (!listed.count(key)) unlisted.insert(key);
  }
  ASSERT_FALSE(unlisted.empty());
  std::vector<std::vector<std::string>> orders = {keys, {keys.rbegin(), keys.rend()}};
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::vector<std::string> order = keys;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    orders.push_back(order);
  }
  for (const auto& order : orders) {
    for (const bool rewrites : {false, true}) {
      SCOPED_TRACE(std::string(rewrites ? "cp -f" : "cp -u") + ", first " + order.front());
      DownloadFileBookings run;
      for (const std::string& key : keys) (void)run.enter(files, folder + "/" + key, folder, false);
      std::set<std::string> refused;
      for (const std::string& key : order) {
        const assist::Error err = rewrites ? place(run, files, folder, key, key)
                                           : run.keepExisting(files, folder + "/" + key, folder, key);
        if (err) refused.insert(key);
      }
      EXPECT_EQ(refused, unlisted);
      EXPECT_EQ(filesBelow(folder), listed);
      for (const std::string& name : listed) EXPECT_EQ(testsupport::ReadFile(folder + "/" + name), name);
    }
  }
}

// A dry run books what the run would write by the same walk, and writes
// nothing: into an empty folder and into one that holds some of the files,
// a key the run refuses is refused by the dry run too. Where the names are
// not there yet, the file system's rules answer for them: a kernel's
// folder keeps every spelling apart unless it is a casefold folder, any
// other may join names that fold alike and shows one inode for two
// spellings or not (fuse-exfat numbers each anew); there the dry run
// answers exactly as the run, and elsewhere it may refuse a name the file
// system would have kept apart, never promise one it joins.
TEST(DownloadFileBookings, ADryRunRefusesWhatTheRunRefuses) {
  struct Case {
    const char* what;
    std::vector<const char*> keys;   // in listing order
    std::vector<const char*> there;  // files there before both runs
    std::vector<Folding> exact;      // the file systems that answer exactly so
  };
  const std::vector<Folding> leaves = {Folding::AsciiOnly,    Folding::UpperTable,     Folding::UpperPairs,
                                       Folding::CaseFoldNfc,  Folding::LowerListing,   Folding::NumberedAnew,
                                       Folding::TrailingDots, Folding::KernelCaseFold, Folding::KernelNone};
  // A folder that lists names in lower case takes a lower-case folder
  // spelling for its own: there the run writes what its dry run refuses.
  std::vector<Folding> folders = leaves;
  folders.erase(std::find(folders.begin(), folders.end(), Folding::LowerListing));
  const Case cases[] = {
      {"two spellings of a file", {"p/README", "p/Readme"}, {}, leaves},
      {"two spellings of a file, its folder there", {"p/README", "p/Readme"}, {"p/other"}, leaves},
      {"one spelling there", {"p/README", "p/Readme"}, {"p/Readme"}, leaves},
      {"names apart", {"p/a", "p/b/c", "q/a"}, {}, leaves},
      {"a folder spelled otherwise", {"p/Dir/f", "p/dir/g"}, {}, folders},
      {"a folder and a file spelled otherwise", {"p/Dir/f", "p/dir/F", "p/dir/g"}, {}, folders},
      {"sigmas as folders",
       {"p/\xce\xa3/x", "p/\xcf\x82/x", "p/\xcf\x83/x"},
       {},
       {Folding::UpperTable, Folding::CaseFoldNfc, Folding::NumberedAnew, Folding::KernelCaseFold,
        Folding::KernelNone}},
      {"a folder spelled otherwise there", {"p/Dir/f", "p/dir/g"}, {"p/Dir/e"}, folders},
      {"a trailing dot", {"notes.txt", "notes.txt."}, {}, {Folding::TrailingDots, Folding::KernelNone}},
      {"Kelvin sign and k", {"p/\xe2\x84\xaa", "p/k"}, {}, {Folding::KernelCaseFold, Folding::KernelNone}},
  };
  testsupport::TempDir tmp;
  int n = 0;
  std::vector<Folding> every(std::begin(kEveryFolding), std::end(kEveryFolding));
  every.push_back(Folding::KernelNone);
  for (const Case& c : cases) {
    for (const Folding kind : every) {
      SCOPED_TRACE(std::string(c.what) + ", " + nameOf(kind));
      FoldingFolder files(kind);
      std::vector<std::string> outcomes[2];  // the dry run's and the run's
      for (const bool dry : {true, false}) {
        const std::string root = tmp.path() + "/" + std::to_string(++n) + "/out";
        std::filesystem::create_directories(root);
        for (const std::string there : c.there) {
          std::filesystem::create_directories(std::filesystem::path(root + "/" + there).parent_path());
          testsupport::WriteFile(root + "/" + there, "there");
        }
        const std::set<std::string> before = filesBelow(root);
        DownloadFileBookings bookings;
        for (const std::string key : c.keys) {
          const assist::Error err = dry ? bookings.plan(files, root + "/" + key, root, key)
                                        : place(bookings, files, root, key, key);
          outcomes[dry ? 0 : 1].push_back(key + (err ? ": refused" : ": written"));
        }
        if (dry) {
          // Nothing made: no file, no folder.
          std::set<std::string> entries;
          for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            entries.insert(std::filesystem::relative(e.path(), root).string());
          std::set<std::string> made = before;
          for (const std::string& file : before) {
            for (auto up = std::filesystem::path(file).parent_path(); !up.empty(); up = up.parent_path())
              made.insert(up.string());
          }
          EXPECT_EQ(entries, made);
        }
      }
      if (std::find(c.exact.begin(), c.exact.end(), kind) != c.exact.end()) {
        EXPECT_EQ(outcomes[0], outcomes[1]);
      } else {
        for (size_t i = 0; i < outcomes[1].size(); ++i) {
          if (outcomes[1][i].ends_with("refused")) {
            EXPECT_EQ(outcomes[0][i], outcomes[1][i]);
          }
        }
      }
    }
  }
}

// A re-run does not know what the run before it kept: a file the folder
// lists under another spelling than the key's is the key's where no key of
// the run spells it as listed; else that key's. A name that reaches
// nothing is downloaded.
TEST(DownloadFileBookings, AFileListedUnderAnotherSpellingIsTheKeysWhereNoKeySpellsItAsListed) {
  testsupport::TempDir tmp;
  struct Case {
    const char* there;  // left by the run before
    const char* item;
    std::vector<const char*> others;  // other keys of the run
    bool refused;
  };
  const Case cases[] = {
      {"README", "readme", {}, false},         {"README", "readme", {"README"}, true},
      {"README", "README", {"readme"}, false}, {"Dir/f", "dir/f", {}, false},
      {"Dir/f", "dir/f", {"Dir/f"}, true},     {"x", "readme", {"README"}, false},
      {"notes.txt", "notes.txt.", {}, false},  {"notes.txt", "notes.txt.", {"notes.txt"}, true},
  };
  int n = 0;
  for (const Folding kind : {Folding::AsciiOnly, Folding::TrailingDots, Folding::KernelCaseFold}) {
    FoldingFolder files(kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(kind)) + ": " + c.there + ", then " + c.item);
      const std::string folder = tmp.path() + "/" + std::to_string(++n);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      std::filesystem::create_directories(std::filesystem::path(folder + "/" + c.there).parent_path());
      testsupport::WriteFile(folder + "/" + c.there, "kept");
      DownloadFileBookings rerun;
      (void)rerun.enter(files, folder + "/" + c.item, folder, false);
      for (const std::string other : c.others) (void)rerun.enter(files, folder + "/" + other, folder, false);
      const bool joins = files.resolvePath(folder, c.item) == c.there;
      const assist::Error refused = place(rerun, files, folder, c.item, "item");
      EXPECT_EQ(static_cast<bool>(refused), c.refused && joins) << refused.Text();
      EXPECT_EQ(testsupport::ReadFile(folder + "/" + c.there), refused || !joins ? "kept" : "item");
    }
  }
  // Where the folder keeps both, both are downloaded.
  const std::string folder = tmp.path() + "/apart";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testsupport::WriteFile(folder + "/README", "kept");
  testsupport::WriteFile(folder + "/readme", "kept");
  DownloadFileBookings rerun;
  EXPECT_FALSE(place(rerun, systemFiles(), folder, "readme", "item"));
  EXPECT_FALSE(place(rerun, systemFiles(), folder, "README", "item"));
}

// A run stays linear in its names: each folder is listed at most once,
// however many names in it are asked about, and where the file system
// reaches names only as listed none is listed at all.
TEST(DownloadFileBookings, EachFolderIsListedOnceARun) {
  testsupport::TempDir tmp;
  // (The double lists a folder at every look, so it is kept small.)
  const auto folderOf = [](int d) {
    std::string name = "d";
    name += std::to_string(d);
    return name;
  };
  constexpr int kFolders = 8;
  constexpr int kPairs = 250;  // in each folder
  for (const Folding kind : {Folding::None, Folding::AsciiOnly, Folding::KernelCaseFold, Folding::KernelNone,
                             Folding::NumberedAnew}) {
    SCOPED_TRACE(nameOf(kind));
    FoldingFolder files(kind);
    const std::string root = tmp.path() + "/" + nameOf(kind);
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = root + "/d" + std::to_string(d);
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kPairs; ++i) {
        testsupport::WriteFile(folder + "/README-" + std::to_string(i), "a");
        if (files.key("README") != files.key("readme"))
          testsupport::WriteFile(folder + "/readme-" + std::to_string(i), "b");
      }
    }
    if (kind == Folding::KernelNone) {
      // A kernel's folder that folds nothing reaches names only as listed:
      // nothing is listed.
      DownloadFileBookings unique;
      for (int d = 0; d < kFolders; ++d) {
        for (int i = 0; i < kPairs; ++i) {
          const std::string rel = folderOf(d) + "/README-" + std::to_string(i);
          ASSERT_FALSE(unique.keepExisting(files, root + "/" + rel, root, rel));
        }
      }
      EXPECT_EQ(files.listings(), 0);
    }
    // Where each spelling is numbered anew, the names the folder does not
    // list come first: each is asked of the folder's names, read twice.
    const bool unlistedFirst = kind == Folding::NumberedAnew;
    DownloadFileBookings bookings;
    int refused = 0;
    for (int d = 0; d < kFolders; ++d) {
      for (int i = 0; i < kPairs; ++i) {
        for (const char* stem : unlistedFirst ? std::vector<const char*>{"readme-", "README-"}
                                              : std::vector<const char*>{"README-", "readme-"}) {
          const std::string rel = folderOf(d) + "/" + stem + std::to_string(i);
          refused += bookings.keepExisting(files, root + "/" + rel, root, rel) ? 1 : 0;
        }
      }
    }
    const bool folds = files.key("README") == files.key("readme");
    EXPECT_EQ(refused, folds ? kFolders * kPairs : 0);
    // Once for the names' digests, once more for the names that reach
    // entries listed otherwise.
    EXPECT_LE(files.listings(), (folds ? 2 : 1) * kFolders + 1);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A folder the run makes (for a key, or for a folder marker) is an entry of
// its own from the moment it is made, whatever a listing read before says:
// a large folder is read again only as often as its entries' questions pay
// for, so a listing taken a moment before the folder was made must not
// decide its files.
TEST(DownloadFileBookings, AFolderTheRunMadeIsItsOwnEntryInAListingReadBefore) {
  testsupport::TempDir tmp;
  for (const Folding kind : {Folding::None, Folding::KernelNone}) {
    SCOPED_TRACE(nameOf(kind));
    FoldingFolder files(kind);
    const std::string root = tmp.path() + "/" + nameOf(kind);
    for (const char* pre : {"/Pre", "/pre"}) {
      std::filesystem::create_directories(root + pre);
      testsupport::WriteFile(root + pre + "/x", "there");
    }
    for (int i = 0; i < 1100; ++i) testsupport::WriteFile(root + "/e" + std::to_string(i), "");
    DownloadFileBookings bookings;
    // A pair that folds alike: the run's folder is read, 1,100 entries and more.
    ASSERT_FALSE(bookings.keepExisting(files, root + "/Pre/x", root, "Pre/x"));
    ASSERT_FALSE(bookings.keepExisting(files, root + "/pre/x", root, "pre/x"));
    const int listed = files.listings();
    if (kind == Folding::None) {
      EXPECT_GE(listed, 1);
    }
    for (int i = 0; i < 20; ++i) {
      const std::string marker = "m" + std::to_string(i);
      ASSERT_FALSE(makeMarkerFolder(files, root + "/" + marker, nullptr, root, &bookings));
      for (const std::string& rel : {marker + "/y", "new" + std::to_string(i) + "/y"}) {
        EXPECT_FALSE(place(bookings, files, root, rel, rel)) << rel;
      }
    }
    EXPECT_LE(files.listings(), listed + 1);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A key waits only for earlier keys that may reach its file: keys whose
// files fold alike, and a key whose folder folds like an earlier key's file
// ("t/A" and "t/a/x"); and for a folder spelled otherwise, only until it is
// made ("s/A/big" and "s/a/x"). Keys that share a folder spelled alike
// ("q/Σ/x" and "q/Σ/y") never wait, and where no folder of the file system
// folds, no key is entered at all.
TEST(OwnerTurns, AKeyWaitsOnlyForEarlierKeysThatMayReachItsFile) {
  testsupport::TempDir tmp;
  const std::vector<std::string> keys = {
      "p/README", "p/Readme", "p/other", "q/\xce\xa3/x", "q/\xcf\x82/x", "q/\xce\xa3/y", "q/\xcf\x83/x",
      "r/x",      "s/A/big",  "s/a/x",   "s/b/y",        "t/A",          "t/a/x"};
  {
    FoldingFolder files(Folding::KernelNone);
    DownloadFileBookings bookings;
    for (const std::string& key : keys) {
      EXPECT_FALSE(bookings.enter(files, tmp.path() + "/" + key, tmp.path(), false).turn) << key;
    }
  }
  FoldingFolder files(Folding::UpperTable);
  DownloadFileBookings bookings;
  std::map<std::string, std::shared_ptr<DownloadFileBookings::Turn>> t;
  for (const std::string& key : keys) {
    const auto entered = bookings.enter(files, tmp.path() + "/" + key, tmp.path(), false);
    ASSERT_TRUE(entered.turn) << key;
    EXPECT_FALSE(entered.late) << key;
    t[key] = entered.turn;
  }
  const auto ready = [&](const std::string& key) { return bookings.ready(*t[key]); };
  for (const char* key :
       {"p/README", "p/other", "q/\xce\xa3/x", "q/\xce\xa3/y", "r/x", "s/A/big", "s/b/y", "t/A"}) {
    EXPECT_TRUE(ready(key)) << key;
  }
  for (const char* key : {"p/Readme", "q/\xcf\x82/x", "q/\xcf\x83/x", "t/a/x", "s/a/x"}) {
    EXPECT_FALSE(ready(key)) << key;
  }
  // A folder spelled otherwise waits only until the first key made it.
  ASSERT_EQ(::mkdir((tmp.path() + "/s").c_str(), 0700), 0);
  const int s = ::open((tmp.path() + "/s").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(bookings.makeFolder(files, s, tmp.path(), tmp.path() + "/s", "A"));
  ::close(s);
  EXPECT_TRUE(ready("s/a/x"));
  bookings.leave(*t["p/README"]);
  EXPECT_TRUE(ready("p/Readme"));
  // Within a file's keys, each in listing order.
  bookings.leave(*t["q/\xce\xa3/x"]);
  EXPECT_TRUE(ready("q/\xcf\x82/x"));
  EXPECT_FALSE(ready("q/\xcf\x83/x"));
  // A turn dropped unrun leaves.
  t["q/\xcf\x82/x"].reset();
  EXPECT_TRUE(ready("q/\xcf\x83/x"));
  bookings.leave(*t["t/A"]);
  EXPECT_TRUE(ready("t/a/x"));
}

// Keys that reach one file, run by workers in every order: the first key in
// listing order owns it and the others are refused, in the run and in its
// dry run alike, on every folder that joins the spellings; keys that share
// only folders all have their files. Where the folder keeps the spellings
// apart, each key has its own.
TEST(OwnerTurns, TheFirstKeyInListingOrderTakesAFileWhateverTheWorkersOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;  // in listing order
    std::vector<bool> refused;      // where the folder joins the names
  };
  const Case cases[] = {
      {"files", {"p/README", "p/Readme", "p/readme"}, {false, true, true}},
      {"one file below folders", {"s/p/\xce\xa3/x", "s/p/\xcf\x82/x", "s/p/\xcf\x83/x"}, {false, true, true}},
      {"files of their own below folders",
       {"s/p/\xce\xa3/x", "s/p/\xcf\x82/x", "s/p/\xcf\x83/z"},
       {false, true, false}},
      {"folders holding several keys",
       {"p/DIR/a", "p/DIR/b", "p/Dir/a", "p/Dir/c", "p/dir/d"},
       {false, false, true, false, false}},
      {"deep nesting",
       {"p/A/b/C/d/E/f", "p/A/b/y", "p/a/B/c/D/e/f", "p/a/B/c/D/e/g", "p/a/B/x", "p/a/b/c/d/e/F"},
       {false, false, true, false, false, true}},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const Folding kind :
       {Folding::UpperTable, Folding::NumberedAnew, Folding::TrailingDots, Folding::KernelNone}) {
    FoldingFolder files(kind);
    for (const Case& c : cases) {
      std::vector<size_t> order(c.keys.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::vector<std::vector<size_t>> orders = {order, {order.rbegin(), order.rend()}};
      for (unsigned seed = 1; seed <= 4; ++seed) {
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        orders.push_back(order);
      }
      // (Sigmas: not by an ASCII fold.)
      const bool sigmas = c.keys[0].find("\xce\xa3") != std::string::npos;
      const bool joins =
          kind != Folding::KernelNone && (!sigmas || files.key("\xce\xa3") == files.key("\xcf\x83"));
      for (const auto& o : orders) {
        for (const bool dry : {false, true}) {
          SCOPED_TRACE(std::string(nameOf(kind)) + ", " + c.what + (dry ? ", dry run" : "") + ", first " +
                       c.keys[o.front()]);
          const std::string root = tmp.path() + "/" + std::to_string(++n);
          ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
          DownloadFileBookings bookings;
          std::vector<std::shared_ptr<DownloadFileBookings::Turn>> t;
          for (const std::string& key : c.keys)
            t.push_back(bookings.enter(files, root + "/" + key, root, false).turn);
          std::vector<int> refused(c.keys.size(), -1);
          const auto job = [&](size_t i) {
            const std::string& key = c.keys[i];
            return runInTurn(t[i], [&] {
              const assist::Error err = dry ? bookings.plan(files, root + "/" + key, root, key)
                                            : place(bookings, files, root, key, key);
              refused[i] = err ? 1 : 0;
              return err ? Outcome::Failed : Outcome::Done;
            });
          };
          // A key that may go runs here and now; one that must wait runs
          // in a worker of its own, blocked until its turn.
          std::vector<std::thread> waiting;
          for (const size_t i : o) {
            if (!t[i] || bookings.ready(*t[i])) {
              job(i);
            } else {
              waiting.emplace_back(job, i);
            }
          }
          for (std::thread& w : waiting) w.join();
          for (size_t i = 0; i < c.keys.size(); ++i) {
            // A dry run cannot ask about names not there yet: where the
            // file system may join them it refuses what some file system
            // joins, never promising what the run refuses.
            if (dry && !joins && kind != Folding::KernelNone) {
              EXPECT_EQ(refused[i] == 1, c.refused[i]) << c.keys[i];
            } else {
              EXPECT_EQ(refused[i] == 1, joins && c.refused[i]) << c.keys[i];
            }
            // Each key written holds its own bytes in the file its path reaches.
            if (!dry && refused[i] == 0) {
              EXPECT_EQ(testsupport::ReadFile(root + "/" + files.resolvePath(root, c.keys[i])), c.keys[i]);
            }
          }
        }
      }
    }
  }
}

// A file there before the run, which several keys reach: the key that
// spells it as its folder lists it owns it, wherever it is in the listing;
// a key before it runs late, once the listing is done, and so do the later
// keys of that file. Where no key spells it as listed, the first to reach
// it owns it. A folder spelled otherwise than listed is shared.
TEST(OwnerTurns, AFileThereIsTheKeysThatSpellsItAsListedElseTheFirsts) {
  struct Case {
    const char* what;
    std::vector<const char*> there;
    std::vector<std::string> keys;  // in listing order
    std::vector<bool> late;
    std::vector<bool> refused;
  };
  const Case cases[] = {
      {"a key downloaded alone first",
       {"p/\xcf\x83/x"},
       {"p/\xce\xa3/x", "p/\xcf\x82/x", "p/\xcf\x83/x"},
       {true, true, true},
       {true, true, false}},
      {"a folder the user renamed",
       {"photos/a.jpg", "photos/b.jpg"},
       {"Photos/a.jpg", "Photos/b.jpg"},
       {true, true},
       {false, false}},
      {"the listed spelling first", {"README"}, {"README", "Readme"}, {false, false}, {false, true}},
      {"a lone key spelled otherwise", {"readme"}, {"README"}, {true}, {false}},
      {"a trailing dot", {"dir/f"}, {"dir./f", "dir/f"}, {true, true}, {true, false}},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const Folding kind : {Folding::UpperTable, Folding::NumberedAnew, Folding::TrailingDots}) {
    FoldingFolder files(kind);
    for (const Case& c : cases) {
      // Only where the folder joins every spelling of the case.
      bool joined = true;
      for (const std::string& key : c.keys) joined = joined && files.key(key) == files.key(c.keys[0]);
      if (!joined && std::string(c.what) != "a folder the user renamed") continue;
      for (const bool dry : {false, true}) {
        for (const bool update : {false, true}) {
          SCOPED_TRACE(std::string(nameOf(kind)) + ", " + c.what +
                       (dry      ? ", dry run"
                        : update ? ", -u"
                                 : ""));
          const std::string root = tmp.path() + "/" + std::to_string(++n);
          for (const std::string there : c.there) {
            std::filesystem::create_directories(std::filesystem::path(root + "/" + there).parent_path());
            testsupport::WriteFile(root + "/" + there, "there");
          }
          DownloadFileBookings bookings;
          std::vector<DownloadFileBookings::Entered> entered;
          for (const std::string& key : c.keys)
            entered.push_back(bookings.enter(files, root + "/" + key, root, false));
          std::vector<size_t> order;
          for (const bool late : {false, true}) {
            for (size_t i = 0; i < c.keys.size(); ++i) {
              EXPECT_EQ(entered[i].late, c.late[i]) << c.keys[i];
              if (entered[i].late == late) order.push_back(i);
            }
          }
          for (const size_t i : order) {
            const std::string& key = c.keys[i];
            const assist::Error err =
                runInTurn(entered[i].turn,
                          [&] {
                            return (dry      ? bookings.plan(files, root + "/" + key, root, key)
                                    : update ? bookings.keepExisting(files, root + "/" + key, root, key)
                                             : place(bookings, files, root, key, key))
                                       ? Outcome::Failed
                                       : Outcome::Done;
                          }) == Outcome::Failed
                    ? assist::Error::New("refused")
                    : assist::Error();
            EXPECT_EQ(static_cast<bool>(err), c.refused[i]) << key;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace engine
