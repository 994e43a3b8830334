// The local path of a listed key in a folder download: inside the folder,
// or refused; one file per key where the file system folds names.
#include "engine/download_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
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
TEST_F(FolderDownloadTest, OneFilePerKeyWhereTheFileSystemFoldsNames) {
  struct Key {
    std::string name;  // below the case's prefix
    std::string data;
    bool kept = false;             // a local file up to date is there already (-u)
    const char* linkOf = nullptr;  // a local file is there already: a link of that key's
  };
  struct Case {
    const char* prefix;
    bool folding;
    bool update = false;
    std::vector<Key> keys;
    int refused;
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
      WriteFile(folder + "/" + k.name, k.data);
      const struct timespec later[2] = {{4000000000, 0}, {4000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + k.name).c_str(), later, 0), 0);
    }
    TransferSettings settings = defaults();
    settings.update = c.update;
    settings.bigfileThreshold = 4 * kPart;
    settings.partSize = kPart;
    {
      testsupport::FaultyFiles files;
      files.foldNames(c.folding);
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
      if (k.kept || k.linkOf) expected.insert(k.name);
      const std::string source = "zek://bkt/" + std::string(c.prefix) + k.name + " --> ";
      if (std::none_of(succeed.begin(), succeed.end(),
                       [&](const std::string& line) { return line.find(source) != std::string::npos; })) {
        continue;
      }
      expected.insert(k.name);
      EXPECT_EQ(ReadFile(folder + "/" + k.name), k.data) << k.name;
    }
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.insert(e.path().filename());
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(std::filesystem::is_empty(checkpointDir_ + "/download"));
  }
}

}  // namespace
}  // namespace engine
