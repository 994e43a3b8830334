// The folder and multi-source upload against the emulator: keys and folder
// objects of a tree, filters, the dry run, the incremental rule, the
// snapshot, the archive, links and loops, entries that fail before upload,
// and server errors on some objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "assist/log.h"
#include "engine/snapshot.h"
#include "engine/upload_folder.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace engine {

using assist::Error;
using assist::UncompeletedError;
namespace {

namespace fs = std::filesystem;

class FolderUploadTest : public EngineSuite<FolderUploadTest> {
 protected:
  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    quietConfig();
    config_["memoryEconomicalScanForUpload"] = "true";
    progress::ResetContext();
    hostSetUp(2);
    root_ = dir_ / "photos";
    WriteFile(root_ + "/a.jpg", zektest::Pattern(1000));
    WriteFile(root_ + "/sub/b.jpg", zektest::Pattern(70000));  // in parts
    WriteFile(root_ + "/sub/empty.txt", "");
    fs::create_directories(root_ + "/void");
    settings_ = makeSettings();
    options_ = makeOptions();
  }

  TransferSettings makeSettings() {
    TransferSettings s = defaults();
    s.parallel = 3;
    s.jobs = 4;
    s.bigfileThreshold = 64 * 1024;
    s.partSize = 16 * 1024;
    return s;
  }
  // -f, -r.
  static RunOptions makeOptions() {
    RunOptions options;
    options.force = true;
    options.recursive = true;
    return options;
  }

  // The upload of the tree below `prefix` on a run of `settings` and `options`.
  Error uploadTree(const TransferSettings& settings, const RunOptions& options,
                   const std::string& prefix = "backup") {
    progress::ResetContext();
    return uploadDir(run(settings, options), "bkt", prefix, "", root_, false, {}, "", "");
  }

  RunOptions options_;

  // Files older than their objects, as after any real earlier run.
  void ageFiles() {
    const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      ::utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
  }

  std::string root_;
};

TEST_F(FolderUploadTest, TreeBecomesKeysFolderObjectsAndIdenticalContent) {
  struct Case {
    bool flat;
    std::string prefix;
    std::set<std::string> keys;
  };
  const std::vector<Case> cases = {
      {false,
       "backup",
       {"backup/photos/", "backup/photos/a.jpg", "backup/photos/sub/", "backup/photos/sub/b.jpg",
        "backup/photos/sub/empty.txt", "backup/photos/void/"}},
      {true,
       "backup/",
       {"backup/", "backup/a.jpg", "backup/sub/", "backup/sub/b.jpg", "backup/sub/empty.txt",
        "backup/void/"}},
      {true, "", {"a.jpg", "sub/", "sub/b.jpg", "sub/empty.txt", "void/"}},
  };
  // Both walks: sequential, and the pool scan reading folders at once.
  for (const char* sequential : {"true", "false"}) {
    config_["memoryEconomicalScanForUpload"] = sequential;
    for (const auto& c : cases) {
      clearBucket();
      TransferSettings settings = makeSettings();
      settings.flat = c.flat;
      EXPECT_FALSE(uploadTree(settings, options_, c.prefix)) << c.prefix;
      EXPECT_EQ(keys(), c.keys) << sequential << " " << c.flat << " " << c.prefix;
      const std::string base = c.flat ? c.prefix : c.prefix + "/photos/";
      EXPECT_EQ(objectData(base + "a.jpg"), zektest::Pattern(1000));
      EXPECT_EQ(objectData(base + "sub/b.jpg"), zektest::Pattern(70000));
      EXPECT_EQ(objectData(base + "sub/empty.txt"), "");
      EXPECT_EQ(progress::GetFailedCount(), 0);
    }
  }
}

TEST_F(FolderUploadTest, UpdateSkipsUnchangedFilesOnTheSecondRun) {
  ageFiles();
  EXPECT_FALSE(uploadTree(settings_, options_));
  emu_->ClearJournal();
  TransferSettings again = makeSettings();
  again.update = true;
  EXPECT_FALSE(uploadTree(again, options_));
  EXPECT_EQ(puts(), 0);
  EXPECT_EQ(progress::GetFailedCount(), 0);
}

TEST_F(FolderUploadTest, SnapshotSkipsUnchangedAndUploadsChangedFiles) {
  fs::create_directories(dir_ / "snap");
  settings_.snapshot = dir_ / "snap/";
  EXPECT_FALSE(uploadTree(settings_, options_));
  const std::string snapFile = snapshotFilePath(dir_ / "snap/");
  ASSERT_TRUE(fs::exists(snapFile));

  emu_->ClearJournal();
  TransferSettings again = makeSettings();
  again.snapshot = settings_.snapshot;
  EXPECT_FALSE(uploadTree(again, options_));
  EXPECT_EQ(puts(), 0);

  // A file changed since (same size, later time) goes again.
  WriteFile(root_ + "/a.jpg", zektest::Pattern(999) + "x");
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, (root_ + "/a.jpg").c_str(), times, 0);
  emu_->ClearJournal();
  TransferSettings third = makeSettings();
  third.snapshot = settings_.snapshot;
  EXPECT_FALSE(uploadTree(third, options_));
  EXPECT_EQ(objectData("backup/photos/a.jpg"), zektest::Pattern(999) + "x");
  int filePuts = 0;
  for (const auto& r : emu_->Journal()) {
    if (r.method == "PUT" && r.target.find("a.jpg") != std::string::npos) ++filePuts;
  }
  EXPECT_EQ(filePuts, 1);
}

// A file that changes while it is read fails; its snapshot entry is not
// written, so the next run uploads it again.
TEST_F(FolderUploadTest, FileChangedDuringUploadIsNotRecordedInTheSnapshot) {
  fs::create_directories(dir_ / "snap");
  settings_.snapshot = dir_ / "snap/";
  // Stall the first part of b.jpg, and change the file meanwhile.
  const int64_t stall = emu_->AddRule(R"({"method":"PUT","part":1,"stall_after":1,"stall_ms":1500})");
  std::thread changer([&] {
    EXPECT_TRUE(this->emu_->WaitRuleSeen(stall));
    WriteFile(root_ + "/sub/b.jpg", zektest::Pattern(70001));
  });
  EXPECT_EQ(uploadTree(settings_, options_), UncompeletedError);
  changer.join();
  emu_->ClearRules();
  TransferSettings again = makeSettings();
  again.snapshot = settings_.snapshot;
  EXPECT_FALSE(uploadTree(again, options_));
  EXPECT_EQ(objectData("backup/photos/sub/b.jpg"), zektest::Pattern(70001));
}

// The archive moves uploaded files and removes the folders it emptied; a
// file whose upload failed stays with its folders, and a dry run moves and
// removes nothing.
TEST_F(FolderUploadTest, ArchiveMovesFilesAndRemovesEmptiedFolders) {
  const std::string arc = dir_ / "arc";
  auto readArc = [&](const std::string& rel) {
    std::ifstream in(arc + "/photos/" + rel, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<missing>");
  };
  {
    SCOPED_TRACE("all uploaded");
    settings_.arcDir = arc;
    progress::ResetContext();
    EXPECT_FALSE(uploadDir(run(settings_, options_), "bkt", "backup", arc, root_, false, {}, "", ""));
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_EQ(readArc("sub/b.jpg"), zektest::Pattern(70000));
    EXPECT_EQ(readArc("a.jpg"), zektest::Pattern(1000));
    EXPECT_TRUE(fs::is_directory(arc + "/photos/void"));
    EXPECT_EQ(objectData("backup/photos/a.jpg"), zektest::Pattern(1000));
  }
  fs::remove_all(arc);
  WriteFile(root_ + "/a.jpg", zektest::Pattern(1000));
  WriteFile(root_ + "/sub/b.jpg", zektest::Pattern(70000));
  fs::create_directories(root_ + "/void");
  {
    SCOPED_TRACE("one upload failed");
    clearBucket();
    emu_->AddRule(R"({"method":"POST","key":"backup/photos/sub/b.jpg","status":500,"times":-1})");
    TransferSettings settings = makeSettings();
    settings.arcDir = arc;
    progress::ResetContext();
    EXPECT_EQ(uploadDir(run(settings, options_), "bkt", "backup", arc, root_, false, {}, "", ""),
              UncompeletedError);
    EXPECT_TRUE(fs::exists(root_ + "/sub/b.jpg"));
    EXPECT_FALSE(fs::exists(root_ + "/a.jpg"));
    EXPECT_FALSE(fs::exists(root_ + "/void"));
    EXPECT_EQ(readArc("a.jpg"), zektest::Pattern(1000));
    EXPECT_EQ(readArc("sub/b.jpg"), "<missing>");
    emu_->ClearRules();
  }
  fs::remove_all(arc);
  WriteFile(root_ + "/a.jpg", zektest::Pattern(1000));
  fs::create_directories(root_ + "/void");
  {
    SCOPED_TRACE("dry run");
    clearBucket();
    TransferSettings settings = makeSettings();
    settings.arcDir = arc;
    settings.dryRun = true;
    progress::ResetContext();
    EXPECT_FALSE(uploadDir(run(settings, options_), "bkt", "backup", arc, root_, false, {}, "", ""));
    EXPECT_TRUE(fs::exists(root_ + "/a.jpg"));
    EXPECT_TRUE(fs::is_directory(root_ + "/void"));
    EXPECT_FALSE(fs::exists(arc));
    EXPECT_EQ(puts(), 0);
  }
}

// With -link and -arcDir, what a link reached is archived as a copy and
// only the link goes: a link to a file outside the folder, a link to a
// folder outside it, and a link to a folder inside it (whose files are
// archived by their own names as well) leave every file outside the folder
// where it was and whole.
TEST_F(FolderUploadTest, ArchiveThroughLinksCopiesAndRemovesOnlyTheLinks) {
  const std::string arc = dir_ / "arc";
  WriteFile(dir_ / "lt.txt", "outside file");
  WriteFile(dir_ / "outside/t.bin", "outside folder's file");
  fs::create_symlink("../lt.txt", root_ + "/lk.txt");
  fs::create_symlink(dir_ / "outside", root_ + "/lo");
  fs::create_symlink("sub", root_ + "/ld");
  TransferSettings settings = makeSettings();
  settings.arcDir = arc;
  settings.jobs = 1;  // the link's copy of sub/b.jpg comes before its move
  RunOptions follow = makeOptions();
  follow.followLinks = true;
  progress::ResetContext();
  EXPECT_FALSE(uploadDir(run(settings, follow), "bkt", "backup", arc, root_, false, {}, "", ""));
  EXPECT_EQ(objectData("backup/photos/lk.txt"), "outside file");

  EXPECT_EQ(ReadFile(dir_ / "lt.txt"), "outside file");
  EXPECT_EQ(ReadFile(dir_ / "outside/t.bin"), "outside folder's file");
  EXPECT_EQ(ReadFile(arc + "/photos/lk.txt"), "outside file");
  EXPECT_FALSE(fs::is_symlink(arc + "/photos/lk.txt"));
  EXPECT_EQ(ReadFile(arc + "/photos/lo/t.bin"), "outside folder's file");
  EXPECT_EQ(ReadFile(arc + "/photos/ld/b.jpg"), zektest::Pattern(70000));
  EXPECT_EQ(ReadFile(arc + "/photos/sub/b.jpg"), zektest::Pattern(70000));
  EXPECT_EQ(ReadFile(arc + "/photos/a.jpg"), zektest::Pattern(1000));
  // The links went with the files below the folder, and so did the folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_))) << "the source folder is emptied and removed";
  EXPECT_EQ(progress::GetWarningCount(), 0);
}

TEST_F(FolderUploadTest, LinksWithAndWithoutFollowing) {
  WriteFile(dir_ / "outside/target.bin", "target-data");
  fs::create_symlink(dir_ / "outside/target.bin", root_ + "/ln.bin");
  fs::create_symlink(dir_ / "outside", root_ + "/lndir");

  EXPECT_FALSE(uploadTree(settings_, options_));
  auto got = keys();
  EXPECT_EQ(got.count("backup/photos/ln.bin"), 0u);  // skipped with a warning
  EXPECT_TRUE(got.count("backup/photos/lndir/"));
  EXPECT_EQ(got.count("backup/photos/lndir/target.bin"), 0u);
  EXPECT_GE(progress::GetWarningCount(), 1);

  clearBucket();
  RunOptions follow = makeOptions();
  follow.followLinks = true;
  EXPECT_FALSE(uploadTree(settings_, follow));
  EXPECT_EQ(objectData("backup/photos/ln.bin"), "target-data");
  EXPECT_EQ(objectData("backup/photos/lndir/target.bin"), "target-data");
}

// A loop of links is one failed item; the walk goes on past it unless
// panicForSymbolicLinkCircle asks to stop there.
TEST_F(FolderUploadTest, LinkLoopIsOneFailedItemAndEnds) {
  fs::create_symlink(root_, root_ + "/sub/loop");
  for (const char* panic : {"false", "true"}) {
    config_["panicForSymbolicLinkCircle"] = panic;
    clearBucket();
    RunOptions follow = makeOptions();
    follow.followLinks = true;
    EXPECT_EQ(uploadTree(settings_, follow), UncompeletedError) << panic;
    EXPECT_EQ(objectData("backup/photos/a.jpg"), zektest::Pattern(1000));
    EXPECT_TRUE(failed_->contains("circle"));
    // void/ comes after the loop in the walk.
    EXPECT_EQ(keys().count("backup/photos/void/"), std::string(panic) == "false" ? 1u : 0u) << panic;
  }
}

TEST_F(FolderUploadTest, EntryThatCannotBeExaminedIsOneFailedItem) {
  fs::create_symlink(dir_ / "nowhere", root_ + "/dangling");
  RunOptions follow = makeOptions();
  follow.followLinks = true;
  EXPECT_EQ(uploadTree(settings_, follow), UncompeletedError);
  EXPECT_EQ(progress::GetFailedCount(), 1);
  EXPECT_EQ(objectData("backup/photos/a.jpg"), zektest::Pattern(1000));
  EXPECT_EQ(objectData("backup/photos/sub/b.jpg"), zektest::Pattern(70000));
  EXPECT_TRUE(failed_->contains("dangling"));
}

TEST_F(FolderUploadTest, ServerErrorsOnSomeObjectsLeaveTheOthersDone) {
  emu_->AddRule(
      R"({"method":"PUT","key":"backup/photos/a.jpg","status":500,"code":"InternalError","times":-1})");
  EXPECT_EQ(uploadTree(settings_, options_), UncompeletedError);
  EXPECT_EQ(progress::GetFailedCount(), 1);
  EXPECT_EQ(objectData("backup/photos/sub/b.jpg"), zektest::Pattern(70000));
  EXPECT_TRUE(keys().count("backup/photos/void/"));
  EXPECT_TRUE(failed_->contains("a.jpg"));
}

TEST_F(FolderUploadTest, MultiSourceUpload) {
  WriteFile(dir_ / "x.txt", "x");
  RunOptions options = makeOptions();
  options.recursive = false;
  progress::ResetContext();
  Error err = uploadMultiFilesOrFolders(run(settings_, options), "bkt", "p/",
                                        {dir_ / "x.txt", " " + root_ + " "}, {}, "", "");
  EXPECT_EQ(err, UncompeletedError);  // a folder without -r
  EXPECT_EQ(objectData("p/x.txt"), "x");
  EXPECT_TRUE(failed_->contains("Must pass -r to upload folder"));

  clearBucket();
  progress::ResetContext();
  EXPECT_FALSE(
      uploadMultiFilesOrFolders(run(settings_, options_), "bkt", "p/", {dir_ / "x.txt", root_}, {}, "", ""));
  EXPECT_EQ(objectData("p/photos/sub/b.jpg"), zektest::Pattern(70000));
}

// Links given as sources with -link and -arcDir: a link to a file is
// archived as a copy of its target under the target's name and goes, the
// target stays; a link to a folder is archived as copies, and nothing of its
// target is moved or removed.
TEST_F(FolderUploadTest, MultiSourceLinksArchiveCopiesAndLeaveTheirTargets) {
  const std::string arc = dir_ / "arc";
  WriteFile(dir_ / "data.bin", "data");
  fs::create_symlink(dir_ / "data.bin", dir_ / "link.txt");
  fs::create_symlink(root_, dir_ / "album");
  TransferSettings settings = makeSettings();
  settings.arcDir = arc;
  RunOptions options = makeOptions();
  options.followLinks = true;
  progress::ResetContext();
  EXPECT_FALSE(uploadMultiFilesOrFolders(run(settings, options), "bkt", "p/",
                                         {dir_ / "link.txt", dir_ / "album"}, {}, "", ""));
  EXPECT_EQ(ReadFile(dir_ / "data.bin"), "data");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link.txt")));
  EXPECT_EQ(ReadFile(arc + "/data.bin"), "data");
  EXPECT_EQ(ReadFile(arc + "/album/sub/b.jpg"), zektest::Pattern(70000));
  EXPECT_EQ(ReadFile(root_ + "/sub/b.jpg"), zektest::Pattern(70000));
  EXPECT_EQ(ReadFile(root_ + "/a.jpg"), zektest::Pattern(1000));
  EXPECT_TRUE(fs::is_directory(root_ + "/void"));
}

// Links given as sources: with -link the target's name and content; without
// it a link to a folder is only the folder object of the link's name.
TEST_F(FolderUploadTest, MultiSourceLinks) {
  WriteFile(dir_ / "data.bin", "data");
  fs::create_symlink(dir_ / "data.bin", dir_ / "link.txt");
  fs::create_symlink(root_, dir_ / "album");
  struct Case {
    bool link;
    std::set<std::string> keys;
  };
  for (const Case& c : {Case{true,
                             {"p/data.bin", "p/album/", "p/album/a.jpg", "p/album/sub/", "p/album/sub/b.jpg",
                              "p/album/sub/empty.txt", "p/album/void/"}},
                        Case{false, {"p/link.txt", "p/album/"}}}) {
    clearBucket();
    RunOptions options = makeOptions();
    options.followLinks = c.link;
    progress::ResetContext();
    EXPECT_FALSE(uploadMultiFilesOrFolders(run(settings_, options), "bkt", "p/",
                                           {dir_ / "link.txt", dir_ / "album"}, {}, "", ""))
        << c.link;
    EXPECT_EQ(keys(), c.keys) << c.link;
    EXPECT_EQ(objectData(c.link ? "p/data.bin" : "p/link.txt"), "data");
  }
}

}  // namespace
}  // namespace engine
