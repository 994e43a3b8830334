// Runs of `zektool sync` against the emulator: each direction converges (a
// second run transfers nothing, a changed source goes again) and the
// refusals of its fixed switches, nested URLs and -delete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "transfer_e2e.h"

namespace e2e {
namespace {

// Runs `sync` as upload, download and copy, and tells a transfer from a skip by counting object
// requests at the emulator, as the exit code is 0 for both. The journal is cleared right before
// each run that is counted, so that neither the layout requests nor an earlier run is included.
// Refusals are checked from both sides: the message and exit code, and the absence of any trace at
// the destination.
class SyncTest : public TransferE2E {};

TEST_F(SyncTest, UploadConvergesAndSendsChangedFilesAgain) {
  writeLocal("photos/a.jpg", "aaa");
  writeLocal("photos/sub/b.jpg", "bbbb");
  ageLocal("photos");
  RunResult first = zek({"sync", local("photos"), "zek://bkt/backup"});
  ASSERT_EQ(first.exitCode, 0) << first.out;
  // The source's own folder name is not repeated under the destination.
  EXPECT_EQ(get("bkt", "backup/a.jpg"), "aaa");
  EXPECT_EQ(get("bkt", "backup/sub/b.jpg"), "bbbb");
  EXPECT_FALSE(taskIdOf(first.out).empty());

  emu_.ClearJournal();
  RunResult second = zek({"sync", local("photos"), "zek://bkt/backup"});
  ASSERT_EQ(second.exitCode, 0) << second.out;
  // Only writes have to be absent; requests made to compare source and destination are not ruled
  // out.
  EXPECT_EQ(objectWrites(), 0);

  // The file grows from 4 to 15 bytes, so its size alone gives the change away. a.jpg stays as it
  // was, hence exactly one write below.
  writeLocal("photos/sub/b.jpg", "changed content");
  emu_.ClearJournal();
  RunResult third = zek({"sync", local("photos"), "zek://bkt/backup"});
  ASSERT_EQ(third.exitCode, 0) << third.out;
  EXPECT_EQ(objectWrites(), 1);
  EXPECT_EQ(get("bkt", "backup/sub/b.jpg"), "changed content");

  // One file: to a "folder" key and to a named key; -fr books it.
  const struct { std::string url, key; } cases[] = {{"zek://bkt/dir/", "dir/a.jpg"}, {"zek://bkt/x", "x"}};
  // A destination ending in a slash gets the file's name appended, dir/ becoming dir/a.jpg, while
  // x is taken as the full key.
  for (const auto& c : cases) {
    RunResult r = zek({"sync", local("photos/a.jpg"), c.url, "-fr"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(get("bkt", c.key), "aaa");
  }
  // The destination is part of the searched text, so the run to dir/ cannot add to this count.
  EXPECT_EQ(CountLines(reportText("succeed"), local("photos/a.jpg") + " --> zek://bkt/x"), 1);
}

TEST_F(SyncTest, DownloadAndCopyConverge) {
  put("bkt", "docs/a.txt", "A");
  put("bkt", "docs/deep/b.txt", "B");
  // This key also starts with "docs", so a listing by the bare prefix would pick it up. The exact
  // tree after the download and the 404 after the copy show that it is left alone.
  put("bkt", "docs.txt", "not below docs/");

  RunResult down = zek({"sync", "zek://bkt/docs", local("mirror")});
  ASSERT_EQ(down.exitCode, 0) << down.out;
  EXPECT_EQ(tree(local("mirror")), (std::map<std::string, std::string>{{"a.txt", "A"}, {"deep/b.txt", "B"}}));
  emu_.ClearJournal();
  RunResult again = zek({"sync", "zek://bkt/docs", local("mirror")});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  // The source still has to be listed to find out that nothing changed; only reads of objects must
  // be missing.
  EXPECT_EQ(objectReads(), 0);

  RunResult copy = zek({"sync", "zek://bkt/docs", "zek://dst/backup"});
  ASSERT_EQ(copy.exitCode, 0) << copy.out;
  EXPECT_EQ(get("dst", "backup/deep/b.txt"), "B");
  EXPECT_EQ(status("dst", "backup/docs.txt"), 404);
  emu_.ClearJournal();
  RunResult copyAgain = zek({"sync", "zek://bkt/docs", "zek://dst/backup"});
  ASSERT_EQ(copyAgain.exitCode, 0) << copyAgain.out;
  EXPECT_EQ(objectWrites(), 0);

  put("bkt", "docs/a.txt", "A changed");
  emu_.ClearJournal();
  RunResult copyChanged = zek({"sync", "zek://bkt/docs", "zek://dst/backup"});
  ASSERT_EQ(copyChanged.exitCode, 0) << copyChanged.out;
  // deep/b.txt is unchanged, so the single write is a.txt.
  EXPECT_EQ(objectWrites(), 1);
  EXPECT_EQ(get("dst", "backup/a.txt"), "A changed");

  // A failed object makes the run uncompleted.
  writeConfig({{"maxRetryCount", "1"}});
  emu_.AddRule(R"({"method":"GET","key":"docs/a.txt","status":500,"times":-1})");
  // A folder not used before, so no object can be skipped as up to date and the failing GET is
  // really sent.
  RunResult failed = zek({"sync", "zek://bkt/docs", local("fresh")});
  // 8 stands for a run that started and left something undone, as opposed to 3 for refused
  // arguments.
  EXPECT_EQ(failed.exitCode, 8) << failed.out;
  EXPECT_EQ(CountLines(reportText("failed"), "zek://bkt/docs/a.txt"), 1);
}

TEST_F(SyncTest, Refusals) {
  writeLocal("s/a.txt", "a");
  writeLocal("plainfile", "x");
  put("bkt", "a/x", "x");
  // Each entry holds the arguments after the command and the message expected. The pair a and ab
  // is refused as nested because one begins with the other, even though ab is not below a/. For
  // -j, 11 is the first value above the limit of 10.
  const std::vector<Refusal> cases = {
      {{local("s"), "zek://bkt/s", "-r"}, ""},
      {{local("s"), "zek://bkt/s", "-u"}, ""},
      {{local("s"), "zek://bkt/s", "-flat"}, ""},
      {{local("s"), "zek://bkt/s", "-recover=x"}, ""},
      // Deleting what the source lacks is not built: the switch is refused
      // rather than accepted and ignored.
      {{local("s"), "zek://bkt/s", "-delete"}, "Error: The option -delete is not supported"},
      {{"zek://bkt/a", "zek://bkt/ab"}, "The source url and the destination url are nested"},
      {{"zek://bkt/a", "zek://bkt/a"}, "The source url and the destination url are same!"},
      {{"zek://bkt/a", local("plainfile")},
       "Error: Cannot download to the folder [" + local("plainfile") +
           "] due to a file with the same name exits!"},
      {{local("s"), "zek://bkt/s", "-arcDir=" + local("s")},
       "Error: The folder to be uploaded and the archive dir are same!"},
      {{local("s"), "zek://bkt/s", "-arcDir=" + local("s/arc")}, "are nested"},
      {{"zek://bkt/a", "zek://dst/a", "-j=11"}, "Error: The max jobs for copy is 10"},
      {{local("s")}, "Error: Invalid args, please refer to help doc"},
  };
  expectRefused("sync", cases);
  // The refused runs left nothing behind: no key at either destination, and the file standing in
  // the folder's place keeps its content.
  EXPECT_TRUE(keys("bkt", "s").empty());
  EXPECT_EQ(keys("bkt", "ab").size(), 0u);
  EXPECT_EQ(ReadFile(local("plainfile")), "x");

  RunResult help = zek({"help", "sync"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.out, "Syntax 4:\n  zektool sync zek://srcbucket"));
  EXPECT_FALSE(Contains(help.out, "-delete"));
}

// An unknown -payer is refused as cp refuses it, in every direction, before
// any request; the one known value reaches the service as its header.
TEST_F(SyncTest, PayerIsCheckedBeforeAnyRequest) {
  writeLocal("p/a.txt", "a");
  put("bkt", "pd/a.txt", "a");
  // Upload, download and copy, in this order.
  const std::vector<std::vector<std::string>> directions = {
      {local("p"), "zek://bkt/up/"}, {"zek://bkt/pd/", local("down")}, {"zek://bkt/pd/", "zek://dst/pd/"}};
  for (const auto& direction : directions) {
    for (const char* command : {"sync", "cp"}) {
      std::vector<std::string> args = {command};
      args.insert(args.end(), direction.begin(), direction.end());
      args.push_back("-payer=bogus");
      // Only cp gets these: sync refuses -r itself, as Refusals shows, and the run would no longer
      // test the payer alone.
      if (std::string(command) == "cp") args.insert(args.end(), {"-r", "-f"});
      // Cleared for each run, so an empty journal afterwards proves that this very run sent
      // nothing, not even a listing.
      emu_.ClearJournal();
      RunResult r = zek(args);
      EXPECT_EQ(r.exitCode, 3) << assist::Join(args, " ") << "\n" << r.out;
      EXPECT_TRUE(Contains(r.out, "Error: Invalid payer [bogus], possible values are:[requester]")) << r.out;
      EXPECT_TRUE(emu_.Journal().empty()) << assist::Join(args, " ");
    }
  }
  EXPECT_TRUE(keys("bkt", "up/").empty());
  // The download was refused before its destination folder was created.
  EXPECT_FALSE(std::filesystem::exists(local("down")));

  emu_.ClearJournal();
  RunResult good = zek({"sync", local("p"), "zek://bkt/up/", "-payer=requester"});
  EXPECT_EQ(good.exitCode, 0) << good.out;
  EXPECT_EQ(get("bkt", "up/a.txt"), "a");
  // The header check in the loop runs only for matching records, so without this count the test
  // would pass even if no upload had been recorded. Expecting exactly 1 also rules out a repeated
  // PUT.
  int put = 0;
  for (const auto& rec : emu_.Journal()) {
    if (rec.method != "PUT" || rec.key != "up/a.txt") continue;
    ++put;
    EXPECT_EQ(rec.Header("x-amz-request-payer"), "requester");
  }
  EXPECT_EQ(put, 1);
}

}  // namespace
}  // namespace e2e
