// A destination the user names that is a symbolic link to a folder is that
// folder for every download command, with or without a trailing slash: the
// files land in the linked folder and the link stays a link. What else may
// stand at the name is taken as cp takes it: a link to a file is that file,
// a dangling link, a loop or a link to a fifo is refused and kept, and a
// trailing slash on what is no folder is refused. A link found below the
// destination is still never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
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

// The download commands with the destination last but for their options.
struct Command {
  std::string name;
  std::vector<std::string> before;  // the arguments before the destination
  std::vector<std::string> after;
  bool oneObject;
};

std::vector<Command> everyDownload(const std::string& code, const std::string& endpoint) {
  const std::string ac = std::string("-ac=") + kAccess;
  return {
      {"cp", {"cp", "zek://bkt/p/a.txt"}, {"-f"}, true},
      {"cp-r", {"cp", "zek://bkt/p/"}, {"-r", "-f"}, false},
      {"sync", {"sync", "zek://bkt/p/"}, {}, false},
      {"share-cp", {"share-cp", code}, {"-key=p/a.txt", ac}, true},
      {"share-cp-r", {"share-cp", code}, {"-r", "-f", ac}, false},
      {"download", {"download", endpoint + "/bkt/p/a.txt"}, {}, true},
  };
}

std::vector<std::string> argsOf(const Command& c, const std::string& destination) {
  std::vector<std::string> args = c.before;
  args.push_back(destination);
  args.insert(args.end(), c.after.begin(), c.after.end());
  return args;
}

// A link named as the destination that leads nowhere a download may write is
// refused by every download command, with and without a trailing slash, as
// cp refuses it: exit 3, a message naming the link, the link as it was and
// nothing made or opened where it points.
TEST_F(LinkDestinationTest, ALinkLeadingNowhereToWriteIsRefusedAndKept) {
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", kAccess, &code));
  struct Kind {
    std::string name;
    std::string target;   // of the link `<name>`, made in the work folder beside it
    std::string message;  // after "[<link>]"
  };
  const std::vector<Kind> kinds = {
      {"dangling", "gone/x", ""},
      {"loop", "self", ", Too many levels of symbolic links"},
      {"unresolvable", "file.txt/x", ", Not a directory"},
      {"fifo", "fifo", " leads to ["},
  };
  const std::map<std::string, std::string> lead = {
      {"dangling", "Not writing through the dangling symbolic link ["},
      {"loop", "Cannot resolve the symbolic link ["},
      {"unresolvable", "Cannot resolve the symbolic link ["},
      {"fifo", "The symbolic link ["},
  };
  for (const Command& c : everyDownload(code, emu_.endpoint())) {
    for (const Kind& k : kinds) {
      for (const std::string slash : {"", "/"}) {
        const std::string dir = c.name + "-" + k.name + (slash.empty() ? "" : "-slash");
        SCOPED_TRACE(dir);
        fs::create_directories(local(dir));
        writeLocal(dir + "/file.txt", "keep");
        ASSERT_EQ(::mkfifo(local(dir + "/fifo").c_str(), 0644), 0);
        const std::string link = local(dir + "/dl");
        fs::create_symlink(k.name == "loop" ? "dl" : k.target, link);
        RunResult r = zek(argsOf(c, link + slash));
        EXPECT_EQ(r.exitCode, 3) << r.out;
        EXPECT_TRUE(Contains(r.out, "Error: " + lead.at(k.name) + link + "]" + k.message)) << r.out;
        EXPECT_EQ(fs::read_symlink(link).string(), k.name == "loop" ? "dl" : k.target);
        EXPECT_FALSE(fs::exists(local(dir + "/gone")));
        EXPECT_EQ(ReadFile(local(dir + "/file.txt")), "keep");
        EXPECT_TRUE(fs::is_fifo(local(dir + "/fifo")));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(local(dir))) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"dl", "fifo", "file.txt"}));
      }
    }
  }
}

// A link to a regular file is that file for every download of one object:
// the file is replaced as a file named directly is (its mode and owner
// kept), the link kept. A trailing slash asks for a folder: a link to a file, or a file,
// given so is refused as cp refuses it, and so is a fifo named directly.
// A folder run refuses what is no folder; a chain of links to a folder is
// that folder.
TEST_F(LinkDestinationTest, ALinkToAFileIsThatFileAndASlashAsksForAFolder) {
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", kAccess, &code));
  for (const Command& c : everyDownload(code, emu_.endpoint())) {
    for (const std::string slash : {"", "/"}) {
      const std::string dir = c.name + (slash.empty() ? "" : "-slash");
      SCOPED_TRACE(dir);
      writeLocal(dir + "/file.real", "old");
      ::chmod(local(dir + "/file.real").c_str(), 0640);
      ASSERT_EQ(::chown(local(dir + "/file.real").c_str(), 4321, 4322), 0);
      fs::create_symlink("file.real", local(dir + "/file"));
      writeLocal(dir + "/plain", "plain");
      ASSERT_EQ(::mkfifo(local(dir + "/fifo").c_str(), 0644), 0);

      RunResult r = zek(argsOf(c, local(dir + "/file") + slash));
      if (c.oneObject && slash.empty()) {
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(ReadFile(local(dir + "/file.real")), "A");
        struct stat st {};
        ASSERT_EQ(::stat(local(dir + "/file.real").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
      } else {
        EXPECT_EQ(r.exitCode, 3) << r.out;
        EXPECT_TRUE(Contains(r.out, c.oneObject ? "Error: Cannot download to [" + local(dir + "/file") +
                                                      "/], it is not a folder"
                                                : "Error: Cannot download to the folder [" +
                                                      local(dir + "/file") + "] due to a file with the"))
            << r.out;
        EXPECT_EQ(ReadFile(local(dir + "/file.real")), "old");
      }
      EXPECT_EQ(fs::read_symlink(local(dir + "/file")).string(), "file.real");

      if (c.oneObject) {
        RunResult onFile = zek(argsOf(c, local(dir + "/plain") + slash));
        EXPECT_EQ(onFile.exitCode, slash.empty() ? 0 : 3) << onFile.out;
        EXPECT_EQ(ReadFile(local(dir + "/plain")), slash.empty() ? "A" : "plain");
        RunResult onFifo = zek(argsOf(c, local(dir + "/fifo") + slash));
        EXPECT_EQ(onFifo.exitCode, 3) << onFifo.out;
        EXPECT_TRUE(fs::is_fifo(local(dir + "/fifo")));
      }

      fs::create_directories(local(dir + "/chain.real"));
      fs::create_directory_symlink("chain.real", local(dir + "/chain.mid"));
      fs::create_symlink("chain.mid", local(dir + "/chain"));
      RunResult chain = zek(argsOf(c, local(dir + "/chain") + slash));
      EXPECT_EQ(chain.exitCode, 0) << chain.out;
      EXPECT_EQ(tree(local(dir + "/chain.real")), c.oneObject        ? kOneObject
                                                  : c.name == "sync" ? kFlatRun
                                                                     : kFolderRun);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local(dir + "/chain"))));
    }
  }
}

// A re-run of a failed download of one object resolves its file as the run
// did: a link put there since to a file is written through, a dangling one
// is a failed item naming the link, kept.
TEST_F(LinkDestinationTest, ARerunOfOneObjectResolvesItsFileAsTheRunDid) {
  for (const std::string kind : {"file", "dangling"}) {
    SCOPED_TRACE(kind);
    const std::string dest = local(kind);
    emu_.AddRule(R"({"method":"GET","key":"p/a.txt","status":500,"times":-1})");
    RunResult first = zek({"cp", "zek://bkt/p/a.txt", dest, "-fr"});
    EXPECT_EQ(first.exitCode, 6) << first.out;
    const std::string taskId = taskIdOf(first.out);
    ASSERT_FALSE(taskId.empty()) << first.out;
    ASSERT_FALSE(fs::exists(fs::symlink_status(dest)));
    if (kind == "file") writeLocal("file.real", "old");
    fs::create_symlink(kind == "file" ? "file.real" : "gone/x", dest);

    emu_.ClearRules();
    RunResult again = zek({"cp", "-recover=" + taskId, "-f"});
    const std::string failed = failedReportOf(taskIdOf(again.out));
    if (kind == "file") {
      EXPECT_EQ(again.exitCode, 0) << again.out << failed;
      EXPECT_EQ(ReadFile(local("file.real")), "A");
    } else {
      EXPECT_EQ(again.exitCode, 8) << again.out;
      EXPECT_TRUE(Contains(failed, "Not writing through the dangling symbolic link [" + dest + "]"))
          << failed;
      EXPECT_FALSE(fs::exists(local("gone")));
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest)));
  }
}

// The linked folder is the root of the run, and the rule below a root holds:
// a link inside it is never written through, whichever way the key reaches
// it and wherever it leads, outside the root or back below it, and the keys
// beside it land.
TEST_F(LinkDestinationTest, ALinkBelowTheLinkedFolderIsNeverWrittenThrough) {
  put("bkt", "p/r/c.txt", "C");
  const std::string link = linkedFolder("dl");
  fs::create_directories(local("dl.real/p"));
  fs::create_directories(local("dl.real/q"));
  fs::create_directories(local("outside"));
  writeLocal("dl.real/keep.txt", "keep");
  fs::create_directory_symlink(local("outside"), local("dl.real/p/s"));
  fs::create_directory_symlink("../q", local("dl.real/p/r"));
  fs::create_symlink("../keep.txt", local("dl.real/p/a.txt"));
  RunResult r = zek({"cp", "zek://bkt/p/", link + "/", "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Contains(reportText("failed"), "p/s/b.txt")) << reportText("failed");
  EXPECT_TRUE(Contains(reportText("failed"), "p/r/c.txt")) << reportText("failed");
  EXPECT_TRUE(fs::is_empty(local("outside")));
  EXPECT_TRUE(fs::is_empty(local("dl.real/q")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local("dl.real/p/s"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local("dl.real/p/r"))));
  EXPECT_EQ(ReadFile(local("dl.real/keep.txt")), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local("dl.real/p/a.txt"))));
  EXPECT_EQ(ReadFile(local("dl.real/p/a.txt")), "A");
}

}  // namespace
}  // namespace e2e
