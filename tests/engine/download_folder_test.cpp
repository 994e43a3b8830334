// The download of a key prefix into a local folder against the emulator:
// the prefix split, keys that would leave the folder, links inside it, and
// listings cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "../command/test_util.h"
#include "../zek/core_fixture.h"
#include "command/transfer/download_folder_of.h"
#include "command/transfer/transfer_command.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "zek/client.h"

namespace command {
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

TEST(DownloadRelativePath, KeysMapInsideTheFolderOrAreRefused) {
  ConfigGuard guard;
  struct Case {
    const char* rel;
    const char* want;  // null: refused
    bool skipEmpty = false;
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a/", "a"},
      {"", ""},
      {"a\\..\\b", "a\\..\\b"},  // one name: a backslash is no separator
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../../y", nullptr},
      {"a/../b", nullptr},  // refused even where it would stay inside
      {"./c", nullptr},
      {"a/.", nullptr},
      {"a//b", nullptr},
      {"/etc/passwd", nullptr},
      {"a/ /b", nullptr},
      {"a//b", "a/b", true},
      {"/etc/passwd", "etc/passwd", true},
      {"a/../b", nullptr, true},
  };
  for (const Case& c : cases) {
    auto got = engine::downloadRelativePath(c.rel, c.skipEmpty);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.rel << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.rel;
    } else {
      EXPECT_FALSE(got.ok()) << c.rel << " gave " << *got;
    }
  }
}

class DownloadFolderTest : public EngineSuite<DownloadFolderTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override { transferSetUp(); }

  std::unique_ptr<clientTransferCommand> makeCommand() {
    auto cmd = newCommand(0);
    cmd->parallel = 2;
    cmd->jobs = 3;
    cmd->force = true;
    cmd->bigfileThreshold = 1 << 20;
    cmd->resettle();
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
  ASSERT_FALSE(downloadFolderOf(*cmd, "bkt", "held/", out));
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
    cmd->flat = c.flat;
    cmd->resettle();
    EXPECT_FALSE(downloadFolderOf(*cmd, "bkt", c.prefix, out));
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
  EXPECT_TRUE(downloadFolderOf(*cmd, "bkt", "", out).Is(UncompeletedError));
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
  EXPECT_FALSE(downloadFolderOf(*cmd, "bkt", "", out));
  EXPECT_EQ(tree(out), (std::set<std::string>{"k1", "k2", "k3", "k4", "k5"}));
  EXPECT_EQ(listings(), 2);

  progress::ResetContext();
  emu_->ClearRules();
  emu_->AddRule(R"({"method":"GET","key":"","truncate_listing":2})");
  emu_->AddRule(R"({"method":"GET","key":"","status":500,"code":"InternalError","times":-1})");
  const std::string out2 = dir_ / "out2";
  std::filesystem::create_directory(out2);
  cmd = makeCommand();
  EXPECT_TRUE(downloadFolderOf(*cmd, "bkt", "", out2).Is(UncompeletedError));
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
  EXPECT_FALSE(downloadFolderOf(*cmd, "bkt", "m/", out));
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

}  // namespace
}  // namespace command
