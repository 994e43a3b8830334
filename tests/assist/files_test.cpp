/*
 * Checks path cleaning, link resolution, copying, renaming, atomic writing, home lookup and the
 * buffer pool, mostly on real files in a temporary folder per test. Tests that need relative paths
 * enter that folder through a scoped change of the working folder, declared after the TempDir so
 * that it is undone before the TempDir is destroyed. The working folder belongs to the whole
 * process, so these tests must not run side by side in threads. The home fallbacks run on injected
 * answers that record which shell script was asked for.
 */
#include "assist/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "support/sandbox.h"

namespace assist {
namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs the body with the working folder set to `dir`, restoring it after.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buffer[4096];
    // If the current folder can't be read, "/" is kept, so the destructor still has a folder to
    // return to.
    old_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
    // An EXPECT, because the fatal assertions return from the enclosing function and can't be used
    // in a constructor.
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

TEST(CleanPathTest, ClassicRules) {
  // In "a/b/../../.." the first two ".." cancel b and a, and the third has nothing left to cancel,
  // so it stays. Under a rooted path, as in "/../x", such a ".." is dropped instead. A path that
  // cancels out completely becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"/", "/"},    {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"}, {"../../x", "../../x"},
      {"/../x", "/x"}, {"a/..", "."}, {"./", "."},      {"a/b/../../..", ".."},  {"//a//", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(JoinPath("/a/", "./b"), "/a/b");
}

TEST(AbsPathTest, RelativeAgainstWorkingFolder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs.ok());
  // The folder is asked for again rather than taken from dir.path(), because the temporary folder
  // may itself be reached through a link, while getcwd reports the resolved path.
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  EXPECT_EQ(*abs, std::string(buffer) + "/y");
  EXPECT_EQ(*AbsPath("/p//q/"), "/p/q");
}

// A path that is no link comes back with doubled and trailing slashes removed and nothing else
// changed, so "a//" gives the still relative "a". The file info is filled in by the same call.
TEST(GetRealPathTest, NoLinkIsOnlySqueezedNotMadeAbsolute) {
  TempDir dir;
  ::mkdir((dir / "a").c_str(), 0755);
  WriteFile(dir / "a/b", "x");
  ScopedCwd cwd(dir.path());
  RealPath real = GetRealPath("a//");
  ASSERT_TRUE(real.ok()) << real.err.Text();
  EXPECT_EQ(real.path, "a");
  ASSERT_TRUE(real.info.has_value());
  EXPECT_TRUE(S_ISDIR(real.info->st_mode));
  real = GetRealPath(dir.path() + "//a//b");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real.path, dir.path() + "/a/b");
  EXPECT_EQ(GetRealPath("/").path, "/");
}

TEST(GetRealPathTest, RelativeTargetResolvesAgainstLinkFolder) {
  TempDir dir;
  ::mkdir((dir / "d").c_str(), 0755);
  ::mkdir((dir / "elsewhere").c_str(), 0755);
  WriteFile(dir / "d/x", "data");
  // The decoy has the same name as the real target but five bytes instead of four. If the link
  // were resolved against the working folder, this file would be found and the path and size
  // checks below would fail.
  WriteFile(dir / "elsewhere/x", "decoy");
  ASSERT_EQ(::symlink(" x \n", (dir / "d/l").c_str()), 0);  // blanks around the target are trimmed
  ASSERT_EQ(::symlink("d/l", (dir / "l2").c_str()), 0);     // a chain of two links
  ScopedCwd cwd(dir / "elsewhere");
  // From l2 the chain leads to d/l, taken relative to the root folder, and from there to x, taken
  // relative to d. Both starts therefore end at d/x.
  for (const std::string& start : {dir / "d/l", dir / "l2"}) {
    RealPath real = GetRealPath(start);
    ASSERT_TRUE(real.ok()) << real.err.Text();
    EXPECT_EQ(real.path, dir / "d/x");
    ASSERT_TRUE(real.info.has_value());
    EXPECT_TRUE(S_ISREG(real.info->st_mode));
    EXPECT_EQ(real.info->st_size, 4);
  }
}

TEST(GetRealPathTest, BrokenChainsEndWithErrors) {
  TempDir dir;
  ASSERT_EQ(::symlink("self", (dir / "self").c_str()), 0);
  ASSERT_EQ(::symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(::symlink("c", (dir / "b").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "c").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);

  // A link that names itself gives the not-found text and its own path. ELOOP is what the longer
  // cycle through a, b and c gives.
  RealPath self = GetRealPath(dir / "self");
  EXPECT_EQ(self.err.Text(), "No such file or directory");
  EXPECT_EQ(self.path, dir / "self");

  RealPath cycle = GetRealPath(dir / "a");  // must end, not run forever
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ(ErrnoOf(cycle.err), ELOOP);

  // The path returned with the error is the target that could not be found, not the link where the
  // search began, so a caller can name the missing file.
  RealPath dangling = GetRealPath(dir / "dangling");
  EXPECT_TRUE(IsNotExist(dangling.err));
  EXPECT_EQ(dangling.path, dir / "missing");
  EXPECT_FALSE(dangling.info.has_value());

  RealPath missing = GetRealPath(dir / "nothing");
  EXPECT_TRUE(IsNotExist(missing.err));
  EXPECT_EQ(missing.path, dir / "nothing");
}

TEST(PathListNestedTest, InnerPathNamedFirst) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;  // empty: no error
  };
  // "/a" is a text prefix of "/ab" but not its parent folder, so that pair must pass, while two
  // equal paths count as nested. The order in the list does not matter: the deeper path is named
  // first in both of the first two cases.
  const Case cases[] = {
      {{"/a/b", "/a"}, "The path [/a/b] is nested with path [/a]"},
      {{"/a", "/a/b"}, "The path [/a/b] is nested with path [/a]"},
      {{"/a", "/ab"}, ""},
      {{"/a", "/a"}, "The path [/a] is nested with path [/a]"},
      {{"/x", "/y", "/y/z/w", "/x/q"}, "The path [/y/z/w] is nested with path [/y]"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Error err = PathListNested(c.paths);
    // An Error tests true when it holds a failure, which is why success is written as ASSERT_FALSE
    // throughout these tests.
    EXPECT_EQ(err ? err.Text() : "", c.want);
  }
}

TEST(EnsureDirectoryTest, CreatesChainAndRefusesFiles) {
  TempDir dir;
  ASSERT_FALSE(EnsureDirectory(dir / "a/b/c"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(EnsureDirectory(dir / "a/b/c"));  // existing folder is fine
  WriteFile(dir / "f", "x");
  EXPECT_EQ(EnsureDirectory(dir / "f").Text(), "path [" + (dir / "f") + "] is not a directory");
  EXPECT_TRUE(MkdirAll(dir / "f/g", 0755));  // a file in the way
}

TEST(OpenFileTest, OpensAndReportsErrors) {
  TempDir dir;
  auto file = OpenFile(dir / "new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->valid());
  EXPECT_FALSE(file->Close());
  // A second Close reports no error either, so code may close early to see the result and still
  // close again on a shared exit path.
  EXPECT_FALSE(file->Close());
  auto missing = OpenFile(dir / "none/x", O_RDONLY, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none/x") + ": No such file or directory");
}

// Makes test content that shows misplaced blocks. The bytes start 7, 138, 18 and repeat only after
// 251 positions, since 251 is prime. A block of 8192 bytes that is lost or doubled moves the
// pattern by 160 places (8192 modulo 251), so the comparison fails.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(CopyFileTest, CopiesWholeContentWithAnyBufferSize) {
  TempDir dir;
  // This is 24593 bytes, no multiple of 100, 4096 or 8192, so copying in blocks of those sizes
  // ends with a short one. The 65536 buffer is larger than the whole file.
  const std::string content = Pattern(3 * 8192 + 17);
  WriteFile(dir / "src", content);
  WriteFile(dir / "old", std::string(100000, 'z'));  // longer destination is truncated
  // Sizes of zero and below must still copy everything instead of writing nothing or looping, and
  // 1 is the smallest possible step. The last argument is true for 4096 and 65536, so both of its
  // values are exercised.
  for (int bufferSize : {-1, 0, 1, 100, 4096, 65536}) {
    ASSERT_FALSE(CopyFile(dir / "src", dir / "old", true, bufferSize, bufferSize > 1000));
    EXPECT_EQ(ReadFile(dir / "old"), content) << bufferSize;
  }
  // Neither new nor new/deep exists yet, so the copy has to create the folders of its destination.
  ASSERT_FALSE(CopyFile(dir / "src", dir / "new/deep/copy", false, 0, false));
  EXPECT_EQ(ReadFile(dir / "new/deep/copy"), content);
  // With no bytes to write, the destination must still be created.
  WriteFile(dir / "empty", "");
  ASSERT_FALSE(CopyFile(dir / "empty", dir / "empty2", false, 0, false));
  EXPECT_TRUE(FileExists(dir / "empty2"));
}

TEST(CopyFileTest, FolderAndMissingSourceErrors) {
  TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  WriteFile(dir / "src", "abc");
  // The paths below are relative because the error texts carry them exactly as passed, which keeps
  // the expected strings fixed.
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(CopyFile("src", "folder", false, 0, false).Text(), "newpath:folder is a dir");
  EXPECT_EQ(CopyFile("folder", "x", false, 0, false).Text(), "oldpath:folder is a dir");
  EXPECT_TRUE(IsNotExist(CopyFile("nothing", "x", false, 0, false)));
  // The two failed copies just above both named x as their destination, and neither may leave an
  // empty file there.
  EXPECT_FALSE(FileExists(dir / "x"));
}

TEST(CopyFileTest, CopyOntoItselfIsRefusedAndKeepsContent) {
  TempDir dir;
  WriteFile(dir / "f", "precious");
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  // One file under four names: the same path, a doubled slash, a symbolic link and a hard link.
  // Comparing the raw texts would miss the last three. Truncating the destination before noticing
  // would empty the source, which the content check catches.
  for (const std::string& dst : {dir / "f", dir.path() + "//f", dir / "link", dir / "hard"}) {
    Error err = CopyFile(dir / "f", dst, false, 0, false);
    ASSERT_TRUE(err) << dst;
    EXPECT_NE(err.Text().find("same file"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "f"), "precious");
  }
  // The link may also stand on the source side, where opening f for writing would truncate the
  // very data about to be read.
  EXPECT_TRUE(CopyFile(dir / "link", dir / "f", false, 0, false));
  EXPECT_EQ(ReadFile(dir / "f"), "precious");
}

TEST(RenameFileTest, MovesAndReplaces) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  // The third argument is false here, yet the existing b is replaced, so it is not needed for
  // overwriting a plain file.
  ASSERT_FALSE(RenameFile(dir / "a", dir / "b", false, 0, false));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_FALSE(FileExists(dir / "a"));
  WriteFile(dir / "c", "C");
  ASSERT_FALSE(RenameFile(dir / "c", dir / "b", true, 0, false));
  EXPECT_EQ(ReadFile(dir / "b"), "C");
  EXPECT_TRUE(IsNotExist(RenameFile(dir / "none", dir / "z", false, 0, false)));
}

TEST(RenameFileTest, ForceOntoSameFileNeverDeletesIt) {
  TempDir dir;
  WriteFile(dir / "f", "keep");
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  // If force removed the destination before the rename, a destination equal to the source would
  // take the only copy with it. The call has to succeed and leave the content alone.
  EXPECT_FALSE(RenameFile(dir / "f", dir / "f", true, 0, false));
  EXPECT_EQ(ReadFile(dir / "f"), "keep");
  // The result of this call is left open, because the platform's rename does nothing when both
  // names are links to one file, so both may remain. What must hold is that at least one name
  // survives with the content.
  RenameFile(dir / "f", dir / "hard", true, 0, false);
  EXPECT_TRUE(FileExists(dir / "f") || FileExists(dir / "hard"));
  EXPECT_EQ(ReadFile(FileExists(dir / "hard") ? dir / "hard" : dir / "f"), "keep");
}

TEST(QuickCreateFileTest, SetsLengthWithoutData) {
  TempDir dir;
  ASSERT_FALSE(QuickCreateFile(dir / "sparse", 1 << 20));
  struct stat st;
  ASSERT_EQ(::stat((dir / "sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  WriteFile(dir / "full", "0123456789");
  // Setting the length to 3 alone would keep "012". Cutting to zero first and then extending gives
  // three zero bytes.
  ASSERT_FALSE(QuickCreateFile(dir / "full", 3));
  EXPECT_EQ(ReadFile(dir / "full"), std::string(3, '\0'));  // truncated first
  EXPECT_TRUE(QuickCreateFile(dir / "x", -1));
  EXPECT_TRUE(FileExists(dir / "x"));  // the created file stays after a length error
  EXPECT_TRUE(QuickCreateFile(dir / "no/such", 1));
}

TEST(FindDirsToDeleteTest, ListsFoldersAndLinksToFoldersInScanOrder) {
  TempDir dir;
  const std::string root = dir / "root";
  // Parents are listed before their children, because mkdir creates one level at a time.
  for (const char* d : {"root", "root/b", "root/b/inner", "root/a", "target"})
    ::mkdir((dir / d).c_str(), 0755);
  WriteFile(root + "/a/file", "x");
  WriteFile(dir / "plain", "x");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (root + "/c_link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "plain").c_str(), (root + "/d_filelink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/e_broken").c_str()), 0);
  auto dirs = FindDirsToDelete(root + "/");
  ASSERT_TRUE(dirs.ok());
  // Entries are sorted by name, and a folder's content follows it directly, so b/inner comes
  // before c_link. b was created before a, which rules out plain creation order. The file, the
  // link to a file and the broken link are left out, and the slash added to the root is gone.
  const std::vector<std::string> want = {root, root + "/a", root + "/b", root + "/b/inner", root + "/c_link"};
  EXPECT_EQ(*dirs, want);

  // A root that is a plain file gives an empty list, while a missing root is an error, so callers
  // can tell the two apart.
  auto file = FindDirsToDelete(dir / "plain");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->empty());
  EXPECT_TRUE(IsNotExist(FindDirsToDelete(dir / "missing").error()));
}

TEST(GetFileAccessTimeTest, WholeSecondsOnly) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  const int64_t noon = UnixSeconds(2021, 3, 15, 12, 0, 0);
  // The first entry is the access time and the second the modification time. The access time lies
  // 0.9 seconds after noon, so rounding would give 12:00:01, while cutting the fraction gives
  // noon.
  struct timespec times[2] = {{static_cast<time_t>(noon), 900000000}, {static_cast<time_t>(noon), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(GetFileAccessTime(&st), FromUnixSeconds(noon));
  // A null pointer is accepted and gives the default time point.
  EXPECT_EQ(GetFileAccessTime(nullptr), TimePoint{});
}

TEST(WriteFileAtomicTest, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir / "config";
  WriteFile(path, "old content that is longer");
  ::chmod(path.c_str(), 0604);
  ::umask(022);
  // The mode argument counts for new files: config has 0604 and keeps it although 0640 is passed,
  // while fresh gets 0640. The umask of 022 shares no bit with 0640, so the full mode arrives.
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0640));
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);  // an existing file keeps its mode
  ASSERT_FALSE(WriteFileAtomic(dir / "fresh", "", 0640));
  EXPECT_TRUE(FileExists(dir / "fresh"));
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::set<std::string> entries;
  ScanTree(dir.path(), [&](const std::string& p, const struct stat*, const Error&) {
    entries.insert(p);
    return Error();
  });
  // The scan reports the root folder as well, so these three entries mean that nothing else was
  // left beside the two files.
  EXPECT_EQ(entries, (std::set<std::string>{dir.path(), path, dir / "fresh"}));
}

TEST(WriteFileAtomicTest, FailuresAreReportedAndKeepTheOldFile) {
  TempDir dir;
  EXPECT_TRUE(IsNotExist(WriteFileAtomic(dir / "missing/config", "x", 0600)));
  ::mkdir((dir / "target").c_str(), 0755);
  WriteFile(dir / "target/inside", "keep");
  Error err = WriteFileAtomic(dir / "target", "x", 0600);  // renaming a file over a folder fails
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(dir / "target/inside"), "keep");
  int count = 0;
  ScanTree(dir.path(), [&](const std::string&, const struct stat*, const Error&) {
    ++count;
    return Error();
  });
  EXPECT_EQ(count, 3);  // the root, target and target/inside: no temporaries left
}

// Builds home sources with fixed answers and appends each script passed to the shell to `scripts`,
// so a test can see whether the shell ran and with what. The answers are copied into the
// functions, but `scripts` is kept as a pointer and must outlive the returned object.
HomeSources FakeSources(Result<std::string> account, std::map<std::string, std::string> env,
                        Result<std::string> shell, std::vector<std::string>* scripts) {
  HomeSources s;
  s.lookupAccount = [account] { return account; };
  s.getenv = [env](const std::string& name) {
    auto it = env.find(name);
    // An unset name reads as empty text, so unset and empty variables look the same to the code
    // under test.
    return it == env.end() ? std::string() : it->second;
  };
  s.runShell = [shell, scripts](const std::string& script) {
    scripts->push_back(script);
    return shell;
  };
  return s;
}

TEST(HomeTest, FallbacksInOrder) {
  const Error lookupFailed = Error::New("user: unknown userid 4242");
  const Error shellFailed = Error::New("exit status 1");
  struct Case {
    const char* name;
    Result<std::string> account;
    std::map<std::string, std::string> env;
    Result<std::string> shell;
    std::string want;  // the home folder, or the error text
    bool wantOk;
    std::string wantScript;  // empty: the shell must not run
  };
  const std::string blank = kBlankHomeMessage;
  // The account is asked first, then HOME, then the shell with USER. A successful account answer
  // ends the search even when it is empty, while a blank HOME counts as unset. The user name
  // stands unquoted after the tilde, since quotes would stop the expansion. Names with a leading
  // dash or shell syntax must therefore be refused before a script is built, which the empty
  // wantScript shows.
  const Case cases[] = {
      {"account wins",
       std::string("/home/acc"),
       {{"HOME", "/env"}},
       std::string("/sh"),
       "/home/acc",
       true,
       ""},
      {"empty account home kept", std::string(""), {{"HOME", "/env"}}, std::string("/sh"), "", true, ""},
      {"HOME trimmed", lookupFailed, {{"HOME", "  /env/home \n"}}, std::string("/sh"), "/env/home", true, ""},
      {"blank HOME, empty USER", lookupFailed, {{"HOME", " \t"}}, std::string("/sh"), blank, false, ""},
      {"shell expansion",
       lookupFailed,
       {{"USER", "bob.s-1_x"}},
       std::string(" /home/bob\n"),
       "/home/bob",
       true,
       "echo ~bob.s-1_x"},
      {"leading dash refused", lookupFailed, {{"USER", "-x"}}, std::string("/sh"), blank, false, ""},
      {"shell syntax refused", lookupFailed, {{"USER", "a;rm -rf x"}}, std::string("/sh"), blank, false, ""},
      {"blank shell output", lookupFailed, {{"USER", "bob"}}, std::string(" \n"), blank, false, "echo ~bob"},
      {"shell failure", lookupFailed, {{"USER", "bob"}}, shellFailed, "exit status 1", false, "echo ~bob"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> scripts;
    auto home = HomeFrom(FakeSources(c.account, c.env, c.shell, &scripts));
    EXPECT_EQ(home.ok(), c.wantOk) << c.name;
    EXPECT_EQ(home.ok() ? *home : home.error().Text(), c.want) << c.name;
    // Comparing the whole list also catches a shell that ran twice or ran when an earlier step had
    // already answered.
    EXPECT_EQ(scripts,
              c.wantScript.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantScript})
        << c.name;
  }
}

TEST(HomeTest, SystemShellStepRunsRealShell) {
  HomeSources s = SystemHomeSources();
  auto out = s.runShell("echo hello");
  ASSERT_TRUE(out.ok());
  // The shell step returns its output raw, newline included. Trimming is left to HomeFrom, as the
  // shell expansion case above shows.
  EXPECT_EQ(*out, "hello\n");
  auto failed = s.runShell("exit 3");
  EXPECT_EQ(failed.error().Text(), "exit status 3");
}

// A program found in PATH gives its absolute path, an existing file that is not in PATH is made
// absolute against the working folder, and a name found in neither place comes back unchanged.
TEST(GetOsPathTest, ResolvesProgramsAndFallsBack) {
  const std::string sh = GetOsPath("sh");
  EXPECT_EQ(sh.front(), '/');
  EXPECT_EQ(BaseName(sh), "sh");
  EXPECT_EQ(GetOsPath("no-such-program-zz"), "no-such-program-zz");
  TempDir dir;
  WriteFile(dir / "local", "x");  // exists but is no program in PATH
  ScopedCwd cwd(dir.path());
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  EXPECT_EQ(GetOsPath("local"), std::string(buffer) + "/local");
}

TEST(ByteArrayPoolTest, BuffersAreFullSizeAndReturned) {
  char* first = nullptr;
  {
    auto lease = ByteArrayPool::Get();
    EXPECT_EQ(lease.size(), 8192u);
    first = lease.data();
    // Writing the last byte checks that the full 8192 bytes are usable.
    lease.data()[8191] = 1;
  }
  EXPECT_GE(ByteArrayPool::Idle(), 1u);
  // The first lease ended with its scope, which returned the buffer. The pointer kept from it is
  // compared but never read through, and the match relies on no other thread taking a buffer in
  // between.
  auto again = ByteArrayPool::Get();
  EXPECT_EQ(again.data(), first);  // the idle buffer is reused
}

// Each thread fills its buffer with its own number and reads back every 512th byte. If two threads
// held one buffer, a foreign number could appear, and 8 threads with 500 rounds each give that
// many chances to overlap.
TEST(ByteArrayPoolTest, ConcurrentLeasesNeverShareABuffer) {
  // Atomic because several threads may set it at once. It is checked after the joins, when no
  // thread can change it.
  std::atomic<bool> clash{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto lease = ByteArrayPool::Get();
        std::memset(lease.data(), t, lease.size());
        for (size_t k = 0; k < lease.size(); k += 512) {
          if (lease.data()[k] != static_cast<char>(t)) clash = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(clash);
}

}  // namespace
}  // namespace assist
