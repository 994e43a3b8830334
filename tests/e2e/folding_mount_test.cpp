// Folder downloads into real file systems that fold names (exFAT through
// FUSE, NTFS through FUSE with ignore_case, FAT through fusefat, and foldfs,
// the tests' own FUSE pass-through, folding A-Z only or as casefold folders
// do) and into ext4, each mounted for the test: two keys whose names the
// file system takes for one file never share it, two names it keeps apart
// are two files, and two overlapping runs into one folder make no unique
// key fail. Needs root, /dev/fuse, a loop device and the tools of each file
// system; a case that cannot mount says why and is skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/transfer_e2e.h"
#include "support/mounts.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kComposed = "caf\xc3\xa9";
const std::string kDecomposed = "cafe\xcc\x81";

using testsupport::Mount;

class FoldingMountTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"maxRetryCount", "0"},
                 {"showProgressBar", "false"},
                 {"shareKeyPrefix", "e2e-share-key-prefix-26byt"},
                 {"shareIv", "e2e-share-iv-16b"},
                 {"shareServerUrl", "share.test.invalid/"}});
  }

  // A mount of `kind` below the sandbox; false (the reason kept for the
  // skip) when it cannot be made.
  bool mounted(Mount& m, Mount::Kind kind, const std::string& name) {
    const std::string why = m.mount(kind, box_.path("fs-" + name));
    if (why.empty()) return true;
    skipped_ += std::string(Mount::nameOf(kind)) + ": " + why + "; ";
    return false;
  }
  // After the cases: a test none of whose cases could mount is skipped.
  void skipWhenNoneRan(int ran) {
    if (ran == 0) GTEST_SKIP() << skipped_;
    if (!skipped_.empty()) std::printf("not mounted: %s\n", skipped_.c_str());
  }

  std::string skipped_;
};

// Keys whose names the file system folds to one: one of them is refused
// with the words of a key that would take another key's file, and the file
// holds the other's bytes; names it keeps apart (exFAT and NTFS keep the
// composed and decomposed forms apart) each keep a file of their own. A
// file there before the run (-u, sync), with a second link, is the key's
// whose spelling the folder lists.
TEST_F(FoldingMountTest, KeysTheFileSystemFoldsNeverShareAFile) {
  struct Case {
    const char* name;
    Mount::Kind kind;
    const char* command;  // "cp", "share-cp" or "sync"
    bool update;          // -u, with a local "readme" up to date as README's, linked twice
  };
  const Case cases[] = {
      {"exfat-cp", Mount::kExfat, "cp", false},
      {"exfat-share-cp", Mount::kExfat, "share-cp", false},
      {"ntfs-cp", Mount::kNtfsIgnoreCase, "cp", false},
      {"ntfs-update", Mount::kNtfsIgnoreCase, "cp", true},
      {"ntfs-sync", Mount::kNtfsIgnoreCase, "sync", true},
  };
  put("bkt", "p/Readme", "first spelling");
  put("bkt", "p/README", "second spelling!");
  put("bkt", "p/" + kComposed, "composed");
  put("bkt", "p/" + kDecomposed, "decomposed");
  put("bkt", "h/README", "kept");
  put("bkt", "h/readme", "a longer object");
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", "Qz7kP2", &code));
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m;
    if (!mounted(m, c.kind, c.name)) continue;
    ++ran;
    fs::remove_all(box_.path(".zektool_output"));
    const std::string out = m.dir() + "/out";
    RunResult r;
    std::map<std::string, std::string> want;
    if (c.update) {
      // An up-to-date copy of h/README, spelled "readme", with a backup link.
      fs::create_directories(out + "/h");
      WriteFile(out + "/h/readme", "kept");
      ASSERT_EQ(::link((out + "/h/readme").c_str(), (m.dir() + "/backup").c_str()), 0);
      const std::string prefix = "zek://bkt/h/";
      r = std::string(c.command) == "sync" ? zek({"sync", prefix, out + "/h/"})
                                           : zek({"cp", prefix, out, "-r", "-f", "-u"});
      EXPECT_EQ(m.forget(), "");
      // The folder lists the file as "readme": that key's own, written
      // anew with its bytes (the backup link keeps the old ones), and the
      // key that reaches it under another spelling is refused.
      EXPECT_EQ(ReadFile(out + "/h/readme"), "a longer object");
      EXPECT_EQ(ReadFile(m.dir() + "/backup"), "kept");
      EXPECT_EQ(tree(out).size(), 1u);
      EXPECT_TRUE(Contains(reportText("failed"), "[h/README] would be written to [")) << reportText("failed");
    } else {
      r = std::string(c.command) == "share-cp" ? zek({"share-cp", code, out, "-r", "-f", "-ac=Qz7kP2"})
                                               : zek({"cp", "zek://bkt/p/", out, "-r", "-f"});
      EXPECT_EQ(m.forget(), "");
      const std::map<std::string, std::string> files = tree(out);
      EXPECT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
      EXPECT_EQ(files.at("p/" + kComposed), "composed");
      EXPECT_EQ(files.at("p/" + kDecomposed), "decomposed");
      // The one file of Readme and README holds the bytes of the key that kept it.
      const std::string failed = reportText("failed");
      const bool firstKept = Contains(failed, "/p/README --> ");
      EXPECT_NE(firstKept, Contains(failed, "/p/Readme --> ")) << failed;
      EXPECT_EQ(ReadFile(out + "/p/readme"), firstKept ? "first spelling" : "second spelling!");
    }
    EXPECT_EQ(r.exitCode, 8) << r.out;
    const std::string failed = reportText("failed");
    EXPECT_EQ(CountLines(failed, "], the file of another key"), 1) << failed;
  }
  skipWhenNoneRan(ran);
}

// Two runs of the same keys into one folder at once. Where the folder
// folds names, each run refuses at most one key of the folding pair and
// nothing else, the one file holding one key's bytes; on ext4, whose freed
// inode numbers go to the other run's new files, every key of both runs is
// downloaded.
TEST_F(FoldingMountTest, OverlappingRunsIntoOneFolder) {
  struct Case {
    const char* name;
    Mount::Kind kind;
    int exitCode;
    int refusedEach;
  };
  const Case cases[] = {
      {"ntfs", Mount::kNtfsIgnoreCase, 8, 1},
      {"ext4", Mount::kExt4, 0, 0},
  };
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 20; ++i)
    objects["h/k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "key " + std::to_string(i);
  objects["h/README"] = "upper";
  objects["h/readme"] = "lower case";
  for (const auto& [key, data] : objects) put("bkt", key, data);
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m;
    if (!mounted(m, c.kind, c.name)) continue;
    ++ran;
    const std::string out = m.dir() + "/out";
    RunResult runs[2];
    {
      std::thread other([&] { runs[1] = zek({"cp", "zek://bkt/h/", out, "-r", "-f", "-j=4"}); });
      runs[0] = zek({"cp", "zek://bkt/h/", out, "-r", "-f", "-j=4"});
      other.join();
    }
    for (const RunResult& r : runs) {
      // Where the folder lists names in lower case, a run may find the
      // other run's file at a key's own listed name in place of the file
      // it put there, and take it for that key's: at most one key of the
      // pair is refused.
      const int refusals = std::regex_search(r.out, std::regex("Failed count: +1 ")) ? 1 : 0;
      EXPECT_LE(refusals, c.refusedEach) << r.out;
      EXPECT_EQ(r.exitCode, refusals ? 8 : 0) << r.out;
      EXPECT_TRUE(std::regex_search(r.out, std::regex("Failed count: +" + std::to_string(refusals) + " ")))
          << r.out << reportText("failed");
      EXPECT_TRUE(
          std::regex_search(r.out, std::regex("Succeed count: +" + std::to_string(22 - refusals) + " ")))
          << r.out;
    }
    const std::map<std::string, std::string> files = tree(out);
    for (const auto& [key, data] : objects) {
      if (c.refusedEach && (key == "h/README" || key == "h/readme")) continue;
      EXPECT_EQ(files.count(key) ? files.at(key) : "(none)", data) << key;
    }
    EXPECT_EQ(files.size(), c.refusedEach ? 21u : 22u) << ::testing::PrintToString(files);
    if (c.refusedEach) {
      const std::string one = files.count("h/README")   ? files.at("h/README")
                              : files.count("h/readme") ? files.at("h/readme")
                                                        : "";
      EXPECT_TRUE(one == objects.at("h/README") || one == objects.at("h/readme")) << one;
    }
  }
  skipWhenNoneRan(ran);
}

// The folders of the pair table below, as bits of what folds where.
enum FolderBit : unsigned {
  kOnExfat = 1,
  kOnNtfs = 2,
  kOnFusefat = 4,
  kOnAscii = 8,
  kOnCasefold = 16,
};

struct NamePair {
  const char* label;
  std::string one;
  std::string other;
  unsigned foldsOn;  // the folders that take the two names for one file
};

// Pairs of names, and where they are one file. What folds where was asked
// of this machine's mounts; each row asks again before its runs.
const std::vector<NamePair>& NamePairs() {
  constexpr unsigned kUpperCaseTables = kOnExfat | kOnNtfs;
  constexpr unsigned kEveryFolder = kOnExfat | kOnNtfs | kOnFusefat | kOnAscii | kOnCasefold;
  static const std::vector<NamePair> pairs = {
      {"README/readme", "README", "readme", kEveryFolder},
      // Two spellings whose 32-bit digests of the path as it is agreed for
      // one destination: a writer of the bucket can aim at short digests.
      {"crafted pair", "CoLLidiNGNAMeSFOrprobe7x", "ColLIdingnAmEsFoRprobe7x", kEveryFolder},
      {"e acute", "\xc3\xa9", "\xc3\x89", kUpperCaseTables | kOnCasefold},
      {"roman numeral one", "\xe2\x85\xa0", "\xe2\x85\xb0", kUpperCaseTables | kOnCasefold},
      {"circled A", "\xe2\x92\xb6", "\xe2\x93\x90", kUpperCaseTables | kOnCasefold},
      {"Georgian An", "\xe1\x82\xa0", "\xe2\xb4\x80", kUpperCaseTables | kOnCasefold},
      {"Coptic Alfa", "\xe2\xb2\x80", "\xe2\xb2\x81", kUpperCaseTables | kOnCasefold},
      {"Cyrillic Zemlya", "\xea\x99\x80", "\xea\x99\x81", kOnNtfs | kOnCasefold},
      {"turned A", "\xe2\xb1\xaf", "\xc9\x90", kOnNtfs | kOnCasefold},
      {"final sigma", "\xcf\x82", "\xcf\x83", kOnExfat | kOnCasefold},
      {"Kelvin sign", "\xe2\x84\xaa", "k", kOnCasefold},
      {"Angstrom sign/a ring", "\xe2\x84\xab", "\xc3\xa5", kOnCasefold},
      {"Angstrom sign/A ring", "\xe2\x84\xab", "\xc3\x85", kOnCasefold},
      {"Ohm sign", "\xe2\x84\xa6", "\xcf\x89", kOnCasefold},
      {"Dz title/lower", "\xc7\x85", "\xc7\x86", kOnCasefold},
      {"DZ upper/title", "\xc7\x84", "\xc7\x85", kOnCasefold},
      {"long s", "\xc5\xbf", "s", kOnCasefold},
      {"sharp s/ss", "\xc3\x9f", "ss", kOnCasefold},
      {"sharp s/capital", "\xc3\x9f", "\xe1\xba\x9e", kOnCasefold},
      {"ff ligature", "\xef\xac\x80", "ff", kOnCasefold},
      {"micro sign", "\xc2\xb5", "\xce\xbc", kOnCasefold},
      {"Cherokee A", "\xe1\x8e\xa0", "\xea\xad\xb0", kOnCasefold},
      {"Deseret Long I", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", kOnCasefold},
      {"Adlam Alif", "\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2", kOnCasefold},
      {"Hangul NFC/NFD", "\xed\x95\x9c", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", kOnCasefold},
      {"cafe NFC/NFD", kComposed, kDecomposed, kOnCasefold},
      // Forms whose 16-bit case digests agreed.
      {"cafe-48861 NFC/NFD", kComposed + "-48861", kDecomposed + "-48861", kOnCasefold},
      {"dotless i", "\xc4\xb1", "I", 0},
      {"fullwidth A", "\xef\xbc\xa1", "a", 0},
  };
  return pairs;
}

struct FolderRow {
  const char* name;
  Mount::Kind kind;
  unsigned bit;         // 0: folds no pair
  bool asciiNamesOnly;  // the file system refuses other names
};

void PrintTo(const FolderRow& row, std::ostream* os) {
  *os << row.name;
}

const FolderRow kFolderRows[] = {
    {"exfat", Mount::kExfat, kOnExfat, false},
    {"ntfs", Mount::kNtfsIgnoreCase, kOnNtfs, false},
    {"fusefat", Mount::kFusefat, kOnFusefat, true},
    // A-Z only, as vfat with utf8 over a single-byte character set folds.
    {"azfold", Mount::kFoldAscii, kOnAscii, false},
    // Full case folding of canonical forms, as ext4 and tmpfs casefold.
    {"casefold", Mount::kFoldCasefold, kOnCasefold, false},
    {"ext4", Mount::kExt4, 0, false},
};

class FoldingPairsTest : public FoldingMountTest, public testing::WithParamInterface<FolderRow> {
 protected:
  // The pairs this folder can hold, the earlier key first in listing order.
  static std::vector<NamePair> pairsFor(const FolderRow& row) {
    std::vector<NamePair> out;
    for (NamePair pair : NamePairs()) {
      const auto ascii = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      };
      if (row.asciiNamesOnly && !(ascii(pair.one) && ascii(pair.other))) continue;
      if (pair.other < pair.one) std::swap(pair.one, pair.other);
      out.push_back(pair);
    }
    return out;
  }
  static std::string folderOf(size_t i) { return (i < 10 ? "0" : "") + std::to_string(i); }
  // The entries of a folder, "." and ".." left out.
  static int entries(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
};

// Every pair of names × each folder: where the folder takes the two names
// for one file, one key of the pair is refused with the words of a key that
// would take another key's file and the file holds the other key's bytes;
// where the folder keeps them apart, each key has a file of its own and the
// run succeeds. For cp -r, share-cp -r, and -u and sync where a file is kept
// as up to date: the earlier spelling's, or (where the folder keeps the pair
// apart) both spellings', unless the folder lists names otherwise than
// spelled: then a key may be taken for the other's, both files left as
// they are. Before its
// runs, the row asks the mounted folder about each pair and fails where
// the folder answers otherwise than the table says.
TEST_P(FoldingPairsTest, EachPairIsOneFileOrTwoAsTheFolderAnswers) {
  const FolderRow& row = GetParam();
  Mount m;
  if (std::string why = m.mount(row.kind, box_.path("fs")); !why.empty()) {
    GTEST_SKIP() << Mount::nameOf(row.kind) << ": " << why;
  }
  const std::vector<NamePair> pairs = pairsFor(row);
  const auto folds = [&](const NamePair& pair) { return (pair.foldsOn & row.bit) != 0; };

  // The mount's own answer: made under one spelling, is the other found?
  std::set<size_t> listedOtherwise;
  std::set<size_t> joinedListedOtherwise;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string dir = m.dir() + "/probe/" + folderOf(i);
    fs::create_directories(dir);
    const int fd = ::open((dir + "/" + pairs[i].one).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      ADD_FAILURE() << row.name << " cannot make " << pairs[i].label << ": " << std::strerror(errno);
      continue;
    }
    ::close(fd);
    struct stat st = {};
    const bool found = ::lstat((dir + "/" + pairs[i].other).c_str(), &st) == 0;
    EXPECT_EQ(found, folds(pairs[i])) << row.name << (found ? " folds " : " keeps apart ") << pairs[i].label
                                      << ": the table says otherwise";
    if (found) {
      // Joined: does the folder list the one name as it was made?
      std::set<std::string> listed;
      for (const auto& entry : fs::directory_iterator(dir)) listed.insert(entry.path().filename().string());
      if (!listed.count(pairs[i].one)) joinedListedOtherwise.insert(i);
      continue;
    }
    // Kept apart: does the folder list both names as they are spelled? A
    // folder that lists names otherwise (lowntfs-3g lists them in lower
    // case) cannot show a run that two files already there are two.
    const int other = ::open((dir + "/" + pairs[i].other).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (other < 0) {
      ADD_FAILURE() << row.name << " cannot make " << pairs[i].label << ": " << std::strerror(errno);
      continue;
    }
    ::close(other);
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir)) listed.insert(entry.path().filename().string());
    if (!listed.count(pairs[i].one) || !listed.count(pairs[i].other)) listedOtherwise.insert(i);
  }
  fs::remove_all(m.dir() + "/probe");

  const auto bytesOf = [](size_t i, bool other) {
    return (other ? "the later key of pair " : "key ") + std::to_string(i);
  };
  int folding = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    put("bkt", "p/" + folderOf(i) + "/" + pairs[i].one, bytesOf(i, false));
    put("bkt", "p/" + folderOf(i) + "/" + pairs[i].other, bytesOf(i, true));
    folding += folds(pairs[i]) ? 1 : 0;
  }
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", "Qz7kP2", &code));

  enum Local { kNone, kEarlier, kBoth };
  struct Run {
    const char* name;
    Local local;  // the files there before the run, each up to date
  };
  const Run runs[] = {
      {"cp", kNone},      {"share-cp", kNone},  {"cp-u", kEarlier},
      {"sync", kEarlier}, {"cp-u-both", kBoth}, {"sync-both", kBoth},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string name = run.name;
    const std::string out = m.dir() + "/" + name;
    // The pair folders: sync places the prefix's content itself.
    const std::string root = name.starts_with("sync") ? out : out + "/p";
    for (size_t i = 0; i < pairs.size() && run.local != kNone; ++i) {
      fs::create_directories(root + "/" + folderOf(i));
      WriteFile(root + "/" + folderOf(i) + "/" + pairs[i].one, bytesOf(i, false));
      if (run.local == kBoth && !folds(pairs[i])) {
        WriteFile(root + "/" + folderOf(i) + "/" + pairs[i].other, bytesOf(i, true));
      }
    }
    fs::remove_all(box_.path(".zektool_output"));
    RunResult r;
    if (name == "share-cp") {
      r = zek({"share-cp", code, out, "-r", "-f", "-ac=Qz7kP2"});
    } else if (name.starts_with("sync")) {
      // One job where files are there already: a key found up to date is
      // booked after its check, and another job may put its file there in
      // between; these rows are about the folder's answer, not that race.
      r = zek({"sync", "zek://bkt/p/", out + "/", "-j=1"});
    } else {
      std::vector<std::string> args = {"cp", "zek://bkt/p/", out, "-r", "-f"};
      if (run.local != kNone) {
        args.push_back("-u");
        args.push_back("-j=1");
      }
      r = zek(args);
    }
    if (std::string lost = m.lost(); !lost.empty()) FAIL() << row.name << ": " << lost;
    EXPECT_EQ(m.forget(), "");
    // Where the folder lists names otherwise than spelled, a name reaches
    // the file listed as the fold of its spelling: a key may be taken for
    // the other's once both files are there (both files stay as they are),
    // or each keeps its own. The run's jobs keep and place files in any
    // order, so with the earlier file there either key may be asked
    // second, or the new file may come after the kept one (no refusal).
    const auto unproven = [&](size_t i) { return run.local == kBoth && listedOtherwise.count(i) != 0; };
    const auto mayBeRefused = [&](size_t i) {
      return run.local == kEarlier && listedOtherwise.count(i) != 0;
    };
    // A joined pair's file there before the run, listed as neither key
    // spells it, is no key's own: both keys may be refused, the file left.
    const auto toNeither = [&](size_t i) {
      return run.local != kNone && joinedListedOtherwise.count(i) != 0;
    };
    const int fewest = folding;
    int most = folding;
    for (size_t i = 0; i < pairs.size(); ++i) {
      most += unproven(i) || mayBeRefused(i) || toNeither(i) ? 1 : 0;
    }
    const std::string failed = reportText("failed");
    const int refusals = CountLines(failed, "error message [");
    EXPECT_GE(refusals, fewest) << failed;
    EXPECT_LE(refusals, most) << failed;
    EXPECT_EQ(r.exitCode, refusals ? 8 : 0) << r.out;
    // Each pair's outcome, said the same way for what was wanted and what
    // came, so that one comparison shows every pair.
    std::map<std::string, std::string> want;
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string label = folderOf(i) + " " + pairs[i].label;
      const std::string dir = root + "/" + folderOf(i);
      const auto refused = [&](const std::string& spelling) {
        return CountLines(failed, "/" + folderOf(i) + "/" + spelling + " --> ") == 1 &&
               CountLines(failed, "[p/" + folderOf(i) + "/" + spelling + "] would be written to") == 1;
      };
      const bool oneRefused = refused(pairs[i].one);
      const bool otherRefused = refused(pairs[i].other);
      const int n = entries(dir);
      const std::string one = ReadFile(dir + "/" + pairs[i].one);
      const std::string other = ReadFile(dir + "/" + pairs[i].other);
      if (folds(pairs[i])) {
        want[label] = toNeither(i) ? "one file, a key refused" : "one file, one key refused";
        // The one file holds the bytes of the key that was not refused.
        if (oneRefused != otherRefused && n == 1 && one == bytesOf(i, oneRefused)) got[label] = want[label];
        if (toNeither(i) && oneRefused && otherRefused && n == 1 && one == bytesOf(i, false)) {
          got[label] = want[label];
        }
      } else if (unproven(i) || mayBeRefused(i)) {
        want[label] = "two files, at most one key refused";
        const bool refusals = !(oneRefused && otherRefused);
        if (refusals && n == 2 && one == bytesOf(i, false) && other == bytesOf(i, true))
          got[label] = want[label];
      } else {
        want[label] = "two files";
        if (!oneRefused && !otherRefused && n == 2 && one == bytesOf(i, false) && other == bytesOf(i, true)) {
          got[label] = want[label];
        }
      }
      if (!got.count(label)) {
        got[label] = std::string("refused: ") + (oneRefused ? "earlier " : "") +
                     (otherRefused ? "later " : "") + std::to_string(n) + " entries, [" + one + "] [" +
                     other + "]";
      }
    }
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, FoldingPairsTest, testing::ValuesIn(kFolderRows),
                         [](const testing::TestParamInfo<FolderRow>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
