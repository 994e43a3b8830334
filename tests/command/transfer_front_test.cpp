// The source lists of multi-source uploads, the path test behind the
// archive-folder refusal, and the resolution of a download's destination.
#include "command/transfer_front.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace command {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

std::string cwd() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

TEST(SourceListTest, DeduplicationTrimsMakesAbsoluteAndKeepsTheFirstPlace) {
  const std::string here = cwd();
  const std::vector<std::string> got =
      deduplicationFilePath({"a.txt", "  ./a.txt ", "", "   ", "/x/../b", "/b/", "a.txt", "c"});
  EXPECT_EQ(got, (std::vector<std::string>{here + "/a.txt", "/b", here + "/c"}));
}

TEST(SourceListTest, ListFileLinesAreTrimmedAndBlankOnesLeftOut) {
  TempDir dir;
  WriteFile(dir / "list", "\n/p/one\r\n   \n\t/p/two  \r\n\n/p/last");
  auto lines = readSourceListFile(dir / "list");
  ASSERT_TRUE(lines.ok()) << lines.error().Text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"/p/one", "/p/two", "/p/last"}));
  WriteFile(dir / "empty", "");
  ASSERT_TRUE(readSourceListFile(dir / "empty").ok());
  EXPECT_TRUE(readSourceListFile(dir / "empty")->empty());
  // Opening fails, and so does reading: a folder opens but cannot be read.
  EXPECT_FALSE(readSourceListFile(dir / "missing").ok());
  EXPECT_FALSE(readSourceListFile(dir.path()).ok());
}

TEST(SourceListTest, PathInsideComparesWholeElements) {
  const struct {
    const char* inner;
    const char* outer;
    bool inside;
  } cases[] = {
      {"/a", "/a", true},    {"/a/b", "/a", true}, {"/ab", "/a", false},
      {"/a", "/a/b", false}, {"/x", "/", true},    {"/a/bc/d", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathInside(c.inner, c.outer), c.inside) << c.inner << " " << c.outer;
}

// What stands at the destination's name, as cp takes it: a chain of links
// (".." in a target included) ends where the file system says, a link to a
// file or folder is that file or folder, anything else a link may lead to
// is refused naming the link, and a slash asks for a folder.
TEST(LocalDestinationTest, ALinkIsWhatItLeadsToOrRefusedNamingIt) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  WriteFile(dir / "file", "f");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("real/sub/../../file", dir / "to-file");
  fs::create_symlink("real/sub/..", dir / "to-folder");
  fs::create_symlink("to-folder", dir / "chain");
  fs::create_symlink("gone/x", dir / "dangling");
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("file/x", dir / "through-file");
  fs::create_symlink("fifo", dir / "to-fifo");
  const struct {
    const char* name;
    bool asksFolder;
    const char* path;  // what it resolves to, "" when refused
    std::string refusal;
  } cases[] = {
      {"missing", false, "missing", ""},
      {"missing", true, "missing", ""},
      {"file", false, "file", ""},
      {"file", true, "", "Cannot download to [" + dir / "file" + "/], it is not a folder"},
      {"to-file", false, "file", ""},
      {"to-file", true, "", "Cannot download to [" + dir / "to-file" + "/], it is not a folder"},
      {"to-folder", true, "real", ""},
      {"chain", false, "real", ""},
      {"fifo", false, "fifo", ""},  // no link: what replaces it says no
      {"fifo", true, "", "Cannot download to [" + dir / "fifo" + "/], it is not a folder"},
      {"dangling", false, "", "Not writing through the dangling symbolic link [" + dir / "dangling" + "]"},
      {"dangling", true, "", "Not writing through the dangling symbolic link [" + dir / "dangling" + "]"},
      {"loop", false, "", "Cannot resolve the symbolic link [" + dir / "loop" + "], Too many levels"},
      {"through-file", false, "", "Cannot resolve the symbolic link [" + dir / "through-file" + "], Not a"},
      {"to-fifo", false, "", "The symbolic link [" + dir / "to-fifo" + "] leads to [" + dir / "fifo" + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.asksFolder ? "/" : ""));
    auto dest = resolveLocalDestination(dir / c.name, c.asksFolder);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(dest.ok()) << dest->path;
      EXPECT_EQ(dest.error().Text().rfind(c.refusal, 0), 0u) << dest.error().Text();
      continue;
    }
    ASSERT_TRUE(dest.ok()) << dest.error().Text();
    EXPECT_EQ(dest->path, dir / c.path);
    struct stat st {};
    EXPECT_EQ(dest->exists, ::stat((dir / c.path).c_str(), &st) == 0);
    if (dest->exists) {
      EXPECT_EQ(dest->info.st_ino, st.st_ino);
    }
  }
}

// The file one object's download writes is found inside a folder under the
// key's last element and resolved in turn, so that -u compares with it; a
// folder key is the folder, and what is no file where the file goes is
// refused before anything is fetched.
TEST(LocalDestinationTest, TheFileOfOneObjectIsResolvedInsideAFolder) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "dl");
  fs::create_directories(dir / "elsewhere");
  WriteFile(dir / "elsewhere/b.txt", "b");
  WriteFile(dir / "dl/a.txt", "a");
  fs::create_symlink("../elsewhere/b.txt", dir / "dl/b.txt");
  fs::create_symlink("gone", dir / "dl/c.txt");
  ASSERT_EQ(::mkfifo((dir / "dl/d.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const auto resolved = [&](const std::string& name) {
    auto dest = resolveLocalDestination(dir / name);
    EXPECT_TRUE(dest.ok()) << name;
    return dest.ok() ? *dest : LocalDestination{};
  };
  const struct {
    const char* destination;
    const char* objectKey;
    bool asksFolder;
    const char* path;  // the file written, "" when refused
    bool exists;
  } cases[] = {
      {"dl", "p/a.txt", false, "dl/a.txt", true},
      {"dl", "p/b.txt", false, "elsewhere/b.txt", true},
      {"dl", "p/new.txt", false, "dl/new.txt", false},
      {"dl", "p/", false, "dl", true},
      {"dl", "p/c.txt", false, "", false},
      {"dl", "p/d.txt", false, "", false},
      {"dl", "p/..", false, "", false},
      {"dl/a.txt", "p/x.txt", false, "dl/a.txt", true},
      {"missing", "p/x.txt", true, "missing/x.txt", false},
      {"missing", "p/x.txt", false, "missing", false},
      {"fifo", "p/x.txt", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " " + c.objectKey);
    auto file = singleDownloadFile(resolved(c.destination), c.objectKey, c.asksFolder);
    if (std::string(c.path).empty()) {
      EXPECT_FALSE(file.ok()) << file->path;
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error().Text();
    EXPECT_EQ(file->path, dir / c.path);
    EXPECT_EQ(file->exists, c.exists);
    struct stat st {};
    if (c.exists) {
      ASSERT_EQ(::stat((dir / c.path).c_str(), &st), 0);
      EXPECT_EQ(file->info.st_ino, st.st_ino);
    }
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dl/c.txt")));
}

}  // namespace
}  // namespace command
