// The local path of a listed key in a folder download: inside the folder,
// or refused; one file per key where the file system folds names.
#include "engine/download_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/walk.h"
#include "engine_suite.h"
#include "support/core_fixture.h"
#include "support/faulty_files.h"

namespace engine {

using assist::Error;
namespace {

TEST(DownloadRelativePath, KeysMapInsideTheFolderOrAreRefused) {
  struct Case {
    const char* rel;
    const char* want;  // null: refused
    bool skipEmpty = false;
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a/", "a"},
      {"", ""},
      {"a\\..\\b", "a\\..\\b"},  // one name: a backslash is no separator
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../../y", nullptr},
      {"a/../b", nullptr},  // refused even where it would stay inside
      {"./c", nullptr},
      {"a/.", nullptr},
      {"a//b", nullptr},
      {"/etc/passwd", nullptr},
      {"a/ /b", nullptr},
      {"a//b", "a/b", true},
      {"/etc/passwd", "etc/passwd", true},
      {"a/../b", nullptr, true},
  };
  for (const Case& c : cases) {
    auto got = downloadRelativePath(c.rel, c.skipEmpty);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.rel << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.rel;
    } else {
      EXPECT_FALSE(got.ok()) << c.rel << " gave " << *got;
    }
  }
}

constexpr int64_t kPart = 16 * 1024;

class FolderDownloadTest : public EngineSuite<FolderDownloadTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override { transferSetUp(0); }

  // A folder download of `prefix` into `folder` with hooks that let every
  // key through.
  Error downloadFolder(const TransferSettings& settings, const std::string& prefix,
                       const std::string& folder) {
    const WalkHooks hooks = quietWalkHooks();
    return downloadDir(run(settings), "bkt", prefix, folder, hooks);
  }
};

// Two keys whose names the file system takes for one file: the first to
// put its file in place (or keep it as up to date, -u) keeps it, the later
// one is a failed item that replaces nothing and leaves nothing behind.
// Where the file system keeps the names apart, each key has its own file.
// Neither inode numbers that differ by spelling (FUSE) nor a second link of
// the file kept make a name that folds a file of its own.
TEST_F(FolderDownloadTest, OneFilePerKeyWhereTheFileSystemFoldsNames) {
  struct Key {
    std::string name;  // below the case's prefix
    std::string data;
    bool kept = false;             // a local file up to date is there already (-u)
    const char* linkOf = nullptr;  // a local file is there already: a link of that key's
    const char* onDisk = nullptr;  // the kept file's spelling in the folder (default: the name)
    bool backedUp = false;         // the kept file has a second link, outside the folder
  };
  struct Case {
    const char* prefix;
    bool folding;
    bool update = false;
    std::vector<Key> keys;
    int refused;
    bool numbered = false;  // each spelling looked up has a number of its own
  };
  const std::string big1 = zektest::Pattern(5 * kPart);
  const std::string big2 = zektest::Pattern(5 * kPart + 7);
  const Case cases[] = {
      {"case/", true, false, {{"Readme", "first"}, {"README", "second!"}}, 1},
      {"forms/", true, false, {{"caf\xc3\xa9", "composed"}, {"cafe\xcc\x81", "decomposed"}}, 1},
      {"parts/", true, false, {{"Big", big1}, {"BIG", big2}}, 1},
      {"apart/",
       false,
       false,
       {{"Readme", "first"},
        {"README", "second!"},
        {"caf\xc3\xa9", "composed"},
        {"cafe\xcc\x81", "decomposed"}},
       0},
      {"kept/", true, true, {{"README", "kept as it is", true}, {"Readme", "another length"}}, 1},
      {"numbered/",
       true,
       false,
       {{"Readme", "first"},
        {"README", "second!"},
        {"caf\xc3\xa9", "composed"},
        {"cafe\xcc\x81", "decomposed"}},
       2,
       true},
      {"numbered-parts/", true, false, {{"Big", big1}, {"BIG", big2}}, 1, true},
      {"backed-up/",
       true,
       true,
       {{"README", "kept as it is", true, nullptr, "readme", true}, {"readme", "kept as it is"}},
       1},
      // Links of one file are names of their own: each kept or replaced.
      {"links/",
       false,
       true,
       {{"a", "same", true}, {"b", "same", true, "a"}, {"c", "another length", false, "a"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    progress::ResetContext();
    const size_t succeedBefore = succeed_->lines().size();
    const size_t failedBefore = failed_->lines().size();
    const std::string out = dir_ / (std::string(c.prefix) + "out");
    const std::string folder = out + "/" + std::string(c.prefix, std::strlen(c.prefix) - 1);
    std::filesystem::create_directories(folder);
    for (const Key& k : c.keys) {
      Put(c.prefix + k.name, k.data);
      if (k.linkOf) {
        ASSERT_EQ(::link((folder + "/" + k.linkOf).c_str(), (folder + "/" + k.name).c_str()), 0);
        continue;
      }
      if (!k.kept) continue;
      // Newer than the object, of its length: up to date.
      const std::string local = folder + "/" + (k.onDisk ? k.onDisk : k.name);
      WriteFile(local, k.data);
      const struct timespec later[2] = {{4000000000, 0}, {4000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), later, 0), 0);
      if (k.backedUp) {
        ASSERT_EQ(::link(local.c_str(), (out + "/backup").c_str()), 0);
      }
    }
    TransferSettings settings = defaults();
    settings.update = c.update;
    settings.bigfileThreshold = 4 * kPart;
    settings.partSize = kPart;
    {
      testsupport::FaultyFiles files;
      files.foldNames(c.folding);
      files.numberEachSpelling(c.numbered);
      host_.files = &files;
      downloadFolder(settings, c.prefix, out);
      host_.files = nullptr;
    }

    std::vector<std::string> failed = failed_->lines();
    std::vector<std::string> succeed = succeed_->lines();
    failed.erase(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(failedBefore));
    succeed.erase(succeed.begin(), succeed.begin() + static_cast<std::ptrdiff_t>(succeedBefore));
    for (const std::string& line : failed) {
      EXPECT_NE(line.find("], the file of another key"), std::string::npos) << line;
    }
    EXPECT_EQ(static_cast<int>(failed.size()), c.refused);
    EXPECT_EQ(static_cast<int>(succeed.size()), static_cast<int>(c.keys.size()) - c.refused);
    // A key that succeeded has its bytes in its file; every other file was
    // there before (a refused key left nothing, not even a temporary file).
    std::set<std::string> expected;
    for (const Key& k : c.keys) {
      if (k.kept || k.linkOf) expected.insert(k.onDisk ? k.onDisk : k.name);
      if (k.onDisk) {
        EXPECT_EQ(ReadFile(folder + "/" + k.onDisk), k.data) << k.onDisk;
      }
      const std::string source = "zek://bkt/" + std::string(c.prefix) + k.name + " --> ";
      if (std::none_of(succeed.begin(), succeed.end(),
                       [&](const std::string& line) { return line.find(source) != std::string::npos; })) {
        continue;
      }
      const std::string local = k.onDisk ? k.onDisk : k.name;
      expected.insert(local);
      EXPECT_EQ(ReadFile(folder + "/" + local), k.data) << local;
    }
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.insert(e.path().filename());
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(std::filesystem::is_empty(checkpointDir_ + "/download"));
  }
}

// Another process in the folder, as a second run of the same keys into it.
// Once this run has put one key's file in place (`placed`) and before it
// puts the other (`next`), the other process renames a file of its own over
// `placed`; in a folding folder it respells that one entry as `next`, else
// it writes a new file at `next` too, and from then on a look at `next`
// shows the number of the file it replaced, as ext4 hands a freed inode
// number to the next new file.
class AnotherProcessFiles final : public testsupport::ForwardingFiles {
 public:
  AnotherProcessFiles(LocalFiles& to, std::string folder, std::string a, std::string b, bool folding)
      : ForwardingFiles(to),
        folder_(std::move(folder)),
        a_(std::move(a)),
        b_(std::move(b)),
        folding_(folding) {}

  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    maybeAct();
    const int rc = ForwardingFiles::statAt(dir, name, st, flags);
    if (rc == 0 && acted_ && !folding_ && leafOf(name) == next_) {
      st->st_dev = freed_.st_dev;
      st->st_ino = freed_.st_ino;
    }
    return rc;
  }
  int statPath(const char* path, struct stat* st, bool follow) override {
    return statAt(AT_FDCWD, path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    maybeAct();
    return ForwardingFiles::openAt(dir, name, flags, mode);
  }
  int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    maybeAct();
    return ForwardingFiles::linkAt(fromDir, from, toDir, to, flags);
  }
  int renameAt(int fromDir, const char* from, int toDir, const char* to) override {
    maybeAct();
    return ForwardingFiles::renameAt(fromDir, from, toDir, to);
  }
  int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    maybeAct();
    return ForwardingFiles::renameAt2(fromDir, from, toDir, to, flags);
  }

  bool acted() const { return acted_; }
  const std::string& placed() const { return placed_; }
  const std::string& next() const { return next_; }

 private:
  static std::string_view leafOf(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
  }
  bool exists(const std::string& leaf, struct stat* st) const {
    return ::lstat((folder_ + "/" + leaf).c_str(), st) == 0;
  }
  void maybeAct() {
    std::lock_guard<std::mutex> hold(mu_);
    struct stat st {};
    if (acted_) return;
    if (exists(a_, &st) && !exists(b_, &st)) {
      placed_ = a_;
      next_ = b_;
    } else if (exists(b_, &st) && !exists(a_, &st)) {
      placed_ = b_;
      next_ = a_;
    } else {
      return;
    }
    acted_ = true;
    ASSERT_TRUE(exists(placed_, &freed_));
    WriteFile(folder_ + "/other.tmp", "another run's bytes");
    ASSERT_EQ(::rename((folder_ + "/other.tmp").c_str(), (folder_ + "/" + placed_).c_str()), 0);
    if (folding_) {
      ASSERT_EQ(::rename((folder_ + "/" + placed_).c_str(), (folder_ + "/" + next_).c_str()), 0);
    } else {
      WriteFile(folder_ + "/" + next_, "another run's bytes");
    }
  }

  const std::string folder_, a_, b_;
  const bool folding_;
  std::mutex mu_;
  bool acted_ = false;
  std::string placed_, next_;
  struct stat freed_ {};
};

// Nothing another process does in the folder makes a unique key fail, nor
// lets a key take another key's file where the folder folds names: which
// file a key gets is told by the names the folder lists, not by inode
// numbers.
TEST_F(FolderDownloadTest, AnotherProcessInTheFolderChangesNoKeysFile) {
  struct Case {
    const char* prefix;
    bool folding;
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      // ext4: the other run replaced one file of this run, and its new file
      // at the other key's name took the freed number.
      {"ext4/", false, "k03", "k07"},
      // A folding folder: the other run's file replaced this run's, spelled
      // as the other key of the pair.
      {"folding/", true, "README", "readme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const size_t succeedBefore = succeed_->lines().size();
    const size_t failedBefore = failed_->lines().size();
    const std::string out = dir_ / (std::string(c.prefix) + "out");
    const std::string folder = out + "/" + std::string(c.prefix, std::strlen(c.prefix) - 1);
    std::filesystem::create_directories(folder);
    Put(c.prefix + std::string(c.a), std::string("key ") + c.a);
    Put(c.prefix + std::string(c.b), std::string("key ") + c.b);
    TransferSettings settings = defaults();
    settings.jobs = 1;
    testsupport::FaultyFiles folds;
    folds.foldNames(c.folding);
    AnotherProcessFiles files(folds, folder, c.a, c.b, c.folding);
    host_.files = &files;
    downloadFolder(settings, c.prefix, out);
    host_.files = nullptr;
    ASSERT_TRUE(files.acted());
    std::vector<std::string> failed = failed_->lines();
    failed.erase(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(failedBefore));
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename());
    if (c.folding) {
      // The one entry is now the other run's, listed under the later key's
      // spelling: that key's own name, which it writes as it would any
      // file there before the run; or, where the run read the folder's
      // names before the other process renamed its file, an entry the
      // earlier key's spelling reaches, which that key has: the later key
      // is refused and the other run's bytes stay.
      EXPECT_EQ(succeed_->lines().size() - succeedBefore + failed.size(), 2u);
      EXPECT_LE(failed.size(), 1u) << ::testing::PrintToString(failed);
      EXPECT_EQ(names, std::set<std::string>{files.next()});
      EXPECT_EQ(ReadFile(folder + "/" + files.next()),
                failed.empty() ? "key " + files.next() : std::string("another run's bytes"));
    } else {
      EXPECT_EQ(succeed_->lines().size() - succeedBefore, 2u);
      EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
      EXPECT_EQ(names, (std::set<std::string>{c.a, c.b}));
      EXPECT_EQ(ReadFile(folder + "/" + files.next()), "key " + files.next());
    }
  }
}

}  // namespace
}  // namespace engine
