// Runs of `zektool mv` against the emulator: single objects and folders, in
// plain buckets and in buckets with the file-system feature, the incremental
// rule, the undo after a refused source deletion, and the refusals that keep
// a source from being deleted without a copy elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "assist/strings.h"
#include "e2e_support.h"
#include "support/emulator.h"
#include "support/sandbox.h"

namespace {

using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::JournalRecord;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::WriteFile;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

EmulatorOptions Anonymous() {
  EmulatorOptions options;
  options.allowAnonymous = true;  // the fixture sets up buckets and objects unsigned
  return options;
}

class MvTest : public testing::Test {
 protected:
  MvTest() : emu_(Anonymous()) {}

  void SetUp() override {
    box_.Zektool({"version"});  // creates the default configuration
    std::string out;
    for (const auto& line : assist::Split(ReadFile(box_.path(".zektoolconfig")), "\n")) {
      if (line.empty()) continue;
      if (assist::HasPrefix(line, "endpoint=")) {
        out += "endpoint=" + emu_.endpoint() + "\n";
      } else if (assist::HasPrefix(line, "ak=")) {
        out += "ak=AK\n";
      } else if (assist::HasPrefix(line, "sk=")) {
        out += "sk=SK\n";
      } else if (assist::HasPrefix(line, "showProgressBar=")) {
        out += "showProgressBar=false\n";
      } else if (assist::HasPrefix(line, "maxRetryCount=")) {
        out += "maxRetryCount=1\n";
      } else {
        out += line + "\n";
      }
    }
    WriteFile(box_.path(".zektoolconfig"), out);
    MakeBucket("bkt");
    MakeBucket("bkt2");
    MakeBucket("fsb", true);
  }

  void MakeBucket(const std::string& bucket, bool fileSystem = false) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (fileSystem) headers.emplace_back("x-zek-fs-file-interface", "Enabled");
    ASSERT_EQ(emu_.Raw("PUT", "/" + bucket, headers).status, 200) << bucket;
  }
  void Put(const std::string& bucket, const std::string& objectKey, const std::string& data) {
    ASSERT_EQ(emu_.Raw("PUT", "/" + bucket + "/" + objectKey, {}, data).status, 200) << objectKey;
  }
  bool Exists(const std::string& bucket, const std::string& objectKey) {
    return emu_.Raw("HEAD", "/" + bucket + "/" + objectKey).status == 200;
  }
  std::string Get(const std::string& bucket, const std::string& objectKey) {
    auto reply = emu_.Raw("GET", "/" + bucket + "/" + objectKey);
    return reply.status == 200 ? reply.body : "<missing " + std::to_string(reply.status) + ">";
  }
  RunResult Mv(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "mv");
    testsupport::RunOptions options;
    options.stdinText = input;
    emu_.ClearJournal();
    return box_.Zektool(args, options);
  }
  // The journal's requests of one method (and query word, when given).
  int Count(const std::string& method, const std::string& targetPart = "") {
    int n = 0;
    for (const JournalRecord& r : emu_.Journal()) {
      if (r.method == method && (targetPart.empty() || Contains(r.target, targetPart))) ++n;
    }
    return n;
  }

  Emulator emu_;
  Sandbox box_;
};

TEST_F(MvTest, SingleObjectsLandUnderTheCompletedKeyAndTheSourceGoes) {
  struct Case {
    std::string dst;
    std::string bucket;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"zek://bkt2", "bkt2", "c.txt"},
      {"zek://bkt2/x/", "bkt2", "x/c.txt"},
      {"zek://bkt2/y", "bkt2", "y"},
      {"zek://bkt/other/", "bkt", "other/c.txt"},
  };
  for (const Case& c : cases) {
    Put("bkt", "a/c.txt", "payload " + c.dst);
    RunResult r = Mv({"zek://bkt/a/c.txt", c.dst});
    EXPECT_EQ(r.exitCode, 0) << c.dst << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "Move successfully, ")) << r.out;
    EXPECT_EQ(Get(c.bucket, c.key), "payload " + c.dst);
    EXPECT_FALSE(Exists("bkt", "a/c.txt")) << c.dst;
  }
}

// A move of a missing object writes nothing at the destination; the folder
// objects above the destination key come only once the source is found.
TEST_F(MvTest, MissingSourceWritesNoDestinationFolders) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"zek://bkt/nokey.txt", "zek://bkt2/ref/i/"},
        {"zek://bkt/nokey.txt", "zek://bkt2/ref/i/", "-fr"}}) {
    RunResult r = Mv(args);
    EXPECT_EQ(r.exitCode, 6) << r.out;
    EXPECT_EQ(Count("PUT"), 0) << assist::Join(args, " ");
  }
  Put("bkt", "there.txt", "here");
  RunResult moved = Mv({"zek://bkt/there.txt", "zek://bkt2/ref/i/"});
  ASSERT_EQ(moved.exitCode, 0) << moved.out;
  EXPECT_TRUE(Exists("bkt2", "ref/"));
  EXPECT_TRUE(Exists("bkt2", "ref/i/"));
  EXPECT_EQ(Get("bkt2", "ref/i/there.txt"), "here");
}

TEST_F(MvTest, RefusedMovesKeepTheSource) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Onto itself once the destination key is completed, with and without -u.
      {{"zek://bkt/d/a.txt", "zek://bkt/d/"}, "are same!"},
      {{"zek://bkt/d/a.txt", "zek://bkt/d/", "-u"}, "are same!"},
      {{"zek://fsb/d/a.txt", "zek://fsb/d/"}, "are same!"},
      {{"zek://bkt/d/a.txt", "zek://bkt2", "-crr"}, "-crr is not supported by mv"},
      {{"zek://bkt/d/a.txt", "zek://bkt2", "-j", "11"}, "The max jobs for move is 10"},
      {{"zek://bkt/d/a.txt", "zek://bkt2", "-p", "11"}, "The max parallel for move is 10"},
      // A destination inside the listed prefix (d also lists dx/...), or in
      // the typed source.
      {{"zek://bkt/d", "zek://bkt/dx", "-r", "-f"}, "are nested"},
      {{"zek://bkt/d", "zek://bkt/d/sub", "-r", "-f"}, "are nested"},
      {{"zek://bkt/d/sub", "zek://bkt", "-r", "-f"}, "are nested"},
      {{"zek://fsb/d", "zek://fsb/dx", "-r", "-f"}, "are nested"},
  };
  for (const Case& c : cases) {
    Put("bkt", "d/a.txt", "keep");
    Put("fsb", "d/a.txt", "keep");
    RunResult r = Mv(c.args);
    const std::string what = assist::Join(c.args, " ");
    EXPECT_EQ(r.exitCode, 3) << what << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << what << "\n" << r.out;
    EXPECT_EQ(Get("bkt", "d/a.txt"), "keep") << what;
    EXPECT_EQ(Get("fsb", "d/a.txt"), "keep") << what;
    EXPECT_EQ(Count("DELETE") + Count("PUT") + Count("POST"), 0) << what;
  }
}

TEST_F(MvTest, IncrementalMoveDeletesWithoutCopyOnlyForTheSameObject) {
  // Same content at the destination: the source goes, nothing is copied.
  Put("bkt", "same.txt", "identical");
  Put("bkt2", "same.txt", "identical");
  RunResult same = Mv({"zek://bkt/same.txt", "zek://bkt2/", "-u"});
  EXPECT_EQ(same.exitCode, 0) << same.out;
  EXPECT_TRUE(Contains(same.out, "skip since the source is not changed")) << same.out;
  EXPECT_FALSE(Exists("bkt", "same.txt"));
  EXPECT_EQ(Get("bkt2", "same.txt"), "identical");
  EXPECT_EQ(Count("PUT"), 0);

  // Same size, newer destination, other content: copied, never just deleted.
  Put("bkt", "diff.txt", "source-01");
  Put("bkt2", "diff.txt", "target-02");
  RunResult diff = Mv({"zek://bkt/diff.txt", "zek://bkt2/", "-u"});
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
  EXPECT_FALSE(Exists("bkt", "diff.txt"));
  EXPECT_EQ(Get("bkt2", "diff.txt"), "source-01");
}

TEST_F(MvTest, ARefusedSourceDeletionUndoesOnlyACopyOfThisRun) {
  // Copied now, the deletion refused: the copy is taken back.
  Put("bkt", "k.txt", "data");
  emu_.AddRule(
      R"({"method":"DELETE","bucket":"bkt","key":"k.txt","status":403,"code":"AccessDenied","times":-1})");
  RunResult copied = Mv({"zek://bkt/k.txt", "zek://bkt2/"});
  EXPECT_EQ(copied.exitCode, 6) << copied.out;
  EXPECT_TRUE(Contains(copied.out, "Warn: Delete source key [k.txt]")) << copied.out;
  EXPECT_EQ(Get("bkt", "k.txt"), "data");
  EXPECT_FALSE(Exists("bkt2", "k.txt"));

  // -u found the same object already there: nothing was copied, so the
  // destination, which this run never wrote, stays.
  Put("bkt2", "k.txt", "data");
  RunResult skipped = Mv({"zek://bkt/k.txt", "zek://bkt2/", "-u"});
  EXPECT_EQ(skipped.exitCode, 6) << skipped.out;
  EXPECT_EQ(Get("bkt", "k.txt"), "data");
  EXPECT_EQ(Get("bkt2", "k.txt"), "data");
  for (const JournalRecord& rec : emu_.Journal())
    EXPECT_FALSE(rec.method == "DELETE" && rec.bucket == "bkt2");
}

TEST_F(MvTest, DryRunAndReportsOfASingleObject) {
  Put("bkt", "r.txt", "rep");
  RunResult dry = Mv({"zek://bkt/r.txt", "zek://bkt2/", "-dryRun"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out;
  EXPECT_TRUE(Contains(dry.out, "Move dry run successfully, ")) << dry.out;
  EXPECT_TRUE(Exists("bkt", "r.txt"));
  EXPECT_FALSE(Exists("bkt2", "r.txt"));
  EXPECT_EQ(Count("DELETE") + Count("PUT"), 0);

  RunResult fr = Mv({"zek://bkt/r.txt", "zek://bkt2/", "-fr", "-o", box_.path("out")});
  EXPECT_EQ(fr.exitCode, 0) << fr.out;
  EXPECT_TRUE(Contains(fr.out, "Task id: ")) << fr.out;
  RunResult ls = box_.Run("/bin/sh", {"-c", "cat " + box_.path("out") + "/mv_succeed_report_*.txt"});
  EXPECT_TRUE(Contains(ls.out, "zek://bkt/r.txt --> zek://bkt2/r.txt, cost [")) << ls.out;
  EXPECT_TRUE(Contains(ls.out, "success message [move succeed]")) << ls.out;
  EXPECT_EQ(Get("bkt2", "r.txt"), "rep");
}

TEST_F(MvTest, FolderMovesByListing) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> expected;  // bkt2 keys
  };
  const std::vector<Case> cases = {
      {{}, {{"x/d/", ""}, {"x/d/f.txt", "f"}, {"x/d/sub/g.txt", "g"}, {"x/dz.txt", "z"}}},
      {{"-flat"}, {{"x/f.txt", "f"}, {"x/sub/g.txt", "g"}, {"x/dz.txt", "z"}}},
  };
  for (const Case& c : cases) {
    Put("bkt", "d/", "");
    Put("bkt", "d/f.txt", "f");
    Put("bkt", "d/sub/g.txt", "g");
    Put("bkt", "dz.txt", "z");
    std::vector<std::string> args = {"zek://bkt/d", "zek://bkt2/x", "-r", "-f"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Mv(args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const auto& [k, data] : c.expected) EXPECT_EQ(Get("bkt2", k), data) << k;
    for (const char* gone : {"d/f.txt", "d/sub/g.txt", "dz.txt"}) EXPECT_FALSE(Exists("bkt", gone)) << gone;
    emu_.Reset(true);
    SetUp();
  }
}

TEST_F(MvTest, FileSystemBucketRenames) {
  // One object: a rename, no copy and no deletion.
  Put("fsb", "a/one.txt", "1");
  RunResult single = Mv({"zek://fsb/a/one.txt", "zek://fsb/b/"});
  EXPECT_EQ(single.exitCode, 0) << single.out;
  EXPECT_EQ(Get("fsb", "b/one.txt"), "1");
  EXPECT_FALSE(Exists("fsb", "a/one.txt"));
  EXPECT_EQ(Count("POST", "rename"), 1);
  EXPECT_EQ(Count("PUT") + Count("DELETE"), 1);  // the parent folder object b/

  // A folder without -r is refused; with -r it is one rename to dst/name/.
  Put("fsb", "src/", "");
  Put("fsb", "src/f.txt", "f");
  RunResult noR = Mv({"zek://fsb/src/", "zek://fsb/dst/"});
  EXPECT_EQ(noR.exitCode, 3) << noR.out;
  EXPECT_TRUE(Contains(noR.out, "Must pass -r to move folder!")) << noR.out;
  RunResult folder = Mv({"zek://fsb/src", "zek://fsb/dst", "-r", "-f"});
  EXPECT_EQ(folder.exitCode, 0) << folder.out;
  EXPECT_EQ(Count("POST", "rename"), 1);
  EXPECT_EQ(Get("fsb", "dst/src/f.txt"), "f");
  EXPECT_FALSE(Exists("fsb", "src/f.txt"));
}

TEST_F(MvTest, FileSystemCleanUpDeletesOnlyEmptyFoldersAfterACompleteRun) {
  const auto fill = [&] {
    Put("fsb", "t/", "");
    Put("fsb", "t/a/", "");
    Put("fsb", "t/a/x.txt", "x");
    Put("fsb", "t/b/", "");
    Put("fsb", "t/b/y.txt", "y");
    Put("fsb", "t/b/keep.log", "log");
  };
  fill();
  // The filter leaves keep.log behind: t/a/ is emptied and removed, t/b/
  // and t/ still hold something and stay.
  RunResult r = Mv({"zek://fsb/t", "zek://fsb/n", "-r", "-f", "-include", "*.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Get("fsb", "n/t/a/x.txt"), "x");
  EXPECT_EQ(Get("fsb", "n/t/b/y.txt"), "y");
  EXPECT_FALSE(Exists("fsb", "t/a/"));
  EXPECT_TRUE(Exists("fsb", "t/b/"));
  EXPECT_TRUE(Exists("fsb", "t/"));
  EXPECT_EQ(Get("fsb", "t/b/keep.log"), "log");

  // A failed object: no clean-up at all, exit 8.
  emu_.Reset(true);
  SetUp();
  fill();
  emu_.AddRule(
      R"({"method":"POST","bucket":"fsb","key":"t/a/x.txt","status":500,"code":"InternalError","times":-1})");
  RunResult failed = Mv({"zek://fsb/t", "zek://fsb/n", "-r", "-f", "-include", "*.txt"});
  EXPECT_EQ(failed.exitCode, 8) << failed.out;
  EXPECT_TRUE(Exists("fsb", "t/a/"));
  EXPECT_EQ(Get("fsb", "t/a/x.txt"), "x");
  EXPECT_EQ(Count("DELETE"), 0);
}

// An interrupt in the middle of a folder move: exit 9, the task id printed,
// and every object moved so far has its line in the succeed report.
TEST_F(MvTest, AnInterruptFlushesTheReportsOfAFolderMove) {
  for (const char* name : {"a", "b", "c", "d"}) Put("bkt", std::string("m/") + name + ".txt", name);
  const int64_t hold = emu_.AddRule(
      R"({"method":"PUT","bucket":"bkt2","key_regex":".*/[cd]\\.txt$","delay_ms":5000,"times":-1})");
  // The interrupt comes while the third object is held up.
  const std::string script =
      "( exec \"$ZEKTOOL\" mv zek://bkt/m zek://bkt2/x -r -f -j 1 -o \"$OUT\" > run.txt 2>&1 ) & pid=$!; "
      "echo $pid > mv.pid; wait $pid; echo $?";
  testsupport::RunOptions ro;
  ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
  ro.env["OUT"] = box_.path("out");
  RunResult r;
  std::thread runner([&] { r = box_.Run("sh", {"-c", script}, ro); });
  // With one worker, c's copy starts only once b is moved and booked.
  const bool held = emu_.WaitRuleSeen(hold);
  const pid_t pid = e2e::BookedPid(box_.path("mv.pid"));
  // Sent whatever came, so that the run ends.
  if (pid > 0) ::kill(pid, SIGINT);
  runner.join();
  ASSERT_TRUE(held) << "the third object's copy never came\n" << r.out << r.err;
  ASSERT_GT(pid, 0) << r.out << r.err;
  EXPECT_EQ(assist::TrimSpace(r.out), "9") << r.out << r.err;
  EXPECT_TRUE(Contains(ReadFile(box_.path("run.txt")), "Task id: ")) << ReadFile(box_.path("run.txt"));
  RunResult cat = box_.Run("/bin/sh", {"-c", "cat \"$OUT\"/mv_succeed_report_*.txt"}, ro);
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(Get("bkt2", std::string("x/m/") + name + ".txt"), name);
    EXPECT_TRUE(
        Contains(cat.out, std::string("zek://bkt/m/") + name + ".txt --> zek://bkt2/x/m/" + name + ".txt"))
        << cat.out;
  }
  EXPECT_TRUE(Exists("bkt", "m/d.txt"));
}

// mv moves between cloud urls only: a local path on either side is refused
// before anything is sent, and both sources stay.
TEST_F(MvTest, LocalPathsAreRefused) {
  WriteFile(box_.path("up/f.txt"), "local data");
  Put("bkt", "o.txt", "object data");
  const std::vector<std::vector<std::string>> cases = {
      {box_.path("up/f.txt"), "zek://bkt2/dir/"},
      {"zek://bkt/o.txt", box_.path("down") + "/"},
      {box_.path("up"), "zek://bkt2/", "-r"},
  };
  for (const auto& args : cases) {
    RunResult r = Mv(args);
    EXPECT_EQ(r.exitCode, 3) << args[0] << " " << args[1] << ": " << r.out;
    EXPECT_NE(r.out.find("is not the valid cloud_url!"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ReadFile(box_.path("up/f.txt")), "local data");
  EXPECT_EQ(Get("bkt", "o.txt"), "object data");
  EXPECT_FALSE(Exists("bkt2", "dir/f.txt"));
}

}  // namespace
