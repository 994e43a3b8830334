// The local sink of a download: where a file may land, and that the
// finished file replaces only what it may.
#include "engine/download_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/faulty_files.h"

namespace engine {

using assist::Error;
namespace {

namespace fs = std::filesystem;

class DownloadSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("download_sink_test." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  // A whole download in one request, as the driver makes it: an unnamed file
  // filled and then placed without a look at the destination before.
  Error download(const std::string& rel, const std::string& key, const std::string& body, bool folderRun) {
    auto dest = openDestination(systemFiles(), path(rel), folderRun ? root_.string() : std::string());
    if (!dest.ok()) return dest.error();
    dest->settled = false;
    auto temp = createDownloadFile(*dest);
    if (!temp.ok()) return temp.error();
    if (Error err = writeAt(systemFiles(), temp->file.fd(), body.data(), body.size(), 0, temp->path))
      return err;
    Error err = placeNewFile(*dest, *temp, key);
    if (err) removeTempFile(*dest, temp->name, temp->path);
    return err;
  }

  // The names in the root folder other than `keep`: leftovers of a download.
  int leftovers(const std::string& keep) const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(root_)) n += entry.path().filename() == keep ? 0 : 1;
    return n;
  }

  fs::path root_;
};

TEST_F(DownloadSinkTest, AFolderRunLandsOnlyBelowItsRootAndNeverThroughALink) {
  fs::create_directories(path("elsewhere"));
  fs::create_directory_symlink(path("elsewhere"), path("link"));
  struct Case {
    const char* rel;
    bool ok;
  };
  const Case cases[] = {
      {"a/b/c", true}, {"a/../x", false}, {"a/./x", false}, {"a//x", false}, {"a/", false}, {"link/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dest = openDestination(systemFiles(), root_.string() + "/" + c.rel, root_.string());
    EXPECT_EQ(dest.ok(), c.ok);
  }
  // A path beside the root that shares its name as a prefix is not below it.
  EXPECT_FALSE(openDestination(systemFiles(), root_.string() + "x/a", root_.string()).ok());
  EXPECT_TRUE(fs::is_empty(path("elsewhere")));
  EXPECT_TRUE(fs::is_directory(path("a/b")));
}

// A folder whose mkdir is refused with EPERM, as fusefat refuses a name
// that is there already, even under another spelling (it finds names by
// ASCII case, as opens here do): when asked to make `asked`, another job
// makes `made` first (nothing when empty).
class RefusedMkdirFiles final : public testsupport::ForwardingFiles {
 public:
  RefusedMkdirFiles(std::string asked, std::string made) : asked_(std::move(asked)), made_(std::move(made)) {}

  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return ForwardingFiles::openAt(dir, listedAs(dir, name).c_str(), flags, mode);
  }
  int makeFolderAt(int dir, const char* name, mode_t mode) override {
    if (name == asked_ && !made_.empty()) (void)ForwardingFiles::makeFolderAt(dir, made_.c_str(), mode);
    errno = EPERM;
    return -1;
  }

 private:
  // The entry of `dir` whose name is `name` but for ASCII case, else `name`.
  std::string listedAs(int dir, const std::string& name) {
    std::string found = name;
    (void)ForwardingFiles::forEachName(dir, ".", [&](const char* each) {
      if (::strcasecmp(each, name.c_str()) != 0) return true;
      found = each;
      return false;
    });
    return found;
  }

  std::string asked_;
  std::string made_;
};

// A folder on the way that another job made between this one's look and its
// mkdir, or that the name reaches under another spelling, is the folder,
// whatever the refused mkdir said; with no folder there the refusal stands.
TEST_F(DownloadSinkTest, AFolderThereByTheRefusedMkdirIsOpened) {
  struct Case {
    const char* name;
    const char* made;  // by another job, as the download asks for "sub"
  };
  const Case cases[] = {
      {"made by another job", "sub"},
      {"there under another spelling", "SUB"},
      {"nothing there", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = path("case" + std::to_string(++n));
    fs::create_directories(root);
    RefusedMkdirFiles files("sub", c.made);
    auto dest = openDestination(files, root + "/sub/f", root);
    if (*c.made == '\0') {
      ASSERT_FALSE(dest.ok());
      EXPECT_EQ(assist::ErrnoOf(dest.error()), EPERM);
      EXPECT_NE(dest.error().Text().find("mkdir"), std::string::npos) << dest.error().Text();
      EXPECT_TRUE(fs::is_empty(root));
      continue;
    }
    ASSERT_TRUE(dest.ok()) << dest.error().Text();
    struct stat opened {};
    struct stat made {};
    ASSERT_EQ(::fstat(dest->dir.fd(), &opened), 0);
    ASSERT_EQ(::stat((root + "/" + c.made).c_str(), &made), 0);
    EXPECT_TRUE(opened.st_dev == made.st_dev && opened.st_ino == made.st_ino);
    EXPECT_EQ(dest->name, "f");
  }
}

TEST_F(DownloadSinkTest, AFinishedFileTakesAFreeNameOrReplacesAFileKeepingItsMode) {
  ASSERT_FALSE(download("new", "k/new", "fresh", false));
  EXPECT_EQ(read(path("new")), "fresh");

  write(path("old"), "old bytes");
  ASSERT_EQ(::chmod(path("old").c_str(), 0640), 0);
  ASSERT_FALSE(download("old", "k/old", "new bytes", false));
  EXPECT_EQ(read(path("old")), "new bytes");
  EXPECT_EQ(fs::status(path("old")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A link at the name is replaced by the file, never written through.
  write(path("target"), "theirs");
  fs::create_symlink(path("target"), path("linked"));
  ASSERT_FALSE(download("linked", "k/linked", "ours", false));
  EXPECT_FALSE(fs::is_symlink(path("linked")));
  EXPECT_EQ(read(path("linked")), "ours");
  EXPECT_EQ(read(path("target")), "theirs");
  EXPECT_EQ(leftovers(""), 4);  // new, old, target, linked: no temporary file
}

TEST_F(DownloadSinkTest, AFolderAtTheNameTakesTheFileOutsideAFolderRunOnly) {
  fs::create_directories(path("dir"));
  ASSERT_FALSE(download("dir", "k/leaf", "inside", false));
  EXPECT_EQ(read(path("dir/leaf")), "inside");

  fs::create_directories(path("taken"));
  const Error err = download("taken", "k/taken", "bytes", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("it is a folder"), std::string::npos) << err.Text();
  EXPECT_TRUE(fs::is_empty(path("taken")));
  EXPECT_EQ(leftovers(""), 2);  // dir, taken: the temporary file went
}

TEST_F(DownloadSinkTest, ACommitRefusesWhatTookTheFilesPlaceSinceItWasSettled) {
  auto dest = openDestination(systemFiles(), path("f"), "");
  ASSERT_TRUE(dest.ok());
  ASSERT_FALSE(settleDestination(*dest, "k/f"));
  TempFile temp = newTempName(*dest);
  ASSERT_FALSE(openTempFile(*dest, temp));
  fs::create_directories(path("f"));
  const Error err = commitTempFile(*dest, temp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("it is not a regular file"), std::string::npos) << err.Text();
  EXPECT_TRUE(fs::is_directory(path("f")));
}

TEST_F(DownloadSinkTest, OnlyOurOwnTemporaryFilesAreEverDeleted) {
  struct Case {
    const char* url;
    const char* name;  // ownTempName's answer
  };
  const Case cases[] = {
      {"/t/abc.zek.temp", "abc.zek.temp"}, {"/t/.zek.temp", ""}, {"t/abc.zek.temp", ""},
      {"/t/abc.zek.temp.x", ""},           {"/t/abc.temp", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ownTempName(c.url), c.name) << c.url;

  // Beside the destination our name is enough; in another folder the file
  // must also have the recorded length.
  fs::create_directories(path("home"));
  write(path("dest.zek.temp"), "12345");
  write(path("home/short.zek.temp"), "123");
  write(path("home/whole.zek.temp"), "12345");
  auto dest = openDestination(systemFiles(), path("dest"), "");
  auto home = openTempHome(*dest, path("home"));
  ASSERT_TRUE(dest.ok() && home.ok());
  removeStaleTemp(*dest, *home, path("dest.zek.temp"), 5);
  removeStaleTemp(*dest, *home, path("home/short.zek.temp"), 5);
  removeStaleTemp(*dest, *home, path("home/whole.zek.temp"), 5);
  EXPECT_FALSE(fs::exists(path("dest.zek.temp")));
  EXPECT_TRUE(fs::exists(path("home/short.zek.temp")));
  EXPECT_FALSE(fs::exists(path("home/whole.zek.temp")));
}

// The parts of a download are written by several threads, each its pieces
// where they belong whatever the order: here four parts, each from its last
// piece back to its first, give the exact file. A write the file system
// refuses is an error that names the file.
TEST_F(DownloadSinkTest, PartsWrittenByManyThreadsInAnyOrderGiveTheExactFile) {
  constexpr int kParts = 4;
  constexpr size_t kPiece = 64 << 10;
  constexpr int kPieces = 8;
  constexpr size_t kPart = kPiece * kPieces;
  std::string want(kParts * kPart, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  testsupport::FaultyFiles files;
  const std::string p = path("parts");
  assist::File file(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), p);
  ASSERT_GE(file.fd(), 0);
  PartSink sink;
  ASSERT_FALSE(sink.prepare(files, file.fd(), static_cast<int64_t>(want.size()), p, true));
  std::vector<Error> errors(kParts);
  std::vector<std::thread> parts;
  for (int part = 0; part < kParts; ++part) {
    parts.emplace_back([&, part] {
      for (int piece = kPieces - 1; piece >= 0 && !errors[part]; --piece) {
        const size_t at = part * kPart + piece * kPiece;
        errors[part] = sink.writeAt(want.data() + at, kPiece, static_cast<int64_t>(at));
      }
    });
  }
  for (std::thread& t : parts) t.join();
  for (const Error& err : errors) EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(read(p) == want);

  files.failFrom(testsupport::FaultyFiles::Op::Write, 1, EIO);
  const Error err = sink.writeAt(want.data(), kPiece, 0);
  EXPECT_EQ(assist::ErrnoOf(err), EIO);
  EXPECT_NE(err.Text().find("write " + p), std::string::npos) << err.Text();
}
}  // namespace
}  // namespace engine
