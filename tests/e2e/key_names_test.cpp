// Local names and the keys they become: a backslash is an ordinary
// character of a Linux file name, so x\y.txt and the file y.txt of the
// folder x are two objects, and two archived files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class KeyNamesTest : public TransferE2E {
 protected:
  std::string getEscaped(const std::string& bucket, const std::string& objectKey) {
    auto reply = emu_.Raw("GET", "/" + bucket + "/" + EscapeKey(objectKey));
    return reply.status == 200 ? reply.body : "<status " + std::to_string(reply.status) + ">";
  }
};

TEST_F(KeyNamesTest, ABackslashStaysInTheKeyAndTheArchivePath) {
  struct Case {
    const char* prefix;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"pool", {}},
      {"sequential", {"-link"}},
      {"archived", {"-arcDir", "ARC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string p = std::string(c.prefix) + "/";
    std::filesystem::remove_all(local("src"));
    writeLocal("src/x\\y.txt", "backslash");
    writeLocal("src/x/y.txt", "slash");
    std::vector<std::string> args = {"cp", local("src"), "zek://bkt/" + p, "-r", "-f"};
    for (const auto& e : c.extra) args.push_back(e == "ARC" ? local("arc") : e);

    RunResult r = zek(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(keys("bkt", p),
              (std::set<std::string>{p, p + "src/", p + "src/x/", p + "src/x/y.txt", p + "src/x\\y.txt"}));
    EXPECT_EQ(getEscaped("bkt", p + "src/x\\y.txt"), "backslash");
    EXPECT_EQ(getEscaped("bkt", p + "src/x/y.txt"), "slash");
    if (c.extra.size() == 2) {
      const std::map<std::string, std::string> archived = {{"src/x\\y.txt", "backslash"},
                                                           {"src/x/y.txt", "slash"}};
      EXPECT_EQ(tree(local("arc")), archived);
    }
  }
}

// A linked folder is uploaded under the link's own name, backslash included.
TEST_F(KeyNamesTest, ALinkedFolderKeepsTheBackslashOfItsName) {
  writeLocal("tree/f.txt", "F");
  std::filesystem::create_symlink(local("tree"), local("a\\b"));
  RunResult r = zek({"cp", local("a\\b"), "zek://bkt/l/", "-r", "-f", "-link"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(keys("bkt", "l/"), (std::set<std::string>{"l/", "l/a\\b/", "l/a\\b/f.txt"}));
  EXPECT_EQ(getEscaped("bkt", "l/a\\b/f.txt"), "F");
}

}  // namespace
}  // namespace e2e
