// The local paths of a folder download's keys: the first key in listing
// order keeps a path, a later one that would share it (or need a folder
// where that file is) is refused.
#include "engine/download_claims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
