// Folder downloads of keys whose paths differ in spelling only, into real
// mounts, first into an empty folder and then again into the tree the first
// run left (cp -r -f, cp -r -f -u, sync, share-cp -r, and a dry run of
// cp -r -f -u): two paths are one file only where the folder holding the
// element that differs joins the two names, whether by case, by Unicode
// form, by vfat's trailing dots or by an NTFS short name; there one key is
// refused and the file keeps the other's bytes, everywhere else both keys
// keep a file of their own and the run succeeds. Each row asks its mount
// which pairs it joins before its runs. Needs root, /dev/fuse, a loop
// device and the tools of each file system; a row that cannot mount skips.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/transfer_e2e.h"
#include "support/mounts.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::Mount;

// The mounts of the rows, as bits of where a pair is one file.
enum MountBit : unsigned {
  kOnExt4 = 1u << 0,
  kOnTmpfs = 1u << 1,
  kOnNtfs = 1u << 2,
  kOnExfat = 1u << 3,
  kOnNtfsIgnoreCase = 1u << 4,
  kOnFusefat = 1u << 5,
  kOnAscii = 1u << 6,
  kOnCasefold = 1u << 7,
  kOnFoldVfat = 1u << 8,
  kOnVfat = 1u << 9,
};

// Two paths below a pair's folder, and where they are one file.
struct SpellingPair {
  const char* label;
  std::string one;  // the earlier key in listing order
  std::string other;
  unsigned joinedOn;
  unsigned cannotHold = 0;  // mounts that refuse one of the names
};

// What joins where was asked of this machine's mounts (the kernel's vfat
// from its source: it drops trailing dots, and a name that then ends in a
// space is invalid); each row asks again.
const std::vector<SpellingPair>& Pairs() {
  constexpr unsigned kAsciiCase =
      kOnExfat | kOnNtfsIgnoreCase | kOnFusefat | kOnAscii | kOnCasefold | kOnFoldVfat | kOnVfat;
  static const std::vector<SpellingPair> pairs = {
      {"folder case", "Dir/f", "dir/f", kAsciiCase},
      {"two folders' case", "A/b/c", "a/B/c", kAsciiCase},
      {"e acute folder", "\xc3\x89/n", "\xc3\xa9/n", kOnExfat | kOnNtfsIgnoreCase | kOnCasefold},
      // Apart even where case folds: a compatibility form, not a case.
      {"circled one folder", "1/n", "\xe2\x91\xa0/n", 0},
      {"fi ligature folder", "files/n", "\xef\xac\x81les/n", kOnCasefold},
      {"cafe NFC/NFD folder", "caf\xc3\xa9/n", "cafe\xcc\x81/n", kOnCasefold},
      {"trailing dot", "notes.txt", "notes.txt.", kOnFoldVfat | kOnVfat},
      {"trailing dot and space", "d", "d. .", kOnFoldVfat, kOnVfat},
      {"folder's case and trailing dot", "Dotdir/f", "dotdir./f", kOnFoldVfat | kOnVfat},
  };
  return pairs;
}

struct MountRow {
  const char* name;
  Mount::Kind kind;
  unsigned bit;
  bool asciiNamesOnly;  // the file system refuses other names
};

void PrintTo(const MountRow& row, std::ostream* os) {
  *os << row.name;
}

const MountRow kMountRows[] = {
    {"ext4", Mount::kExt4, kOnExt4, false},
    {"tmpfs", Mount::kTmpfs, kOnTmpfs, false},
    {"ntfs", Mount::kNtfs, kOnNtfs, false},
    {"exfat", Mount::kExfat, kOnExfat, false},
    {"ntfs_ignore_case", Mount::kNtfsIgnoreCase, kOnNtfsIgnoreCase, false},
    {"fusefat", Mount::kFusefat, kOnFusefat, true},
    {"azfold", Mount::kFoldAscii, kOnAscii, false},
    {"casefold", Mount::kFoldCasefold, kOnCasefold, false},
    {"vfatfold", Mount::kFoldVfat, kOnFoldVfat, false},
    {"vfat", Mount::kVfat, kOnVfat, false},
};

const char kAccess[] = "Qz7kP2";

// Text with its bytes beyond ASCII as %NN, so that a failure prints each
// outcome on one line.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class PathSpellingsMountTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"maxRetryCount", "0"},
                 {"showProgressBar", "false"},
                 {"shareKeyPrefix", "e2e-share-key-prefix-26byt"},
                 {"shareIv", "e2e-share-iv-16b"},
                 {"shareServerUrl", "share.test.invalid/"}});
  }

  void putKey(const std::string& key, const std::string& data) { put("bkt", EscapeKey(key), data); }

  // One run of the folder download `command` of zek://bkt/p/ into `out`
  // (the keys' files below out/p), its reports alone in the output folder.
  RunResult download(const std::string& command, const std::string& out, const std::string& share) {
    fs::remove_all(box_.path(".zektool_output"));
    const std::string from = "zek://bkt/p/";
    if (command == "sync") return zek({"sync", from, out + "/p/"});
    if (command == "share-cp -r")
      return zek({"share-cp", share, out, "-r", "-f", std::string("-ac=") + kAccess});
    std::vector<std::string> args = {"cp", from, out, "-r", "-f"};
    if (command.find(" -u") != std::string::npos) args.push_back("-u");
    if (command.ends_with("-dryRun")) args.push_back("-dryRun");
    return zek(args);
  }

  // Whether the failed report refuses `key` with the words of a key that
  // would take another key's file.
  static bool refused(const std::string& failed, const std::string& key) {
    int n = 0;
    for (const std::string& line : assist::Split(failed, "\n")) {
      n += Contains(line, "[" + key + "] would be written to [") &&
           Contains(line, "], the file of another key");
    }
    return n == 1;
  }
};

// The commands run into the tree a first cp -r -f left.
const char* const kLaterRuns[] = {"cp -r -f", "cp -r -f -u", "sync", "share-cp -r", "cp -r -f -u -dryRun"};

class PathSpellingsTest : public PathSpellingsMountTest, public testing::WithParamInterface<MountRow> {
 protected:
  static std::string folderOf(size_t i) { return "0" + std::to_string(i); }
  static std::string bytesOf(size_t i, bool other) {
    return (other ? "the later key of pair " : "key ") + std::to_string(i);
  }
  static bool ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }
  // Makes a file at `path` below `dir`, its folders first; false with the
  // reason when the mount refuses.
  static bool make(const std::string& dir, const std::string& path, std::string* why) {
    std::error_code ec;
    fs::create_directories(fs::path(dir + "/" + path).parent_path(), ec);
    const int fd = ::open((dir + "/" + path).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    *why = ec ? ec.message() : std::strerror(errno);
    return false;
  }
  // Whether each element of `path` is listed as spelled by its folder.
  static bool listedAsSpelled(const std::string& dir, const std::string& path) {
    std::string at = dir;
    for (const auto& element : fs::path(path)) {
      std::set<std::string> names;
      std::error_code ec;
      for (auto it = fs::directory_iterator(at, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
      if (!names.count(element.string())) return false;
      at += "/" + element.string();
    }
    return true;
  }
};

// Each pair × each mount × each command: where the mount takes the two
// paths for one file, exactly one key of the pair is refused with the
// words of a key that would take another key's file, the one file holds
// the bytes of the other key, and the run exits 8; where it keeps them
// apart, both keys have their own file and nothing is refused. A later run
// refuses one key of a joined pair again, either one (the run's keys go in
// parallel); a run that keeps files as up to date may leave the file as it
// was. Where the mount lists a name otherwise than it was made (lowntfs-3g
// in lower case, vfat without its trailing dots), nothing shows two files
// kept apart as two once both are there: of them one key may be refused,
// both files left as they are.
TEST_P(PathSpellingsTest, KeysArePlacedAsTheFoldersJoinTheirNames) {
  const MountRow& row = GetParam();
  Mount m;
  if (std::string why = m.mount(row.kind, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(row.kind) << ": " << why;
  }
  std::vector<SpellingPair> pairs;
  for (const SpellingPair& pair : Pairs()) {
    if ((pair.cannotHold & row.bit) || (row.asciiNamesOnly && !(ascii(pair.one) && ascii(pair.other))))
      continue;
    pairs.push_back(pair);
  }
  const auto joined = [&](size_t i) { return (pairs[i].joinedOn & row.bit) != 0; };

  // The mount's own answer: made under one path, is the other found? And
  // does it list each path, made alone, as spelled?
  std::set<size_t> listedOtherwise;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string dir = m.dir() + "/probe/" + folderOf(i);
    std::string why;
    if (!make(dir + "/one", pairs[i].one, &why) || !make(dir + "/other", pairs[i].other, &why)) {
      ADD_FAILURE() << row.name << " cannot make " << pairs[i].label << ": " << why;
      continue;
    }
    struct stat st = {};
    const bool found = ::lstat((dir + "/one/" + pairs[i].other).c_str(), &st) == 0;
    EXPECT_EQ(found, joined(i)) << row.name << (found ? " joins " : " keeps apart ") << pairs[i].label
                                << ": the table says otherwise";
    if (!listedAsSpelled(dir + "/one", pairs[i].one) || !listedAsSpelled(dir + "/other", pairs[i].other))
      listedOtherwise.insert(i);
  }
  fs::remove_all(m.dir() + "/probe");

  for (size_t i = 0; i < pairs.size(); ++i) {
    putKey("p/" + folderOf(i) + "/" + pairs[i].one, bytesOf(i, false));
    putKey("p/" + folderOf(i) + "/" + pairs[i].other, bytesOf(i, true));
  }
  std::string share;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", kAccess, &share));

  const std::string out = m.dir() + "/out";
  std::vector<std::string> commands = {"first cp -r -f"};
  commands.insert(commands.end(), std::begin(kLaterRuns), std::end(kLaterRuns));
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const bool first = command.starts_with("first");
    // A joined pair's one file before the run: what it holds. A run that
    // keeps a file as up to date (-u, sync, a dry run) leaves it so.
    std::map<size_t, std::string> before;
    for (size_t i = 0; i < pairs.size() && !first; ++i) {
      if (!joined(i)) continue;
      const std::map<std::string, std::string> files = tree(out + "/p/" + folderOf(i));
      if (files.size() == 1) before[i] = files.begin()->second;
    }
    const bool keeps = command.find(" -u") != std::string::npos || command == "sync";
    const RunResult r = download(first ? "cp -r -f" : command, out, share);
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << row.name << ": " << lost;
    testsupport::ForgetCaches();
    const std::string failed = reportText("failed");
    const int refusals = CountLines(failed, "] would be written to [");
    EXPECT_EQ(refusals, CountLines(failed, "error message [")) << failed;
    EXPECT_EQ(r.exitCode, refusals ? 8 : 0) << r.out;
    // Each pair's outcome, said the same way for what was wanted and what
    // came, so that one comparison shows every pair.
    std::map<std::string, std::string> want;
    std::map<std::string, std::string> got;
    int pairRefusals = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string label = folderOf(i) + " " + pairs[i].label;
      const std::string prefix = "p/" + folderOf(i) + "/";
      const bool oneRefused = refused(failed, prefix + pairs[i].one);
      const bool otherRefused = refused(failed, prefix + pairs[i].other);
      pairRefusals += (oneRefused ? 1 : 0) + (otherRefused ? 1 : 0);
      const std::map<std::string, std::string> files = tree(out + "/" + prefix);
      std::string seen = std::string("refused: ") + (oneRefused ? "earlier " : "") +
                         (otherRefused ? "later " : "") + "files:";
      for (const auto& [path, data] : files) seen += " " + Printable(path) + "=[" + data + "]";
      if (joined(i)) {
        // Which key of the pair keeps the file may change from one run to
        // the next; the run names the key it refused.
        want[label] = "one file, one key refused";
        const auto holds = [&](bool other) {
          if (files.size() != 1) return false;
          const std::string& data = files.begin()->second;
          const auto was = before.find(i);
          return data == bytesOf(i, other) || (keeps && was != before.end() && data == was->second);
        };
        const bool keptOne = otherRefused && !oneRefused && holds(false);
        const bool keptOther = oneRefused && !otherRefused && holds(true);
        got[label] = keptOne || keptOther ? want[label] : seen;
      } else {
        // Kept apart, but listed otherwise than spelled: once both files
        // are there, nothing shows that the two are files of their own.
        const bool unproven = !first && listedOtherwise.count(i);
        want[label] = unproven ? "two files, at most one key refused" : "two files";
        // Read by their spellings: the folder may list them otherwise.
        const std::string dir = out + "/" + prefix;
        const bool both = files.size() == 2 && ReadFile(dir + pairs[i].one) == bytesOf(i, false) &&
                          ReadFile(dir + pairs[i].other) == bytesOf(i, true);
        const bool refusalsAsWanted = unproven ? !(oneRefused && otherRefused) : !oneRefused && !otherRefused;
        got[label] = both && refusalsAsWanted ? want[label] : seen;
      }
    }
    EXPECT_EQ(got, want) << failed << reportText("succeed");
    EXPECT_EQ(refusals, pairRefusals) << "a refusal of no pair's key:\n" << failed;
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, PathSpellingsTest, testing::ValuesIn(kMountRows),
                         [](const testing::TestParamInfo<MountRow>& info) { return info.param.name; });

// A file on NTFS that also answers to its DOS short name, as Windows gives
// one: a key spelled as that short name reaches the other key's file, which
// no fold predicts. The key of the short name is refused and the long
// name's file keeps its key's bytes, whether the run keeps it as up to date
// or writes it again; with no short name there (the first run), the two
// keys are two files.
TEST_F(PathSpellingsMountTest, KeyOfADosShortNameNeverTakesTheLongNamesFile) {
  Mount m;
  if (std::string why = m.mount(Mount::kNtfs, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(Mount::kNtfs) << ": " << why;
  }
  const std::string kLong = "LONGFILENAME.TXT";
  const std::string kShort = "LONGFI~1.TXT";
  putKey("p/" + kLong, "the long name's key");
  putKey("p/" + kShort, "the short name");
  putKey("p/other.txt", "a key of its own");
  std::string share;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", kAccess, &share));
  const std::string out = m.dir() + "/out";
  const std::map<std::string, std::string> all = {
      {kLong, "the long name's key"}, {kShort, "the short name"}, {"other.txt", "a key of its own"}};

  {
    SCOPED_TRACE("first cp -r -f");
    const RunResult r = download("cp -r -f", out, share);
    EXPECT_EQ(r.exitCode, 0) << r.out << reportText("failed");
    EXPECT_EQ(tree(out + "/p"), all);
  }
  for (const std::string command : kLaterRuns) {
    SCOPED_TRACE(command);
    // The long name's file, up to date with its key, with the short name
    // Windows would give it.
    fs::remove_all(out);
    fs::create_directories(out + "/p");
    const std::string file = out + "/p/" + kLong;
    WriteFile(file, "the long name's key");
    ASSERT_EQ(::lsetxattr(file.c_str(), "system.ntfs_dos_name", kShort.data(), kShort.size(), 0), 0)
        << std::strerror(errno);
    struct stat st = {};
    ASSERT_EQ(::lstat((out + "/p/" + kShort).c_str(), &st), 0) << "the short name reaches no file";
    ASSERT_EQ(tree(out + "/p").size(), 1u);

    const RunResult r = download(command, out, share);
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
    const std::string failed = reportText("failed");
    const std::map<std::string, std::string> files = tree(out + "/p");
    std::map<std::string, std::string> want = {{kLong, all.at(kLong)}};
    if (!command.ends_with("-dryRun")) want["other.txt"] = all.at("other.txt");
    // A run that writes the long name's file again may take the short
    // name away with the old file before the other key asks for it: then
    // the two are files of their own.
    const bool rewrites = command.find(" -u") == std::string::npos && command != "sync";
    if (rewrites && r.exitCode == 0) {
      EXPECT_EQ(files, all) << failed;
      continue;
    }
    EXPECT_EQ(r.exitCode, 8) << r.out;
    EXPECT_TRUE(refused(failed, "p/" + kShort)) << failed;
    EXPECT_EQ(CountLines(failed, "error message ["), 1) << failed;
    EXPECT_EQ(files, want);
  }
}

}  // namespace
}  // namespace e2e
