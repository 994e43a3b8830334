// The local path of a listed key in a folder download: inside the folder,
// or refused.
#include "engine/download_folder.h"

#include <gtest/gtest.h>

namespace engine {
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

}  // namespace
}  // namespace engine
