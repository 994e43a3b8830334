// The source lists of multi-source uploads and the path test behind the
// archive-folder refusal.
#include "command/transfer_front.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace command
