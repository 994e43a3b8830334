// The folder download of a transfer command (cp -r) against the emulator,
// the engine's walk with the command's hooks: the prefix split, keys that
// would leave the folder, links inside it, and listings cut short.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "command/transfer/download_folder_of.h"
#include "command/transfer/transfer_command.h"
#include "engine/download_checkpoint.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "test_util.h"
#include "transfer_suite.h"
#include "zek/client.h"

namespace command {

using assist::UncompeletedError;

using engine::getDownloadCheckpointFile;
using engine::Outcome;
using engine::RecordMode;
namespace {

// Every entry below `root`, relative, folders with a trailing "/".
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

class DownloadFolderTest : public TransferSuite<DownloadFolderTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override { transferSetUp(); }

  std::unique_ptr<ClientTransferCommand> makeCommand() {
    auto cmd = newCommand(0);
    cmd->core_.parallelContext().parallel = 2;
    cmd->rec_.jobs = 3;
    cmd->rec_.force = true;
    cmd->par_.bigfileThreshold = 1 << 20;
    cmd->par_.resettle();
    return cmd;
  }

  int listings() {
    int n = 0;
    for (const auto& r : emu_->Journal()) n += r.method == "GET" && r.key.empty() ? 1 : 0;
    return n;
  }
};

// -j objects on the wire at once and no more, although more workers make
// finished files durable meanwhile. Every GET is held before its reply, so
// the (n+j)-th GET can only arrive once the n-th had its reply.
TEST_F(DownloadFolderTest, AtMostJobsObjectsAreFetchedAtOnce) {
  constexpr int kObjects = 9;
  for (int i = 0; i < kObjects; ++i) Put("held/o" + std::to_string(i), "object " + std::to_string(i));
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"GET","key_prefix":"held/","delay_ms":600,"times":-1})");
  const std::string out = dir_ / "out";
  std::filesystem::create_directory(out);
  auto cmd = makeCommand();  // -j=3
  ASSERT_FALSE(downloadFolderOf(cmd->core_, "bkt", "held/", out));
  for (int i = 0; i < kObjects; ++i)
    EXPECT_EQ(ReadFile(out + "/held/o" + std::to_string(i)), "object " + std::to_string(i));
  std::vector<double> arrivals;
  for (const auto& r : emu_->Journal())
    if (r.method == "GET" && r.key.starts_with("held/")) arrivals.push_back(r.time);
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kObjects));
  std::sort(arrivals.begin(), arrivals.end());
  for (size_t i = 0; i + 3 < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i + 3] - arrivals[i], 0.5) << "a fourth GET while three were held, from GET " << i;
}

// The last element of the prefix stays the top folder of the copy, or with
// -flat the folder's content lands in the local folder itself.
TEST_F(DownloadFolderTest, PrefixDecidesWhereKeysLand) {
  for (const char* key :
       {"photos/2020/", "photos/2020/x.jpg", "photos/2020/sub/y.jpg", "photos/2020-old/z.jpg", "other/q"}) {
    Put(key, std::string("data of ") + key);
  }
  struct Case {
    const char* prefix;
    bool flat;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"",
       false,
       {"photos/", "photos/2020/", "photos/2020/x.jpg", "photos/2020/sub/", "photos/2020/sub/y.jpg",
        "photos/2020-old/", "photos/2020-old/z.jpg", "other/", "other/q"}},
      {"photos/2020/", false, {"2020/", "2020/x.jpg", "2020/sub/", "2020/sub/y.jpg"}},
      {"photos/2020",
       false,
       {"2020/", "2020/x.jpg", "2020/sub/", "2020/sub/y.jpg", "2020-old/", "2020-old/z.jpg"}},
      {"photos/2020", true, {"x.jpg", "sub/", "sub/y.jpg"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + (c.flat ? " flat" : ""));
    progress::ResetContext();
    const std::string out = dir_ / ("out" + std::to_string(n++));
    std::filesystem::create_directory(out);
    auto cmd = makeCommand();
    cmd->par_.flat = c.flat;
    cmd->par_.resettle();
    EXPECT_FALSE(downloadFolderOf(cmd->core_, "bkt", c.prefix, out));
    EXPECT_EQ(tree(out), c.want);
    if (c.want.count("2020/x.jpg")) {
      EXPECT_EQ(ReadFile(out + "/2020/x.jpg"), "data of photos/2020/x.jpg");
    }
  }
}

// Keys that would leave the folder, and a link inside it that leads out, are
// failed items; nothing is written outside; the rest goes down.
TEST_F(DownloadFolderTest, KeysThatLeaveTheFolderAreRefused) {
  for (const char* key : {"../x", "a/../../y", "./c", "a//b", "ok/f", "lnk/f", "lnk/deep/g"}) {
    Put(key, "payload");
  }
  const std::string out = dir_ / "out";
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directory(out);
  std::filesystem::create_directory(outside);
  ASSERT_EQ(::symlink(outside.c_str(), (out + "/lnk").c_str()), 0);
  auto cmd = makeCommand();
  EXPECT_TRUE(downloadFolderOf(cmd->core_, "bkt", "", out).Is(UncompeletedError));
  EXPECT_EQ(tree(out), (std::set<std::string>{"lnk", "ok/", "ok/f"}));
  EXPECT_TRUE(tree(outside).empty());
  EXPECT_EQ(tree(dir_.path()).count("x"), 0u);
  EXPECT_EQ(tree(dir_.path()).count("y"), 0u);
  for (const char* key : {"../x", "a/../../y", "./c", "a//b"}) {
    EXPECT_TRUE(
        failed_->contains(assist::Sprintf("Cannot download the specified key [%s] in the bucket [bkt]", key)))
        << key;
  }
  EXPECT_TRUE(failed_->contains("zek://bkt/lnk/f --> "));
  EXPECT_TRUE(failed_->contains("zek://bkt/lnk/deep/g --> "));
  EXPECT_EQ(progress::GetFailedCount(), 6);
}

// A truncated page without NextMarker goes on from its last key; a listing
// that fails later still downloads what was listed and reports the run as
// incomplete.
TEST_F(DownloadFolderTest, ListingsCutShort) {
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"}) Put(key, key);
  const std::string out = dir_ / "out";
  std::filesystem::create_directory(out);
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"GET","key":"","truncate_listing":2})");
  auto cmd = makeCommand();
  EXPECT_FALSE(downloadFolderOf(cmd->core_, "bkt", "", out));
  EXPECT_EQ(tree(out), (std::set<std::string>{"k1", "k2", "k3", "k4", "k5"}));
  EXPECT_EQ(listings(), 2);

  progress::ResetContext();
  emu_->ClearRules();
  emu_->AddRule(R"({"method":"GET","key":"","truncate_listing":2})");
  emu_->AddRule(R"({"method":"GET","key":"","status":500,"code":"InternalError","times":-1})");
  const std::string out2 = dir_ / "out2";
  std::filesystem::create_directory(out2);
  cmd = makeCommand();
  EXPECT_TRUE(downloadFolderOf(cmd->core_, "bkt", "", out2).Is(UncompeletedError));
  EXPECT_EQ(tree(out2), (std::set<std::string>{"k1", "k2"}));
}

// Files the folder download replaces keep their modes, the usual one
// included, and take the new content; a new file gets 0666 less the mask.
TEST_F(DownloadFolderTest, ReplacedFilesKeepTheirModes) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const mode_t usual = 0666 & ~mask;
  struct Case {
    const char* name;
    int mode;  // -1: no file there before
  };
  const Case cases[] = {{"private", 0600}, {"usual", static_cast<int>(usual)}, {"exec", 0755}, {"new", -1}};
  const std::string out = dir_ / "out";
  std::filesystem::create_directories(out + "/m");
  for (const Case& c : cases) {
    Put(std::string("m/") + c.name, std::string("new data of ") + c.name);
    if (c.mode < 0) continue;
    WriteFile(out + "/m/" + c.name, "an older and longer content of the file .................");
    ::chmod((out + "/m/" + c.name).c_str(), static_cast<mode_t>(c.mode));
  }
  auto cmd = makeCommand();
  EXPECT_FALSE(downloadFolderOf(cmd->core_, "bkt", "m/", out));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = out + "/m/" + c.name;
    EXPECT_EQ(ReadFile(path), std::string("new data of ") + c.name);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode < 0 ? usual : c.mode));
  }
  EXPECT_EQ(tree(out), (std::set<std::string>{"m/", "m/private", "m/usual", "m/exec", "m/new"}));
}

// The names in a folder.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

constexpr int64_t kPart = 16 * 1024;

class DownloadTest : public TransferSuite<DownloadTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override {
    transferSetUp();
    setConfigValue("maxRetryCount", "2");
    cmd_ = makeCommand();
    out_ = dir_ / "out";
    std::filesystem::create_directory(out_);
  }

  std::unique_ptr<ClientTransferCommand> makeCommand() {
    auto cmd = newCommand(0);
    cmd->core_.parallelContext().parallel = 3;
    cmd->par_.bigfileThreshold = 4 * kPart;
    cmd->par_.partSize = kPart;
    cmd->par_.checkpointFlushPolicy.everyParts = 1;
    return cmd;
  }

  Outcome download(ClientTransferCommand& cmd, const std::string& key, const std::string& path,
                   RecordMode mode = RecordMode::Report) {
    cmd.par_.resettle();
    return downloadFile(cmd.par_.run(), downloadJobOf("bkt", key, path, mode));
  }

  // The checkpoint of the download of `key` to the file of its name in out_.
  std::string checkpointPath(const std::string& key) {
    return getDownloadCheckpointFile(cmd_->par_.checkpointDir, "bkt", key, "", out_ + "/" + key);
  }
  bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  std::string out_;
};

// A full disk (a small file system of its own in a private mount namespace):
// the download fails, the old file stays and nothing else is left.
TEST_F(DownloadTest, FullDiskIsReportedAndLeavesNothing) {
  Put("small", zektest::Pattern(3 * kPart));
  Put("big", zektest::Pattern(40 * kPart));
  Put("pair/a", zektest::Pattern(20 * kPart));
  Put("pair/b", zektest::Pattern(20 * kPart));
  const std::string mnt = dir_ / "small-fs";
  std::filesystem::create_directory(mnt);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) ::_exit(2);
    // Leaves room for less than the small object.
    WriteFile(mnt + "/filler", std::string(480 * 1024, 'f'));
    WriteFile(mnt + "/small", "old");
    WriteFile(mnt + "/big", "old");
    auto cmd = makeCommand();
    bool ok = download(*cmd, "small", mnt + "/small") == Outcome::Failed &&
              download(*cmd, "big", mnt + "/big") == Outcome::Failed;
    ok = ok && ReadFile(mnt + "/small") == "old" && ReadFile(mnt + "/big") == "old";
    ok = ok && entries(mnt) == (std::set<std::string>{"big", "filler", "small"});
    ::unlink((mnt + "/filler").c_str());
    ok = ok && failed_->lines().size() == 2;
    // Two downloads that each fit, but not together: whichever runs out of
    // room fails cleanly, as a failed item, and leaves no temporary file.
    ::unlink((mnt + "/small").c_str());
    ::unlink((mnt + "/big").c_str());
    const std::string full = mnt + "/full";
    ::mkdir(full.c_str(), 0755);
    cmd->rec_.jobs = 2;
    cmd->rec_.force = true;
    cmd->par_.resettle();
    progress::ResetContext();
    ok = ok && downloadFolderOf(cmd->core_, "bkt", "pair/", full).Is(UncompeletedError);
    ok = ok && progress::GetFailedCount() >= 1;
    for (const auto& name : entries(full + "/pair")) ok = ok && !name.ends_with(".zek.temp");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace command
