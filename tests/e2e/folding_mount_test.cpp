// Folder downloads into real file systems that fold names (exFAT through
// FUSE, NTFS through FUSE with ignore_case) and into ext4, each an image
// mounted for the test: two keys whose names the file system takes for one
// file never share it, and two overlapping runs into one folder make no
// unique key fail. Needs root, /dev/fuse, a loop device and the tools of
// each file system; a case that cannot mount says why and is skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kComposed = "caf\xc3\xa9";
const std::string kDecomposed = "cafe\xcc\x81";

// A shell command of the test itself (not of the sandbox's namespace: the
// mounts must be seen by the runs); whether it exited 0. What it printed
// goes to `output` when asked for.
bool Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
  const bool ok = ::pclose(p) == 0;
  if (output) *output = assist::TrimSpace(text);
  return ok;
}

bool HasTool(const std::string& name) {
  return Shell("command -v " + name);
}

// One file system image, mounted at `dir` until this goes.
class Mount {
 public:
  enum Kind { kExfat, kNtfsIgnoreCase, kExt4 };

  static const char* nameOf(Kind kind) {
    switch (kind) {
      case kExfat:
        return "exfat-fuse";
      case kNtfsIgnoreCase:
        return "lowntfs-3g ignore_case";
      case kExt4:
        return "ext4";
    }
    return "";
  }

  // Empty when mounted, else why not.
  std::string mount(Kind kind, const std::string& under) {
    if (::geteuid() != 0) return "mounting needs root";
    const std::vector<std::string> tools =
        kind == kExfat            ? std::vector<std::string>{"mkfs.exfat", "mount.exfat-fuse", "losetup"}
        : kind == kNtfsIgnoreCase ? std::vector<std::string>{"mkntfs", "lowntfs-3g"}
                                  : std::vector<std::string>{"mkfs.ext4", "mount"};
    for (const std::string& tool : tools) {
      if (!HasTool(tool)) return tool + " is missing (scripts/setup installs it)";
    }
    if (kind != kExt4 && ::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    image_ = under + "/fs.img";
    dir_ = under + "/mnt";
    fs::create_directories(dir_);
    if (!Shell("truncate -s 48M '" + image_ + "'")) return "cannot make an image";
    switch (kind) {
      case kExfat: {
        if (!Shell("mkfs.exfat '" + image_ + "'")) return "mkfs.exfat failed";
        if (!Shell("losetup -f --show '" + image_ + "'", &loop_)) return "no loop device: " + loop_;
        std::string said;
        if (!Shell("mount.exfat-fuse '" + loop_ + "' '" + dir_ + "'", &said)) {
          return "mount.exfat-fuse failed: " + said;
        }
        break;
      }
      case kNtfsIgnoreCase:
        if (!Shell("mkntfs -F -Q -q '" + image_ + "'")) return "mkntfs failed";
        if (!Shell("lowntfs-3g -o ignore_case '" + image_ + "' '" + dir_ + "'")) return "lowntfs-3g failed";
        break;
      case kExt4:
        if (!Shell("mkfs.ext4 -q -F '" + image_ + "'")) return "mkfs.ext4 failed";
        if (!Shell("mount -o loop '" + image_ + "' '" + dir_ + "'")) return "no loop device";
        break;
    }
    mounted_ = true;
    return "";
  }

  ~Mount() {
    if (mounted_) (void)Shell("umount '" + dir_ + "' || umount -l '" + dir_ + "'");
    if (!loop_.empty()) (void)Shell("losetup -d '" + loop_ + "'");
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string image_;
  std::string dir_;
  std::string loop_;
  bool mounted_ = false;
};

class FoldingMountTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"maxRetryCount", "0"},
                 {"showProgressBar", "false"},
                 {"shareKeyPrefix", "e2e-share-key-prefix-26byt"},
                 {"shareIv", "e2e-share-iv-16b"},
                 {"shareServerUrl", "share.test.invalid/"}});
  }

  // A mount of `kind` below the sandbox; false (the reason kept for the
  // skip) when it cannot be made.
  bool mounted(Mount& m, Mount::Kind kind, const std::string& name) {
    const std::string why = m.mount(kind, box_.path("fs-" + name));
    if (why.empty()) return true;
    skipped_ += std::string(Mount::nameOf(kind)) + ": " + why + "; ";
    return false;
  }
  // After the cases: a test none of whose cases could mount is skipped.
  void skipWhenNoneRan(int ran) {
    if (ran == 0) GTEST_SKIP() << skipped_;
    if (!skipped_.empty()) std::printf("not mounted: %s\n", skipped_.c_str());
  }

  std::string skipped_;
};

// Keys whose names the file system folds to one: one of them is refused
// with the words of a key that would take another key's file, and the file
// holds the other's bytes; names it keeps apart (exFAT and NTFS keep the
// composed and decomposed forms apart) each keep a file of their own. A
// file kept as up to date (-u, sync) with a second link is no exception.
TEST_F(FoldingMountTest, KeysTheFileSystemFoldsNeverShareAFile) {
  struct Case {
    const char* name;
    Mount::Kind kind;
    const char* command;  // "cp", "share-cp" or "sync"
    bool update;          // -u, with a local "readme" up to date as README's, linked twice
  };
  const Case cases[] = {
      {"exfat-cp", Mount::kExfat, "cp", false},
      {"exfat-share-cp", Mount::kExfat, "share-cp", false},
      {"ntfs-cp", Mount::kNtfsIgnoreCase, "cp", false},
      {"ntfs-update", Mount::kNtfsIgnoreCase, "cp", true},
      {"ntfs-sync", Mount::kNtfsIgnoreCase, "sync", true},
  };
  put("bkt", "p/Readme", "first spelling");
  put("bkt", "p/README", "second spelling!");
  put("bkt", "p/" + kComposed, "composed");
  put("bkt", "p/" + kDecomposed, "decomposed");
  put("bkt", "h/README", "kept");
  put("bkt", "h/readme", "a longer object");
  std::string code;
  ASSERT_NO_FATAL_FAILURE(makeShare("zek://bkt/p/", "Qz7kP2", &code));
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m;
    if (!mounted(m, c.kind, c.name)) continue;
    ++ran;
    fs::remove_all(box_.path(".zektool_output"));
    const std::string out = m.dir() + "/out";
    RunResult r;
    std::map<std::string, std::string> want;
    if (c.update) {
      // An up-to-date copy of h/README, spelled "readme", with a backup link.
      fs::create_directories(out + "/h");
      WriteFile(out + "/h/readme", "kept");
      ASSERT_EQ(::link((out + "/h/readme").c_str(), (m.dir() + "/backup").c_str()), 0);
      const std::string prefix = "zek://bkt/h/";
      r = std::string(c.command) == "sync" ? zek({"sync", prefix, out + "/h/"})
                                           : zek({"cp", prefix, out, "-r", "-f", "-u"});
      EXPECT_EQ(ReadFile(out + "/h/readme"), "kept");
      EXPECT_EQ(ReadFile(m.dir() + "/backup"), "kept");
      EXPECT_EQ(tree(out).size(), 1u);
    } else {
      r = std::string(c.command) == "share-cp" ? zek({"share-cp", code, out, "-r", "-f", "-ac=Qz7kP2"})
                                               : zek({"cp", "zek://bkt/p/", out, "-r", "-f"});
      const std::map<std::string, std::string> files = tree(out);
      EXPECT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
      EXPECT_EQ(files.at("p/" + kComposed), "composed");
      EXPECT_EQ(files.at("p/" + kDecomposed), "decomposed");
      // The one file of Readme and README holds the bytes of the key that kept it.
      const std::string failed = reportText("failed");
      const bool firstKept = Contains(failed, "/p/README --> ");
      EXPECT_NE(firstKept, Contains(failed, "/p/Readme --> ")) << failed;
      EXPECT_EQ(ReadFile(out + "/p/readme"), firstKept ? "first spelling" : "second spelling!");
    }
    EXPECT_EQ(r.exitCode, 8) << r.out;
    const std::string failed = reportText("failed");
    EXPECT_EQ(CountLines(failed, "], the file of another key"), 1) << failed;
  }
  skipWhenNoneRan(ran);
}

// Two runs of the same keys into one folder at once. Where the folder
// folds names, each run refuses one key of the folding pair and nothing
// else; on ext4, whose freed inode numbers go to the other run's new files,
// every key of both runs is downloaded.
TEST_F(FoldingMountTest, OverlappingRunsIntoOneFolder) {
  struct Case {
    const char* name;
    Mount::Kind kind;
    int exitCode;
    int refusedEach;
  };
  const Case cases[] = {
      {"ntfs", Mount::kNtfsIgnoreCase, 8, 1},
      {"ext4", Mount::kExt4, 0, 0},
  };
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 20; ++i)
    objects["h/k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "key " + std::to_string(i);
  objects["h/README"] = "upper";
  objects["h/readme"] = "lower case";
  for (const auto& [key, data] : objects) put("bkt", key, data);
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m;
    if (!mounted(m, c.kind, c.name)) continue;
    ++ran;
    const std::string out = m.dir() + "/out";
    RunResult runs[2];
    {
      std::thread other([&] { runs[1] = zek({"cp", "zek://bkt/h/", out, "-r", "-f", "-j=4"}); });
      runs[0] = zek({"cp", "zek://bkt/h/", out, "-r", "-f", "-j=4"});
      other.join();
    }
    for (const RunResult& r : runs) {
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
      EXPECT_TRUE(
          std::regex_search(r.out, std::regex("Failed count: +" + std::to_string(c.refusedEach) + " ")))
          << r.out;
      EXPECT_TRUE(
          std::regex_search(r.out, std::regex("Succeed count: +" + std::to_string(22 - c.refusedEach) + " ")))
          << r.out;
    }
    const std::map<std::string, std::string> files = tree(out);
    for (const auto& [key, data] : objects) {
      if (c.refusedEach && (key == "h/README" || key == "h/readme")) continue;
      EXPECT_EQ(files.count(key) ? files.at(key) : "(none)", data) << key;
    }
    EXPECT_EQ(files.size(), c.refusedEach ? 21u : 22u) << ::testing::PrintToString(files);
  }
  skipWhenNoneRan(ran);
}

}  // namespace
}  // namespace e2e
