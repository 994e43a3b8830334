// Runs of `zektool cp` against the emulator: single objects, folders, lists,
// the incremental rule, dry runs, verification, report files, refusals,
// cross-endpoint copies and an interrupted folder upload.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class CpTest : public TransferE2E {};

TEST_F(CpTest, UploadOfOneFileCompletesTheKeyFromTheDestination) {
  writeLocal("a.txt", "alpha");
  const struct {
    std::string url, key;
  } cases[] = {
      {"zek://bkt", "a.txt"}, {"zek://bkt/", "a.txt"}, {"zek://bkt/dir/", "dir/a.txt"}, {"zek://bkt/x", "x"}};
  for (const auto& c : cases) {
    emu_.Raw("DELETE", objectTarget("bkt", c.key));
    RunResult r = zek({"cp", local("a.txt"), c.url});
    ASSERT_EQ(r.exitCode, 0) << c.url << "\n" << r.out << r.err;
    EXPECT_EQ(get("bkt", c.key), "alpha") << c.url;
    EXPECT_TRUE(Contains(r.out, "Upload successfully")) << r.out;
    // Without -fr a single object writes no report file.
    EXPECT_TRUE(reports("succeed").empty());
  }
  // The parent folder object of the key.
  EXPECT_EQ(status("bkt", "dir/"), 200);
}

TEST_F(CpTest, DownloadOfOneObjectLandsWhereTheLocalPathSays) {
  put("bkt", "dir/f.txt", "payload");
  std::filesystem::create_directories(local("out"));
  const struct {
    std::string arg, file;
  } cases[] = {{"out", "out/f.txt"}, {"missing/", "missing/f.txt"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    RunResult r = zek({"cp", "zek://bkt/dir/f.txt", local(c.arg)});
    ASSERT_EQ(r.exitCode, 0) << c.arg << "\n" << r.out;
    EXPECT_EQ(ReadFile(local(c.file)), "payload") << c.arg;
  }
  // An empty folder in the URL is refused before anything is read.
  RunResult empty = zek({"cp", "zek://bkt//x", local("e")});
  EXPECT_EQ(empty.exitCode, 3);
  EXPECT_TRUE(
      Contains(empty.out, "Error: Cannot download from [zek://bkt//x], the url contains empty folder"));
  // A missing object fails the run.
  EXPECT_EQ(zek({"cp", "zek://bkt/nothing", local("n")}).exitCode, 6);
  // A folder key without -r asks first; "n" transfers nothing and is no error.
  put("bkt", "dir/", "");
  RunResult asked = zekWithInput({"cp", "zek://bkt/dir/", local("asked")}, "n\n");
  EXPECT_EQ(asked.exitCode, 0);
  EXPECT_TRUE(Contains(asked.out, "Do you forget pass \"-r\" to recursively download?"));
  EXPECT_FALSE(std::filesystem::exists(local("asked")));
}

TEST_F(CpTest, CopyOfOneObjectCompletesTheDestinationKey) {
  put("bkt", "a/b.txt", "copied");
  const struct {
    std::string url, key;
  } cases[] = {{"zek://dst", "b.txt"}, {"zek://dst/x/", "x/b.txt"}, {"zek://dst/named", "named"}};
  for (const auto& c : cases) {
    RunResult r = zek({"cp", "zek://bkt/a/b.txt", c.url});
    ASSERT_EQ(r.exitCode, 0) << c.url << "\n" << r.out;
    EXPECT_EQ(get("dst", c.key), "copied");
  }
  RunResult same = zek({"cp", "zek://bkt/a/b.txt", "zek://bkt/a/b.txt"});
  EXPECT_EQ(same.exitCode, 3);
  EXPECT_TRUE(Contains(same.out, "The source url and the destination url are same!"));
  RunResult noKey = zek({"cp", "zek://bkt", "zek://dst/y"});
  EXPECT_EQ(noKey.exitCode, 3);
  EXPECT_TRUE(Contains(noKey.out, "Error: The source object key is empty!"));
}

// A transfer whose source is missing leaves the destination bucket as it
// was: the folder objects above the destination key come only once the
// source is found, and then before the object.
TEST_F(CpTest, MissingSourceWritesNoDestinationFolders) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } missing[] = {
      {{"cp", "zek://bkt/nokey.txt", "zek://dst/ref/i/"}, 6},
      {{"cp", "zek://bkt/nokey.txt", "zek://dst/ref/i/named", "-fr"}, 6},
      {{"cp", local("nofile.txt"), "zek://dst/ref/i/"}, 1},
  };
  for (const auto& c : missing) {
    RunResult r = zek(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(keys("dst"), std::set<std::string>{}) << c.args[1] << " -> " << c.args[2];
  }

  put("bkt", "there.txt", "here");
  emu_.ClearJournal();
  RunResult found = zek({"cp", "zek://bkt/there.txt", "zek://dst/ref/i/"});
  ASSERT_EQ(found.exitCode, 0) << found.out;
  EXPECT_EQ(keys("dst"), (std::set<std::string>{"ref/", "ref/i/", "ref/i/there.txt"}));
  std::vector<std::string> writes;
  for (const auto& r : emu_.Journal()) {
    if (r.method == "PUT" && r.bucket == "dst") writes.push_back(r.key);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"ref/", "ref/i/", "ref/i/there.txt"}));
}

TEST_F(CpTest, FolderUploadDownloadAndCopyWithFlatAndFilters) {
  writeLocal("src/a.txt", "A");
  writeLocal("src/b.log", "BB");
  writeLocal("src/sub/c.txt", "CCC");

  RunResult up = zek({"cp", local("src"), "zek://bkt/up", "-r", "-f"});
  ASSERT_EQ(up.exitCode, 0) << up.out;
  EXPECT_EQ(keys("bkt", "up"), (std::set<std::string>{"up/src/", "up/src/a.txt", "up/src/b.log",
                                                      "up/src/sub/", "up/src/sub/c.txt"}));

  RunResult flat = zek({"cp", local("src"), "zek://bkt/flat", "-r", "-f", "-flat"});
  ASSERT_EQ(flat.exitCode, 0) << flat.out;
  EXPECT_EQ(keys("bkt", "flat"),
            (std::set<std::string>{"flat/", "flat/a.txt", "flat/b.log", "flat/sub/", "flat/sub/c.txt"}));

  RunResult filtered = zek({"cp", local("src"), "zek://bkt/txt/", "-r", "-f", "-flat", "-include=*.txt"});
  ASSERT_EQ(filtered.exitCode, 0) << filtered.out;
  for (const auto& k : keys("bkt", "txt/")) EXPECT_FALSE(assist::HasSuffix(k, ".log")) << k;
  EXPECT_EQ(get("bkt", "txt/sub/c.txt"), "CCC");

  RunResult excluded = zek({"cp", local("src"), "zek://bkt/nolog/", "-r", "-f", "-flat", "-exclude=*.log"});
  ASSERT_EQ(excluded.exitCode, 0) << excluded.out;
  EXPECT_EQ(status("bkt", "nolog/b.log"), 404);
  EXPECT_EQ(get("bkt", "nolog/a.txt"), "A");

  // A time range in the future takes no file.
  RunResult later = zek({"cp", local("src"), "zek://bkt/later/", "-r", "-f", "-flat",
                         "-timeRange=20990101000000-20991231000000"});
  ASSERT_EQ(later.exitCode, 0) << later.out;
  for (const auto& k : keys("bkt", "later/")) EXPECT_EQ(k.back(), '/') << k;

  // Round trip: the downloaded tree is the uploaded one.
  RunResult down = zek({"cp", "zek://bkt/up/src", local("back"), "-r", "-f", "-flat"});
  ASSERT_EQ(down.exitCode, 0) << down.out;
  EXPECT_EQ(tree(local("back")), tree(local("src")));

  // Folder copy to another bucket, and into a download folder that is a file.
  RunResult copy = zek({"cp", "zek://bkt/up/src/", "zek://dst/copy/", "-r", "-f", "-flat"});
  ASSERT_EQ(copy.exitCode, 0) << copy.out;
  EXPECT_EQ(get("dst", "copy/sub/c.txt"), "CCC");
  EXPECT_EQ(get("dst", "copy/b.log"), "BB");

  writeLocal("afile", "x");
  RunResult onFile = zek({"cp", "zek://bkt/up/", local("afile"), "-r", "-f"});
  EXPECT_EQ(onFile.exitCode, 3);
  EXPECT_TRUE(Contains(onFile.out, "due to a file with the same name exits\n")) << onFile.out;

  RunResult noR = zek({"cp", local("src"), "zek://bkt/nor/"});
  EXPECT_EQ(noR.exitCode, 3);
  EXPECT_TRUE(Contains(noR.out, "Error: Must pass -r to upload folder!"));
}

// -link uploads what a link points to: a file under the target's name, a
// folder under the link's name (none with -flat).
TEST_F(CpTest, LinkedSourcesUploadTheirTargets) {
  writeLocal("data.bin", "target bytes");
  writeLocal("tree/x.txt", "X");
  std::filesystem::create_symlink(local("data.bin"), local("l.txt"));
  std::filesystem::create_symlink(local("tree"), local("dl"));

  RunResult file = zek({"cp", local("l.txt"), "zek://bkt/", "-link"});
  ASSERT_EQ(file.exitCode, 0) << file.out;
  EXPECT_EQ(get("bkt", "data.bin"), "target bytes");

  RunResult folder = zek({"cp", local("dl"), "zek://bkt/up", "-r", "-f", "-link"});
  ASSERT_EQ(folder.exitCode, 0) << folder.out;
  EXPECT_EQ(get("bkt", "up/dl/x.txt"), "X");
  RunResult flat = zek({"cp", local("dl"), "zek://bkt/fl", "-r", "-f", "-link", "-flat"});
  ASSERT_EQ(flat.exitCode, 0) << flat.out;
  EXPECT_EQ(get("bkt", "fl/x.txt"), "X");

  std::filesystem::create_symlink(local("gone"), local("broken"));
  EXPECT_EQ(zek({"cp", local("broken"), "zek://bkt/b", "-link"}).exitCode, 1);
}

// A folder copy within one bucket whose destination lies in what the copy
// lists would copy its own copies again: refused before anything is written.
TEST_F(CpTest, FolderCopyIntoTheListedSourceIsRefused) {
  put("bkt", "a/x.txt", "x");
  put("bkt", "ab/y.txt", "y");
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"zek://bkt/a", "zek://bkt/ab"}, 3},           // lists "a": takes ab/ too
      {{"zek://bkt/a", "zek://bkt/a/b"}, 3},          // inside the source
      {{"zek://bkt/", "zek://bkt/x"}, 3},             // the whole bucket
      {{"zek://bkt/a/b", "zek://bkt/a"}, 3},          // the source inside the destination
      {{"zek://bkt/a", "zek://bkt/ab", "-flat"}, 0},  // lists "a/" only
      {{"zek://bkt/ab", "zek://bkt/a"}, 0},
      {{"zek://bkt/a/", "zek://bkt/c/bkt/a/"}, 0},  // the source's text inside, not its prefix
      {{"zek://bkt/a", "zek://dst/a/b"}, 0},        // another bucket
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-r", "-f"});
    const auto before = keys("bkt");
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << assist::Join(c.args, " ") << "\n" << r.out;
    if (c.exitCode == 3) {
      EXPECT_TRUE(Contains(r.out, "The source cloud_url and the destination cloud_url are nested")) << r.out;
      EXPECT_EQ(keys("bkt"), before) << assist::Join(c.args, " ");
    }
  }
  // The allowed flat copy took only what lies under a/.
  EXPECT_EQ(get("bkt", "ab/x.txt"), "x");
  EXPECT_EQ(status("bkt", "ab/y.txt/y.txt"), 404);

  // Without -f every object is asked for; a refusal copies nothing.
  RunResult declined = zekWithInput({"cp", "zek://bkt/a/", "zek://dst/asked/", "-r", "-flat"}, "n\n");
  EXPECT_EQ(declined.exitCode, 0) << declined.out;
  EXPECT_TRUE(Contains(declined.out,
                       "Do you want copy key [a/x.txt] in the bucket [bkt] to key [asked/x.txt] in "
                       "the bucket [dst] ? Please input (y/n) to confirm:"))
      << declined.out;
  EXPECT_EQ(status("dst", "asked/x.txt"), 404);
}

TEST_F(CpTest, ListUploads) {
  writeLocal("l/a.txt", "a");
  writeLocal("l/b/c.txt", "c");
  writeLocal("l/d.txt", "d");

  // -msm 1: spaces around the names, a path given twice.
  RunResult one =
      zek({"cp", local("l/a.txt") + ", ./w/l/a.txt ," + local("l/b"), "zek://bkt/m1", "-msm=1", "-r", "-f"});
  ASSERT_EQ(one.exitCode, 0) << one.out;
  EXPECT_EQ(get("bkt", "m1/a.txt"), "a");
  EXPECT_EQ(get("bkt", "m1/b/c.txt"), "c");
  EXPECT_EQ(CountLines(reportText("succeed"), "m1/a.txt"), 1);

  // -msm 2: a list file with blank lines, "\r\n" ends and no last line end.
  WriteFile(local("list.txt"), "\n" + local("l/d.txt") + "\r\n   \n  " + local("l/a.txt") + "  ");
  RunResult two = zek({"cp", local("list.txt"), "zek://bkt/m2/", "-msm=2", "-f"});
  ASSERT_EQ(two.exitCode, 0) << two.out;
  EXPECT_EQ(keys("bkt", "m2/"), (std::set<std::string>{"m2/", "m2/a.txt", "m2/d.txt"}));

  // A list whose reading fails part way is not taken as a shorter list: a
  // folder opens but cannot be read.
  RunResult unreadable = zek({"cp", local("l"), "zek://bkt/m3/", "-msm=2", "-f"});
  EXPECT_EQ(unreadable.exitCode, 1) << unreadable.out;
  EXPECT_TRUE(
      Contains(unreadable.out, "Error: Cannot upload to [zek://bkt/m3/], get upload file list from [" +
                                   local("l") + "] encountering error"))
      << unreadable.out;
  EXPECT_TRUE(keys("bkt", "m3").empty());
  RunResult missing = zek({"cp", local("nolist"), "zek://bkt/m3/", "-msm=2"});
  EXPECT_EQ(missing.exitCode, 1);

  RunResult nested = zek({"cp", local("l") + "," + local("l/b"), "zek://bkt/m4", "-msm=1", "-r", "-f"});
  EXPECT_EQ(nested.exitCode, 3);
  EXPECT_TRUE(
      Contains(nested.out, "Error: The path [" + local("l/b") + "] is nested with path [" + local("l") + "]"))
      << nested.out;

  RunResult badMode = zek({"cp", local("l/a.txt"), "zek://bkt/m5", "-msm=3"});
  EXPECT_EQ(badMode.exitCode, 3);
  EXPECT_TRUE(Contains(badMode.out, "Error: Invalid msm [3], possible values are:[1|2]"));
}

TEST_F(CpTest, IncrementalRuleDryRunAndVerification) {
  writeLocal("v.txt", std::string(100000, 'v'));
  for (const char* verify : {"-vlength", "-vmd5"}) {
    RunResult r = zek({"cp", local("v.txt"), "zek://bkt/v.txt", verify});
    ASSERT_EQ(r.exitCode, 0) << verify << "\n" << r.out;
    RunResult d = zek({"cp", "zek://bkt/v.txt", local(std::string("v") + verify), verify});
    ASSERT_EQ(d.exitCode, 0) << verify << "\n" << d.out;
    EXPECT_EQ(ReadFile(local(std::string("v") + verify)), std::string(100000, 'v'));
    RunResult c = zek({"cp", "zek://bkt/v.txt", "zek://dst/v.txt", verify});
    ASSERT_EQ(c.exitCode, 0) << verify << "\n" << c.out;
  }
  ageLocal("v.txt");
  ASSERT_EQ(zek({"cp", local("v.txt"), "zek://bkt/v.txt"}).exitCode, 0);
  emu_.ClearJournal();
  RunResult again = zek({"cp", local("v.txt"), "zek://bkt/v.txt", "-u"});
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(objectWrites(), 0);
  ASSERT_EQ(zek({"cp", "zek://bkt/v.txt", local("fresh")}).exitCode, 0);
  emu_.ClearJournal();
  RunResult download = zek({"cp", "zek://bkt/v.txt", local("fresh"), "-u"});
  EXPECT_EQ(download.exitCode, 0) << download.out;
  EXPECT_EQ(objectReads(), 0);

  writeLocal("dry/a.txt", "a");
  emu_.ClearJournal();
  RunResult dry = zek({"cp", local("dry"), "zek://bkt/dry/", "-r", "-f", "-dryRun"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out;
  EXPECT_EQ(objectWrites(), 0);
  EXPECT_EQ(status("bkt", "dry/dry/a.txt"), 404);
  RunResult dryDown = zek({"cp", "zek://bkt/v.txt", local("drydown"), "-dryRun"});
  EXPECT_EQ(dryDown.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(local("drydown")));
}

TEST_F(CpTest, ForceRecordBooksTheSingleObjectInTheReports) {
  // Items fail by steady 5xx replies: no retries, no wait through the back-off.
  writeConfig({{"maxRetryCount", "0"}});
  writeLocal("r.txt", "rec");
  RunResult ok = zek({"cp", local("r.txt"), "zek://bkt/r.txt", "-fr"});
  ASSERT_EQ(ok.exitCode, 0) << ok.out;
  EXPECT_FALSE(taskIdOf(ok.out).empty()) << ok.out;
  const std::string succeed = reportText("succeed");
  EXPECT_EQ(CountLines(succeed, local("r.txt") + " --> zek://bkt/r.txt"), 1) << succeed;
  EXPECT_TRUE(Contains(succeed, "success message [upload succeed]"));
  EXPECT_TRUE(reports("failed").empty());  // reports without items are removed

  // An unchanged object under -u counts as succeeded.
  RunResult skipped = zek({"cp", local("r.txt"), "zek://bkt/r.txt", "-fr", "-u"});
  EXPECT_EQ(skipped.exitCode, 0) << skipped.out;
  EXPECT_FALSE(taskIdOf(skipped.out).empty());

  emu_.AddRule(R"({"method":"PUT","key":"broken.txt","status":500,"times":-1})");
  RunResult failed = zek({"cp", local("r.txt"), "zek://bkt/broken.txt", "-fr"});
  EXPECT_EQ(failed.exitCode, 6) << failed.out;
  EXPECT_EQ(CountLines(reportText("failed"), local("r.txt") + " --> zek://bkt/broken.txt"), 1);
  EXPECT_FALSE(taskIdOf(failed.out).empty());

  // Single-object download and copy with -fr book themselves the same way.
  RunResult down = zek({"cp", "zek://bkt/r.txt", local("r-back"), "-fr"});
  EXPECT_EQ(down.exitCode, 0) << down.out;
  RunResult copy = zek({"cp", "zek://bkt/r.txt", "zek://dst/r.txt", "-fr"});
  EXPECT_EQ(copy.exitCode, 0) << copy.out;
  EXPECT_EQ(CountLines(reportText("succeed"), "zek://bkt/r.txt --> zek://dst/r.txt"), 1);
}

TEST_F(CpTest, FolderUploadWithInjectedFailuresReportsEachItem) {
  // Items fail by steady 5xx replies: no retries, no wait through the back-off.
  writeConfig({{"maxRetryCount", "0"}});
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) writeLocal(std::string("f/") + name, name);
  emu_.AddRule(R"({"method":"PUT","key_regex":"^up/(b|d)\\.txt$","status":500,"times":-1})");
  RunResult r = zek({"cp", local("f"), "zek://bkt/up", "-r", "-f", "-flat"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  const std::string failed = reportText("failed");
  EXPECT_EQ(CountLines(failed, "--> zek://bkt/up/b.txt"), 1) << failed;
  EXPECT_EQ(CountLines(failed, "--> zek://bkt/up/d.txt"), 1) << failed;
  const std::string succeed = reportText("succeed");
  EXPECT_EQ(CountLines(succeed, "--> zek://bkt/up/a.txt"), 1) << succeed;
  EXPECT_EQ(CountLines(succeed, "--> zek://bkt/up/b.txt"), 0);
  EXPECT_TRUE(Contains(succeed, "Succeed count:"));
  const std::string taskId = taskIdOf(r.out);
  ASSERT_FALSE(taskId.empty()) << r.out;

  // The re-run of that task drives exactly the two failed items; while the
  // server still refuses one of them, the old reports stay.
  emu_.ClearRules();
  emu_.AddRule(R"({"method":"PUT","key_regex":"^up/d\\.txt$","status":500,"times":-1})");
  emu_.ClearJournal();
  RunResult partly = zek({"cp", "-recover=" + taskId, "-f", "-clear"});
  EXPECT_EQ(partly.exitCode, 8) << partly.out;
  EXPECT_EQ(get("bkt", "up/b.txt"), "b.txt");
  EXPECT_EQ(status("bkt", "up/d.txt"), 404);
  // Every line was driven again (d's failure is carried in the new report),
  // so -clear removed the first run's report.
  const std::vector<std::string> failedReports = reports("failed");
  ASSERT_EQ(failedReports.size(), 1u);
  EXPECT_EQ(CountLines(ReadFile(failedReports[0]), "--> zek://bkt/up/d.txt"), 1);
  const std::string secondTask = taskIdOf(partly.out);
  ASSERT_FALSE(secondTask.empty()) << partly.out;
  EXPECT_NE(secondTask, taskId);

  // The re-run of the re-run succeeds and, with -clear, removes the reports
  // it read.
  emu_.ClearRules();
  RunResult rest = zek({"cp", "-recover=" + secondTask, "-f", "-clear"});
  EXPECT_EQ(rest.exitCode, 0) << rest.out;
  EXPECT_EQ(get("bkt", "up/d.txt"), "d.txt");
  std::map<std::string, int> puts;
  for (const auto& rec : emu_.Journal()) {
    if (rec.method == "PUT") ++puts[rec.key];
  }
  EXPECT_EQ(puts.count("up/a.txt") + puts.count("up/c.txt"), 0u)
      << "items that succeeded are never sent again";
  EXPECT_GE(puts["up/b.txt"], 1);
  EXPECT_GE(puts["up/d.txt"], 2);
  for (const auto& f : reports("failed")) EXPECT_FALSE(Contains(f, secondTask)) << f;

  RunResult unknown = zek({"cp", "-recover=00000000-0000-0000-0000-000000000000", "-f"});
  EXPECT_EQ(unknown.exitCode, 2) << unknown.out;
}

// An archive folder that is the source, lies in it or holds it is refused:
// archived files would be uploaded again, or the source moved into itself.
TEST_F(CpTest, ArchiveFolderNestedWithTheSourceIsRefused) {
  writeLocal("s/a.txt", "a");
  writeLocal("top/s2/b.txt", "b");
  const std::vector<Refusal> cases = {
      {{local("s"), "zek://bkt/x", "-r", "-f", "-arcDir=" + local("s")},
       "Error: The folder to be uploaded and the archive dir are same!"},
      {{local("s"), "zek://bkt/x", "-r", "-f", "-arcDir=" + local("s/arc")}, "are nested"},
      {{local("top/s2"), "zek://bkt/x", "-r", "-f", "-arcDir=" + local("top")}, "are nested"},
      {{local("s/a.txt"), "zek://bkt/x", "-f", "-arcDir=" + local("s")}, "are nested"},
      {{local("s/a.txt") + "," + local("top/s2"), "zek://bkt/x", "-msm=1", "-r", "-f",
        "-arcDir=" + local("top")},
       "are nested"},
  };
  expectRefused("cp", cases);
  EXPECT_TRUE(keys("bkt", "x").empty());
  EXPECT_EQ(ReadFile(local("s/a.txt")), "a");
  // An archive folder beside the source is fine; the prompt's "n" stops it.
  RunResult refused = zekWithInput({"cp", local("s/a.txt"), "zek://bkt/y", "-arcDir=" + local("arc")}, "n\n");
  EXPECT_EQ(refused.exitCode, 9);
  EXPECT_EQ(status("bkt", "y"), 404);
  RunResult archived = zek({"cp", local("s/a.txt"), "zek://bkt/y", "-f", "-arcDir=" + local("arc")});
  EXPECT_EQ(archived.exitCode, 0) << archived.out;
  EXPECT_EQ(ReadFile(local("arc/a.txt")), "a");
  EXPECT_FALSE(std::filesystem::exists(local("s/a.txt")));
}

TEST_F(CpTest, ArgumentErrorsAndCopyLimits) {
  writeLocal("a.txt", "a");
  put("bkt", "k", "v");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"cp", local("a.txt"), local("b.txt")}, "Error: Missing a valid cloud_url"},
      {{"cp", local("a.txt")}, "Error: Invalid args, please refer to help doc"},
      {{"cp", "zek://bkt/k", "zek://dst/k", "-j=11"}, "Error: The max jobs for copy is 10"},
      {{"cp", "zek://bkt/k", "zek://dst/k", "-p=11"}, "Error: The max parallel for copy is 10"},
      {{"cp", local("a.txt"), "zek://bkt/a", "-clear=xxx"}, ""},
      {{"cp", local("a.txt"), "zek://bkt/a", "-ps=AUTO"}, "Error: The part size [AUTO] is not well-formed"},
      {{"cp", local("a.txt"), "zek://bkt/a", "-payer=me"}, "Error: Invalid payer [me]"},
  };
  for (const auto& c : cases) {
    RunResult r = zek(c.args);
    EXPECT_EQ(r.exitCode, 3) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
  }
  EXPECT_EQ(zek({"cp", "zek://bkt/k", "zek://dst/k", "-j=10", "-p=10"}).exitCode, 0);
  // -crr with the cross-endpoint keys still at their placeholders.
  RunResult noCrr = zek({"cp", "zek://bkt/k", "zek://dst/k", "-crr"});
  EXPECT_EQ(noCrr.exitCode, 5);
  EXPECT_TRUE(
      Contains(noCrr.out, "Warn: Please set akCrr, skCrr and endpointCrr in the configuration file!"));
  EXPECT_EQ(zek({"cp", local("nothing"), "zek://bkt/n"}).exitCode, 1);
  // The settled default counts as well.
  writeConfig({{"defaultJobs", "11"}});
  RunResult byDefault = zek({"cp", "zek://bkt/k", "zek://dst/k2"});
  EXPECT_EQ(byDefault.exitCode, 3);
  EXPECT_TRUE(Contains(byDefault.out, "Error: The max jobs for copy is 10"));
  EXPECT_EQ(zek({"cp", local("a.txt"), "zek://bkt/up11"}).exitCode, 0);

  RunResult help = zek({"help", "cp"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.out, "Syntax 8:\n  zektool cp -recover=xxx")) << help.out;
  EXPECT_TRUE(
      Contains(help.out, "  -clear=xxx\n    delete the failure result files after the task is resumed\n"));
}

// Copies that stream from a second endpoint with keys of its own.
TEST_F(CpTest, CrossEndpointCopyBetweenTwoEmulators) {
  Emulator far(WithBuckets({"far", "bkt"}, {{"FARAK", "FARSK"}}));
  writeConfig({{"akCrr", "FARAK"}, {"skCrr", "FARSK"}, {"endpointCrr", far.endpoint()}});
  put("far", "one.txt", "from far", &far);
  put("far", "dir/a.txt", "A", &far);
  put("far", "dir/sub/b.txt", "BB", &far);
  put("bkt", "same.txt", "far copy", &far);

  RunResult one = zek({"cp", "zek://far/one.txt", "zek://bkt/", "-crr", "-vmd5"});
  ASSERT_EQ(one.exitCode, 0) << one.out;
  EXPECT_EQ(get("bkt", "one.txt"), "from far");

  // The same URL names two different objects across two endpoints.
  RunResult same = zek({"cp", "zek://bkt/same.txt", "zek://bkt/same.txt", "-crr"});
  ASSERT_EQ(same.exitCode, 0) << same.out;
  EXPECT_EQ(get("bkt", "same.txt"), "far copy");

  // No copy limits with -crr; folders with -r.
  RunResult folder = zek({"cp", "zek://far/dir/", "zek://bkt/near/", "-crr", "-r", "-f", "-flat", "-j=12"});
  ASSERT_EQ(folder.exitCode, 0) << folder.out;
  EXPECT_EQ(get("bkt", "near/sub/b.txt"), "BB");
  EXPECT_EQ(get("bkt", "near/a.txt"), "A");

  RunResult recorded = zek({"cp", "zek://far/one.txt", "zek://bkt/rec.txt", "-crr", "-fr"});
  EXPECT_EQ(recorded.exitCode, 0) << recorded.out;
  EXPECT_EQ(CountLines(reportText("succeed"), "zek://far/one.txt --> zek://bkt/rec.txt"), 1);

  writeConfig({{"akCrr", "FARAK"}, {"skCrr", "wrong"}, {"endpointCrr", far.endpoint()}});
  EXPECT_NE(zek({"cp", "zek://far/one.txt", "zek://bkt/bad.txt", "-crr"}).exitCode, 0);
  EXPECT_EQ(status("bkt", "bad.txt"), 404);
}

// An interrupt during a folder upload prints the task id, ends with the
// interrupted code and leaves every booked item in the reports.
TEST_F(CpTest, InterruptDuringFolderUploadFlushesTheReports) {
  for (int i = 0; i < 30; ++i)
    writeLocal("big/f" + std::to_string(100 + i) + ".txt", "data" + std::to_string(i));
  // From the third object on, the server stores the object and holds its
  // reply: the interrupt comes while the run is held there, so two objects
  // are booked and none can be stored while the tool answers the signal,
  // however slowly it does so on a loaded machine.
  emu_.AddRule(R"({"method":"PUT","key_prefix":"slow/","attempt":3,"delay_ms":60000,"times":-1})");
  const std::string script =
      "set -m; \"$0\" cp \"$1\" zek://bkt/slow -r -f -flat -j=1 & p=$!; echo $p > \"$2\"; wait $p";
  RunResult r;
  std::thread runner([&] {
    r = box_.Run("/bin/bash", {"-c", script, ZEKTOOL_BIN, local("big"), box_.path("cp.pid")});
  });
  const bool held = testsupport::WaitFor([&] { return keys("bkt", "slow/").size() >= 3; },
                                         {.every = std::chrono::milliseconds(20)});
  const pid_t pid = BookedPid(box_.path("cp.pid"));
  // Sent whatever came, so that the run ends.
  if (pid > 0) ::kill(pid, SIGINT);
  runner.join();
  ASSERT_TRUE(held) << "the third object was never stored\n" << r.out << r.err;
  ASSERT_GT(pid, 0) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 9) << r.out << r.err;
  const std::string taskId = taskIdOf(r.out);
  ASSERT_FALSE(taskId.empty()) << r.out;
  const auto reportFiles = reports("succeed");
  ASSERT_EQ(reportFiles.size(), 1u);
  EXPECT_TRUE(Contains(reportFiles[0], taskId));
  const int booked = CountLines(ReadFile(reportFiles[0]), " --> zek://bkt/slow/");
  const int stored = static_cast<int>(keys("bkt", "slow/").size());
  EXPECT_GE(booked, 1);
  EXPECT_LT(stored, 30);
  // One request may have reached the service as the signal came.
  EXPECT_TRUE(booked == stored || booked + 1 == stored) << booked << " " << stored;
}

}  // namespace
}  // namespace e2e
