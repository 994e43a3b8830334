// The one notion of "the same file": device and inode, the renumbering
// rule, size and modification time, and the bytes' answer to a change time
// that moved, read again through the held descriptor.
#include "engine/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "assist/digest.h"
#include "support/core_fixture.h"
#include "support/faulty_files.h"
#include "support/sandbox.h"

namespace engine {
namespace {

using testsupport::WriteFile;

// Local files that count the reads of the held file, can run a step after
// a read (a writer at work while the file is read again), and can say the
// file system is FUSE.
class CountingFiles final : public testsupport::ForwardingFiles {
 public:
  std::atomic<int> reads{0};
  std::function<void()> afterRead;
  bool fuse = false;

  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    ++reads;
    const ssize_t n = ForwardingFiles::readAt(fd, data, size, offset);
    if (afterRead) afterRead();
    return n;
  }
  int fileSystemKindOf(int fd, struct statfs* fs) override {
    const int rc = ForwardingFiles::fileSystemKindOf(fd, fs);
    if (rc == 0 && fuse) fs->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }
};

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "f"; }

  // The file written with `bytes`, held open, and its status.
  int hold(const std::string& bytes, struct stat* st) {
    WriteFile(path_, bytes);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fstat(fd, st), 0);
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  // The file rewritten in place (same size) with its times put back.
  void rewriteInPlace(const std::string& bytes, const struct stat& was) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::vector<int> fds_;
};

TEST_F(FileIdentityTest, SizeAndModificationTimeDecideAChangeTheChangeTimeAsks) {
  struct stat planned {};
  hold("abc", &planned);
  struct stat now = planned;
  EXPECT_TRUE(keptSizeAndTime(now, planned));
  EXPECT_TRUE(keptChangeTime(now, planned));
  now.st_ctim.tv_nsec ^= 1;
  EXPECT_TRUE(keptSizeAndTime(now, planned)) << "a change time alone is no change";
  EXPECT_FALSE(keptChangeTime(now, planned));
  now = planned;
  now.st_mtim.tv_nsec ^= 1;
  EXPECT_FALSE(keptSizeAndTime(now, planned));
  now = planned;
  ++now.st_size;
  EXPECT_FALSE(keptSizeAndTime(now, planned));

  struct stat other = planned;
  EXPECT_TRUE(sameFile(other, planned));
  ++other.st_ino;
  EXPECT_FALSE(sameFile(other, planned));
  other = planned;
  ++other.st_dev;
  EXPECT_FALSE(sameFile(other, planned));
}

// At the open: the device, size and modification time as planned, and the
// inode, or its change time where the file system numbers files anew. A
// change time that moved before the open is no change: nothing was read.
TEST_F(FileIdentityTest, TheOpenedFileIsThePlannedOneByItsNumberOrWhereRenumberedItsChangeTime) {
  struct stat planned {};
  const int fd = hold("abcdef", &planned);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  struct stat opened {};
  ASSERT_EQ(::fstat(fd, &opened), 0);
  ASSERT_FALSE(keptChangeTime(opened, planned)) << "chmod moved no change time";
  CountingFiles files;
  struct Case {
    const char* name;
    bool fuse;
    std::function<void(struct stat&)> seen;  // how the open shows the file
    bool planned;
  };
  const Case cases[] = {
      {"touched before the open", false, [](struct stat&) {}, true},
      {"another inode", false, [](struct stat& st) { ++st.st_ino; }, false},
      {"another device", false, [](struct stat& st) { ++st.st_dev; }, false},
      {"another size", false, [](struct stat& st) { ++st.st_size; }, false},
      {"another modification time", false, [](struct stat& st) { ++st.st_mtim.tv_sec; }, false},
      {"fuse, numbered anew", true, [&](struct stat& st) { ++st.st_ino, st.st_ctim = planned.st_ctim; },
       true},
      {"fuse, numbered anew, another change time", true, [](struct stat& st) { ++st.st_ino; }, false},
  };
  for (const Case& c : cases) {
    files.fuse = c.fuse;
    struct stat seen = opened;
    c.seen(seen);
    EXPECT_EQ(isPlannedFile(files, fd, planned, seen), c.planned) << c.name;
  }
}

// Each range read again is held to its ETag: equal bytes are the same, a
// byte changed, a file that ends early, or an ETag that is no plain MD5
// differ. The whole file's digest comes from the same read, in offset
// order whatever the order of the ranges.
TEST_F(FileIdentityTest, TheBytesReadAgainAreHeldToEachRangesEtag) {
  const std::string data = zektest::Pattern(700 * 1024 + 5);
  struct stat st {};
  const int fd = hold(data, &st);
  const int64_t half = 300 * 1024;
  // Built by appending: GCC 12 at -O3 takes a literal plus a new string for
  // an overlapping copy.
  auto quoted = [](const std::string& inner) { return std::string("\"").append(inner).append("\""); };
  auto etag = [&](int64_t at, int64_t size) {
    return quoted(assist::HexMd5(std::string_view(data).substr(at, size)));
  };
  const std::vector<SentRange> sent = {
      {half, static_cast<int64_t>(data.size()) - half, etag(half, static_cast<int64_t>(data.size()) - half)},
      {0, half, etag(0, half)}};
  CountingFiles files;
  assist::Md5Hasher whole;
  (void)whole.Write("stale", 5);
  auto answer = compareSentBytes(files, fd, sent, path_, &whole);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, BytesAnswer::Same);
  EXPECT_EQ(assist::Hex(whole.Sum()), assist::HexMd5(data));

  std::vector<SentRange> multipart = sent;
  multipart[1].etag = quoted(assist::HexMd5(std::string_view(data).substr(0, half)) + "-1");
  EXPECT_EQ(*compareSentBytes(files, fd, multipart, path_), BytesAnswer::Differ);
  std::vector<SentRange> longer = sent;
  longer[0].size += 1;
  EXPECT_EQ(*compareSentBytes(files, fd, longer, path_), BytesAnswer::Differ);

  std::string changed = data;
  changed[half + 7] ^= 0x20;
  rewriteInPlace(changed, st);
  EXPECT_EQ(*compareSentBytes(files, fd, sent, path_), BytesAnswer::Differ);
  answer = compareSentBytes(files, fd, sent, path_, &whole);
  EXPECT_EQ(*answer, BytesAnswer::Differ);
  EXPECT_EQ(assist::Hex(whole.Sum()), assist::HexMd5(changed)) << "the whole file is read all the same";
  EXPECT_TRUE(compareSentBytes(files, fd, {}, path_).ok());
  EXPECT_FALSE(compareSentBytes(files, -1, sent, path_).ok()) << "a read that fails is an error";
}

// A file whose change time stayed is not read again; one only touched is
// read once and its new change time becomes the baseline; one rewritten in
// place differs; one whose size or time moved differs unread; one touched
// again while it is read is read again, and differs once the tries are
// spent. A whole-file digest asked for is read in any case.
TEST_F(FileIdentityTest, AMovedChangeTimeIsAskedOfTheBytesOnce) {
  const std::string data = zektest::Pattern(100 * 1024);
  struct stat planned {};
  const int fd = hold(data, &planned);
  const std::vector<SentRange> sent = {{0, static_cast<int64_t>(data.size()), assist::HexMd5(data)}};
  CountingFiles files;
  struct stat baseline = planned;

  auto answer = confirmSentBytes(files, fd, path_, planned, &baseline, sent);
  EXPECT_EQ(*answer, BytesAnswer::Same);
  EXPECT_EQ(files.reads.load(), 0) << "a change time that stayed costs no read";

  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  answer = confirmSentBytes(files, fd, path_, planned, &baseline, sent);
  EXPECT_EQ(*answer, BytesAnswer::Same);
  EXPECT_GT(files.reads.load(), 0);
  struct stat now {};
  ASSERT_EQ(::fstat(fd, &now), 0);
  EXPECT_TRUE(keptChangeTime(now, baseline)) << "the baseline moves to the change time confirmed";
  files.reads = 0;
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent), BytesAnswer::Same);
  EXPECT_EQ(files.reads.load(), 0);

  assist::Md5Hasher whole;
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent, &whole), BytesAnswer::Same);
  EXPECT_GT(files.reads.load(), 0) << "a whole-file digest is read in any case";
  EXPECT_EQ(assist::Hex(whole.Sum()), assist::HexMd5(data));

  // Touched, then again at every read: never a settled answer.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  int touches = 0;
  files.afterRead = [&] {
    ++touches;
    ::chmod(path_.c_str(), touches % 2 ? 0644 : 0600);
  };
  files.reads = 0;
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent, nullptr, 3), BytesAnswer::Differ);
  EXPECT_EQ(files.reads.load(), 3) << "one read a try, three tries";
  files.afterRead = nullptr;

  std::string changed = data;
  changed[4096] ^= 1;
  rewriteInPlace(changed, planned);
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent), BytesAnswer::Differ);

  struct timespec later[2] = {{0, UTIME_OMIT}, {planned.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), later, 0), 0);
  files.reads = 0;
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent), BytesAnswer::Differ);
  EXPECT_EQ(files.reads.load(), 0) << "a moved modification time needs no read";
}

// What an answer stood on, for a caller that must tell a changed file from
// a server whose tags are no MD5 of the bytes: each range's MD5 as read,
// every range read past a difference (a range the file ends in has none),
// and whether the file's status had moved from the baseline. Nothing asked
// of a file whose change time stayed reads it.
TEST_F(FileIdentityTest, AnAnswerSaysWhatItStoodOn) {
  const std::string data = zektest::Pattern(200 * 1024);
  struct stat planned {};
  const int fd = hold(data, &planned);
  const int64_t half = 100 * 1024;
  const std::string first = assist::HexMd5(std::string_view(data).substr(0, half));
  const std::string second = assist::HexMd5(std::string_view(data).substr(half));
  const std::vector<SentRange> sent = {{0, half, "\"0123456789abcdef0123456789abcdef\""},
                                       {half, half, second}};
  CountingFiles files;
  struct stat baseline = planned;
  ReadBack seen;
  seen.touched = true;
  assist::Md5Hasher whole;
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent, &whole, 3, &seen),
            BytesAnswer::Differ);
  EXPECT_EQ(seen.md5s, (std::vector<std::string>{first, second}));
  EXPECT_FALSE(seen.touched);

  files.reads = 0;
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent, nullptr, 3, &seen),
            BytesAnswer::Same);
  EXPECT_EQ(files.reads.load(), 0);
  EXPECT_TRUE(seen.md5s.empty());
  EXPECT_FALSE(seen.touched);

  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(*confirmSentBytes(files, fd, path_, planned, &baseline, sent, nullptr, 3, &seen),
            BytesAnswer::Differ);
  EXPECT_EQ(seen.md5s, (std::vector<std::string>{first, second}));
  EXPECT_TRUE(seen.touched);

  std::vector<SentRange> longer = sent;
  longer[0].etag = first;
  longer[1].size += 1;
  std::vector<std::string> md5s;
  EXPECT_EQ(*compareSentBytes(files, fd, longer, path_, nullptr, &md5s), BytesAnswer::Differ);
  EXPECT_EQ(md5s, (std::vector<std::string>{first, ""}));
}

}  // namespace
}  // namespace engine
