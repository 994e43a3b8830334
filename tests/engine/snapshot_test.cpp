#include "engine/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "assist/gofmt.h"
#include "assist/io.h"
#include "engine/local_files.h"
#include "support/faulty_files.h"
#include "support/sandbox.h"

namespace engine {

using testsupport::ReadFile;
using testsupport::WriteFile;
namespace {

void writeRaw(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

SnapshotState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return SnapshotState::of(st);
}

// The console of a load that must tell nothing.
void noConsole(const std::string& text) {
  ADD_FAILURE() << "console line: " << text;
}

// Sets the modification time of a file to whole seconds plus nanoseconds.
void setMtime(const std::string& path, time_t seconds, long nanos = 0) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SnapshotFile, NameFollowsTheValueWithoutSeparator) {
  EXPECT_EQ(snapshotFilePath("/data/snap/"), "/data/snap/.zektool_upload_snapshot");
  EXPECT_EQ(snapshotFilePath("/data/snap"), "/data/snap.zektool_upload_snapshot");
}

TEST(SnapshotLoad, RefusesValuesThatAreNoFolder) {
  testsupport::TempDir dir;
  writeRaw(dir / "file", "x");
  auto notDir = UploadSnapshot::load(engine::systemFiles(), dir / "file", noConsole);
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().Text(), (dir / "file") + " is not a directory, snapshot path must be a directory");
  auto missing = UploadSnapshot::load(engine::systemFiles(), dir / "missing", noConsole);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat snapshot path [" + (dir / "missing") + "] failed");

  // A folder value creates an empty file with mode 0600.
  auto made = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/", noConsole);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->size(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".zektool_upload_snapshot").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A snapshot file that cannot be opened fails the load and is told as one
// console line, through the console handed in.
TEST(SnapshotLoad, UnopenableFileIsToldToTheConsole) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir / ".zektool_upload_snapshot").c_str(), 0700), 0);
  std::vector<std::string> lines;
  auto loaded = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/",
                                     [&](const std::string& text) { lines.push_back(text); });
  ASSERT_FALSE(loaded.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Error: Try to open [" + dir.path() + "/.zektool_upload_snapshot] failed, " +
                          loaded.error().Text());

  // A control byte in the path reaches the terminal escaped, never raw.
  const std::string odd = dir / "a\x1b[2Jb";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((odd + "/.zektool_upload_snapshot").c_str(), 0700), 0);
  lines.clear();
  ASSERT_FALSE(UploadSnapshot::load(engine::systemFiles(), odd + "/", [&](const std::string& text) {
                 lines.push_back(text);
               }).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[" + dir.path() + "/a\\x1b[2Jb/.zektool_upload_snapshot]"), std::string::npos)
      << lines[0];
}

TEST(SnapshotLoad, ParsesLinesAndIgnoresMalformedOnes) {
  testsupport::TempDir dir;
  writeRaw(dir / ".zektool_upload_snapshot",
           "/a,100,5\n"
           "\n"
           "   \n"
           "/a,200,6\n"           // a later line of the same path wins
           "/with,comma,300,7\n"  // the path is everything before the last two fields
           "/old,1700000000\n"    // the older form is kept
           "/blank, 400,8\n"      // a blank before a number does not parse
           "/neg,1,-1\n"
           "nocomma\n"
           "/crlf,500,9\r\n"
           "/last,600,10");  // no final line end
  auto loaded = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/", noConsole);
  ASSERT_TRUE(loaded.ok());
  const UploadSnapshot& s = **loaded;
  EXPECT_EQ(s.find("/a"), (SnapshotState{200, 6}));
  EXPECT_EQ(s.find("/with,comma"), (SnapshotState{300, 7}));
  EXPECT_EQ(s.find("/old"), (SnapshotState{1700000000, -1}));
  EXPECT_EQ(s.find("/crlf"), (SnapshotState{500, 9}));
  EXPECT_EQ(s.find("/last"), (SnapshotState{600, 10}));
  EXPECT_FALSE(s.find("/blank"));
  EXPECT_FALSE(s.find("/neg"));
  EXPECT_FALSE(s.find("nocomma"));
  EXPECT_EQ(s.size(), 5u);
}

TEST(SnapshotTest, SkipsOnlyFilesUnchangedSinceTheyWereRead) {
  testsupport::TempDir dir;
  auto loaded = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/", noConsole);
  ASSERT_TRUE(loaded.ok());
  UploadSnapshot& s = **loaded;
  const std::string file = dir / "f.txt";
  writeRaw(file, "hello");
  setMtime(file, 1700000000, 500);

  // The snapshot file itself is never uploaded.
  EXPECT_EQ(*s.test(s.filePath()), UploadSnapshot::Verdict::Skip);
  EXPECT_EQ(*s.test(dir.path() + "//./.zektool_upload_snapshot"), UploadSnapshot::Verdict::Skip);
  ASSERT_EQ(::symlink(s.filePath().c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(*s.test(dir / "link"), UploadSnapshot::Verdict::Skip);
  EXPECT_EQ(*s.test(file), UploadSnapshot::Verdict::Upload);

  // The state seen when the file was read for upload.
  const SnapshotState seen = stateOf(file);
  s.recordResult(file, Outcome::Done, false, seen);
  EXPECT_EQ(*s.test(file), UploadSnapshot::Verdict::Skip);

  // Changed during its upload, in the same second: uploaded again next time.
  writeRaw(file, "hellO!");
  setMtime(file, 1700000000, 900);
  EXPECT_EQ(*s.test(file), UploadSnapshot::Verdict::Upload);
  // Same size, new time; and same time, new size.
  writeRaw(file, "HELLO");
  setMtime(file, 1700000001, 500);
  EXPECT_EQ(*s.test(file), UploadSnapshot::Verdict::Upload);
  writeRaw(file, "hello world");
  setMtime(file, 1700000000, 500);
  EXPECT_EQ(*s.test(file), UploadSnapshot::Verdict::Upload);

  // An entry of the older form never skips.
  s.update(file, {1800000000, -1});
  EXPECT_EQ(*s.test(file), UploadSnapshot::Verdict::Upload);

  // A path that cannot be examined names the -snapshot value.
  auto failed = s.test(dir / "gone");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "stat snapshot path [" + dir.path() + "/] failed");
}

TEST(SnapshotUpdate, OnlyDoneOrSkippedAndNeverInADryRun) {
  testsupport::TempDir dir;
  auto loaded = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/", noConsole);
  ASSERT_TRUE(loaded.ok());
  UploadSnapshot& s = **loaded;
  const SnapshotState seen{42, 7};
  s.recordResult("/failed", Outcome::Failed, false, seen);
  s.recordResult("/dry", Outcome::Done, true, seen);
  s.recordResult("/done", Outcome::Done, false, seen);
  s.recordResult("/skipped", Outcome::Skipped, false, seen);
  EXPECT_FALSE(s.find("/failed"));
  EXPECT_FALSE(s.find("/dry"));
  EXPECT_EQ(s.find("/done"), seen);
  EXPECT_EQ(s.find("/skipped"), seen);
}

TEST(SnapshotRewrite, DropsGonePathsKeepsOthersAndIsAtomic) {
  testsupport::TempDir dir;
  const std::string kept = dir / "kept";
  const std::string gone = dir / "gone";
  const std::string visited = dir / "visited";
  for (const auto& p : {kept, gone, visited}) writeRaw(p, "x");
  writeRaw(dir / ".zektool_upload_snapshot", kept + ",11,1\n" + gone + ",12,1\n" + visited + ",13,1\n");
  ASSERT_EQ(::chmod((dir / ".zektool_upload_snapshot").c_str(), 0604), 0);
  auto loaded = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/", noConsole);
  ASSERT_TRUE(loaded.ok());
  UploadSnapshot& s = **loaded;
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  s.update(visited, {99, 1});
  s.update("/bad\npath", {1, 1});
  ASSERT_TRUE(s.rewrite().ok());

  auto again = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/", noConsole);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->find(kept), (SnapshotState{11, 1}));  // not visited this run: unchanged
  EXPECT_EQ((*again)->find(visited), (SnapshotState{99, 1}));
  EXPECT_FALSE((*again)->find(gone));
  EXPECT_EQ((*again)->size(), 2u);
  EXPECT_FALSE(s.find(gone));
  struct stat st {};
  ASSERT_EQ(::stat(s.filePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);  // the existing file keeps its mode
  EXPECT_EQ(ReadFile(s.filePath()).find("bad"), std::string::npos);

  // The file replaced by a folder: the rewrite fails and touches nothing.
  ASSERT_EQ(::unlink(s.filePath().c_str()), 0);
  ASSERT_EQ(::mkdir(s.filePath().c_str(), 0700), 0);
  EXPECT_FALSE(s.rewrite().ok());
}

TEST(SnapshotMap, ConcurrentTestsAndUpdates) {
  testsupport::TempDir dir;
  auto loaded = UploadSnapshot::load(engine::systemFiles(), dir.path() + "/", noConsole);
  ASSERT_TRUE(loaded.ok());
  UploadSnapshot& s = **loaded;
  std::vector<std::string> files;
  for (int i = 0; i < 64; ++i) {
    files.push_back(dir / assist::Sprintf("f%d", i));
    writeRaw(files.back(), std::string(i, 'x'));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = t; i < files.size(); i += 8) {
          ASSERT_TRUE(s.test(files[i]).ok());
          s.update(files[i], stateOf(files[i]));
          (void)s.find(files[(i + 1) % files.size()]);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.size(), files.size());
  for (const auto& f : files) EXPECT_EQ(*s.test(f), UploadSnapshot::Verdict::Skip);
}

}  // namespace
// A rewrite that fails on the way (a full disk, a failed sync, a rename
// refused) returns the error and leaves the old snapshot file as it was,
// with no temporary file beside it.
TEST(SnapshotTest, FailedRewriteLeavesTheOldFile) {
  using Op = testsupport::FaultyFiles::Op;
  const struct {
    Op op;
    int error;
  } faults[] = {{Op::StreamWrite, ENOSPC}, {Op::Sync, EIO}, {Op::RenamePath, EXDEV}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.op));
    testsupport::TempDir dir;
    const std::string old = "/kept,100,5\n";
    writeRaw(dir / ".zektool_upload_snapshot", old);
    testsupport::FaultyFiles files;
    auto loaded = UploadSnapshot::load(files, dir.path() + "/", noConsole);
    ASSERT_TRUE(loaded.ok());
    UploadSnapshot& s = **loaded;
    const std::string file = dir / "f.txt";
    writeRaw(file, "hello");
    s.update(file, stateOf(file));
    files.failOnce(fault.op, 1, fault.error);
    const assist::Error err = s.rewrite();
    ASSERT_TRUE(err);
    EXPECT_EQ(assist::ErrnoOf(err), fault.error) << err.Text();
    EXPECT_EQ(files.failed(fault.op), 1);
    EXPECT_EQ(ReadFile(dir / ".zektool_upload_snapshot"), old);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".zektool_upload_snapshot", "f.txt"}));
    // The next rewrite, with room again, replaces it.
    ASSERT_FALSE(s.rewrite());
    EXPECT_NE(ReadFile(dir / ".zektool_upload_snapshot").find(file + ","), std::string::npos);
  }
}

}  // namespace engine
