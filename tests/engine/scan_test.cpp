/*
 * Runs scanLocalFolder over real folder trees and compares the entries its callback receives with
 * expected lines of kind, key and size. Most trees are scanned twice, once sequentially and once
 * by the pool; the pool's order is free unless links are followed, so its lines are usually sorted
 * before comparing. The scan helper collects entries under a lock and lets a test act on each
 * entry first, for instance to delete a file or throw. Failures that are hard to stage on disk
 * come from file objects passed in the options, and cases that need another user or a private
 * mount run in a forked child.
 */
#include "engine/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "assist/io.h"
#include "engine/local_files.h"
#include "support/faulty_files.h"
#include "support/sandbox.h"

namespace engine {

using testsupport::ReadFile;
using testsupport::WriteFile;
namespace {

using testsupport::TempDir;

// An ASSERT in a helper returns from the helper alone; the test is marked failed but its body goes
// on.
void makeDir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}
// The target is stored as text and need not exist. A relative one is resolved from the folder that
// holds the link, so "../b" in t/a/x leads to t/b.
void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

const char* kindName(ScanEntryKind kind) {
  switch (kind) {
    case ScanEntryKind::File:
      return "file";
    case ScanEntryKind::Folder:
      return "dir";
    case ScanEntryKind::Failed:
      return "fail";
    case ScanEntryKind::Skipped:
      return "skip";
  }
  return "?";
}

// One line per entry: kind, key, and for a file its size.
std::string render(const ScanEntry& e) {
  std::string line = std::string(kindName(e.kind)) + " " + e.key;
  // For a followed link this is the size of its target, as info then describes the target.
  if (e.kind == ScanEntryKind::File) line += " " + std::to_string(static_cast<long long>(e.info.st_size));
  return line;
}

// Lines and entries are filled together, so the same index in both is the same entry, in the order
// of arrival.
struct ScanRun {
  std::vector<std::string> lines;
  std::vector<ScanEntry> entries;
  assist::Error err;
};

using Action = std::function<void(const ScanEntry&)>;

// Scans the folder and records each entry. The recording callback returns no error, so it does not
// end a scan itself; tests that need that call scanLocalFolder directly.
ScanRun scan(const std::string& folder, ScanOptions options, const Action& action = nullptr) {
  ScanRun run;
  std::mutex mu;
  ScanContext ctx;
  run.err = scanLocalFolder(
      folder, options,
      [&](const ScanEntry& e) {
        // The action runs before the entry is recorded and outside the lock. In a pool scan
        // actions can therefore overlap, and an entry whose action throws is missing from the run.
        if (action) action(e);
        // The pool calls back from several threads, and both vectors grow here.
        std::lock_guard<std::mutex> lock(mu);
        run.lines.push_back(render(e));
        run.entries.push_back(e);
        return assist::Error();
      },
      ctx);
  return run;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One tree, the options to scan it with and the entries expected. An empty tune or action is
// skipped.
struct Case {
  const char* name;
  std::function<void(const std::string& t)> build;  // t: the folder to scan
  std::function<void(ScanOptions&)> tune;
  std::vector<std::string> expected;  // in the sequential scan's order
  bool scanFails = false;             // the scan returns an error
  Action action = nullptr;
};

std::vector<Case> cases() {
  // The sequential order is by byte value, so B.txt comes before a.txt, and a folder's contents
  // follow its own entry before the next sibling.
  auto plainTree = [](const std::string& t) {
    WriteFile(t + "/a.txt", "abc");
    WriteFile(t + "/B.txt", "b");
    makeDir(t + "/empty");
    makeDir(t + "/sub");
    WriteFile(t + "/sub/c.bin", "12345");
    makeDir(t + "/sub/deep");
    WriteFile(t + "/sub/deep/d", "");
  };
  // One link of each sort: to nothing, to a folder and to a file. The folder d is reachable both
  // as itself and through ld, which is not a loop, so with links followed g is reported under both
  // keys.
  auto linkTree = [](const std::string& t) {
    makeDir(t + "/d");
    WriteFile(t + "/d/g", "gg");
    WriteFile(t + "/f", "ffff");
    makeLink(t + "/nowhere", t + "/dangling");
    makeLink("d", t + "/ld");
    makeLink("f", t + "/lf");
  };
  // The links a/x, b/y and c/z lead to b, c and a. Starting at a, x is b, x/y is c and x/y/z is a
  // again, so the loop shows at the third link. The scan meets the same circle from b and from c,
  // which gives three failed entries.
  auto threeLoop = [](const std::string& t) {
    makeDir(t + "/a");
    makeDir(t + "/b");
    makeDir(t + "/c");
    makeLink("../b", t + "/a/x");
    makeLink("../c", t + "/b/y");
    makeLink("../a", t + "/c/z");
  };
  auto link = [](ScanOptions& o) { o.link = true; };
  return {
      {"plain",
       plainTree,
       nullptr,
       {"dir p/t/", "file p/t/B.txt 1", "file p/t/a.txt 3", "dir p/t/empty/", "dir p/t/sub/",
        "file p/t/sub/c.bin 5", "dir p/t/sub/deep/", "file p/t/sub/deep/d 0"}},
      {"flat",
       plainTree,
       [](ScanOptions& o) { o.flat = true; },
       {"dir p/", "file p/B.txt 1", "file p/a.txt 3", "dir p/empty/", "dir p/sub/", "file p/sub/c.bin 5",
        "dir p/sub/deep/", "file p/sub/deep/d 0"}},
      {"flat without prefix: the folder itself has no key",
       plainTree,
       [](ScanOptions& o) {
         o.flat = true;
         // Flat drops the folder's own name from the keys, and with no prefix nothing is left to
         // name the folder, so it gets no entry: seven lines instead of eight.
         o.keyPrefix = "";
       },
       {"file B.txt 1", "file a.txt 3", "dir empty/", "dir sub/", "file sub/c.bin 5", "dir sub/deep/",
        "file sub/deep/d 0"}},
      {"prefix already ending in a slash, backslash in a name",
       [](const std::string& t) { WriteFile(t + "/x\\y.txt", "xy"); },
       [](ScanOptions& o) { o.keyPrefix = "p/"; },
       {"dir p/t/", "file p/t/x\\y.txt 2"}},
      {"links without -link: folder link is one folder object, file link skipped, dangling link failed",
       linkTree,
       nullptr,
       {"dir p/t/", "dir p/t/d/", "file p/t/d/g 2", "fail p/t/dangling", "file p/t/f 4", "dir p/t/ld/",
        "skip p/t/lf"}},
      {"links with -link: targets' sizes, folder link scanned under its own key",
       linkTree,
       link,
       {"dir p/t/", "dir p/t/d/", "file p/t/d/g 2", "fail p/t/dangling", "file p/t/f 4", "dir p/t/ld/",
        "file p/t/ld/g 2", "file p/t/lf 4"}},
      {"loop of one link to its own folder",
       [](const std::string& t) {
         WriteFile(t + "/f", "1");
         makeLink(".", t + "/l");
       },
       link,
       {"dir p/t/", "file p/t/f 1", "fail p/t/l"},
       true},
      {"loop of one link to the parent folder",
       [](const std::string& t) {
         makeDir(t + "/sub");
         makeLink("..", t + "/sub/up");
       },
       link,
       {"dir p/t/", "dir p/t/sub/", "fail p/t/sub/up"},
       true},
      {"loop through three links",
       threeLoop,
       link,
       {"dir p/t/", "dir p/t/a/", "dir p/t/a/x/", "dir p/t/a/x/y/", "fail p/t/a/x/y/z", "dir p/t/b/",
        "dir p/t/b/y/", "dir p/t/b/y/z/", "fail p/t/b/y/z/x", "dir p/t/c/", "dir p/t/c/z/", "dir p/t/c/z/x/",
        "fail p/t/c/z/x/y"},
       true},
      {"loop through three links ends the scan when asked",
       threeLoop,
       [](ScanOptions& o) {
         o.link = true;
         // The first loop found ends the scan, so nothing under b or c is listed.
         o.panicOnLinkLoop = true;
       },
       {"dir p/t/", "dir p/t/a/", "dir p/t/a/x/", "dir p/t/a/x/y/", "fail p/t/a/x/y/z"},
       true},
      {"three links without -link are three folder objects",
       threeLoop,
       nullptr,
       {"dir p/t/", "dir p/t/a/", "dir p/t/a/x/", "dir p/t/b/", "dir p/t/b/y/", "dir p/t/c/",
        "dir p/t/c/z/"}},
      {"a file deleted during the scan is one failed item",
       [](const std::string& t) {
         makeDir(t + "/sub");
         WriteFile(t + "/sub/a", "a");
         WriteFile(t + "/sub/b", "b");
         WriteFile(t + "/sub/c", "c");
         WriteFile(t + "/z", "z");
       },
       nullptr,
       {"dir p/t/", "dir p/t/sub/", "file p/t/sub/a 1", "fail p/t/sub/b", "file p/t/sub/c 1", "file p/t/z 1"},
       true,
       [](const ScanEntry& e) {
         // Removes b while the entry of its folder is being delivered. The expected failed line
         // needs the names of sub to have been read by then; otherwise b would be absent without a
         // trace.
         if (e.key == "p/t/sub/") ::unlink((e.path + "/b").c_str());
       }},
      {"a pipe is skipped, never read",
       [](const std::string& t) {
         // Opening a pipe for reading blocks until a writer comes, so a scan that tried to read it
         // would hang here.
         ASSERT_EQ(::mkfifo((t + "/pipe").c_str(), 0600), 0);
         WriteFile(t + "/r", "r");
       },
       nullptr,
       {"dir p/t/", "skip p/t/pipe", "file p/t/r 1"}},
  };
}

// Runs each case in a tree of its own, since some actions change the tree they scan.
void runTable(bool sequential) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string t = tmp / "t";
    makeDir(t);
    c.build(t);
    ScanOptions options;
    // With prefix p and folder t the root's key is p/t/, or p/ when flat.
    options.keyPrefix = "p";
    options.sequential = sequential;
    options.concurrency = 3;
    // Applied after the defaults, so a case can replace them, the key prefix included.
    if (c.tune) c.tune(options);
    ScanRun run = scan(t, options, c.action);
    // When links are followed the exact order is expected even from the pool setting; just a pool
    // scan without links may deliver in another order.
    if (sequential || options.link) {
      EXPECT_EQ(run.lines, c.expected);
    } else {
      EXPECT_EQ(sorted(run.lines), sorted(c.expected));
    }
    EXPECT_EQ(static_cast<bool>(run.err), c.scanFails) << run.err.Text();
  }
}

TEST(ScanTable, SequentialScan) {
  runTable(true);
}
TEST(ScanTable, PoolScan) {
  runTable(false);
}

TEST(Scan, ArchivePathsFollowKeys) {
  TempDir tmp;
  const std::string t = tmp / "photos";
  makeDir(t);
  WriteFile(t + "/a.jpg", "a");
  makeDir(t + "/sub");
  // The archive path follows the key with its prefix swapped: flat drops the folder's name from
  // both. The root keeps a trailing slash in its archive path, while a plain subfolder has one in
  // its key but none there.
  for (bool flat : {false, true}) {
    ScanOptions options;
    options.keyPrefix = "backup";
    options.archivePrefix = "/arc";
    options.flat = flat;
    ScanRun run = scan(t, options);
    std::vector<std::string> got;
    for (const auto& e : run.entries) got.push_back(e.key + " " + e.archivePath);
    if (flat) {
      EXPECT_EQ(got, (std::vector<std::string>{"backup/ /arc/", "backup/a.jpg /arc/a.jpg",
                                               "backup/sub/ /arc/sub"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"backup/photos/ /arc/photos/",
                                               "backup/photos/a.jpg /arc/photos/a.jpg",
                                               "backup/photos/sub/ /arc/photos/sub"}));
    }
  }
}

TEST(Scan, FollowedLinkEntriesNameTheTargetAndTheLink) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  makeDir(tmp / "outside");
  WriteFile(tmp / "outside/big", std::string(10000, 'x'));
  makeLink(tmp / "outside/big", t + "/lf");
  makeLink(tmp / "outside", t + "/ld");
  ScanOptions options;
  options.link = true;
  options.archivePrefix = "/arc";
  ScanRun run = scan(t, options);
  // The root, the linked folder, the file in it and the linked file make four. This must stop the
  // test on failure, as the entries are indexed below.
  ASSERT_EQ(run.entries.size(), 4u) << ::testing::PrintToString(run.lines);
  const ScanEntry& dir = run.entries[1];
  EXPECT_EQ(dir.key, "t/ld/");
  // A followed link has two places: path is the target, which is what can be opened, and linkPath
  // is the link in the scanned tree. Key and archive path keep the link's name.
  EXPECT_EQ(dir.path, tmp / "outside");
  EXPECT_EQ(dir.linkPath, t + "/ld");
  // Unlike a plain subfolder, a folder reached through a link has a trailing slash in its archive
  // path.
  EXPECT_EQ(dir.archivePath, "/arc/t/ld/");
  const ScanEntry& below = run.entries[2];
  EXPECT_EQ(below.key, "t/ld/big");
  EXPECT_EQ(below.path, tmp / "outside/big");
  EXPECT_EQ(below.archivePath, "/arc/t/ld/big");
  // An entry below a linked folder may leave linkPath empty; if it is filled, viaLink has to be
  // set too.
  EXPECT_TRUE(below.viaLink || below.linkPath.empty());
  const ScanEntry& file = run.entries[3];
  EXPECT_EQ(file.key, "t/lf");
  EXPECT_EQ(file.path, tmp / "outside/big");
  EXPECT_EQ(file.linkPath, t + "/lf");
  // The target's 10000 bytes. The link's own size would be the length of its target's path.
  EXPECT_EQ(file.info.st_size, 10000);
  EXPECT_TRUE(S_ISREG(file.info.st_mode));
}

TEST(Scan, SequentialScanStopsAtTheCallbacksErrorPoolScanGoesOn) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  for (const char* name : {"a", "b", "c"}) WriteFile(t + "/" + name, "x");
  // Compared by identity with Is below, so the sequential scan has to hand back the callback's own
  // error.
  const assist::Error stop = assist::Error::New("stat snapshot path [b] failed");
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential);
    ScanOptions options;
    options.sequential = sequential;
    std::vector<std::string> seen;
    std::mutex mu;
    ScanContext ctx;
    assist::Error err = scanLocalFolder(
        t, options,
        [&](const ScanEntry& e) {
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back(e.key);
          // The failing entry is noted before the error is returned, so t/b itself is among the
          // keys seen.
          return e.key == "t/b" ? stop : assist::Error();
        },
        ctx);
    if (sequential) {
      // The sequential scan ends at t/b and c is not visited. The pool scan drops the callback's
      // error from its result and delivers all four: the folder and three files.
      EXPECT_TRUE(err.Is(stop));
      EXPECT_EQ(seen, (std::vector<std::string>{"t/", "t/a", "t/b"}));
    } else {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(seen.size(), 4u);
    }
  }
}

TEST(Scan, AThrowingCallbackInThePoolScanIsAScanError) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  makeDir(t + "/bad");
  WriteFile(t + "/bad/f", "f");
  makeDir(t + "/good");
  WriteFile(t + "/good/g", "g");
  ScanOptions options;
  options.sequential = false;
  ScanRun run = scan(t, options, [](const ScanEntry& e) {
    // Thrown on a worker's path, the exception has to be caught by the scan; escaping a thread it
    // would end the process.
    if (e.key == "t/bad/") throw std::runtime_error("callback broke");
  });
  EXPECT_EQ(run.err.Text(), "callback broke");
  // The throw costs the folder it happened in, but a sibling folder is still scanned to its file.
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "file t/good/g 1"), run.lines.end());
}

TEST(Scan, PanicOnLoopReturnsTheLoopError) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  makeLink(".", t + "/l");
  ScanOptions options;
  options.link = true;
  options.panicOnLinkLoop = true;
  ScanRun run = scan(t, options);
  // The caller can tell a loop from other failures by the error itself, not by its text.
  EXPECT_TRUE(IsLinkLoopError(run.err)) << run.err.Text();
  EXPECT_NE(run.err.Text().find("result in a circle"), std::string::npos);
  // Without the option the scan runs on past the loop, yet still returns the loop's error at the
  // end.
  options.panicOnLinkLoop = false;
  run = scan(t, options);
  EXPECT_TRUE(IsLinkLoopError(run.err)) << "kept as the scan's first error";
}

TEST(Scan, AbortFlagStopsThePoolScan) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  for (int i = 0; i < 20; ++i) makeDir(t + "/d" + std::to_string(i));
  // Set before the scan starts, so not even the root folder's entry may be delivered.
  std::atomic<int32_t> abort{1};
  ScanOptions options;
  options.sequential = false;
  options.abort = &abort;
  ScanRun run = scan(t, options);
  EXPECT_TRUE(run.lines.empty());
}

TEST(Scan, PoolScanReadsAtMostItsConcurrencyOfFoldersAtOnce) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  for (int i = 0; i < 40; ++i) {
    const std::string d = t + "/d" + std::to_string(i);
    makeDir(d);
    makeDir(d + "/inner");
    WriteFile(d + "/inner/f", "f");
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  int most = 0;
  ScanOptions options;
  options.sequential = false;
  options.concurrency = 2;
  // The action runs outside the recording lock in scan, so callbacks can truly overlap here; under
  // that lock the count would stay at one whatever the concurrency.
  ScanRun run = scan(t, options, [&](const ScanEntry&) {
    // The incremented value is taken in one atomic step, so each thread sees the count that
    // includes itself.
    const int now = ++inside;
    {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      most = std::max(most, now);
    }
    // Keeps each callback open a little, which makes an excess of threads likely to overlap and be
    // counted.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
  });
  // Each of the 40 folders gives itself, inner and f, and the root adds one: 121 entries.
  EXPECT_EQ(run.lines.size(), 1u + 40 * 3);
  // Upper bounds alone: a run in which one thread happens to do all the work passes as well.
  EXPECT_LE(threads.size(), 2u);
  EXPECT_LE(most, 2);
  EXPECT_TRUE(run.err.ok()) << run.err.Text();
}

// The scan of an unreadable folder, run as an unprivileged user when the
// tests run as root (root reads every folder).
std::vector<std::string> scanAsNobody(const std::string& folder, bool sequential, std::string* errText) {
  // The child scans and sends its result through the pipe as text, the error on the first line and
  // one entry on each line after it. The parent hands the error back through errText.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first, because after setuid the process has no right left to change it.
    // Leaving by _exit skips the exit handlers and buffered output copied from the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ScanOptions options;
    options.keyPrefix = "p";
    options.sequential = sequential;
    ScanRun run = scan(folder, options);
    // The line is written even when there is no error, so the parent can take the first line as
    // the error without a marker.
    std::string out = run.err.Text() + "\n";
    for (const auto& line : run.lines) out += line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    // A write to a pipe may take fewer bytes than asked, so the rest is sent in further rounds.
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now; while it held one, the read loop would not reach
  // the end of the pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waited for after the pipe is drained. In the other order a child with more output than the
  // pipe holds would block in write while the parent blocked here.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes 3 and 4, or death by a signal, show up here, so a child that broke off is not taken
  // for a short scan.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  size_t start = 0;
  // Each line ends in a newline, so nothing is left over after the last one found.
  for (size_t i; (i = out.find('\n', start)) != std::string::npos; start = i + 1) {
    lines.push_back(out.substr(start, i - start));
  }
  if (!lines.empty()) {
    *errText = lines.front();
    lines.erase(lines.begin());
  }
  return lines;
}

TEST(Scan, UnreadableSubfolderIsOneFailedItem) {
  TempDir tmp;
  // The unprivileged child has to pass through the temporary folder to reach t.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string t = tmp / "t";
  makeDir(t);
  makeDir(t + "/locked");
  WriteFile(t + "/locked/secret", "s");
  WriteFile(t + "/ok.txt", "ok");
  makeDir(t + "/open");
  WriteFile(t + "/open/z", "z");
  // Locked after its file is written. The scan must then report the folder as failed, under a key
  // without a trailing slash, and say nothing of the file inside.
  ASSERT_EQ(::chmod((t + "/locked").c_str(), 0), 0);
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential);
    std::string errText;
    auto lines = scanAsNobody(t, sequential, &errText);
    const std::vector<std::string> expected = {"dir p/t/", "fail p/t/locked", "file p/t/ok.txt 2",
                                               "dir p/t/open/", "file p/t/open/z 1"};
    EXPECT_EQ(sorted(lines), sorted(expected));
    if (sequential) {
      EXPECT_EQ(lines, expected);
    }
    EXPECT_NE(errText.find("Permission denied"), std::string::npos) << errText;
  }
}

// The same through the run's files, as any user: the folder that cannot be
// opened is one failed item carrying the open error, the scan goes on, and
// the error is the scan's.
TEST(Scan, FolderTheFilesCannotOpenIsOneFailedItem) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  makeDir(t + "/locked");
  WriteFile(t + "/locked/secret", "s");
  WriteFile(t + "/ok.txt", "ok");
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential);
    // Made anew for each round, because the failure counts calls and the second round must start
    // from one again.
    testsupport::FaultyFiles files;
    files.failFrom(testsupport::FaultyFiles::Op::OpenFolder, 2, EACCES);  // the root opens
    ScanOptions options;
    options.keyPrefix = "p";
    options.sequential = sequential;
    options.files = &files;
    ScanRun run = scan(t, options);
    const std::vector<std::string> expected = {"dir p/t/", "fail p/t/locked", "file p/t/ok.txt 2"};
    EXPECT_EQ(sorted(run.lines), sorted(expected));
    const std::string reason = assist::MakeOsError("open", t + "/locked", EACCES).Text();
    for (const ScanEntry& e : run.entries) {
      // Guarded by kind, since just the failed entry is expected to carry this error.
      if (e.kind == ScanEntryKind::Failed) {
        EXPECT_EQ(e.err.Text(), reason);
      }
    }
    EXPECT_EQ(run.err.Text(), reason);
    // One open for the root and one for the locked folder: a refused open is not tried again.
    EXPECT_EQ(files.calls(testsupport::FaultyFiles::Op::OpenFolder).size(), 2u);
  }
}

// An entry removed between the reading of its folder and the look at it is
// a failed item with the look's error; the other entries are scanned.
TEST(Scan, EntryGoneBeforeItIsExaminedIsOneFailedItem) {
  // Deletes one file at the moment the scan looks at it, after its name was read from the folder,
  // so the gap between the two steps is hit in every run.
  class VanishingFiles final : public testsupport::ForwardingFiles {
   public:
    explicit VanishingFiles(std::string gone)
        : ForwardingFiles(engine::systemFiles()), gone_(std::move(gone)) {}
    int statPath(const char* path, struct stat* st, bool follow) override {
      // The first look does not follow links, and removing the file just before passing the call
      // on makes the system itself answer ENOENT.
      if (!follow && gone_ == path) ::unlink(path);
      return ForwardingFiles::statPath(path, st, follow);
    }

   private:
    const std::string gone_;
  };
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  WriteFile(t + "/a.txt", "a");
  WriteFile(t + "/b.txt", "bb");
  WriteFile(t + "/c.txt", "ccc");
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential);
    // The round before deleted this file, so it is put back.
    WriteFile(t + "/b.txt", "bb");
    VanishingFiles files(t + "/b.txt");
    ScanOptions options;
    options.keyPrefix = "p";
    options.sequential = sequential;
    options.files = &files;
    ScanRun run = scan(t, options);
    const std::vector<std::string> expected = {"dir p/t/", "file p/t/a.txt 1", "fail p/t/b.txt",
                                               "file p/t/c.txt 3"};
    EXPECT_EQ(sorted(run.lines), sorted(expected));
    // The error names lstat, the form of the call that does not follow links.
    const std::string reason = assist::MakeOsError("lstat", t + "/b.txt", ENOENT).Text();
    EXPECT_EQ(run.err.Text(), reason);
    for (const ScanEntry& e : run.entries) {
      if (e.kind == ScanEntryKind::Failed) {
        EXPECT_EQ(e.err.Text(), reason);
      }
    }
  }
}

// With -link the walk to a link's target reads the links through the run's
// files: a link they cannot read is one failed item with the read's error,
// and a link beside it is still followed.
TEST(Scan, LinkTheFilesCannotReadIsOneFailedItem) {
  // Fails the read of one chosen link and keeps a list of the paths asked for, to show which links
  // were read through it.
  class UnreadableLink final : public testsupport::ForwardingFiles {
   public:
    explicit UnreadableLink(std::string bad) : ForwardingFiles(engine::systemFiles()), bad_(std::move(bad)) {}
    ssize_t readLink(const char* path, char* buffer, size_t size) override {
      // A pool scan may call from several threads, and the list is shared.
      std::lock_guard<std::mutex> hold(mu_);
      // Noted before the failure, so the refused link counts as read too.
      read_.emplace_back(path);
      if (bad_ == path) {
        // The caller learns the reason from errno, as with the system's own readlink.
        errno = EIO;
        return -1;
      }
      return ForwardingFiles::readLink(path, buffer, size);
    }
    std::vector<std::string> read() {
      std::lock_guard<std::mutex> hold(mu_);
      return read_;
    }

   private:
    const std::string bad_;
    std::mutex mu_;
    std::vector<std::string> read_;
  };
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  makeDir(tmp / "outside");
  WriteFile(tmp / "outside/f", "four");
  makeLink(tmp / "outside", t + "/bad");
  makeLink(tmp / "outside/f", t + "/good");
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential);
    UnreadableLink files(t + "/bad");
    ScanOptions options;
    options.keyPrefix = "p";
    options.link = true;
    options.sequential = sequential;
    options.files = &files;
    ScanRun run = scan(t, options);
    const std::vector<std::string> expected = {"dir p/t/", "fail p/t/bad", "file p/t/good 4"};
    EXPECT_EQ(sorted(run.lines), sorted(expected));
    const std::string reason = assist::MakeOsError("readlink", t + "/bad", EIO).Text();
    EXPECT_TRUE(run.err.ok()) << run.err.Text();  // a link's failure is its item's, not the scan's
    for (const ScanEntry& e : run.entries) {
      if (e.kind == ScanEntryKind::Failed) {
        EXPECT_EQ(e.err.Text(), reason);
      }
    }
    // Sorted lists keep duplicates, so this also proves that each link was read once.
    EXPECT_EQ(sorted(files.read()), sorted(std::vector<std::string>{t + "/bad", t + "/good"}));
  }
}

TEST(Scan, VeryDeepChainEndsWithoutExhaustingTheStack) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  constexpr int kDepth = 10000;
  // The chain is built through folder descriptors, because its full path soon outgrows what a path
  // argument may hold.
  int fd = ::open(t.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    // The child is opened before its parent is closed, so there is a way down at each step and one
    // descriptor stays open instead of thousands.
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  // Paths longer than the system allows can't be examined: the deepest
  // reachable folder's child is one failed item.
  int reachable = 0;
  while (reachable < kDepth && t.size() + 2 * (reachable + 1) < PATH_MAX) ++reachable;
  // Each level adds the two characters of /d, and PATH_MAX counts the closing null byte. With
  // PATH_MAX at 4096 and a 20-character t, 20 + 2 * 2037 = 4094 still fits and one level more
  // makes 4096, so reachable is 2037.
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential);
    ScanOptions options;
    options.sequential = sequential;
    ScanRun run = scan(t, options);
    int dirs = 0;
    std::vector<ScanEntry> fails;
    for (const auto& e : run.entries) {
      if (e.kind == ScanEntryKind::Folder) ++dirs;
      if (e.kind == ScanEntryKind::Failed) fails.push_back(e);
    }
    // The extra one is the root folder itself.
    EXPECT_EQ(dirs, 1 + reachable);
    // Exactly one failure, as nothing below the folder that is too deep can be seen. It has to
    // stop the test here, because the entry is indexed next.
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(assist::ErrnoOf(fails[0].err), ENAMETOOLONG) << fails[0].err.Text();
    EXPECT_EQ(assist::ErrnoOf(run.err), ENAMETOOLONG);
  }
  // Deeper than the library's recursive removal reaches.
  ASSERT_EQ(std::system(("rm -rf '" + t + "'").c_str()), 0);
}

TEST(Scan, BindMountOfAnAncestorIsALoopNotAnEndlessScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a bind mount";
  TempDir tmp;
  const std::string t = tmp / "t";
  makeDir(t);
  makeDir(t + "/sub");
  // The mount point: once t is mounted on it, t/sub/again is t itself, without any symbolic link.
  makeDir(t + "/sub/again");
  // In a private mount namespace of a child, so nothing outlives the test.
  const pid_t pid = ::fork();
  // Exit code 2 means the mount could not be set up, 1 that the scan went wrong and 0 that all
  // held.
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
    // Mounts may be shared between namespaces, and then the bind mount would show up outside the
    // child. Making them private first keeps it inside.
    if (std::system("mount --make-rprivate / 2>/dev/null") != 0) ::_exit(2);
    if (std::system(("mount --bind '" + t + "' '" + t + "/sub/again'").c_str()) != 0) ::_exit(2);
    // The link option is not set here, so the loop has to be noticed for plain folders as well.
    ScanOptions options;
    options.sequential = true;
    ScanRun seq = scan(t, options);
    options.sequential = false;
    ScanRun pool = scan(t, options);
    const std::vector<std::string> expected = {"dir t/", "dir t/sub/", "fail t/sub/again"};
    // Judged by hand and passed on as an exit code, since a failed EXPECT in the child would be
    // recorded in the child's copy of the test state and lost.
    const bool ok = seq.lines == expected && sorted(pool.lines) == sorted(expected) &&
                    IsLinkLoopError(seq.err) && IsLinkLoopError(pool.err);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the verdict, so a system that forbids mounts skips the test instead of failing
  // it.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace engine
