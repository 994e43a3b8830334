// A destination the user names that is a symbolic link to a folder is that
// folder for every download command, with or without a trailing slash: the
// files land in the linked folder and the link stays a link. What else may
// stand at the name (a link to a file, a dangling link, a chain of links) is
// taken as cp takes it, and a link found below the destination is still
// never written through.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

constexpr char kAccess[] = "Qz7kP2";

class LinkDestinationTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"shareKeyPrefix", "e2e-share-key-prefix-26byt"},
                 {"shareIv", "e2e-share-iv-16b"},
                 {"shareServerUrl", "share.test.invalid/"},
                 {"maxRetryCount", "0"},
                 {"showProgressBar", "false"}});
    put("bkt", "p/a.txt", "A");
    put("bkt", "p/s/b.txt", "B");
  }

  // A folder of its own and a link `name` to it; the link's path.
  std::string linkedFolder(const std::string& name) {
    fs::create_directories(local(name + ".real"));
    fs::create_directory_symlink(name + ".real", local(name));
    return local(name);
  }
  Tree linkedTree(const std::string& name) const { return tree(local(name + ".real")); }

  // The failed report of a task, as text.
  std::string failedReportOf(const std::string& taskId) const {
    for (const std::string& path : reports("failed")) {
      if (Contains(path, taskId)) return ReadFile(path);
    }
    return "";
  }
};

const Tree kFolderRun = {{"p/a.txt", "A"}, {"p/s/b.txt", "B"}};
const Tree kFlatRun = {{"a.txt", "A"}, {"s/b.txt", "B"}};
const Tree kOneObject = {{"a.txt", "A"}};

// Every download command, single object and folder, with the link given
// with and without a trailing slash.
TEST_F(LinkDestinationTest, ALinkToAFolderIsThatFolderForEveryDownload) {
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", kAccess, &code));
  const std::string ac = std::string("-ac=") + kAccess;
  struct Case {
    std::string name;
    std::vector<std::string> before;  // the arguments before the destination
    std::vector<std::string> after;
    Tree landed;
  };
  const std::vector<Case> cases = {
      {"cp", {"cp", "zek://bkt/p/a.txt"}, {"-f"}, kOneObject},
      {"cp-r", {"cp", "zek://bkt/p/"}, {"-r", "-f"}, kFolderRun},
      {"sync", {"sync", "zek://bkt/p/"}, {}, kFlatRun},
      {"share-cp", {"share-cp", code}, {"-key=p/a.txt", ac}, kOneObject},
      {"share-cp-r", {"share-cp", code}, {"-r", "-f", ac}, kFolderRun},
      {"download", {"download", emu_.endpoint() + "/bkt/p/a.txt"}, {}, kOneObject},
  };
  for (const Case& c : cases) {
    for (const std::string slash : {"", "/"}) {
      const std::string name = c.name + (slash.empty() ? "" : "-slash");
      SCOPED_TRACE(name);
      const std::string link = linkedFolder(name);
      std::vector<std::string> args = c.before;
      args.push_back(link + slash);
      args.insert(args.end(), c.after.begin(), c.after.end());
      RunResult r = zek(args);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(linkedTree(name), c.landed);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    }
  }
}

// The re-run of a folder download made through the link writes where that
// run wrote: the report names the linked folder, and the items that failed
// come home beside the ones that did not. So does the re-run of a run into
// a folder that has moved behind a link since.
TEST_F(LinkDestinationTest, ARerunOfARunThroughTheLinkLandsInTheLinkedFolder) {
  struct Case {
    std::string name;
    std::string slash;
    bool linkedAfterTheRun;
  };
  const std::vector<Case> cases = {
      {"rerun", "", false},
      {"rerun-slash", "/", false},
      {"moved", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = c.linkedAfterTheRun ? local(c.name) : linkedFolder(c.name);
    emu_.AddRule(R"({"method":"GET","key":"p/s/b.txt","status":500,"times":-1})");
    RunResult first = zek({"cp", "zek://bkt/p/", dest + c.slash, "-r", "-f"});
    EXPECT_EQ(first.exitCode, 8) << first.out;
    const std::string taskId = taskIdOf(first.out);
    ASSERT_FALSE(taskId.empty()) << first.out;
    // The run through the link names the folder it wrote as its root, as a
    // run given that folder does.
    const std::string root = c.linkedAfterTheRun ? dest : fs::canonical(dest).string();
    EXPECT_TRUE(Contains(failedReportOf(taskId), "[destination root] " + root + "\n"))
        << failedReportOf(taskId);
    if (c.linkedAfterTheRun) {
      fs::rename(dest, dest + ".real");
      fs::create_directory_symlink(c.name + ".real", dest);
    }
    EXPECT_EQ(linkedTree(c.name), (Tree{{"p/a.txt", "A"}}));

    emu_.ClearRules();
    RunResult again = zek({"cp", "-recover=" + taskId, "-f"});
    EXPECT_EQ(again.exitCode, 0) << again.out << failedReportOf(taskIdOf(again.out));
    EXPECT_EQ(linkedTree(c.name), kFolderRun);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest)));
  }
}

// What else may stand at the name: a chain of links to a folder is that
// folder; a link to a file is that file, written beside it and renamed over
// it as a file named directly is, the link kept; a dangling link is replaced
// by the one object's file and refused as a folder, nothing made where it
// points; a link to a file is no folder either. A message names the path as
// the user gave it.
TEST_F(LinkDestinationTest, WhatElseStandsAtTheNameIsTakenAsCpTakesIt) {
  fs::create_directories(local("chain.real"));
  fs::create_directory_symlink("chain.real", local("chain.mid"));
  fs::create_symlink("chain.mid", local("chain"));
  writeLocal("file.real", "old");
  fs::create_symlink("file.real", local("file"));
  fs::create_symlink("gone/x", local("dangling"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"chain", {"cp", "zek://bkt/p/a.txt", local("chain"), "-f"}, 0, ""},
      {"chain-r", {"cp", "zek://bkt/p/", local("chain/"), "-r", "-f"}, 0, ""},
      {"file", {"cp", "zek://bkt/p/a.txt", local("file"), "-f"}, 0, ""},
      {"file-r",
       {"cp", "zek://bkt/p/", local("file"), "-r", "-f"},
       3,
       "Cannot download to the folder [" + local("file") + "] due to a file with the same name exits"},
      {"dangling-sync",
       {"sync", "zek://bkt/p/", local("dangling")},
       3,
       "Cannot download to the folder [" + local("dangling") + "] due to a file with the same name exits"},
      {"dangling", {"cp", "zek://bkt/p/a.txt", local("dangling"), "-f"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = zek(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
  }
  EXPECT_EQ(tree(local("chain.real")), (Tree{{"a.txt", "A"}, {"p/a.txt", "A"}, {"p/s/b.txt", "B"}}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local("chain"))));
  EXPECT_EQ(ReadFile(local("file.real")), "A");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local("file"))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local("dangling"))));
  EXPECT_EQ(ReadFile(local("dangling")), "A");
  EXPECT_FALSE(fs::exists(fs::symlink_status(local("gone"))));
}

// The linked folder is the root of the run, and the rule below a root holds:
// a link inside it is never written through, whichever way the key reaches
// it, and the keys beside it land.
TEST_F(LinkDestinationTest, ALinkBelowTheLinkedFolderIsNeverWrittenThrough) {
  const std::string link = linkedFolder("dl");
  fs::create_directories(local("dl.real/p"));
  fs::create_directories(local("outside"));
  fs::create_directory_symlink(local("outside"), local("dl.real/p/s"));
  RunResult r = zek({"cp", "zek://bkt/p/", link + "/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Contains(reportText("failed"), "p/s/b.txt")) << reportText("failed");
  EXPECT_TRUE(fs::is_empty(local("outside")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local("dl.real/p/s"))));
  EXPECT_EQ(ReadFile(local("dl.real/p/a.txt")), "A");
}

}  // namespace
}  // namespace e2e
