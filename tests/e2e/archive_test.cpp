// archive against the emulator: the log files and their backups are packed
// into a private zip file, named by their folder; the zip file is written
// whole or not at all; an archive for a bucket is staged privately and
// leaves no local file. And the archive folder of uploads (-arcDir): where
// it lies against the uploaded folder is judged where links lead, and a
// folder reached through a link keeps its own folders and links.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class ArchiveTest : public TransferE2E {
 protected:
  void SetUp() override {
    fs::create_directories(box_.path("logs/sub"));
    writeConfig({{"sdkLogPath", box_.path("logs/zeksdk.log")},
                 {"utilLogPath", box_.path("logs/zektool.log")},
                 {"utilLogLevel", "DEBUG"},
                 {"showStartTime", "false"},
                 {"maxRetryCount", "0"}});
    WriteFile(box_.path("logs/zektool.log.1"), "an old tool log line\n");
    WriteFile(box_.path("logs/sub/zeksdk.log.3"), "an old library line\n");
    WriteFile(box_.path("logs/other.txt"), "not a log");
  }

  static std::set<std::string> entries(const std::string& zip) {
    std::set<std::string> out;
    for (const auto& line : assist::Split(ShellOutput("unzip -Z1 '" + zip + "'"), "\n")) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }
  static std::string entry(const std::string& zip, const std::string& name) {
    return ShellOutput("unzip -p '" + zip + "' '" + name + "'");
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::set<std::string> names(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(ArchiveTest, PacksEveryLogAndBackupIntoPrivateZip) {
  const std::string zip = local("out/zektool_log.zip");
  RunResult r = zek({"archive", local("out/")});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Succeed to archive log files to [" + zip + "]")) << r.out;
  EXPECT_EQ(modeOf(zip), 0600u);
  const std::set<std::string> names = entries(zip);
  for (const std::string name : {"logs/zektool.log", "logs/zektool.log.1", "logs/zeksdk.log",
                                 "logs/zeksdk-v3.log", "logs/sub/zeksdk.log.3"}) {
    EXPECT_TRUE(names.count(name)) << name << "\n" << assist::Join({names.begin(), names.end()}, "\n");
  }
  EXPECT_FALSE(names.count("logs/other.txt"));
  EXPECT_EQ(entry(zip, "logs/zektool.log.1"), "an old tool log line\n");
  EXPECT_EQ(entry(zip, "logs/sub/zeksdk.log.3"), "an old library line\n");
  // The logs were closed before they were packed: what the run wrote is in
  // the archive, and nothing was written after.
  EXPECT_EQ(entry(zip, "logs/zektool.log"), ReadFile(box_.path("logs/zektool.log")));
  EXPECT_EQ(entry(zip, "logs/zeksdk.log"), ReadFile(box_.path("logs/zeksdk.log")));
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(local("out")), fs::directory_iterator()), 1);
}

TEST_F(ArchiveTest, PathRulesAndOverwrite) {
  fs::create_directories(local("folder"));
  WriteFile(local("a.zip"), "an older archive");
  ::chmod(local("a.zip").c_str(), 0644);
  struct Case {
    std::string arg;
    std::string zip;
  } cases[] = {
      {local("folder"), local("folder/zektool_log.zip")},
      {local("a"), local("a.zip")},
      {local("b.zip"), local("b.zip")},
  };
  for (const auto& c : cases) {
    RunResult r = zek({"archive", c.arg});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Succeed to archive log files to [" + c.zip + "]")) << r.out;
    EXPECT_TRUE(entries(c.zip).count("logs/zektool.log.1")) << c.zip;
  }
  EXPECT_EQ(modeOf(local("a.zip")), 0600u);
}

// An archive made inside the log folder under a name the pattern matches is
// never packed into itself.
TEST_F(ArchiveTest, ArchiveInsideTheLogFolder) {
  const std::string zip = box_.path("logs/zektool.log.zip");
  RunResult r = zek({"archive", zip});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(ShellOutput("unzip -tq '" + zip + "'"), "No errors detected"))
      << ShellOutput("unzip -t '" + zip + "'");
  for (const auto& name : entries(zip)) EXPECT_FALSE(Contains(name, ".tmp")) << name;
  EXPECT_TRUE(entries(zip).count("logs/zektool.log.1"));
}

TEST_F(ArchiveTest, NoLogFolderCreatesNothing) {
  writeConfig({{"sdkLogPath", ""}, {"utilLogPath", ""}});
  RunResult r = zek({"archive", local("none.zip")});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "Error: Cannot find any log directory to be archived")) << r.out;
  EXPECT_FALSE(fs::exists(local("none.zip")));

  RunResult empty = zek({"archive", ""});
  EXPECT_EQ(empty.exitCode, 3) << empty.out;
  EXPECT_TRUE(Contains(empty.out, "Error: cloud_url [] is not in well format")) << empty.out;
}

// An archive for a bucket is staged in a private file of the temp folder,
// removed however the run ends: the program's folder, here a read-only
// copy, is never written, and runs side by side never share a file.
TEST_F(ArchiveTest, UploadStagesItsZipPrivatelyAndLeavesNothingBehind) {
  const std::string bin = box_.path("bin");
  const std::string tmp = box_.path("tmp");
  fs::create_directories(bin);
  fs::create_directories(tmp);
  fs::copy_file(ZEKTOOL_BIN, bin + "/zektool");
  RunOptions ro;
  ro.env["BIN"] = bin;
  ro.env["TMPDIR"] = tmp;
  ro.preamble =
      "mount --bind \"$BIN\" \"$BIN\" && mount -o remount,ro,bind \"$BIN\" || exit 72; "
      "touch \"$BIN/probe\" 2>/dev/null && exit 74";
  const auto nothingLeft = [&](const std::string& when) {
    EXPECT_EQ(names(bin), std::set<std::string>{"zektool"}) << when;
    EXPECT_EQ(names(tmp), std::set<std::string>{}) << when;
  };

  RunResult r = box_.Run(bin + "/zektool", {"archive", "zek://bkt/logs/"}, ro);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Succeed to archive log files to [zek://bkt/logs/zektool_log.zip]")) << r.out;
  nothingLeft("after an upload");
  const std::string uploaded = local("uploaded.zip");
  fs::create_directories(local(""));
  WriteFile(uploaded, get("bkt", "logs/zektool_log.zip"));
  EXPECT_TRUE(entries(uploaded).count("logs/zektool.log.1"));

  // A refused upload fails the run and leaves nothing either.
  emu_.AddRule(
      "{\"method\":\"PUT\",\"key\":\"kept.zip\",\"times\":-1,\"status\":403,\"code\":\"AccessDenied\"}");
  RunResult refused = box_.Run(bin + "/zektool", {"archive", "zek://bkt/kept.zip"}, ro);
  EXPECT_EQ(refused.exitCode, 6) << refused.out;
  nothingLeft("after a refused upload");

  // Two runs side by side, each with its own file.
  const std::string both =
      "\"$0\" archive zek://bkt/one/ >/dev/null 2>&1 & a=$!; "
      "\"$0\" archive zek://bkt/two/ >/dev/null 2>&1 & b=$!; "
      "wait $a; ea=$?; wait $b; echo \"$ea $?\"";
  RunResult pair = box_.Run("sh", {"-c", both, bin + "/zektool"}, ro);
  EXPECT_EQ(pair.out, "0 0\n") << pair.err;
  EXPECT_EQ(status("bkt", "one/zektool_log.zip"), 200);
  EXPECT_EQ(status("bkt", "two/zektool_log.zip"), 200);
  nothingLeft("after two runs at once");
}

// Where /proc is not mounted (containers, chroots) the staged archive is
// read through the descriptor that wrote it, and either way the lines name
// what the user can find: the staged file as it was while the upload ran,
// and the object it became.
TEST_F(ArchiveTest, UploadsWithoutProcAndNamesTheObject) {
  const std::string tmp = box_.path("tmp");
  fs::create_directories(tmp);
  const struct Case {
    const char* name;
    const char* preamble;
  } cases[] = {
      {"with /proc", "true"},
      // A private mount namespace: hidden from this run only.
      {"without /proc", "umount -l /proc || exit 73; test -e /proc/self && exit 74"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "p" + std::to_string(&c - cases) + "/";
    RunOptions ro;
    ro.env["TMPDIR"] = tmp;
    ro.preamble = c.preamble;
    RunResult r = zek({"archive", "zek://bkt/" + folder}, ro);
    if (r.exitCode == 73) GTEST_SKIP() << "/proc cannot be unmounted in a mount namespace here: " << r.err;
    ASSERT_NE(r.exitCode, 74) << "/proc is still there";
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string object = "zek://bkt/" + folder + "zektool_log.zip";
    EXPECT_TRUE(Contains(r.out, "Succeed to archive log files to [" + object + "]")) << r.out;
    const std::regex uploaded("Upload successfully, [^\n]*, " + tmp +
                              "/zektool_log-[0-9a-f-]{36}/zektool_log\\.zip --> " + object + ", cost");
    EXPECT_TRUE(std::regex_search(r.out, uploaded)) << r.out;
    EXPECT_FALSE(Contains(r.out, "/proc/")) << r.out;
    EXPECT_EQ(names(tmp), std::set<std::string>{});
    const std::string copy = local("uploaded.zip");
    fs::create_directories(local(""));
    WriteFile(copy, get("bkt", folder + "zektool_log.zip"));
    EXPECT_EQ(entry(copy, "logs/zektool.log.1"), "an old tool log line\n");
    EXPECT_EQ(entry(copy, "logs/sub/zeksdk.log.3"), "an old library line\n");
  }
}

// A folder too full for the archive: the run says why, in the system's
// words, ends as a zip that cannot be written does, and leaves nothing in
// the folder, whether the archive is staged for a bucket or made locally.
TEST_F(ArchiveTest, AFullFolderSaysWhyAndKeepsNothing) {
  // A log backup that deflate cannot shrink below the folder's 64 KiB.
  std::string noise(256 * 1024, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  WriteFile(box_.path("logs/zektool.log.2"), noise);
  const std::string full = box_.path("full");
  fs::create_directories(full);
  const struct Case {
    const char* name;
    std::string target;
    std::string tmpdir;
  } cases[] = {
      {"staged for a bucket", "zek://bkt/full/", full},
      {"local", full + "/out.zip", box_.path("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions ro;
    ro.env["TMPDIR"] = c.tmpdir;
    ro.env["FULL"] = full;
    // The small file system lives as long as the run's namespace: what it
    // holds after the run is listed from inside.
    ro.preamble = "mount -t tmpfs -o size=64k zekfull \"$FULL\" || exit 73";
    RunResult r = box_.Run("sh",
                           {"-c", "\"$0\" \"$@\"; rc=$?; echo \"left: [$(ls -A \"$FULL\")]\"; exit $rc",
                            ZEKTOOL_BIN, "archive", c.target},
                           ro);
    if (r.exitCode == 73) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.err;
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Error: ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "failed: No space left on device")) << r.out;
    EXPECT_TRUE(Contains(r.out, "left: []")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Succeed to archive")) << r.out;
  }
  EXPECT_EQ(status("bkt", "full/zektool_log.zip"), 404);
}

// The run is ended by a signal while the service holds the upload: the
// staged zip goes with it, and the run ends as the signal says: an
// interrupt with the interrupted code, SIGTERM and SIGHUP by the signal
// itself, as a shell sees it (128 + the signal). A run that was started
// with SIGHUP ignored (nohup) goes on ignoring it: of SIGHUP and SIGTERM
// sent together, only SIGTERM ends it.
TEST_F(ArchiveTest, EndingSignalsRemoveTheStagedZip) {
  const std::string tmp = box_.path("tmp");
  fs::create_directories(tmp);
  const struct Case {
    const char* name;
    std::vector<int> signals;
    int status;
    const char* start;
  } cases[] = {
      {"SIGINT", {SIGINT}, 9, ""},
      {"SIGTERM", {SIGTERM}, 128 + SIGTERM, ""},
      {"SIGHUP", {SIGHUP}, 128 + SIGHUP, ""},
      {"SIGHUP ignored", {SIGHUP, SIGTERM}, 128 + SIGTERM, "trap '' HUP; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "held" + std::to_string(&c - cases) + "/";
    // The service stores the object and holds its reply.
    const int64_t rule = emu_.AddRule(R"({"method":"PUT","key":")" + folder +
                                      R"(zektool_log.zip","delay_ms":60000,"times":-1})");
    const std::string pidFile = box_.path("archive" + std::to_string(&c - cases) + ".pid");
    // Job control, so that the run in the background keeps SIGINT.
    const std::string script =
        std::string("set -m; ") + c.start + "\"$0\" archive \"$1\" & p=$!; echo $p > \"$2\"; wait $p";
    RunOptions ro;
    ro.env["TMPDIR"] = tmp;
    RunResult r;
    std::thread runner([&] {
      r = box_.Run("/bin/bash", {"-c", script, ZEKTOOL_BIN, "zek://bkt/" + folder, pidFile}, ro);
    });
    const bool held = emu_.WaitRuleSeen(rule);
    const std::set<std::string> staged = names(tmp);
    const pid_t pid = BookedPid(pidFile);
    // Sent whatever came, so that the run ends.
    for (const int sig : c.signals) {
      if (pid > 0) ::kill(pid, sig);
    }
    if (pid > 0 && !held) ::kill(pid, SIGKILL);
    runner.join();
    ASSERT_TRUE(held) << r.out << r.err;
    EXPECT_EQ(staged.size(), 1u) << "the zip is staged while the upload is held";
    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    EXPECT_EQ(names(tmp), std::set<std::string>{});
  }
}

// A second user may write the temp folder (0777, no sticky bit) and puts a
// link at once wherever this run makes a name there: a link to a file of
// ours over a file, and, for a folder, moves it away and puts a link to a
// folder of ours at its name. No run writes or uploads what a link leads
// to: each either refuses or uploads its own archive.
TEST_F(ArchiveTest, AnotherUserSwappingLinksInTheTempFolderReachesNoFileOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a second user beside it";
  const struct passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no user nobody to run the second user as";
  const uid_t uid = other->pw_uid;
  const gid_t gid = other->pw_gid;

  std::string shared = (fs::temp_directory_path() / "zektool-shared-XXXXXX").string();
  ASSERT_NE(::mkdtemp(shared.data()), nullptr);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  struct RemoveShared {
    std::string path;
    ~RemoveShared() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeShared{shared};

  const std::string victim = box_.path("victim");
  const std::string victims = box_.path("victims");
  const std::string victimBytes = "a file of the runner's own\n";
  WriteFile(victim, victimBytes);
  WriteFile(victims + "/zektool_log.zip", victimBytes);
  ::chmod(victim.c_str(), 0600);
  ::chmod((victims + "/zektool_log.zip").c_str(), 0600);

  // The second user: told by inotify of every new name, it swaps a link
  // prepared in advance over it (one rename), until it is killed. Only
  // system calls after the fork.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
        ::chdir(shared.c_str()) != 0)
      ::_exit(2);
    const int in = ::inotify_init1(0);
    if (in < 0 || ::inotify_add_watch(in, ".", IN_CREATE) < 0) ::_exit(3);
    if (::symlink(victim.c_str(), "xf") != 0 || ::symlink(victims.c_str(), "xd") != 0) ::_exit(4);
    if (::write(ready[1], "r", 1) != 1) ::_exit(5);
    alignas(inotify_event) char events[4096];
    char moved[32] = "xm";
    for (unsigned n = 0;;) {
      const ssize_t got = ::read(in, events, sizeof events);
      if (got <= 0) continue;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0 || e->name[0] == 'x') continue;
        if (e->mask & IN_ISDIR) {
          unsigned v = ++n;
          int len = 2;
          char digits[16];
          int d = 0;
          do digits[d++] = static_cast<char>('0' + v % 10);
          while ((v /= 10) != 0);
          while (d > 0) moved[len++] = digits[--d];
          moved[len] = '\0';
          ::rename(e->name, moved);
          ::rename("xd", e->name);
          ::symlink(victims.c_str(), "xd");
        } else {
          ::rename("xf", e->name);
          ::symlink(victim.c_str(), "xf");
        }
      }
    }
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);

  RunOptions ro;
  ro.env["TMPDIR"] = shared;
  std::vector<std::string> failures;
  int uploaded = 0;
  for (int trial = 0; started && trial < 20; ++trial) {
    const std::string folder = "s" + std::to_string(trial) + "/";
    RunResult r = zek({"archive", "zek://bkt/" + folder}, ro);
    const bool kept =
        ReadFile(victim) == victimBytes && ReadFile(victims + "/zektool_log.zip") == victimBytes;
    if (!kept) failures.push_back("trial " + std::to_string(trial) + " reached a file of ours\n" + r.out);
    if (r.exitCode == 0) {
      ++uploaded;
      const std::string copy = local("uploaded.zip");
      fs::create_directories(local(""));
      WriteFile(copy, get("bkt", folder + "zektool_log.zip"));
      if (!entries(copy).count("logs/zektool.log.1"))
        failures.push_back("trial " + std::to_string(trial) + " uploaded another file");
    } else if (r.exitCode != 6) {
      failures.push_back("trial " + std::to_string(trial) + " exit " + std::to_string(r.exitCode) + "\n" +
                         r.out);
    }
    if (!kept) break;
  }
  ::kill(swapper, SIGKILL);
  int status = 0;
  ::waitpid(swapper, &status, 0);
  ASSERT_TRUE(started) << "the second user did not start: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_TRUE(failures.empty()) << assist::Join(failures, "\n");
  // The second user was at work: names of the runs now lead elsewhere.
  int links = 0;
  for (const auto& e : fs::directory_iterator(shared)) {
    links += e.is_symlink() && e.path().filename().string().starts_with("zektool_log") ? 1 : 0;
  }
  EXPECT_GT(links, 0);
  RecordProperty("uploaded", uploaded);
}

// --- the archive folder of uploads (-arcDir) ---------------------------------

class ArchiveDirTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"maxRetryCount", "0"}, {"showProgressBar", "false"}, {"showStartTime", "false"}});
  }
  // The PUTs of objects the journal saw since it was last cleared.
  int puts() {
    int n = 0;
    for (const auto& r : emu_.Journal()) n += r.method == "PUT" ? 1 : 0;
    return n;
  }
  // Every entry below the work folder, folders and links (not followed)
  // included, with its kind: 'd', 'l' or 'f'. An empty folder shows here
  // where tree() sees nothing.
  std::map<std::string, char> entries() const {
    std::map<std::string, char> out;
    const fs::path root = fs::path(local("")).parent_path();
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out[e.path().lexically_relative(root).string()] = e.is_symlink() ? 'l' : (e.is_directory() ? 'd' : 'f');
    }
    return out;
  }
};

// An archive folder that is the uploaded folder or lies inside it where its
// links lead is refused as one that does so as written, by cp and sync and
// by the re-run of failed items: nothing is sent, nothing moved, nothing
// made. A link to a folder inside the source, a link to the source itself, a
// path that leads inside through "..", and a folder still to be made below a
// link that leads inside; a link that leads outside is an archive folder like
// any other.
TEST_F(ArchiveDirTest, AnArchiveFolderInsideTheSourceWhereItsLinksLeadIsRefused) {
  writeLocal("s/a.txt", "a");
  writeLocal("s/in/b.txt", "b");
  std::filesystem::create_directories(local("out"));
  std::filesystem::create_symlink(local("s/in"), local("lin"));
  std::filesystem::create_symlink(local("s"), local("lsrc"));
  std::filesystem::create_symlink("out", local("lout"));
  const std::map<std::string, std::string> source = tree(local("s"));
  struct Row {
    const char* name;
    std::string arcDir;
    const char* message;
  };
  const Row rows[] = {
      {"a link to a folder inside", local("lin"), "are nested!"},
      {"a link to the source itself", local("lsrc"),
       "Error: The folder to be uploaded and the archive dir are same!"},
      {"a path through \"..\"", local("out/../s/in"), "are nested!"},
      {"a folder to be made below a link inside", local("lin/new/deeper"), "are nested!"},
  };
  for (const Row& row : rows) {
    for (const std::string command : {"cp", "sync"}) {
      SCOPED_TRACE(command + ", " + row.name);
      emu_.ClearJournal();
      std::vector<std::string> args = {command, local("s"), "zek://bkt/up/", "-arcDir=" + row.arcDir};
      if (command == "cp") {
        args.push_back("-r");
        args.push_back("-f");
      }
      const std::map<std::string, char> before = entries();
      const RunResult r = zek(args);
      EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out, row.message)) << r.out;
      EXPECT_EQ(puts(), 0) << "an object was sent";
      EXPECT_TRUE(keys("bkt", "up/").empty());
      EXPECT_EQ(tree(local("s")), source) << "the source was touched";
      EXPECT_TRUE(tree(local("out")).empty());
      EXPECT_EQ(entries(), before) << "the refused run made or removed something";
    }
  }

  // The re-run of a failed item refuses it the same way where the archive
  // folder holds the item.
  emu_.AddRule(R"({"method":"PUT","key":"re/s/in/b.txt","status":500,"times":-1})");
  const RunResult first = zek({"cp", local("s"), "zek://bkt/re/", "-r", "-f"});
  ASSERT_EQ(first.exitCode, 8) << first.out;
  const std::string taskId = taskIdOf(first.out);
  ASSERT_FALSE(taskId.empty()) << first.out;
  emu_.ClearRules();
  emu_.ClearJournal();
  const RunResult again = zek({"cp", "-recover=" + taskId, "-f", "-arcDir=" + local("lin")});
  EXPECT_NE(again.exitCode, 0) << again.out;
  EXPECT_EQ(puts(), 0) << "the failed item was sent again";
  EXPECT_EQ(status("bkt", "re/s/in/b.txt"), 404);
  EXPECT_EQ(tree(local("s")), source) << "the source was touched";
  std::string failedLines;
  for (const std::string& path : reports("failed")) {
    if (Contains(path, taskIdOf(again.out))) failedLines = ReadFile(path);
  }
  EXPECT_TRUE(Contains(failedLines, "The archive dir [" + local("lin") + "] and the source path [" +
                                        local("s/in/b.txt") + "] are nested"))
      << failedLines << again.out;

  // A link that leads outside: the files are archived where it leads.
  const RunResult outside = zek({"cp", local("s"), "zek://bkt/ok/", "-r", "-f", "-arcDir=" + local("lout")});
  EXPECT_EQ(outside.exitCode, 0) << outside.out;
  EXPECT_EQ(get("bkt", "ok/s/in/b.txt"), "b");
  EXPECT_EQ(tree(local("out")), (std::map<std::string, std::string>{{"s/a.txt", "a"}, {"s/in/b.txt", "b"}}));
  EXPECT_FALSE(std::filesystem::exists(local("s")));
}

// The archive folder is made only by a run that goes on to upload: one
// stopped by another check, by the question answered "n", and a dry run
// leave none (nor its parents). An archive path that cannot be a folder (a
// file there or on the way, one the system will not make) refuses the run
// before anything is sent. An accepted run makes it before uploading, so
// that it is there even when the upload fails.
TEST_F(ArchiveDirTest, OnlyARunThatUploadsMakesTheArchiveFolder) {
  writeLocal("s/a.txt", "a");
  writeLocal("file", "x");
  const std::string arc = local("arc/deep");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    int exitCode;
    std::string message;
  };
  const Row rows[] = {
      {"a folder without -r",
       {"cp", local("s"), "zek://bkt/no/", "-f", "-arcDir=" + arc},
       "",
       3,
       "Error: Must pass -r to upload folder!"},
      {"the question answered no", {"cp", local("s/a.txt"), "zek://bkt/no/", "-arcDir=" + arc}, "n\n", 9, ""},
      {"a dry run of cp",
       {"cp", local("s"), "zek://bkt/no/", "-r", "-f", "-dryRun", "-arcDir=" + arc},
       "",
       0,
       ""},
      {"a dry run of sync",
       {"sync", local("s/a.txt"), "zek://bkt/no/", "-dryRun", "-arcDir=" + arc},
       "",
       0,
       ""},
      {"a file at the archive path",
       {"cp", local("s/a.txt"), "zek://bkt/no/", "-f", "-arcDir=" + local("file")},
       "",
       3,
       "Error: The archive dir is not valid, path [" + local("file") + "] is not a directory"},
      {"a file on the way",
       {"sync", local("s"), "zek://bkt/no/", "-arcDir=" + local("file/sub")},
       "",
       3,
       "Error: The archive dir is not valid, "},
      {"a folder the system will not make",
       {"cp", local("s"), "zek://bkt/no/", "-r", "-f", "-arcDir=/proc/zektool-no-archive"},
       "",
       3,
       "Error: The archive dir is not valid, "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emu_.ClearJournal();
    const std::map<std::string, char> before = entries();
    const RunResult r = zekWithInput(row.args, row.input);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, row.message)) << r.out;
    EXPECT_EQ(puts(), 0) << "an object was sent";
    EXPECT_EQ(entries(), before) << "the run made or removed something";
  }
  EXPECT_TRUE(keys("bkt", "no/").empty());

  // Accepted: made with its parents before the upload, which fails here.
  emu_.AddRule(R"({"method":"PUT","key":"ok/a.txt","status":500,"times":-1})");
  const RunResult failed = zek({"cp", local("s/a.txt"), "zek://bkt/ok/", "-f", "-arcDir=" + arc});
  EXPECT_EQ(failed.exitCode, 6) << failed.out;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(arc)));
  EXPECT_TRUE(fs::is_empty(arc));
  EXPECT_EQ(ReadFile(local("s/a.txt")), "a");
}

// A link at the archive path is never written through: one that leads
// nowhere is refused as a download refuses it, a warning of the archive step;
// the upload stands, the source and the link stay, and nothing is made where
// the link leads.
TEST_F(ArchiveDirTest, ADanglingLinkAtTheArchivePathIsRefusedAndKept) {
  writeLocal("a.txt", "a");
  std::filesystem::create_directories(local("arc"));
  std::filesystem::create_directories(local("elsewhere"));
  std::filesystem::create_symlink(local("elsewhere/none"), local("arc/a.txt"));
  const RunResult r = zek({"cp", local("a.txt"), "zek://bkt/a.txt", "-f", "-arcDir=" + local("arc")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Archive file " + local("a.txt") + " --> " + local("arc/a.txt") +
                                  " failed due to Not writing through the dangling symbolic link [" +
                                  local("arc/a.txt") + "]"))
      << r.out;
  EXPECT_EQ(get("bkt", "a.txt"), "a");
  EXPECT_EQ(ReadFile(local("a.txt")), "a");
  EXPECT_TRUE(std::filesystem::is_symlink(local("arc/a.txt")));
  EXPECT_EQ(std::filesystem::read_symlink(local("arc/a.txt")).string(), local("elsewhere/none"));
  EXPECT_TRUE(std::filesystem::is_empty(local("elsewhere"))) << "a file was made where the link leads";
}

// With -link, a folder reached through a link (a link given as the source,
// alone or among several, or one met inside the uploaded folder) lies
// outside the uploaded tree: its files are archived as copies, and once the
// run is over its empty folders and its links to folders stay, as does
// every file of it.
TEST_F(ArchiveDirTest, AFolderReachedThroughALinkKeepsItsEmptyFoldersAndLinks) {
  struct Row {
    const char* name;
    std::vector<std::string> sources;  // below the work folder; a "," list with -msm=1
    bool multi;
  };
  const Row rows[] = {
      {"a link given as the source", {"lt"}, false},
      {"a link among the sources", {"lt", "one.txt"}, true},
      {"a folder holding a link", {"s"}, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The tree outside, whole again for each row.
    writeLocal("t/f.txt", "f");
    writeLocal("t/sub/g.txt", "g");
    std::filesystem::create_directories(local("t/empty"));
    std::filesystem::create_directories(local("t/sub/deeper"));
    if (!std::filesystem::is_symlink(local("t/dl"))) std::filesystem::create_symlink("sub", local("t/dl"));
    if (!std::filesystem::is_symlink(local("lt"))) std::filesystem::create_symlink("t", local("lt"));
    writeLocal("one.txt", "one");
    writeLocal("s/own.txt", "own");
    if (!std::filesystem::is_symlink(local("s/out"))) std::filesystem::create_symlink("../t", local("s/out"));
    std::string list;
    // Appended: GCC 12 at -O3 takes a literal plus a new string for an
    // overlapping copy.
    for (const std::string& source : row.sources) {
      if (!list.empty()) list += ',';
      list += local(source);
    }
    const std::string arc = local("arc" + std::to_string(++n));
    std::vector<std::string> args = {
        "cp", list, "zek://bkt/p" + std::to_string(n) + "/", "-r", "-f", "-link", "-arcDir=" + arc};
    if (row.multi) args.push_back("-msm=1");
    const RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(tree(arc).empty()) << "nothing archived";
    EXPECT_EQ(tree(local("t")), (std::map<std::string, std::string>{{"f.txt", "f"}, {"sub/g.txt", "g"}}));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(local("t/empty"))))
        << "an empty folder outside the uploaded tree went";
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(local("t/sub/deeper"))))
        << "an empty folder outside the uploaded tree went";
    EXPECT_TRUE(std::filesystem::is_symlink(local("t/dl"))) << "a link outside the uploaded tree went";
    EXPECT_TRUE(std::filesystem::is_symlink(local("lt")));
  }
}

// With -link, a link inside the uploaded folder that leads to the archive
// folder, into it, or to a folder holding it is not followed: it is a failed
// item with the nesting check's words, and nothing archived is uploaded
// again, nor archived again one level deeper. The rest of the folder goes
// as usual, and a link that leads elsewhere is followed.
TEST_F(ArchiveDirTest, ALinkThatLeadsToTheArchiveIsNeverFollowed) {
  struct Row {
    const char* name;
    const char* link;    // below the uploaded folder
    const char* target;  // as the link holds it
  };
  const Row rows[] = {
      {"the archive folder", "s/toarc", "../h/arc"},
      {"a folder inside it", "s/intoarc", "../h/arc/sub"},
      {"a folder holding it", "s/toholder", "../h"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string prefix = "up" + std::to_string(++n) + "/";
    writeLocal("s/a.txt", "a");
    writeLocal("s/in/b.txt", "b");
    writeLocal("h/other.txt", "other");
    writeLocal("h/arc/old.txt", "archived before");
    writeLocal("h/arc/sub/older.txt", "archived long before");
    writeLocal("elsewhere/e.txt", "e");
    std::filesystem::create_symlink(row.target, local(row.link));
    std::filesystem::create_symlink("../elsewhere", local("s/else"));
    const std::map<std::string, std::string> holder = tree(local("h"));
    emu_.ClearJournal();
    const RunResult r =
        zek({"cp", local("s"), "zek://bkt/" + prefix, "-r", "-f", "-link", "-arcDir=" + local("h/arc")});
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    // What went: the folder's own files and the link that leads elsewhere.
    std::set<std::string> files;
    for (const std::string& key : keys("bkt", prefix)) {
      if (key.back() != '/') files.insert(key);
    }
    EXPECT_EQ(files,
              (std::set<std::string>{prefix + "s/a.txt", prefix + "s/in/b.txt", prefix + "s/else/e.txt"}));
    // The holder as it was, archived files in place; what this run archived
    // besides, and nothing archived before among it.
    const std::map<std::string, std::string> now = tree(local("h"));
    for (const auto& [path, bytes] : holder) {
      EXPECT_EQ(now.count(path) ? now.at(path) : "<gone>", bytes) << path;
    }
    std::set<std::string> added;
    for (const auto& [path, bytes] : now) {
      if (!holder.count(path)) added.insert(fs::path(path).filename().string());
    }
    EXPECT_EQ(added, (std::set<std::string>{"a.txt", "b.txt", "e.txt"}));
    std::string failedLines;
    for (const std::string& report : reports("failed")) {
      if (Contains(report, taskIdOf(r.out))) failedLines = ReadFile(report);
    }
    EXPECT_TRUE(Contains(failedLines, "The archive dir [" + local("h/arc") + "] and the source path [" +
                                          local(row.link) + "] are nested"))
        << failedLines << r.out;
    std::filesystem::remove_all(local("s"));
    std::filesystem::remove_all(local("h"));
    std::filesystem::remove_all(local("elsewhere"));
  }
}

}  // namespace
}  // namespace e2e
