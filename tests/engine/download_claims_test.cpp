// The local paths of a folder download's keys: the first key in listing
// order keeps a path, a later one that would share it (or need a folder
// where that file is) is refused.
#include "engine/download_claims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace command {
namespace {

TEST(DownloadPathClaims, LaterKeysThatShareAPathAreRefused) {
  struct Step {
    const char* key;
    bool refused;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // in listing order; the local path is "/o/" + key less a trailing "/"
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
  };
  for (const Case& c : cases) {
    DownloadPathClaims claims;
    for (const Step& s : c.steps) {
      std::string path = std::string("/o/") + s.key;
      const bool folder = path.ends_with("/");
      if (folder) path.pop_back();
      EXPECT_EQ(static_cast<bool>(claims.Claim(s.key, path, folder)), s.refused) << c.name << ": " << s.key;
    }
  }
}

}  // namespace
}  // namespace command
