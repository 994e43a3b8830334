// mkdir run as a user runs it, against the emulator, on both signing styles:
// one request per level in an object bucket, one in a bucket with the
// file-system interface, and local folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "styles_e2e.h"

namespace e2e {
namespace {

// Runs the built tool's mkdir once per signing style and judges each run by its exit code, its
// printed lines and what it left behind. Cloud cases first make their buckets, may add emulator
// rules that refuse chosen requests, then compare the keys of the PUT requests sent. Rules and the
// request journal live in the shared emulator, so they are cleared between steps that must not see
// each other's. Local cases run in a sandbox folder and look at the disk instead, ending with a
// check that no signed request went out.
class MkdirTest : public StyleE2E {
 protected:
  // Keeps the order and any repeats of signedRequests(), so comparing with a list also catches a
  // level sent twice, out of order or not at all.
  static std::vector<std::string> puts() {
    std::vector<std::string> out;
    for (const auto& r : signedRequests()) {
      if (r.method == "PUT") out.push_back(r.key);
    }
    return out;
  }
};

TEST_P(MkdirTest, LevelByLevelOrInOneRequest) {
  makeBucket("objb");
  makeBucket("posix", true);
  struct Case {
    std::string url;
    int exitCode;
    std::string first;  // the line about the bucket
    std::vector<std::string> puts;
  };
  // An empty path element counts as a level: x//y gives x/, then x//, then x//y/. A trailing slash
  // changes nothing, and each key sent ends in a slash even when the URL does not.
  const std::vector<Case> cases = {
      {"zek://objb/a/b/c",
       0,
       "The bucket [objb] does not support POSIX, create folder(s) step by step",
       {"a/", "a/b/", "a/b/c/"}},
      {"zek://objb/a/b/c/", 0, "The bucket [objb] does not support POSIX", {"a/", "a/b/", "a/b/c/"}},
      {"zek://objb/x//y", 0, "The bucket [objb] does not support POSIX", {"x/", "x//", "x//y/"}},
      {"zek://posix/a/b/c", 0, "The bucket [posix] supports POSIX, create folder(s) directly", {"a/b/c/"}},
  };
  for (const auto& c : cases) {
    // Drops earlier requests, so that puts() below holds this case's alone.
    emu_->ClearJournal();
    auto r = zek({"mkdir", c.url});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.url << "\n" << r.out;
    // Searching backwards from position 0 can match only at the start, so the line about the
    // bucket has to come first in the output.
    EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
    EXPECT_EQ(puts(), c.puts) << c.url;
  }
  // The success lines name each level, or the key as typed in one request.
  auto r = zek({"mkdir", "zek://posix/d/e"});
  EXPECT_TRUE(Has(r.out, "Create folder [zek://posix/d/e] successfully, request id [")) << r.out;
  // The message shows d/e as typed, yet the stored key is d/e/.
  EXPECT_EQ(head("posix", "d/e/"), 200);
  r = zek({"mkdir", "zek://objb/m/n"});
  EXPECT_TRUE(Has(r.out, "Create folder [zek://objb/m/] successfully, request id [")) << r.out;
  EXPECT_TRUE(Has(r.out, "Create folder [zek://objb/m/n/] successfully, request id [")) << r.out;
}

TEST_P(MkdirTest, AFailedLevelAndAnUnknownBucket) {
  makeBucket("objb");
  // Only the middle level matches this rule; a/ and a/b/c/ go through, which shows that one
  // refusal does not stop the levels after it.
  emu_->AddRule(R"({"method":"PUT","bucket":"objb","key":"a/b/","status":500,"code":"InternalError"})");
  auto r = zek({"mkdir", "zek://objb/a/b/c"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Has(r.out, "Create folder [zek://objb/a/b/] failed, status [500]")) << r.out;
  EXPECT_EQ(keys("objb"), (std::set<std::string>{"a/", "a/b/c/"})) << "the next level is still sent";

  // A refused status query other than 404 and 408 leaves the kind unknown.
  emu_->ClearRules();
  // With the kind unknown the run goes level by level and still exits 0, because the PUT of u/ is
  // not refused.
  emu_->AddRule(R"({"method":"HEAD","bucket":"objb","key":"","status":403,"code":"AccessDenied"})");
  r = zek({"mkdir", "zek://objb/u"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(
      r.out.rfind("Can not identify whether the bucket [objb] supports POSIX, create folder(s) step by step",
                  0),
      0u)
      << r.out;

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  // Exit 4 stands for the bucket that cannot be checked, 3 for arguments refused.
  const std::vector<Case> cases = {
      {{"zek://nosuch/a"}, 4, "Error: Check the fs status of bucket [nosuch] failed"},
      {{"zek://objb"}, 3, "Error: No folder(s) specified to create in the bucket [objb]"},
      {{"zek://objb/"}, 3, "Error: No folder(s) specified to create in the bucket [objb]"},
      {{"zek://objb/a", "stray"}, 3, "Invalid args"},
      {{"zek://objb/a", "-payer=me"}, 3, "Error: Invalid payer [me], possible values are:[requester]"},
      {{"zek://"}, 3, "Error: "},
  };
  for (const auto& c : cases) {
    emu_->ClearJournal();
    std::vector<std::string> args = {"mkdir"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = zek(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    // A refused command must not have created any folder first.
    EXPECT_TRUE(puts().empty());
  }
}

TEST_P(MkdirTest, LocalFolders) {
  const std::string root = box_.path("w");
  std::filesystem::create_directories(root);
  testsupport::RunOptions options;
  // The relative paths below resolve against this folder, while the success line prints the
  // absolute path.
  options.cwd = root;
  auto r = box_.Zektool({"mkdir", "x/y/z"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "Create folder(s) [" + root + "/x/y/z] in the local file system successfully\n");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/x/y/z"));
  // Arguments after a local path are checked as after a cloud URL: a second
  // path or an unknown option refuses the run and creates nothing; the
  // options of every command are taken.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
    std::vector<std::string> created, absent;
  };
  // The first path is valid in each refused case, so its absence shows that all arguments are
  // checked before anything is created. That also lets the cases reuse the name "one".
  const std::vector<Case> cases = {
      {{"one", "two"}, 3, "Invalid args \"[two]\", please refer to help doc", {}, {"one", "two"}},
      {{"one", "two", "three"}, 3, "Invalid args \"[two three]\"", {}, {"one", "two", "three"}},
      {{"one", "-nosuch"}, 3, "Error: ", {}, {"one", "-nosuch"}},
      {{"one", "zek://bkt/a"}, 3, "Invalid args", {}, {"one"}},
      {{"cfg", "-config=" + box_.path(".zektoolconfig")},
       0,
       "Create folder(s) [" + root + "/cfg]",
       {"cfg"},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mkdir"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = box_.Zektool(args, options);
    EXPECT_EQ(r.exitCode, c.exitCode) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    for (const auto& name : c.created) EXPECT_TRUE(std::filesystem::is_directory(root + "/" + name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(std::filesystem::exists(root + "/" + name)) << name;
  }
  // x/y was made on the way to x/y/z by the first run.
  r = box_.Zektool({"mkdir", "x/y"}, options);
  EXPECT_EQ(r.exitCode, 0) << "an existing folder is fine\n" << r.out;
  // A regular file already holds the name, so the arguments are valid but the folder cannot be
  // made: exit 6 rather than 3.
  testsupport::WriteFile(root + "/file", "x");
  r = box_.Zektool({"mkdir", "file"}, options);
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
  // The journal is not cleared in this test, so this covers the runs above, including the one
  // given a cloud URL as its second path.
  EXPECT_TRUE(signedRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(Styles, MkdirTest, testing::ValuesIn(kStyles), StyleName);

}  // namespace
}  // namespace e2e
