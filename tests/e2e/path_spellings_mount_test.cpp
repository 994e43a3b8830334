// Folder downloads of keys whose paths differ in spelling only, into real
// mounts, first into an empty folder and then again into the tree the first
// run left (cp -r -f, cp -r -f -u, sync, share-cp -r, a dry run of
// cp -r -f -u, and cp -recover of a run that failed every key): two paths
// are one file only where, at every element spelled otherwise, the folder
// holding it joins the two names, whether by case, by Unicode form, by
// vfat's trailing dots or by an NTFS short name; there one key is refused
// and the file keeps the other's bytes, everywhere else both keys keep a
// file of their own and the run succeeds. Each row asks its mount which
// pairs it joins before its runs. Needs root, /dev/fuse, a loop device and
// the tools of each file system; a row that cannot mount skips.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/transfer_e2e.h"
#include "support/mounts.h"
#include "support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::Mount;

// The mounts of the rows, as bits.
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

// Two paths below a pair's folder. Which mounts join them is the mount's
// answer, asked by each row.
struct SpellingPair {
  const char* label;
  std::string one;  // the earlier key in listing order
  std::string other;
  unsigned cannotHold = 0;  // mounts that refuse one of the names
};

const std::vector<SpellingPair>& Pairs() {
  static const std::vector<SpellingPair> pairs = {
      {"folder case", "Dir/f", "dir/f"},
      {"two folders' case", "A/b/c", "a/B/c"},
      {"e acute folder", "\xc3\x89/n", "\xc3\xa9/n"},
      // Apart even where case folds: a compatibility form, not a case.
      {"circled one folder", "1/n", "\xe2\x91\xa0/n"},
      {"fi ligature folder", "files/n", "\xef\xac\x81les/n"},
      {"cafe NFC/NFD folder", "caf\xc3\xa9/n", "cafe\xcc\x81/n"},
      {"trailing dot", "notes.txt", "notes.txt."},
      // The kernel's vfat drops the trailing dots, and a name that then
      // ends in a space is invalid.
      {"trailing dot and space", "d", "d. .", kOnVfat},
      {"folder's case and trailing dot", "Dotdir/f", "dotdir./f"},
      // Folders and last names both spelled otherwise: one file only where
      // every folder on the way joins its two spellings.
      {"folder and name case", "Dir/F", "dir/f"},
      {"two folders' and name case", "Docs/Img/A.JPG", "docs/img/a.jpg"},
      {"folder case, name case the other way", "A/x", "a/X"},
      // A name whose compatibility form holds a "/" (care of, fullwidth
      // solidus): one element, never the two of the other path.
      {"care of sign and c/o", "c/o", "\xe2\x84\x85"},
      {"fullwidth solidus", "a/b",
       "a\xef\xbc\x8f"
       "b"},
  };
  return pairs;
}

struct MountRow {
  const char* name;
  Mount::Kind kind;
  unsigned bit;
  bool asciiNamesOnly;  // the file system refuses other names
  bool joinsNothing;    // names as made, no fold, no alias: every pair is two files
};

void PrintTo(const MountRow& row, std::ostream* os) {
  *os << row.name;
}

const MountRow kMountRows[] = {
    {"ext4", Mount::kExt4, kOnExt4, false, true},
    {"tmpfs", Mount::kTmpfs, kOnTmpfs, false, true},
    {"ntfs", Mount::kNtfs, kOnNtfs, false, false},
    {"exfat", Mount::kExfat, kOnExfat, false, false},
    {"ntfs_ignore_case", Mount::kNtfsIgnoreCase, kOnNtfsIgnoreCase, false, false},
    {"fusefat", Mount::kFusefat, kOnFusefat, true, false},
    {"azfold", Mount::kFoldAscii, kOnAscii, false, false},
    {"casefold", Mount::kFoldCasefold, kOnCasefold, false, false},
    {"vfatfold", Mount::kFoldVfat, kOnFoldVfat, false, false},
    {"vfat", Mount::kVfat, kOnVfat, false, false},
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

  // A folder download and its failed report.
  struct Download {
    RunResult run;
    std::string failed;
    std::string firstFailed;  // cp -recover: the report of the run it took its items from
  };

  // One run of the folder download `command` of zek://bkt/p/ into `out`
  // (the keys' files below out/p), `extra` options added. "cp -recover"
  // re-runs the report of a cp -r -f whose GETs all failed (nothing
  // written): every key is an item of the re-run.
  //
  // `held`: keys whose GETs the emulator holds until each key of `refused`
  // is refused in the run's failed report (or the run ends), so that those
  // keys are asked while the held keys' files are still the ones before the
  // run.
  Download download(const std::string& command, const std::string& out, const std::string& share,
                    const std::vector<std::string>& extra = {}, const std::vector<std::string>& held = {},
                    const std::vector<std::string>& refusedFirst = {}) {
    fs::remove_all(box_.path(".zektool_output"));
    const std::string from = "zek://bkt/p/";
    std::vector<std::string> args;
    std::string failedFirst;  // the task of the run a re-run takes its items from
    if (command == "sync") {
      args = {"sync", from, out + "/p/"};
    } else if (command == "share-cp -r") {
      args = {"share-cp", share, out, "-r", "-f", std::string("-ac=") + kAccess};
    } else if (command == "cp -recover") {
      emu_.AddRule(R"({"method":"GET","key_prefix":"p/","status":500,"times":-1})");
      std::vector<std::string> failing = {"cp", from, out, "-r", "-f"};
      failing.insert(failing.end(), extra.begin(), extra.end());
      const RunResult first = zek(failing);
      emu_.ClearRules();
      EXPECT_EQ(first.exitCode, 8) << first.out;
      failedFirst = taskIdOf(first.out);
      EXPECT_FALSE(failedFirst.empty()) << first.out;
      args = {"cp", "-recover=" + failedFirst, "-f"};
    } else {
      args = {"cp", from, out, "-r", "-f"};
      if (command.find(" -u") != std::string::npos) args.push_back("-u");
      if (command.ends_with("-dryRun")) args.push_back("-dryRun");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // The run's own report only, not the one a re-run took its items from.
    const auto failedNow = [&] {
      std::string text;
      for (const std::string& path : reports("failed")) {
        if (failedFirst.empty() || !Contains(path, failedFirst)) text += ReadFile(path);
      }
      return text;
    };
    for (const std::string& key : held) {
      emu_.AddRule(nlohmann::json{{"method", "GET"}, {"key", key}, {"hold", "held"}, {"times", -1}}.dump());
    }
    Download d;
    std::atomic<bool> ended = false;
    std::thread run([&] {
      d.run = zek(args);
      ended = true;
    });
    if (!held.empty()) {
      // The report is written in batches, within seconds.
      EXPECT_TRUE(testsupport::WaitFor(
          [&] {
            const std::string text = failedNow();
            return ended ||
                   std::all_of(refusedFirst.begin(), refusedFirst.end(), [&](const std::string& key) {
                     return Contains(text, "[" + key + "] would be written to [");
                   });
          },
          {.within = std::chrono::minutes(3)}));
      EXPECT_EQ(emu_.Control("POST", "gates", R"({"open":"held"})").status, 204);
    }
    run.join();
    emu_.Reset();
    d.failed = failedNow();
    for (const std::string& path : reports("failed")) {
      if (!failedFirst.empty() && Contains(path, failedFirst)) d.firstFailed += ReadFile(path);
    }
    return d;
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
const char* const kLaterRuns[] = {"cp -r -f",    "cp -r -f -u",         "sync",
                                  "share-cp -r", "cp -r -f -u -dryRun", "cp -recover"};

// Whether `command` writes every key's file again, even one up to date.
bool Rewrites(const std::string& command) {
  return command.find(" -u") == std::string::npos && command != "sync";
}

class PathSpellingsTest : public PathSpellingsMountTest, public testing::WithParamInterface<MountRow> {
 protected:
  static std::string folderOf(size_t i) {
    std::string name = i < 10 ? "0" : "";
    name += std::to_string(i);
    return name;
  }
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
// apart, both keys have their own file and nothing is refused, on ext4 and
// tmpfs (which join nothing) at every run. A later run refuses one key of
// a joined pair again, either one (the run's keys go in parallel); a run
// that keeps files as up to date may leave the file as it was. Where the
// mount lists a name otherwise than it was made (lowntfs-3g in lower case,
// vfat without its trailing dots), nothing shows two files kept apart as
// two once both are there: of them one key may be refused, both files left
// as they are.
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

  // The mount's own answer: made under one path, is the other found? And
  // does it list each path, made alone, as spelled?
  std::set<size_t> joinedPairs;
  std::set<size_t> listedOtherwise;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string dir = m.dir() + "/probe/" + folderOf(i);
    std::string why;
    if (!make(dir + "/one", pairs[i].one, &why) || !make(dir + "/other", pairs[i].other, &why)) {
      ADD_FAILURE() << row.name << " cannot make " << pairs[i].label << ": " << why;
      continue;
    }
    struct stat st = {};
    if (::lstat((dir + "/one/" + pairs[i].other).c_str(), &st) == 0) joinedPairs.insert(i);
    if (!listedAsSpelled(dir + "/one", pairs[i].one) || !listedAsSpelled(dir + "/other", pairs[i].other))
      listedOtherwise.insert(i);
  }
  fs::remove_all(m.dir() + "/probe");
  EXPECT_EQ(m.forget(), "");
  if (row.joinsNothing) {
    EXPECT_TRUE(joinedPairs.empty() && listedOtherwise.empty()) << row.name << " joins or lists otherwise";
  }
  const auto joined = [&](size_t i) { return joinedPairs.count(i) != 0; };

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
    const bool keeps = !Rewrites(command);
    const bool rerun = command == "cp -recover";
    const auto [r, failed, firstFailed] = download(first ? "cp -r -f" : command, out, share);
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << row.name << ": " << lost;
    EXPECT_EQ(m.forget(), "");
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
      for (const auto& [path, data] : files) {
        seen += ' ';
        seen += Printable(path);
        seen += "=[";
        seen += data;
        seen += ']';
      }
      if (joined(i)) {
        // Which key of the pair keeps the file may change from one run to
        // the next; the run names the key it refused.
        want[label] = rerun ? "one file, a key refused" : "one file, one key refused";
        const auto holds = [&](bool other) {
          if (files.size() != 1) return false;
          const std::string& data = files.begin()->second;
          const auto was = before.find(i);
          return data == bytesOf(i, other) || (keeps && was != before.end() && data == was->second);
        };
        const bool keptOne = otherRefused && !oneRefused && holds(false);
        const bool keptOther = oneRefused && !otherRefused && holds(true);
        // A file listed as neither key spells it is no key's own: both
        // are refused in a later run, the file left as it was. So in a
        // re-run of both keys' items (its folder made by one key, its name
        // by the other), and where the mount lists names otherwise than
        // they were made (lowntfs-3g in lower case).
        const auto was = before.find(i);
        const bool leftToNeither = (rerun || (!first && listedOtherwise.count(i))) && oneRefused &&
                                   otherRefused && files.size() == 1 && was != before.end() &&
                                   files.begin()->second == was->second;
        got[label] = keptOne || keptOther || leftToNeither ? want[label] : seen;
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

// A file or folder on NTFS that also answers to its DOS short name, as
// Windows gives one, though ntfs-3g lists the long name only: a key spelled
// as that short name reaches the long name's entry, which no fold predicts.
// Whether the short name sorts before the long one or after, for a file
// and for a folder on the way, with one job and with several, the short
// name's key is refused at every run that finds the short name there and
// the long name's file holds its own key's bytes. A run that writes the
// long name's file again would take the short name away with the old file
// (the new file has none): the emulator holds the long name's GET until
// the short name's key is refused. Only a run with one job cannot be held
// so (its one request in flight may be the long name's, whatever the
// listing's order, and the short name's waits for it): there the short
// name may be gone before its key is asked, and the two are files of their
// own.
TEST_F(PathSpellingsMountTest, KeyOfADosShortNameNeverTakesTheLongNamesFile) {
  Mount m;
  if (std::string why = m.mount(Mount::kNtfs, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(Mount::kNtfs) << ": " << why;
  }
  struct Alias {
    const char* label;
    std::string folder;  // below p/
    std::string longName;
    std::string shortName;
    bool isFolder;  // a folder, made before every run, holding the keys' file "x"
  };
  const Alias aliases[] = {
      {"file, long name first", "f1", "LONGFILENAME.TXT", "LONGFI~1.TXT", false},
      {"file, short name first", "f2", "Longfilename.txt", "LONGFI~1.TXT", false},
      {"folder, long name first", "d1", "LONGFOLDERNAME", "LONGFO~1", true},
      {"folder, short name first", "d2", "Longfoldername", "LONGFO~1", true},
  };
  const auto pathOf = [](const Alias& a, bool shortName) {
    return a.folder + "/" + (shortName ? a.shortName : a.longName) + (a.isFolder ? "/x" : "");
  };
  const auto bytesOf = [](const Alias& a, bool shortName) {
    return (shortName ? "the short name's key of " : "the long name's key of ") + a.folder;
  };
  for (const Alias& a : aliases) {
    putKey("p/" + pathOf(a, false), bytesOf(a, false));
    putKey("p/" + pathOf(a, true), bytesOf(a, true));
  }
  putKey("p/other.txt", "a key of its own");
  std::string share;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", kAccess, &share));
  const std::string out = m.dir() + "/out";

  // The tree before a run: the folders with their short names, and after
  // the first run each long name's file up to date, a file's with its
  // short name.
  const auto prepare = [&](bool first) {
    fs::remove_all(out);
    for (const Alias& a : aliases) {
      const std::string dir = out + "/p/" + a.folder;
      fs::create_directories(dir);
      if (!a.isFolder && first) continue;
      const std::string named = dir + "/" + a.longName;
      if (a.isFolder) fs::create_directories(named);
      if (!first) WriteFile(out + "/p/" + pathOf(a, false), bytesOf(a, false));
      ASSERT_EQ(::lsetxattr(named.c_str(), "system.ntfs_dos_name", a.shortName.data(), a.shortName.size(), 0),
                0)
          << std::strerror(errno);
      struct stat st = {};
      ASSERT_EQ(::lstat((dir + "/" + a.shortName).c_str(), &st), 0) << "the short name reaches nothing";
    }
    ASSERT_EQ(tree(out + "/p").size(), first ? 0u : 4u);
  };

  for (const bool oneJob : {true, false}) {
    const std::vector<std::string> jobs =
        oneJob ? std::vector<std::string>{"-j=1"} : std::vector<std::string>{};
    std::vector<std::string> commands = {"first cp -r -f"};
    commands.insert(commands.end(), std::begin(kLaterRuns), std::end(kLaterRuns));
    for (const std::string& command : commands) {
      SCOPED_TRACE(command + (oneJob ? " -j=1" : ""));
      const bool first = command.starts_with("first");
      ASSERT_NO_FATAL_FAILURE(prepare(first));
      // The long names' files are written again only by a rewriting run
      // into the tree the first run left; a file written again has no
      // short name. So the long key's GET waits until the short key is
      // refused. A run of one worker (share-cp, cp -recover with -j=1)
      // takes its keys one after the other: there the long key's file is
      // written again before the short key is asked where the long key
      // comes first (its listing's order, its report's), and the short
      // name then reaches nothing: a file of its own.
      const bool oneWorker = oneJob && (command == "share-cp -r" || command == "cp -recover");
      std::vector<std::string> held;
      std::vector<std::string> shortKeys;
      for (const Alias& a : aliases) {
        if (a.isFolder || first || !Rewrites(command) || oneWorker) continue;
        held.push_back("p/" + pathOf(a, false));
        shortKeys.push_back("p/" + pathOf(a, true));
      }
      const Download d = download(first ? "cp -r -f" : command, out, share, jobs, held, shortKeys);
      const RunResult& r = d.run;
      const std::string& failed = d.failed;
      const auto longFirst = [&](const Alias& a) {
        const std::string longKey = "p/" + pathOf(a, false);
        const std::string shortKey = "p/" + pathOf(a, true);
        if (command == "cp -recover") {
          return d.firstFailed.find(longKey + " --> ") < d.firstFailed.find(shortKey + " --> ");
        }
        return longKey < shortKey;
      };
      if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
      EXPECT_EQ(m.forget(), "");
      // A folder's short name is there at every run.
      EXPECT_EQ(r.exitCode, 8) << r.out;
      std::map<std::string, std::string> want;
      std::map<std::string, std::string> got;
      int refusals = 0;
      for (const Alias& a : aliases) {
        const bool shortRefused = Contains(failed, "[p/" + pathOf(a, true) + "] would be written to [");
        const bool longRefused = Contains(failed, "[p/" + pathOf(a, false) + "] would be written to [");
        refusals += shortRefused ? 1 : 0;
        const std::map<std::string, std::string> files = tree(out + "/p/" + a.folder);
        const std::map<std::string, std::string> longOnly = {{pathOf(a, false).substr(3), bytesOf(a, false)}};
        const std::map<std::string, std::string> both = {{pathOf(a, false).substr(3), bytesOf(a, false)},
                                                         {pathOf(a, true).substr(3), bytesOf(a, true)}};
        const bool refusedAsWanted = shortRefused && !longRefused && files == longOnly;
        const bool twoFiles = !shortRefused && !longRefused && files == both;
        std::string& wanted = want[a.label];
        if (!a.isFolder && (first || (oneWorker && Rewrites(command) && longFirst(a)))) {
          wanted = "two files";
          if (twoFiles) got[a.label] = wanted;
        } else {
          wanted = "the short name's key refused";
          if (refusedAsWanted) got[a.label] = wanted;
        }
        if (!got.count(a.label)) {
          std::string seen = std::string("refused: ") + (shortRefused ? "short " : "") +
                             (longRefused ? "long " : "") + "files:";
          for (const auto& [path, data] : files) seen += " " + path + "=[" + data + "]";
          got[a.label] = seen;
        }
      }
      EXPECT_EQ(got, want) << failed;
      EXPECT_EQ(CountLines(failed, "error message ["), refusals) << failed;
      const bool writes = !command.ends_with("-dryRun");
      EXPECT_EQ(ReadFile(out + "/p/other.txt"), writes ? "a key of its own" : "") << failed;
    }
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The keys of a run refused with the words of a key that would take another
// key's file, among `keys`.
std::set<std::string> RefusedKeys(const std::string& failed, const std::vector<std::string>& keys) {
  std::set<std::string> out;
  for (const std::string& key : keys) {
    if (Contains(failed, "[" + key + "] would be written to [")) out.insert(key);
  }
  return out;
}

// On ntfs-3g a folder's DOS short name may fold like a folder of its own:
// "p/Longfoldername" answers to "LONGFO~1" while "p/longfo~1" is another
// folder. The short name's key is refused in every run, and each folder
// holds its own key's bytes: the short name never passes for the folder it
// folds like.
TEST_F(PathSpellingsMountTest, ADosNameThatFoldsLikeAFolderOfItsOwnIsRefused) {
  Mount m;
  if (std::string why = m.mount(Mount::kNtfs, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(Mount::kNtfs) << ": " << why;
  }
  const std::vector<std::string> keys = {"p/LONGFO~1/x", "p/Longfoldername/x", "p/longfo~1/x"};
  for (const std::string& key : keys) putKey(key, "the key " + key);
  const std::string out = m.dir() + "/out";
  fs::create_directories(out + "/p/Longfoldername");
  const std::string shortName = "LONGFO~1";
  ASSERT_EQ(::lsetxattr((out + "/p/Longfoldername").c_str(), "system.ntfs_dos_name", shortName.data(),
                        shortName.size(), 0),
            0)
      << std::strerror(errno);
  fs::create_directories(out + "/p/longfo~1");
  // The mount as the item has it: the short name reaches the long name's
  // folder, and the folder spelled like it is one of its own.
  struct stat shortSt = {};
  struct stat longSt = {};
  struct stat ownSt = {};
  ASSERT_EQ(::lstat((out + "/p/LONGFO~1").c_str(), &shortSt), 0);
  ASSERT_EQ(::lstat((out + "/p/Longfoldername").c_str(), &longSt), 0);
  ASSERT_EQ(::lstat((out + "/p/longfo~1").c_str(), &ownSt), 0);
  ASSERT_EQ(shortSt.st_ino, longSt.st_ino);
  ASSERT_NE(shortSt.st_ino, ownSt.st_ino);

  for (const char* command : {"cp -r -f", "cp -r -f", "cp -r -f -u", "sync", "cp -r -f -u -dryRun"}) {
    for (const bool oneJob : {true, false}) {
      SCOPED_TRACE(std::string(command) + (oneJob ? " -j=1" : ""));
      const auto [r, failed, firstFailed] =
          download(command, out, "", oneJob ? std::vector<std::string>{"-j=1"} : std::vector<std::string>{});
      if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
      EXPECT_EQ(r.exitCode, 8) << r.out;
      EXPECT_EQ(RefusedKeys(failed, keys), std::set<std::string>{"p/LONGFO~1/x"}) << failed;
      EXPECT_EQ(CountLines(failed, "error message ["), 1) << failed;
      const std::map<std::string, std::string> want = {{"Longfoldername/x", "the key p/Longfoldername/x"},
                                                       {"longfo~1/x", "the key p/longfo~1/x"}};
      EXPECT_EQ(tree(out + "/p"), want);
    }
  }
}

// Keys several to a fold on fuse-exfat, which numbers each spelling anew:
// after a first run, every re-run that keeps files up to date credits each
// file to the key whose spelling the folder lists and refuses the others,
// the same way in each of ten runs; a key with a file of its own (the
// dotless i, the Kelvin sign) is never refused for another's.
TEST_F(PathSpellingsMountTest, TheListedSpellingOwnsItsFileInEveryReRun) {
  Mount m;
  if (std::string why = m.mount(Mount::kExfat, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(Mount::kExfat) << ": " << why;
  }
  const std::vector<std::string> names = {"I", "i", "\xc4\xb1", "\xc4\xb0", "K", "k", "\xe2\x84\xaa",
                                          "A", "a"};
  std::vector<std::string> keys;
  for (const std::string& name : names) {
    keys.push_back("p/" + name);
    putKey(keys.back(), "the key " + name);
  }
  const std::string out = m.dir() + "/out";
  const auto first = download("cp -r -f", out, "", {"-j=1"});
  if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
  ASSERT_EQ(m.forget(), "");
  // The folder's own answer: which spellings it lists, each holding its
  // key's bytes.
  std::set<std::string> listed;
  std::set<std::string> others;
  for (const auto& e : fs::directory_iterator(out + "/p")) listed.insert(e.path().filename().string());
  for (const std::string& name : names) {
    if (!listed.count(name)) others.insert("p/" + name);
  }
  ASSERT_FALSE(others.empty());
  ASSERT_TRUE(listed.count("\xc4\xb1") && listed.count("\xe2\x84\xaa"))
      << "exFAT joins the dotless i or Kelvin";
  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE("re-run " + std::to_string(run));
    const auto [r, failed, firstFailed] = download("cp -r -f -u", out, "", {"-j=1"});
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
    ASSERT_EQ(m.forget(), "");
    EXPECT_EQ(r.exitCode, 8) << r.out;
    EXPECT_EQ(RefusedKeys(failed, keys), others) << failed;
    EXPECT_EQ(CountLines(failed, "error message ["), static_cast<int>(others.size())) << failed;
    // Every listed key is credited with its own file, unchanged.
    const std::string succeed = reportText("succeed");
    for (const std::string& name : listed) {
      EXPECT_EQ(ReadFile(out + "/p/" + name), "the key " + name);
      EXPECT_TRUE(Contains(succeed, "p/" + name + " --> ")) << Printable(name);
    }
  }
}

// A dry run answers as the run will, on fuse-exfat into an empty folder:
// of the keys that reach one file (spelled otherwise in the file, or in a
// folder above it) the first in listing order is promised and written,
// the others refused, by the dry run and the run alike, whatever the
// number of jobs; keys that share only a folder spelled otherwise
// ("p/Dir2/f" and "p/dir2/g") both get their files; the dry run exits as
// the run does and writes nothing; cp and sync alike.
TEST_F(PathSpellingsMountTest, ADryRunRefusesWhatTheRunWillRefuse) {
  Mount m;
  if (std::string why = m.mount(Mount::kExfat, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(Mount::kExfat) << ": " << why;
  }
  // Keys, and those the run refuses: of the keys of one file, every key
  // but the first in listing order, whatever the run's workers do.
  const std::vector<std::string> keys = {"p/Dir/f", "p/Dir2/f", "p/README", "p/Readme",
                                         "p/apart", "p/b/c",    "p/dir/f",  "p/dir2/g"};
  const std::set<std::string> later = {"p/Readme", "p/dir/f"};
  for (const std::string& key : keys) putKey(key, "the key " + key);
  for (const std::string command : {"cp -r -f", "sync", "cp -r -f -j=4"}) {
    SCOPED_TRACE(command);
    const std::string out = m.dir() + "/" + (command == "sync" ? "sync" : command.size() > 8 ? "cp4" : "cp");
    fs::create_directories(out);
    const bool sync = command == "sync";
    const std::vector<std::string> jobs =
        command.ends_with("-j=4") ? std::vector<std::string>{"-j=4"} : std::vector<std::string>{};
    std::vector<std::string> dryExtra = jobs;
    if (sync) dryExtra.push_back("-dryRun");
    const auto dry = download(sync ? "sync" : "cp -r -f -dryRun", out, "", dryExtra);
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
    ASSERT_EQ(m.forget(), "");
    EXPECT_TRUE(fs::is_empty(out)) << "the dry run wrote";
    const auto run = download(sync ? "sync" : "cp -r -f", out, "", jobs);
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
    ASSERT_EQ(m.forget(), "");
    EXPECT_EQ(RefusedKeys(run.failed, keys), later) << run.failed;
    EXPECT_EQ(RefusedKeys(dry.failed, keys), later) << dry.failed;
    for (const std::string& key : keys) {
      if (!later.count(key)) {
        EXPECT_EQ(ReadFile(out + "/" + key), "the key " + key);
      }
    }
    // Both keys' files in the one folder.
    EXPECT_EQ(tree(out + "/p/Dir2").size(), 2u);
    EXPECT_EQ(CountLines(dry.failed, "error message ["), CountLines(run.failed, "error message ["));
    EXPECT_EQ(dry.run.exitCode, run.run.exitCode) << dry.run.out;
    EXPECT_EQ(run.run.exitCode, 8) << run.run.out;
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Keys that reach one file by spellings otherwise, at a folder as much as
// at the file, on fuse-exfat (which joins the Greek sigmas, SS and ss,
// README and Readme, and keeps ß and ẞ apart from them and from each
// other), every object of one size: the first key in listing order owns
// each file, in the first run with one job or several, and every re-run
// (-u, sync, -f) credits exactly the same keys with the same files and
// refuses the others, their bytes on no file; a key whose file is its own
// below folders spelled otherwise (deep in a tree where another branch
// folds like it) is never refused. The dry run into an empty folder
// promises no key the run refuses.
TEST_F(PathSpellingsMountTest, TheFirstKeyInListingOrderOwnsEachEntryInEveryRun) {
  Mount m;
  if (std::string why = m.mount(Mount::kExfat, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(Mount::kExfat) << ": " << why;
  }
  // The mount's own answer about the names the rows rely on.
  const std::string probe = m.dir() + "/probe";
  for (const char* made : {"\xce\xa3", "SS", "README", "\xc3\x9f", "\xe1\xba\x9e"}) {
    fs::create_directories(probe + "/" + made + "/" + made);
  }
  const auto reaches = [&](const std::string& made, const std::string& other) {
    struct stat st = {};
    return ::lstat((probe + "/" + made + "/" + other).c_str(), &st) == 0;
  };
  ASSERT_TRUE(reaches("\xce\xa3", "\xcf\x83") && reaches("\xce\xa3", "\xcf\x82") && reaches("SS", "ss") &&
              reaches("README", "Readme"));
  ASSERT_FALSE(reaches("SS", "\xc3\x9f") || reaches("\xc3\x9f", "\xe1\xba\x9e") ||
               reaches("\xe1\xba\x9e", "\xc3\x9f"));
  fs::remove_all(probe);
  ASSERT_EQ(m.forget(), "");

  // In listing order (bytes): of each entry the first spelling owns it.
  const std::vector<std::string> keys = {
      "p/d/A/b/C/d/E/f", "p/d/A/b/y",  "p/d/a/B/c/D/e/f", "p/d/a/B/c/D/e/g", "p/d/a/B/x",
      "p/d/a/b/c/d/e/F", "p/q/SS/x",   "p/q/ss/x",        "p/q/\xc3\x9f/x",  "p/q/\xe1\xba\x9e/x",
      "p/r/README",      "p/r/Readme", "p/s/\xce\xa3/x",  "p/s/\xcf\x82/x",  "p/s/\xcf\x83/x",
  };
  const std::set<std::string> later = {"p/d/a/B/c/D/e/f", "p/d/a/b/c/d/e/F", "p/q/ss/x",
                                       "p/r/Readme",      "p/s/\xcf\x82/x",  "p/s/\xcf\x83/x"};
  const auto bytesOf = [](const std::string& key) {
    std::string data = "the key " + Printable(key);
    data.resize(48, '.');
    return data;
  };
  for (const std::string& key : keys) putKey(key, bytesOf(key));
  // Each key that owns an entry holds its own bytes, reached by its own
  // spelling, and no refused key's bytes are anywhere.
  const auto check = [&](const std::string& out, const Download& d, bool dry) {
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << lost;
    ASSERT_EQ(m.forget(), "");
    std::set<std::string> refused;
    for (const std::string& key : RefusedKeys(d.failed, keys)) refused.insert(Printable(key));
    std::set<std::string> want;
    for (const std::string& key : later) want.insert(Printable(key));
    EXPECT_EQ(d.run.exitCode, 8) << d.run.out;
    EXPECT_EQ(CountLines(d.failed, "error message ["), static_cast<int>(refused.size())) << d.failed;
    if (dry) {
      // The dry run may take names it cannot ask about for one, never
      // promise a key the run refuses.
      for (const std::string& key : want) EXPECT_TRUE(refused.count(key)) << key;
      return;
    }
    EXPECT_EQ(refused, want) << d.failed;
    // The files hold the owners' bytes, one file each (a key below folders
    // spelled otherwise has its file in the folders listed).
    std::multiset<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out + "/p")) {
      if (e.is_regular_file()) files.insert(ReadFile(e.path().string()));
    }
    std::multiset<std::string> owners;
    for (const std::string& key : keys) {
      if (later.count(key)) continue;
      owners.insert(bytesOf(key));
      EXPECT_EQ(ReadFile(out + "/" + key), bytesOf(key)) << Printable(key);
    }
    EXPECT_EQ(files, owners);
  };
  for (const std::string jobs : {"-j=1", "", "-j=4"}) {
    SCOPED_TRACE("jobs " + jobs);
    const std::string out = m.dir() + "/out" + jobs;
    const std::vector<std::string> extra =
        jobs.empty() ? std::vector<std::string>{} : std::vector<std::string>{jobs};
    if (jobs == "") {
      fs::create_directories(out);
      SCOPED_TRACE("dry run");
      ASSERT_NO_FATAL_FAILURE(check(out, download("cp -r -f -dryRun", out, "", extra), true));
      ASSERT_TRUE(fs::is_empty(out));
    }
    {
      SCOPED_TRACE("first cp -r -f");
      ASSERT_NO_FATAL_FAILURE(check(out, download("cp -r -f", out, "", extra), false));
    }
    for (const char* command : {"cp -r -f -u", "sync", "cp -r -f -u", "cp -r -f"}) {
      SCOPED_TRACE(std::string("re-run ") + command);
      const Download d = download(command, out, "", extra);
      ASSERT_NO_FATAL_FAILURE(check(out, d, false));
      if (std::string(command) != "cp -r -f") {
        // Only the owners are kept, each as its own key.
        const std::string succeed = reportText("succeed");
        for (const std::string& key : keys) {
          EXPECT_EQ(Contains(succeed, key + " --> "), !later.count(key)) << Printable(key);
        }
      }
    }
  }
}

}  // namespace
}  // namespace e2e
