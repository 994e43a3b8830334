#include "engine/archive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "assist/digest.h"
#include "assist/files.h"
#include "engine/file_identity.h"
#include "engine/upload.h"
#include "engine_suite.h"
#include "support/core_fixture.h"
#include "support/engine_jobs.h"
#include "support/faulty_files.h"
#include "support/sandbox.h"

namespace engine {

using testsupport::ReadFile;
using testsupport::WriteFile;
namespace {

using testsupport::TempDir;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A source as its upload holds it: open, with its state when planned.
class Held {
 public:
  explicit Held(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::stat(path.c_str(), &reference_.planned), 0) << path;
    reference_.fd = fd_;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  const ArchiveReference& ref() const { return reference_; }

 private:
  const int fd_;
  ArchiveReference reference_;
};

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A rename that fails as between two file systems.
int crossDevice(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// Options over `files` whose renames of `source` fail as between two file
// systems (the archive step then copies); others rename.
ArchiveOptions copyingOptions(LocalFiles& files, const std::string& source) {
  ArchiveOptions options;
  options.files = &files;
  options.rename = [source](const char* from, const char* to) {
    if (from == source) return crossDevice(from, to);
    return ::rename(from, to);
  };
  return options;
}

// A source file with a distinct mode and times, so that the archived file
// can be checked against them.
std::string makeSource(const TempDir& tmp, const std::string& content) {
  ::mkdir((tmp / "src").c_str(), 0755);
  const std::string source = tmp / "src/a.txt";
  WriteFile(source, content);
  EXPECT_EQ(::chmod(source.c_str(), 0640), 0);
  const struct timespec times[2] = {{1600000000, 111}, {1500000000, 222222222}};
  EXPECT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  return source;
}

TEST(ArchiveFile, MovesByRenameOrByDurableCopyAlike) {
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "across file systems" : "rename");
    TempDir tmp;
    const std::string content(300000, 'q');
    const std::string source = makeSource(tmp, content);
    const std::string archived = tmp / "arc/photos/a.txt";
    std::vector<std::string> steps;
    ArchiveOptions options;
    options.bufferSize = 4096;
    if (cross) options.rename = crossDevice;
    options.trace = [&](std::string_view step) { steps.emplace_back(step); };
    ArchiveResult result = archiveFile(source, archived, Held(source).ref(), options);
    ASSERT_EQ(result.outcome, ArchiveOutcome::Moved) << result.err.Text();
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(ReadFile(archived), content);
    const struct stat st = statOf(archived);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222222222);
    EXPECT_EQ(namesIn(tmp / "arc/photos"), std::vector<std::string>{"a.txt"}) << "no temporary file left";
    if (cross) {
      // The source goes only after the copy is on storage and in place.
      EXPECT_EQ(steps, (std::vector<std::string>{"copied", "synced", "placed", "removed"}));
    } else {
      EXPECT_TRUE(steps.empty());
    }
  }
}

TEST(ArchiveFile, ReplacesAnExistingArchivedFile) {
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross);
    TempDir tmp;
    const std::string source = makeSource(tmp, "new");
    ::mkdir((tmp / "arc").c_str(), 0755);
    WriteFile(tmp / "arc/a.txt", "old and longer");
    ArchiveOptions options;
    if (cross) options.rename = crossDevice;
    ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", Held(source).ref(), options);
    ASSERT_EQ(result.outcome, ArchiveOutcome::Moved) << result.err.Text();
    EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), "new");
    EXPECT_FALSE(exists(source));
  }
}

TEST(ArchiveFile, ChangedSourceStaysAndNothingElseIsTouched) {
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross);
    TempDir tmp;
    const std::string source = makeSource(tmp, "abc");
    ::mkdir((tmp / "arc").c_str(), 0755);
    WriteFile(tmp / "arc/a.txt", "earlier archive");
    ArchiveOptions options;
    if (cross) options.rename = crossDevice;

    // Changed before the move: the size differs from the upload's.
    const Held held(source);
    ArchiveReference stale = held.ref();
    stale.planned.st_size += 1;
    ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", stale, options);
    EXPECT_EQ(result.outcome, ArchiveOutcome::Changed);
    EXPECT_EQ(result.err.Text(), "Try to archive file but source file [" + source + "] changed");
    EXPECT_EQ(ReadFile(source), "abc");
    EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), "earlier archive");

    // Changed while it is copied: the copy is dropped, the earlier archived
    // file is left as it was.
    if (cross) {
      options.trace = [&](std::string_view step) {
        if (step == "copied") {
          std::ofstream(source, std::ios::app) << "more";
        }
      };
      result = archiveFile(source, tmp / "arc/a.txt", Held(source).ref(), options);
      EXPECT_EQ(result.outcome, ArchiveOutcome::Changed) << result.err.Text();
      EXPECT_EQ(ReadFile(source), "abcmore");
      EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), "earlier archive");
      EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"});
    }
  }
}

// Other bytes of the same size at `source`, with its times: a twin made
// beside it and renamed over it, or the file rewritten in place and its
// times put back (its change time moves).
void replaceByTwin(const std::string& source, bool inPlace) {
  const struct stat was = statOf(source);
  const std::string other(static_cast<size_t>(was.st_size), 'T');
  const std::string path = inPlace ? source : source + ".twin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  ::close(fd);
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  if (!inPlace) {
    ASSERT_EQ(::rename(path.c_str(), source.c_str()), 0);
  }
  const struct stat now = statOf(source);
  ASSERT_EQ(now.st_size, was.st_size);
  ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

// The move takes the file the upload read and no other: a twin of the same
// size and times renamed over the source, or the source rewritten in place
// with its times put back, before the move, between the rename's check and
// the rename, while it is copied or once the copy is in place. The twin stays
// at the source's name (one renamed away goes back), the archive path holds
// the earlier file or a copy of the file read, never the twin, and the
// outcome is Changed.
TEST(ArchiveFile, MovesOnlyTheFileItsUploadRead) {
  enum class When { Before, AtTheRename, Copied, Placed };
  struct Case {
    const char* name;
    When when;
    bool inPlace;
    bool cross;
  };
  const Case cases[] = {
      {"twin before, renamed", When::Before, false, false},
      {"twin before, copied", When::Before, false, true},
      {"in place before, renamed", When::Before, true, false},
      {"in place before, copied", When::Before, true, true},
      {"twin at the rename", When::AtTheRename, false, false},
      {"twin while copied", When::Copied, false, true},
      {"in place while copied", When::Copied, true, true},
      {"twin once the copy is placed", When::Placed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string content(20000, 'o');
    const std::string source = makeSource(tmp, content);
    ::mkdir((tmp / "arc").c_str(), 0755);
    WriteFile(tmp / "arc/a.txt", "earlier");
    const Held held(source);
    ArchiveOptions options;
    options.bufferSize = 4096;
    if (c.when == When::Before) replaceByTwin(source, c.inPlace);
    options.rename = [&](const char* from, const char* to) {
      if (c.when == When::AtTheRename) replaceByTwin(source, c.inPlace);
      if (c.cross) return crossDevice(from, to);
      return ::rename(from, to);
    };
    options.trace = [&](std::string_view step) {
      if ((step == "copied" && c.when == When::Copied) || (step == "placed" && c.when == When::Placed)) {
        replaceByTwin(source, c.inPlace);
      }
    };
    ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", held.ref(), options);
    EXPECT_EQ(result.outcome, ArchiveOutcome::Changed) << result.err.Text();
    EXPECT_EQ(result.err.Text(), "Try to archive file but source file [" + source + "] changed");
    EXPECT_EQ(ReadFile(source), std::string(content.size(), 'T')) << "the twin left its name";
    EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), c.when == When::Placed ? content : "earlier");
    EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"}) << "no temporary file left";
    EXPECT_EQ(namesIn(tmp / "src"), std::vector<std::string>{"a.txt"});
  }
}

// Local files on which a test can act just before the move takes a name
// away (a rename, a link or a removal of it), and which can refuse
// no-replace renames (EINVAL, as fuse-exfat, ntfs-3g and fusefat answer)
// and links.
class RacingFiles : public testsupport::ForwardingFiles {
 public:
  bool noReplace = true;
  int linkError = 0;
  // A rename to a fresh name of the move writes the entry anew with the
  // time of the day, as fusefat does: the file's modification time moves.
  bool renameTouches = false;
  // The files are on a FUSE file system.
  bool userSpace = false;

  int fileSystemKindOf(int fd, struct statfs* fs) override {
    const int rc = ForwardingFiles::fileSystemKindOf(fd, fs);
    if (rc == 0 && userSpace) fs->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }
  // Called with the name a call takes away and where it puts it ("" for a
  // removal).
  std::function<void(const std::string& from, const std::string& to)> before;

  int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    if (before) before(from, to);
    if (!noReplace && (flags & RENAME_NOREPLACE) != 0) {
      errno = EINVAL;
      return -1;
    }
    return touched(ForwardingFiles::renameAt2(fromDir, from, toDir, to, flags), to);
  }
  int renamePath(const char* from, const char* to) override {
    if (before) before(from, to);
    return touched(ForwardingFiles::renamePath(from, to), to);
  }
  int linkPath(const char* from, const char* to) override {
    if (before) before(from, to);
    if (linkError != 0) {
      errno = linkError;
      return -1;
    }
    return ForwardingFiles::linkPath(from, to);
  }
  int unlinkPath(const char* path) override {
    if (before) before(path, "");
    return ForwardingFiles::unlinkPath(path);
  }

 private:
  int touched(int rc, const std::string& to) const {
    if (rc == 0 && renameTouches && to.find(".zek.arc") != std::string::npos) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 2, 0}};
      ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return rc;
  }
};

// A twin renamed over the source just as the move takes the source's name
// (by the rename into the archive, or by the removal once the copy is in
// place), and where asked a third file put at the name just before the
// twin goes back, on a file system that takes no-replace renames, one that
// refuses them, and one that refuses links as well: an earlier archived
// file survives, no file is replaced or removed, the twin is never left in
// the archive folder (it is at the source's name, or beside it where the
// way back found the name taken or had no way to keep from replacing), and
// the outcome is Changed, naming where the twin is when not at its name.
TEST(ArchiveFile, ATwinTakenWithTheNameGoesBackReplacingNothing) {
  struct FileSystem {
    const char* name;
    bool noReplace;
    int linkError;
  };
  const FileSystem systems[] = {{"no-replace renames", true, 0},
                                {"no-replace refused, links", false, 0},
                                {"no-replace and links refused", false, EPERM}};
  for (const FileSystem& fsys : systems) {
    for (bool cross : {false, true}) {
      for (bool third : {false, true}) {
        SCOPED_TRACE(std::string(fsys.name) + (cross ? ", copied" : ", renamed") +
                     (third ? ", a third file at the name" : ""));
        TempDir tmp;
        const std::string content(20000, 'o');
        const std::string twin(content.size(), 'T');
        const std::string source = makeSource(tmp, content);
        ::mkdir((tmp / "arc").c_str(), 0755);
        WriteFile(tmp / "arc/a.txt", "earlier");
        const Held held(source);
        RacingFiles files;
        files.noReplace = fsys.noReplace;
        files.linkError = fsys.linkError;
        bool twinPut = false;
        bool thirdPut = false;
        files.before = [&](const std::string& from, const std::string& to) {
          if (!twinPut && from == source) {
            twinPut = true;
            replaceByTwin(source, false);
          } else if (third && twinPut && !thirdPut && to == source) {
            thirdPut = true;
            WriteFile(source, "third");
          }
        };
        ArchiveOptions options = copyingOptions(files, source);
        if (!cross) options.rename = nullptr;
        ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", held.ref(), options);
        ASSERT_TRUE(twinPut);
        EXPECT_EQ(result.outcome, ArchiveOutcome::Changed) << result.err.Text();
        EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), cross ? content : "earlier");
        EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"});

        // Where the twin is: at its name, or beside it under a fresh one.
        const bool aside = third || fsys.linkError != 0;
        const std::vector<std::string> names = namesIn(tmp / "src");
        ASSERT_EQ(names.size(), third ? 2u : 1u) << ::testing::PrintToString(names);
        if (third) {
          EXPECT_EQ(ReadFile(source), "third");
        }
        if (!aside) {
          EXPECT_EQ(ReadFile(source), twin);
          EXPECT_EQ(result.err.Text(), "Try to archive file but source file [" + source + "] changed");
          continue;
        }
        const std::string kept = tmp / ("src/" + (names[0] == "a.txt" ? names.back() : names[0]));
        EXPECT_EQ(ReadFile(kept), twin);
        EXPECT_EQ(result.err.Text(), "Try to archive file but source file [" + source +
                                         "] changed, the file found at its name is at [" + kept + "]");
      }
    }
  }
}

// Local files that keep no change time (fuse-exfat shows the modification
// time in its place), on which a test acts between two writes of the
// archive's copy: `act` is called with the number of writes of the copy so
// far. Counts the bytes read from the source and from the copy.
class CopyWatchingFiles : public testsupport::ForwardingFiles {
 public:
  explicit CopyWatchingFiles(const std::string& source) { ::stat(source.c_str(), &source_); }

  std::function<void(int writes)> act;
  // Shows the change time the file system keeps, as a kernel one does.
  bool keepsChangeTime = false;
  std::atomic<int64_t> sourceRead{0};
  std::atomic<int64_t> copyRead{0};

  // One write of the copy at a time, its act included: while a test acts,
  // no other range of a copy made at once is written.
  ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
    const std::lock_guard<std::mutex> lock(writing_);
    const ssize_t n = ForwardingFiles::writeAt(fd, data, size, offset);
    if (n > 0 && isCopy(fd) && act) act(++writes_);
    return n;
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    const ssize_t n = ForwardingFiles::readAt(fd, data, size, offset);
    if (n > 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && sameFile(st, source_)) sourceRead += n;
      if (isCopy(fd)) copyRead += n;
    }
    return n;
  }
  int statPath(const char* path, struct stat* st, bool follow) override {
    return shown(ForwardingFiles::statPath(path, st, follow), st);
  }
  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    return shown(ForwardingFiles::statAt(dir, name, st, flags), st);
  }
  int statOf(int fd, struct stat* st) override { return shown(ForwardingFiles::statOf(fd, st), st); }

 private:
  static bool isCopy(int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<size_t>(n)).find(".zek.temp") != std::string::npos;
  }
  int shown(int rc, struct stat* st) const {
    if (rc == 0 && !keepsChangeTime) st->st_ctim = st->st_mtim;
    return rc;
  }

  struct stat source_ {};
  std::mutex writing_;
  int writes_ = 0;
};

// Writes `bytes` over `path` at `offset` and puts its times back.
void writeKeepingTimes(const std::string& path, int64_t offset, const std::string& bytes) {
  struct stat was {};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A copy (another file system, or a file reached through a link) is checked
// by its own bytes, not by the source: a source changed in the middle while
// the copy passes and put back with its times once the copy is past reads
// as uploaded again, on a file system that keeps no change time, while the
// copy holds the other bytes. Each range sent is hashed as it is copied and
// held to its ETag; where the ETags say nothing of the bytes (nothing sent,
// a multipart ETag of unknown parts, a tag that is no MD5 of the bytes) the
// copy is read back and compared with the source read again. Such a copy is
// removed, the source stays, and the outcome is Changed; an untouched file
// is archived, at the cost of one read of the source where the ETags speak
// and of a read of each where they do not.
TEST(ArchiveFile, ACopyIsCheckedByItsOwnBytes) {
  constexpr int64_t kRange = 16 * 1024;
  constexpr int64_t kSize = 4 * kRange;
  constexpr int64_t kChanged = 2 * kRange + 4096;  // within the third range, copied by the 10th write
  enum class Tags { Md5, Multipart, None, NoMd5OfBytes };
  struct Case {
    const char* name;
    Tags tags;
    bool throughLink;
    int64_t sourceReads;  // in bytes, for an untouched file
    int64_t copyReads;
  };
  const Case cases[] = {
      {"held to the parts' ETags", Tags::Md5, false, kSize, 0},
      {"held to the parts' ETags, reached through a link", Tags::Md5, true, kSize, 0},
      {"a multipart ETag of unknown parts: read back", Tags::Multipart, false, 2 * kSize, kSize},
      {"nothing sent: read back", Tags::None, false, 2 * kSize, kSize},
      {"tags that are no MD5 of the bytes: read back", Tags::NoMd5OfBytes, false, 2 * kSize + kRange, kSize},
  };
  for (const Case& c : cases) {
    for (const bool race : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (race ? ", changed and put back while copied" : ", untouched"));
      TempDir tmp;
      std::string content = zektest::Pattern(kSize);
      const std::string source = makeSource(tmp, content);
      ::mkdir((tmp / "arc").c_str(), 0755);
      WriteFile(tmp / "arc/a.txt", "earlier");
      ::mkdir((tmp / "up").c_str(), 0755);
      const std::string link = tmp / "up/a.txt";
      ASSERT_EQ(::symlink(source.c_str(), link.c_str()), 0);

      const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ArchiveReference ref;
      ref.fd = fd;
      ASSERT_EQ(::stat(source.c_str(), &ref.planned), 0);
      ref.planned.st_ctim = ref.planned.st_mtim;  // as fuse-exfat shows it
      for (int64_t at = 0; at < kSize; at += kRange) {
        std::string etag = assist::HexMd5(content.substr(static_cast<size_t>(at), kRange));
        if (c.tags == Tags::NoMd5OfBytes) etag = assist::HexMd5(etag);
        if (c.tags == Tags::Md5 || c.tags == Tags::NoMd5OfBytes)
          ref.sent.push_back({at, kRange, "\"" + etag + "\""});
      }
      if (c.tags == Tags::Multipart) ref.sent.push_back({0, kSize, "\"" + assist::HexMd5(content) + "-4\""});

      CopyWatchingFiles files(source);
      const std::string other(4096, '#');
      bool changed = false;
      bool putBack = false;
      if (race) {
        files.act = [&](int writes) {
          if (writes == 2) {
            writeKeepingTimes(source, kChanged, other);
            changed = true;
          } else if (writes == 12 && changed) {
            writeKeepingTimes(source, kChanged, content.substr(kChanged, other.size()));
            putBack = true;
          }
        };
      }
      ArchiveOptions options = copyingOptions(files, source);
      options.bufferSize = 4096;
      if (c.throughLink) {
        options.throughLink = true;
        options.link = link;
      }
      ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", ref, options);
      ::close(fd);
      EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"}) << "no temporary file left";
      if (!race) {
        ASSERT_EQ(result.outcome, ArchiveOutcome::Moved) << result.err.Text();
        EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), content);
        EXPECT_EQ(files.sourceRead.load(), c.sourceReads);
        EXPECT_EQ(files.copyRead.load(), c.copyReads);
        // What goes: the source, or only the link that reached it.
        EXPECT_FALSE(exists(c.throughLink ? link : source));
        if (c.throughLink) {
          EXPECT_EQ(ReadFile(source), content);
        }
        continue;
      }
      EXPECT_EQ(ReadFile(source), content) << "the source was not put back";
      ASSERT_TRUE(changed && putBack) << "the copy never passed the changed bytes";
      EXPECT_EQ(result.outcome, ArchiveOutcome::Changed) << result.err.Text();
      EXPECT_EQ(result.err.Text(), "Try to archive file but source file [" + source + "] changed");
      EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), "earlier") << "the copy of other bytes was archived";
      EXPECT_TRUE(S_ISLNK(statOf(link).st_mode)) << "the link went";
    }
  }
}

// A range of the copy that hashes otherwise than its plain-MD5 ETag is a
// copy of other bytes, whatever the source says afterwards: a writer that
// changes the source while the copy passes and puts the old bytes back
// (its times too) before the range's check, after the copy is compared
// with the source, or never, never gets its bytes archived. The source
// answers only whether a tag says anything of the bytes, and only while
// nothing touched it since the upload; tags known to be MD5s (-vmd5, or
// another range that matches its tag) are not asked about at all. (A
// source that keeps no change time, without -vmd5, one range: the writer
// that puts the times back is not seen there, and is left out.)
TEST(ArchiveFile, ARangeCopiedOtherwiseThanItsTagFailsWhateverTheSourceSaysAfter) {
  constexpr int64_t kRange = 16 * 1024;
  constexpr int64_t kChanged = 2 * 4096 + 100;  // in the first range, copied by its third write
  enum class Back { BeforeTheRangesCheck, AfterTheComparison, Never };
  struct Case {
    const char* name;
    int ranges;
    bool etagsAreMd5;
    bool keepsChangeTime;
    Back back;
  };
  const Case cases[] = {
      {"one PUT, -vmd5, no change time, put back before the range's check", 1, true, false,
       Back::BeforeTheRangesCheck},
      {"one PUT, -vmd5, no change time, put back after the comparison", 1, true, false,
       Back::AfterTheComparison},
      {"one PUT, -vmd5, no change time, never put back", 1, true, false, Back::Never},
      {"one PUT, change time kept, put back before the range's check", 1, false, true,
       Back::BeforeTheRangesCheck},
      {"one PUT, change time kept, put back after the comparison", 1, false, true, Back::AfterTheComparison},
      {"one PUT, change time kept, never put back", 1, false, true, Back::Never},
      {"parts, no change time, put back after the comparison", 4, false, false, Back::AfterTheComparison},
      {"parts, no change time, never put back", 4, false, false, Back::Never},
      {"parts, change time kept, put back after the comparison", 4, false, true, Back::AfterTheComparison},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const int64_t size = c.ranges * kRange;
    const std::string content = zektest::Pattern(size);
    const std::string source = makeSource(tmp, content);
    ::mkdir((tmp / "arc").c_str(), 0755);
    WriteFile(tmp / "arc/a.txt", "earlier");
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ArchiveReference ref;
    ref.fd = fd;
    ASSERT_EQ(::stat(source.c_str(), &ref.planned), 0);
    if (!c.keepsChangeTime) ref.planned.st_ctim = ref.planned.st_mtim;  // as fuse-exfat shows it
    for (int64_t at = 0; at < size; at += kRange) {
      // Appended: GCC 12 at -O3 takes a literal plus a new string for an
      // overlapping copy.
      std::string etag = "\"";
      etag += assist::HexMd5(content.substr(static_cast<size_t>(at), kRange));
      etag += '"';
      ref.sent.push_back({at, kRange, etag});
    }
    ref.etagsAreMd5 = c.etagsAreMd5;

    CopyWatchingFiles files(source);
    files.keepsChangeTime = c.keepsChangeTime;
    const std::string other(100, '#');
    const std::string old = content.substr(kChanged, other.size());
    bool changed = false;
    bool putBack = false;
    auto back = [&] {
      if (!changed || putBack) return;
      writeKeepingTimes(source, kChanged, old);
      putBack = true;
    };
    files.act = [&](int writes) {
      if (writes == 2) {
        writeKeepingTimes(source, kChanged, other);
        changed = true;
      } else if (writes == 4 && c.back == Back::BeforeTheRangesCheck) {
        back();
      }
    };
    ArchiveOptions options = copyingOptions(files, source);
    options.bufferSize = 4096;
    options.trace = [&](std::string_view step) {
      // The copy has been compared with the source, which holds what it does.
      if (step == "synced" && c.back == Back::AfterTheComparison) back();
    };
    ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", ref, options);
    ::close(fd);
    ASSERT_TRUE(changed) << "the copy never came to the range";
    EXPECT_EQ(result.outcome, ArchiveOutcome::Changed) << result.err.Text();
    EXPECT_EQ(result.err.Text(), "Try to archive file but source file [" + source + "] changed");
    EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"}) << "a temporary file was left";
    EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), "earlier") << "a copy of other bytes was archived";
    if (!exists(source)) {
      ADD_FAILURE() << "the source went";
      continue;
    }
    EXPECT_EQ(
        ReadFile(source),
        putBack ? content : content.substr(0, kChanged) + other + content.substr(kChanged + other.size()));
  }
}

// Local files on which the read of the copy's first range (its hash, read
// back) waits until a read of a later range of the copy has begun: hashes
// taken one after another, or as the copy is written, never get there (the
// wait gives up after 20 s).
class RangesAtOnceFiles : public testsupport::ForwardingFiles {
 public:
  explicit RangesAtOnceFiles(int64_t range) : range_(range) {}
  // The first range's hash read met a later range's.
  std::atomic<bool> overlapped{false};

  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    if (isCopy(fd) && offset >= range_) {
      const std::lock_guard<std::mutex> lock(mu_);
      later_ = true;
      cv_.notify_all();
    } else if (isCopy(fd) && offset == 0) {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(20), [this] { return later_; })) overlapped = true;
    }
    return ForwardingFiles::readAt(fd, data, size, offset);
  }

 private:
  static bool isCopy(int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<size_t>(n)).find(".zek.temp") != std::string::npos;
  }

  const int64_t range_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool later_ = false;
};

// The ranges of a copy are hashed at once, each read back from the copy on
// a worker of its own while the copy goes on, and each is still held to its
// own tag: an untouched file is archived whole, and a range that hashes
// otherwise fails the copy.
TEST(ArchiveFile, TheRangesOfACopyAreHashedAtOnce) {
  constexpr int64_t kRange = 64 * 1024;
  constexpr int kRanges = 8;
  for (const bool otherTag : {false, true}) {
    SCOPED_TRACE(otherTag ? "the last range's tag names other bytes" : "untouched");
    TempDir tmp;
    const std::string content = zektest::Pattern(kRange * kRanges);
    const std::string source = makeSource(tmp, content);
    const Held held(source);
    ArchiveReference ref = held.ref();
    for (int64_t at = 0; at < kRange * kRanges; at += kRange) {
      std::string bytes = content.substr(static_cast<size_t>(at), kRange);
      if (otherTag && at + kRange == kRange * kRanges) bytes[7] ^= 1;
      ref.sent.push_back({at, kRange, assist::HexMd5(bytes)});
    }
    ref.etagsAreMd5 = true;
    RangesAtOnceFiles files(kRange);
    ArchiveOptions options = copyingOptions(files, source);
    options.bufferSize = 8192;
    options.parallel = 4;
    ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", ref, options);
    EXPECT_TRUE(files.overlapped.load()) << "the ranges were not hashed at once";
    if (otherTag) {
      EXPECT_EQ(result.outcome, ArchiveOutcome::Changed) << result.err.Text();
      EXPECT_FALSE(exists(tmp / "arc/a.txt"));
      EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{}) << "a temporary file was left";
      EXPECT_EQ(ReadFile(source), content);
      continue;
    }
    ASSERT_EQ(result.outcome, ArchiveOutcome::Moved) << result.err.Text();
    EXPECT_TRUE(ReadFile(tmp / "arc/a.txt") == content);
    EXPECT_FALSE(exists(source));
  }
}

// The held file's change time moved while its size and time stayed (a
// chmod): the bytes decide, read again through the held descriptor and
// held to the ETags of the ranges sent; with nothing sent, it is a change.
// An untouched file is not read again.
TEST(ArchiveFile, AMovedChangeTimeIsAskedOfTheBytes) {
  enum class Bytes { None, Same, Differ };
  for (bool cross : {false, true}) {
    for (bool touched : {false, true}) {
      for (Bytes bytes : {Bytes::None, Bytes::Same, Bytes::Differ}) {
        SCOPED_TRACE(std::string(cross ? "copied" : "renamed") + (touched ? ", chmod" : "") + ", answer " +
                     std::to_string(static_cast<int>(bytes)));
        TempDir tmp;
        const std::string source = makeSource(tmp, "abc");
        const Held held(source);
        ArchiveReference ref = held.ref();
        if (bytes != Bytes::None) {
          ref.sent = {{0, 3, assist::HexMd5(bytes == Bytes::Same ? "abc" : "abd")}};
        }
        if (touched) {
          ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
        }
        CopyWatchingFiles files(source);
        files.keepsChangeTime = true;
        ArchiveOptions options;
        options.files = &files;
        if (cross) options.rename = crossDevice;
        ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", ref, options);
        const bool moves = !touched || bytes == Bytes::Same;
        EXPECT_EQ(result.outcome, moves ? ArchiveOutcome::Moved : ArchiveOutcome::Changed)
            << result.err.Text();
        EXPECT_EQ(exists(tmp / "arc/a.txt"), moves);
        EXPECT_EQ(exists(source), !moves);
        if (!cross) {
          EXPECT_EQ(files.sourceRead.load(), touched && bytes != Bytes::None ? 3 : 0)
              << "read once, and only when touched";
        }
      }
    }
  }
}

// A name near the file system's limit: the fresh and temporary names of the
// move repeat only its start, cut between two characters, and it is archived
// by a rename or a copy as any other.
TEST(ArchiveFile, ANameNearTheLimitIsArchivedAsAnyOther) {
  const std::string name = std::string(63, 'x') + "\xc3\xa9" + std::string(180, 'y') + ".txt";
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "copied" : "renamed");
    TempDir tmp;
    ::mkdir((tmp / "src").c_str(), 0755);
    const std::string source = tmp / ("src/" + name);
    WriteFile(source, "long");
    ArchiveOptions options;
    std::vector<std::string> names;
    options.rename = [&](const char* from, const char* to) {
      names.push_back(assist::BaseName(to));
      if (cross) return crossDevice(from, to);
      return ::rename(from, to);
    };
    ArchiveResult result = archiveFile(source, tmp / ("arc/" + name), Held(source).ref(), options);
    ASSERT_EQ(result.outcome, ArchiveOutcome::Moved) << result.err.Text();
    EXPECT_EQ(ReadFile(tmp / ("arc/" + name)), "long");
    EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{name});
    EXPECT_TRUE(namesIn(tmp / "src").empty());
    ASSERT_FALSE(names.empty());
    std::string start(".");  // appended: GCC 12 at -O3 warns on a literal plus a new string
    start.append(63, 'x').append(".");
    EXPECT_EQ(names[0].rfind(start, 0), 0u) << names[0];
  }
}

TEST(ArchiveFile, RefusalsAreWarningsAndLeaveTheSource) {
  TempDir tmp;
  const std::string source = makeSource(tmp, "abc");
  ::mkdir((tmp / "arc").c_str(), 0755);
  ::mkdir((tmp / "arc/dir").c_str(), 0755);
  ASSERT_EQ(::mkfifo((tmp / "arc/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::link(source.c_str(), (tmp / "arc/hard").c_str()), 0);
  const Held held(source);
  const ArchiveReference& ref = held.ref();
  struct Case {
    std::string source, archive, reason;
  };
  const std::vector<Case> cases = {
      {source, tmp / "arc/dir", "newpath:" + tmp / "arc/dir" + " is a dir"},
      {source, tmp / "arc/pipe", "newpath:" + tmp / "arc/pipe" + " is not a regular file"},
      {source, tmp / "arc/hard",
       "oldpath:" + source + " and newpath:" + tmp / "arc/hard" + " are the same file"},
      {tmp / "src", tmp / "arc/x", "The source is not a file"},
      {tmp / "src/missing", tmp / "arc/y", "stat " + tmp / "src/missing" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    for (bool cross : {false, true}) {
      ArchiveOptions options;
      if (cross) options.rename = crossDevice;
      ArchiveResult result = archiveFile(c.source, c.archive, ref, options);
      EXPECT_EQ(result.outcome, ArchiveOutcome::Warning);
      EXPECT_EQ(result.err.Text(), c.reason);
      EXPECT_EQ(ReadFile(source), "abc");
    }
  }
  EXPECT_FALSE(exists(tmp / "arc/x"));
  EXPECT_EQ(namesIn(tmp / "arc"), (std::vector<std::string>{"dir", "hard", "pipe"}));
}

// A link at the archive path is never written through: one to a regular
// file is replaced by the archived file, as mv replaces it, its target left
// as it was; a dangling one, a loop, a link to a folder, a fifo or a socket
// is refused as a warning, the link kept, nothing made where it leads, and
// the source stays.
TEST(ArchiveFile, ALinkAtTheArchivePathIsReplacedOrRefusedNeverWrittenThrough) {
  struct Case {
    const char* name;
    const char* leadsTo;  // below tmp; "" for the link itself (a loop)
    const char* reason;   // the warning's start, "" for a replaced link
  };
  const Case cases[] = {
      {"a regular file", "elsewhere/real", ""},
      {"nothing", "elsewhere/none", "Not writing through the dangling symbolic link [@arc/a.txt]"},
      {"a loop", "", "Cannot resolve the symbolic link [@arc/a.txt], Too many levels of symbolic links"},
      {"a folder", "elsewhere/dir", "newpath:@arc/a.txt is a dir"},
      {"a fifo", "elsewhere/fifo",
       "The symbolic link [@arc/a.txt] leads to [@elsewhere/fifo], which is not a regular file"},
      {"a socket", "elsewhere/sock",
       "The symbolic link [@arc/a.txt] leads to [@elsewhere/sock], which is not a regular file"},
  };
  // The case's text with "@" spelled as the temporary folder.
  const auto below = [](const TempDir& tmp, const std::string& text) {
    std::string out;
    for (const char ch : text) out += ch == '@' ? tmp / "" : std::string(1, ch);
    return out;
  };
  for (const Case& c : cases) {
    for (bool cross : {false, true}) {
      SCOPED_TRACE(std::string("a link to ") + c.name + (cross ? ", copied" : ", renamed"));
      TempDir tmp;
      const std::string source = makeSource(tmp, "fresh");
      const std::string link = tmp / "arc/a.txt";
      ::mkdir((tmp / "arc").c_str(), 0755);
      ::mkdir((tmp / "elsewhere").c_str(), 0755);
      WriteFile(tmp / "elsewhere/real", "old");
      ::mkdir((tmp / "elsewhere/dir").c_str(), 0755);
      ASSERT_EQ(::mkfifo((tmp / "elsewhere/fifo").c_str(), 0600), 0);
      const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      const std::string sockPath = tmp / "elsewhere/sock";
      ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
      std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
          << std::strerror(errno);
      const std::string target = *c.leadsTo ? tmp / c.leadsTo : link;
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      const std::vector<std::string> elsewhere = namesIn(tmp / "elsewhere");

      ArchiveOptions options;
      if (cross) options.rename = crossDevice;
      ArchiveResult result = archiveFile(source, link, Held(source).ref(), options);
      ::close(sock);
      const bool replaced = *c.reason == '\0';
      EXPECT_EQ(result.outcome, replaced ? ArchiveOutcome::Moved : ArchiveOutcome::Warning)
          << result.err.Text();
      EXPECT_EQ(namesIn(tmp / "elsewhere"), elsewhere) << "something was made where the link leads";
      EXPECT_EQ(ReadFile(tmp / "elsewhere/real"), "old") << "written through the link";
      EXPECT_TRUE(namesIn(tmp / "elsewhere/dir").empty());
      EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"}) << "no temporary file left";
      if (replaced) {
        EXPECT_TRUE(S_ISREG(statOf(link).st_mode));
        EXPECT_EQ(ReadFile(link), "fresh");
        EXPECT_FALSE(exists(source));
        continue;
      }
      EXPECT_EQ(result.err.Text().rfind(below(tmp, c.reason), 0), 0u) << result.err.Text();
      EXPECT_EQ(ReadFile(source), "fresh") << "the source left its place";
      ASSERT_TRUE(S_ISLNK(statOf(link).st_mode)) << "the link is gone";
      char buffer[4096];
      const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
      EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), target) << "the link was changed";
    }
  }
}

TEST(ArchiveFile, ALinkAsTheSourceIsArchivedAsTheFileItLeadsTo) {
  TempDir tmp;
  const std::string target = makeSource(tmp, std::string(5000, 't'));
  const std::string link = tmp / "src/link.txt";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The upload read the target, through the link.
  ArchiveResult result = archiveFile(link, tmp / "arc/link.txt", Held(link).ref());
  ASSERT_EQ(result.outcome, ArchiveOutcome::Moved) << result.err.Text();
  EXPECT_TRUE(S_ISREG(statOf(tmp / "arc/link.txt").st_mode));
  EXPECT_EQ(ReadFile(tmp / "arc/link.txt"), std::string(5000, 't'));
  EXPECT_FALSE(exists(link));
  EXPECT_EQ(ReadFile(target), std::string(5000, 't')) << "the link's target is not removed";
}

// A rename that moves the modification time: on a user-space file system
// it is the rename's own doing (fusefat writes a renamed entry anew with the
// time of the day), and the file read, checked right before it, is
// archived; on a kernel one it is a write that came in between, and the
// file goes back to its name.
TEST(ArchiveFile, ATimeMovedByTheRenameCountsOnlyOnAKernelFileSystem) {
  for (bool userSpace : {false, true}) {
    for (bool cross : {false, true}) {
      SCOPED_TRACE(std::string(userSpace ? "FUSE" : "kernel") + (cross ? ", copied" : ", renamed"));
      TempDir tmp;
      const std::string source = makeSource(tmp, "abc");
      ::mkdir((tmp / "arc").c_str(), 0755);
      WriteFile(tmp / "arc/a.txt", "earlier");
      const Held held(source);
      RacingFiles files;
      files.renameTouches = true;
      files.userSpace = userSpace;
      ArchiveOptions options = copyingOptions(files, source);
      if (!cross) options.rename = nullptr;
      ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", held.ref(), options);
      EXPECT_EQ(result.outcome, userSpace ? ArchiveOutcome::Moved : ArchiveOutcome::Changed)
          << result.err.Text();
      EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), userSpace || cross ? "abc" : "earlier");
      EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"});
      EXPECT_EQ(namesIn(tmp / "src"),
                userSpace ? std::vector<std::string>{} : std::vector<std::string>{"a.txt"});
    }
  }
}

// A file the upload reached through a link it followed (-link) lies where
// the link's target is, maybe outside the uploaded folder: its archive is a
// copy, the file stays, and only the link that was the entry goes (none for
// a file below a linked folder), and only while it still leads to the file
// read: another file put at the link's name stays, as Changed.
TEST(ArchiveFile, AFileReachedThroughALinkIsCopiedAndOnlyTheLinkGoes) {
  struct Case {
    const char* name;
    bool entryIsLink;    // the link to the file was the entry (else a file below a linked folder)
    bool twinAtTheLink;  // a file renamed over the link as it is taken away
  };
  const Case cases[] = {
      {"a link to a file", true, false},
      {"a file below a linked folder", false, false},
      {"a twin at the link's name", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string content(3000, 'x');
    const std::string target = makeSource(tmp, content);  // outside the uploaded folder
    ::mkdir((tmp / "up").c_str(), 0755);
    const std::string link = tmp / "up/lk.txt";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const Held held(target);
    RacingFiles files;
    files.before = [&](const std::string& from, const std::string&) {
      if (c.twinAtTheLink && from == link) {
        WriteFile(tmp / "up/twin", "twin");
        ASSERT_EQ(::rename((tmp / "up/twin").c_str(), link.c_str()), 0);
      }
    };
    ArchiveOptions options;
    options.files = &files;
    options.throughLink = true;
    if (c.entryIsLink) options.link = link;
    ArchiveResult result = archiveFile(target, tmp / "arc/lk.txt", held.ref(), options);
    EXPECT_EQ(result.outcome, c.twinAtTheLink ? ArchiveOutcome::Changed : ArchiveOutcome::Moved)
        << result.err.Text();
    EXPECT_EQ(ReadFile(target), content) << "the file reached stays where it is";
    EXPECT_TRUE(S_ISREG(statOf(tmp / "arc/lk.txt").st_mode));
    EXPECT_EQ(ReadFile(tmp / "arc/lk.txt"), content);
    if (c.twinAtTheLink) {
      EXPECT_EQ(ReadFile(link), "twin");
    } else {
      EXPECT_EQ(exists(link), !c.entryIsLink);
    }
    EXPECT_EQ(namesIn(tmp / "up").size(), c.entryIsLink && !c.twinAtTheLink ? 0u : 1u);
  }
}

// Kills the move at each step of the copy: the source is always whole, and
// the archive path holds either the earlier file or the complete new one.
TEST(ArchiveFile, KillAtAnyStepLosesNothing) {
  for (const char* killAt : {"copied", "synced", "placed", "removed"}) {
    SCOPED_TRACE(killAt);
    TempDir tmp;
    const std::string content(100000, 'k');
    const std::string source = makeSource(tmp, content);
    ::mkdir((tmp / "arc").c_str(), 0755);
    WriteFile(tmp / "arc/a.txt", "earlier");
    const Held held(source);
    const ArchiveReference& ref = held.ref();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ArchiveOptions options;
      options.rename = crossDevice;
      options.trace = [&](std::string_view step) {
        if (step == killAt) ::raise(SIGKILL);
      };
      archiveFile(source, tmp / "arc/a.txt", ref, options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string archived = ReadFile(tmp / "arc/a.txt");
    const std::string step = killAt;
    if (step == "copied" || step == "synced") {
      EXPECT_EQ(archived, "earlier");
    } else {
      EXPECT_EQ(archived, content);
    }
    if (step == "removed") {
      EXPECT_FALSE(exists(source));
    } else {
      EXPECT_EQ(ReadFile(source), content);
    }
  }
}

// The move on local files that refuse a step: a rename refused with EXDEV
// or EACCES makes a copy; a copy that cannot be written, synced, put in
// place or whose source cannot be removed is a warning with the system's
// message, and leaves the source whole, the archive path as it was (or
// holding the whole file) and no temporary file.
TEST(ArchiveFile, RefusedStepsOfTheLocalFiles) {
  using testsupport::FaultyFiles;
  using Op = FaultyFiles::Op;
  struct Fault {
    Op op;
    int nth;
    int error;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    ArchiveOutcome outcome;
    const char* warning;  // "<call> <path>" of the message, path below tmp
    bool archived;        // the archive path holds the new file
    bool sourceLeft;
  };
  const Case cases[] = {
      {"rename across file systems", {{Op::Rename, 1, EXDEV}}, ArchiveOutcome::Moved, "", true, false},
      {"rename refused", {{Op::Rename, 1, EACCES}}, ArchiveOutcome::Moved, "", true, false},
      {"copy not put in place",
       {{Op::Rename, 1, EXDEV}, {Op::RenamePath, 1, EACCES}},
       ArchiveOutcome::Warning,
       "rename arc/a.txt",
       false,
       true},
      {"full disk",
       {{Op::Rename, 1, EXDEV}, {Op::Write, 2, ENOSPC}},
       ArchiveOutcome::Warning,
       "write arc/.a.txt.",
       false,
       true},
      {"copy not synced",
       {{Op::Rename, 1, EXDEV}, {Op::Sync, 1, EIO}},
       ArchiveOutcome::Warning,
       "sync arc/.a.txt.",
       false,
       true},
      {"source not read",
       {{Op::Rename, 1, EXDEV}, {Op::Read, 1, EIO}},
       ArchiveOutcome::Warning,
       "read src/a.txt",
       false,
       true},
      {"source not taken from its name",
       {{Op::Rename, 1, EXDEV}, {Op::Rename, 2, EACCES}},
       ArchiveOutcome::Warning,
       "remove src/a.txt",
       true,
       true},
      {"source not removed",
       {{Op::Rename, 1, EXDEV}, {Op::Unlink, 1, EACCES}},
       ArchiveOutcome::Warning,
       "remove src/a.txt",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string content(10000, 'f');
    const std::string source = makeSource(tmp, content);
    ::mkdir((tmp / "arc").c_str(), 0755);
    WriteFile(tmp / "arc/a.txt", "earlier");
    FaultyFiles files;
    for (const Fault& f : c.faults) files.failOnce(f.op, f.nth, f.error);
    ArchiveOptions options;
    options.files = &files;
    options.bufferSize = 4096;
    ArchiveResult result = archiveFile(source, tmp / "arc/a.txt", Held(source).ref(), options);
    EXPECT_EQ(result.outcome, c.outcome) << result.err.Text();
    const int error = c.faults.back().error;
    for (const Fault& f : c.faults) EXPECT_GE(files.failed(f.op), 1);
    if (c.outcome == ArchiveOutcome::Warning) {
      EXPECT_EQ(result.err.Text().rfind(
                    std::string(c.warning).insert(std::string(c.warning).find(' ') + 1, tmp / ""), 0),
                0u)
          << result.err.Text();
      EXPECT_NE(result.err.Text().find(std::string(": ") + std::strerror(error)), std::string::npos)
          << result.err.Text();
    }
    EXPECT_EQ(ReadFile(tmp / "arc/a.txt"), c.archived ? content : "earlier");
    if (c.sourceLeft) {
      EXPECT_EQ(ReadFile(source), content);
    } else {
      EXPECT_FALSE(exists(source));
    }
    EXPECT_EQ(namesIn(tmp / "arc"), std::vector<std::string>{"a.txt"}) << "no temporary file left";
    if (c.sourceLeft) {
      EXPECT_EQ(namesIn(tmp / "src"), std::vector<std::string>{"a.txt"}) << "back at its name";
    }
  }
}

TEST(ArchiveFolder, MakesTheCounterpartOfAFolderOnly) {
  TempDir tmp;
  ::mkdir((tmp / "src").c_str(), 0755);
  ::mkdir((tmp / "src/sub").c_str(), 0755);
  ASSERT_EQ(::symlink((tmp / "src/sub").c_str(), (tmp / "src/link").c_str()), 0);
  EXPECT_TRUE(archiveFolder(systemFiles(), tmp / "src/sub", tmp / "arc/deep/sub").ok());
  EXPECT_TRUE(S_ISDIR(statOf(tmp / "arc/deep/sub").st_mode));
  EXPECT_TRUE(archiveFolder(systemFiles(), tmp / "src/sub", tmp / "arc/deep/sub").ok())
      << "an existing folder is fine";
  EXPECT_EQ(archiveFolder(systemFiles(), tmp / "src/link", tmp / "arc/link").Text(),
            "The source is not a folder");
  EXPECT_FALSE(exists(tmp / "arc/link"));
  EXPECT_FALSE(archiveFolder(systemFiles(), tmp / "src/none", tmp / "arc/none").ok());
  EXPECT_FALSE(exists(tmp / "arc/none"));
}

TEST(RemoveEmptiedFolders, RemovesEmptyFoldersDeepestFirstAndLinksAsLinks) {
  TempDir tmp;
  const std::string s = tmp / "src";
  for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/keep", "/keep/inner"}) ::mkdir((s + d).c_str(), 0755);
  WriteFile(s + "/keep/inner/failed.txt", "upload failed, file stays");
  ::mkdir((tmp / "outside").c_str(), 0755);
  WriteFile(tmp / "outside/t", "t");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (s + "/a/ld").c_str()), 0);
  std::vector<std::string> removed;
  const int64_t n =
      removeEmptiedFolders(systemFiles(), {s}, [&](const std::string& p) { removed.push_back(p); });
  EXPECT_EQ(removed, (std::vector<std::string>{s + "/a/ld", s + "/a/b/c", s + "/a/b", s + "/a"}));
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(exists(s + "/keep/inner/failed.txt"));
  EXPECT_TRUE(exists(s));
  EXPECT_EQ(ReadFile(tmp / "outside/t"), "t") << "a link's target is never touched";

  // Once the last file is gone, everything goes, the folder itself last.
  ::unlink((s + "/keep/inner/failed.txt").c_str());
  removed.clear();
  EXPECT_EQ(removeEmptiedFolders(systemFiles(), {s}, [&](const std::string& p) { removed.push_back(p); }), 3);
  EXPECT_EQ(removed, (std::vector<std::string>{s + "/keep/inner", s + "/keep", s}));
  EXPECT_EQ(removeEmptiedFolders(systemFiles(), {tmp / "missing"}), 0);
}

// --- the archive step of an upload -----------------------------------------

class UploadArchiveTest : public EngineSuite<UploadArchiveTest> {
 protected:
  static constexpr int64_t kPart = 16 * 1024;

  void SetUp() override {
    transferSetUp(0);
    settings_ = defaults();
    settings_.parallel = 1;
    settings_.bigfileThreshold = 4 * kPart;
    settings_.partSize = kPart;
    settings_.flushPolicy.everyParts = 1;
  }
};

// Local files that change the mode of `path` at its first read at `offset`
// (a chmod while the file is uploaded), and count the bytes read from it.
class ChmodWhileReadFiles : public testsupport::ForwardingFiles {
 public:
  ChmodWhileReadFiles(std::string path, int64_t offset) : path_(std::move(path)), offset_(offset) {
    ::stat(path_.c_str(), &file_);
  }
  int64_t read = 0;
  bool done = false;

  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    struct stat st {};
    const bool source = ::fstat(fd, &st) == 0 && sameFile(st, file_);
    if (source && offset == offset_ && !done) {
      done = true;
      EXPECT_EQ(::chmod(path_.c_str(), 0600), 0);
    }
    const ssize_t n = ForwardingFiles::readAt(fd, data, size, offset);
    if (source && n > 0) read += n;
    return n;
  }

 private:
  const std::string path_;
  const int64_t offset_;
  struct stat file_ {};
};

// The archive step starts from the change time at which the upload last
// confirmed the file's bytes, not from the planned one. A chmod while the
// file is sent moves its change time; the upload answers that by reading the
// file once more against the ETags, and the archive takes that answer: the
// file is archived without a third read. With -u, where nothing is sent and
// the archive step opens the file itself, a chmod after the plan is the
// state the file is opened in: archived, not taken for a change.
TEST_F(UploadArchiveTest, AChmodDuringTheUploadIsAnsweredOnce) {
  struct Case {
    const char* name;
    int64_t threshold;
    int64_t chmodAt;  // the read of the source before which the mode changes; -1: after the plan
    bool update;
    int reads;  // whole reads of the source
  };
  const Case cases[] = {
      {"in parts, before the second part", kPart, kPart, false, 2},
      {"one PUT, as it is read", int64_t{1} << 30, 0, false, 2},
      {"-u left the object alone", kPart, -1, true, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = zektest::Pattern(5 * kPart);
    std::string key = "f";
    key += std::to_string(++n);
    const std::string path = dir_ / key;
    const std::string arc = dir_ / ("arc/" + key);
    WriteFile(path, data);
    // An hour old: -u compares whole seconds, and a file of the upload's
    // second would go again.
    const struct timespec past[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    settings_.bigfileThreshold = c.threshold;
    if (c.update) {
      ASSERT_EQ(uploadFile(run(settings_), uploadJobOf("bkt", key, path)), Outcome::Done);
      settings_.update = true;
    }
    ObjectJob job = uploadJobOf("bkt", key, path);
    job.arcPath = arc;
    if (c.chmodAt < 0) {
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    ChmodWhileReadFiles files(path, c.chmodAt);
    host_.files = &files;
    const Outcome outcome = uploadFile(run(settings_), job);
    host_.files = nullptr;
    settings_.update = false;
    EXPECT_NE(outcome, Outcome::Failed) << ::testing::PrintToString(failed_->lines());
    EXPECT_EQ(files.done, c.chmodAt >= 0) << "the moment never came";
    EXPECT_TRUE(ReadFile(arc) == data) << "not archived";
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the source stayed";
    EXPECT_TRUE(objectData(key) == data);
    EXPECT_EQ(files.read, c.reads * static_cast<int64_t>(data.size()));
  }
}

// Local files as fuse-exfat shows them to an upload whose archive folder is
// on another file system: no change time apart from the modification time,
// and the source's renames refused as between two file systems, so that
// the archive step copies.
class CopyingExfatFiles : public CopyWatchingFiles {
 public:
  explicit CopyingExfatFiles(const std::string& source) : CopyWatchingFiles(source), source_(source) {}

  int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    if (intoTheArchive(from, to)) return crossDevice(from, to);
    return CopyWatchingFiles::renameAt2(fromDir, from, toDir, to, flags);
  }
  int renamePath(const char* from, const char* to) override {
    if (intoTheArchive(from, to)) return crossDevice(from, to);
    return CopyWatchingFiles::renamePath(from, to);
  }

 private:
  // A rename of the source out of its folder (a fresh name beside it, on
  // its way out, stays on its file system).
  bool intoTheArchive(const char* from, const char* to) const {
    return from == source_ && assist::DirName(to) != assist::DirName(source_);
  }

  const std::string source_;
};

// With -vmd5 the tags are known to be the MD5s of the bytes sent: a write
// during the archive's copy (its times put back, which a file system that
// keeps no change time cannot tell) that is never undone fails the item as
// changed, one PUT or parts: the source stays with what it holds now,
// nothing is archived and the object goes again.
TEST_F(UploadArchiveTest, WithVmd5AWriteDuringTheCopyIsNeverArchived) {
  // Parts of four writes of the copy (64 KiB each).
  constexpr int64_t kBigPart = 256 * 1024;
  settings_.verifyMd5 = true;
  settings_.partSize = kBigPart;
  struct Case {
    const char* name;
    int64_t threshold;
    int parallel;
  };
  const Case cases[] = {
      {"one PUT", int64_t{1} << 30, 1},
      {"in parts", kBigPart, 1},
      {"in parts, ranges at once", kBigPart, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = zektest::Pattern(5 * kBigPart);
    std::string key = "v";
    key += std::to_string(++n);
    const std::string path = dir_ / key;
    const std::string arc = dir_ / ("arc/" + key);
    WriteFile(path, data);
    settings_.bigfileThreshold = c.threshold;
    settings_.parallel = c.parallel;
    ObjectJob job = uploadJobOf("bkt", key, path);
    job.arcPath = arc;
    CopyingExfatFiles files(path);
    // In the last part, which no worker begins before the copy's fourth
    // write.
    const int64_t at = 4 * kBigPart + 3 * 65536 + 100;
    const std::string other(100, '#');
    std::atomic<bool> written{false};
    files.act = [&](int writes) {
      if (writes == 1 && !written.exchange(true)) writeKeepingTimes(path, at, other);
    };
    host_.files = &files;
    const Outcome outcome = uploadFile(run(settings_), job);
    host_.files = nullptr;
    ASSERT_TRUE(written.load()) << "the archive's copy never began";
    EXPECT_EQ(outcome, Outcome::Failed);
    EXPECT_NE(::access(arc.c_str(), F_OK), 0) << "other bytes were archived";
    EXPECT_TRUE(ReadFile(path) == data.substr(0, at) + other + data.substr(at + other.size()))
        << "the source went";
    EXPECT_EQ(keys().count(key), 0u) << "the object of a changed file stayed";
  }
}

}  // namespace
}  // namespace engine
