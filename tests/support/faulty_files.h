// Local files for the engine's tests (engine::LocalFiles), so that what
// needs a small or odd file system runs as any user, without a mount:
//
//   ForwardingFiles   hands every call to another LocalFiles (the system's);
//                     a test overrides the calls it changes.
//   FaultyFiles       the system's files, with faults on demand: the Nth
//                     write fails with ENOSPC (a full disk, and it stays
//                     full), a rename with EXDEV or EACCES, a sync with EIO;
//                     it can fold names as a case-insensitive folder does,
//                     show regular files as another user's (a change of
//                     owner is then journaled, not made), and it keeps a
//                     journal of the calls, so that a test can
//                     see the flags and the order of the steps that keep a
//                     download safe.
//
//   testsupport::FaultyFiles files;
//   files.failFrom(FaultyFiles::Op::Write, 2, ENOSPC);   // room for one write
//   host_.files = &files;                                // the runs work on them
//
// The fold: ASCII case, and the Latin-1 letters with an accent as one code
// point or as the letter and a combining accent ("caf\xc3\xa9" and
// "cafe\xcc\x81"). Only looks at a name fold (statAt, statPath without
// following a link): creating and renaming still go to the real file system,
// so a name the engine does not ask about first becomes a file of its own.
// Of several entries that fold alike (which a folding file system cannot
// hold) the one changed last is found, as if it had replaced the others.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/local_files.h"

namespace testsupport {

// `name` with ASCII letters in lower case and the composed Latin-1 letters
// with an accent decomposed.
inline std::string FoldName(std::string_view name) {
  // From U+00C0: the base letter ('.' for none) and the low byte of the
  // combining accent (U+0300 + 0, 1, 2, 3, 8, A; 'c' for the cedilla U+0327).
  static constexpr std::string_view kBase =
      "AAAAAA.CEEEEIIII.NOOOOO..UUUUY..aaaaaa.ceeeeiiii.nooooo..uuuuy.y";
  static constexpr std::string_view kMark =
      "01238A.c01280128.301238..01281..01238A.c01280128.301238..01281.8";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0xC3 && i + 1 < name.size()) {
      const unsigned char next = static_cast<unsigned char>(name[i + 1]);
      const size_t at = next >= 0x80 && next <= 0xBF ? next - 0x80 : kBase.size();
      if (at < kBase.size() && kBase[at] != '.') {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(kBase[at])));
        const char mark = kMark[at];
        out += '\xcc';
        out += static_cast<char>(0x80 + (mark == 'c' ? 0x27 : mark == 'A' ? 0x0A : mark - '0'));
        ++i;
        continue;
      }
    }
    out += c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  }
  return out;
}

// fstatat(2) without following a link, through the fold: `name` may hold
// folders, which are looked up as they are; its last element is folded.
inline int FoldingLookup(int dir, const char* name, struct stat* st) {
  const std::string path(name);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string wanted = FoldName(slash == std::string::npos ? path : path.substr(slash + 1));
  const int fd = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* entries = ::fdopendir(fd);
  if (!entries) {
    ::close(fd);
    return -1;
  }
  bool found = false;
  while (const dirent* e = ::readdir(entries)) {
    struct stat each {};
    if (FoldName(e->d_name) != wanted || ::fstatat(fd, e->d_name, &each, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto later = [](const struct stat& a, const struct stat& b) {
      if (a.st_ctim.tv_sec != b.st_ctim.tv_sec) return a.st_ctim.tv_sec > b.st_ctim.tv_sec;
      return a.st_ctim.tv_nsec > b.st_ctim.tv_nsec;
    };
    if (!found || later(each, *st)) *st = each;
    found = true;
  }
  ::closedir(entries);
  if (!found) errno = ENOENT;
  return found ? 0 : -1;
}

class ForwardingFiles : public engine::LocalFiles {
 public:
  explicit ForwardingFiles(engine::LocalFiles& to = engine::systemFiles()) : to_(to) {}

  int openPath(const char* path, int flags, mode_t mode) override { return to_.openPath(path, flags, mode); }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return to_.openAt(dir, name, flags, mode);
  }
  int duplicate(int fd) override { return to_.duplicate(fd); }
  int makeFolderAt(int dir, const char* name, mode_t mode) override {
    return to_.makeFolderAt(dir, name, mode);
  }
  assist::Error makeFolders(const std::string& path, mode_t mode) override {
    return to_.makeFolders(path, mode);
  }
  int statPath(const char* path, struct stat* st, bool follow) override {
    return to_.statPath(path, st, follow);
  }
  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    return to_.statAt(dir, name, st, flags);
  }
  int statOf(int fd, struct stat* st) override { return to_.statOf(fd, st); }
  int fileSystemOf(int fd, struct statvfs* fs) override { return to_.fileSystemOf(fd, fs); }
  int fileSystemKindOf(int fd, struct statfs* fs) override { return to_.fileSystemKindOf(fd, fs); }
  bool mayFoldNames(int fd, const struct statfs& fs) override { return to_.mayFoldNames(fd, fs); }
  int forEachName(int dir, const char* folder, const std::function<bool(const char*)>& each) override {
    return to_.forEachName(dir, folder, each);
  }
  int forEachNameAt(const char* path, const std::function<bool(const char*)>& each) override {
    return to_.forEachNameAt(path, each);
  }
  int renameAt(int fromDir, const char* from, int toDir, const char* to) override {
    return to_.renameAt(fromDir, from, toDir, to);
  }
  int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    return to_.renameAt2(fromDir, from, toDir, to, flags);
  }
  int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    return to_.linkAt(fromDir, from, toDir, to, flags);
  }
  int unlinkAt(int dir, const char* name, int flags) override { return to_.unlinkAt(dir, name, flags); }
  ssize_t readLink(const char* path, char* buffer, size_t size) override {
    return to_.readLink(path, buffer, size);
  }
  int renamePath(const char* from, const char* to) override { return to_.renamePath(from, to); }
  int linkPath(const char* from, const char* to) override { return to_.linkPath(from, to); }
  int unlinkPath(const char* path) override { return to_.unlinkPath(path); }
  int removeFolderPath(const char* path) override { return to_.removeFolderPath(path); }
  ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
    return to_.writeAt(fd, data, size, offset);
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    return to_.readAt(fd, data, size, offset);
  }
  ssize_t read(int fd, void* data, size_t size) override { return to_.read(fd, data, size); }
  ssize_t write(int fd, const void* data, size_t size) override { return to_.write(fd, data, size); }
  off_t seek(int fd, off_t offset, int whence) override { return to_.seek(fd, offset, whence); }
  ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t size) override {
    return to_.copyRange(from, fromOffset, to, toOffset, size);
  }
  int truncate(int fd, int64_t size) override { return to_.truncate(fd, size); }
  int allocate(int fd, int mode, int64_t offset, int64_t size) override {
    return to_.allocate(fd, mode, offset, size);
  }
  int startWriteback(int fd, int64_t offset, int64_t size) override {
    return to_.startWriteback(fd, offset, size);
  }
  int sync(int fd) override { return to_.sync(fd); }
  int syncData(int fd) override { return to_.syncData(fd); }
  int changeMode(int fd, mode_t mode) override { return to_.changeMode(fd, mode); }
  int changeOwner(int fd, uid_t uid, gid_t gid) override { return to_.changeOwner(fd, uid, gid); }
  int changeTimes(int fd, const struct timespec times[2]) override { return to_.changeTimes(fd, times); }
  int lock(int fd, int operation) override { return to_.lock(fd, operation); }
  DIR* openFolder(const char* path) override { return to_.openFolder(path); }
  dirent* readFolder(DIR* folder) override { return to_.readFolder(folder); }
  int closeFolder(DIR* folder) override { return to_.closeFolder(folder); }
  char* realPath(const char* path) override { return to_.realPath(path); }
  int close(int fd) override { return to_.close(fd); }

 private:
  engine::LocalFiles& to_;
};

class FaultyFiles final : public ForwardingFiles {
 public:
  // The calls a fault or the journal tells apart. Rename: renameat and
  // renameat2 (RenamePath: rename); Link: linkat and link; Unlink: unlinkat,
  // unlink and rmdir; Write: pwrite (StreamWrite: write); Read: pread and
  // read; Sync: fsync
  // (SyncData: fdatasync); Stat: statAt and statPath; OpenFolder: opendir.
  enum class Op {
    Open,
    OpenFolder,
    MakeFolder,
    Stat,
    Rename,
    RenamePath,
    Link,
    Unlink,
    Write,
    StreamWrite,
    Read,
    CopyRange,
    Allocate,
    Truncate,
    Sync,
    SyncData,
    ChangeMode,
    ChangeOwner
  };
  // One call: the name it was given (the last element's, for a call on a
  // name in a folder), its flags (open flags, AT_ flags, RENAME_ flags; a
  // mode for ChangeMode), whether a descriptor it worked on is a folder,
  // the error it failed with (0: none), and the owner a ChangeOwner gave.
  struct Call {
    Op op;
    std::string name;
    unsigned flags = 0;
    bool folder = false;
    int error = 0;
    uid_t uid = 0;
    gid_t gid = 0;
  };

  FaultyFiles() = default;

  // No faults, no fold, an empty journal: as new.
  void reset() {
    std::lock_guard<std::mutex> hold(mu_);
    folding_ = false;
    numbering_ = false;
    pretend_ = false;
    seen_.clear();
    rules_.clear();
    calls_.clear();
  }

  // The `nth` call of `op` from now on (1: the next one) fails with `error`;
  // failFrom: that one and every later one.
  void failOnce(Op op, int nth, int error) { addRule(op, nth, error, false); }
  void failFrom(Op op, int nth, int error) { addRule(op, nth, error, true); }
  // Looks at a name show every regular file as owned by `uid` and `gid`.
  void pretendOwner(uid_t uid, gid_t gid) {
    std::lock_guard<std::mutex> hold(mu_);
    pretend_ = true;
    uid_ = uid;
    gid_ = gid;
  }
  // Looks at a name fold it (see above).
  void foldNames(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    folding_ = on;
  }
  // A folded look under a spelling the folder does not hold gives a number
  // of that spelling, as FUSE file systems that keep no inode numbers do.
  void numberEachSpelling(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    numbering_ = on;
  }
  // A kernel's folder that folds names says so in its inode flags.
  int inodeFlags(int fd, int* flags) override {
    const int rc = ForwardingFiles::inodeFlags(fd, flags);
    std::lock_guard<std::mutex> hold(mu_);
    if (!folding_) return rc;
    if (rc != 0) *flags = 0;
    *flags |= FS_CASEFOLD_FL;
    return 0;
  }
  bool mayFoldNames(int fd, const struct statfs& fs) override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (folding_ || numbering_) return true;
    }
    return ForwardingFiles::mayFoldNames(fd, fs);
  }
  // Such a file system is a FUSE one: the kernel's own keep one number a
  // file for every name of it.
  int fileSystemKindOf(int fd, struct statfs* fs) override {
    const int rc = ForwardingFiles::fileSystemKindOf(fd, fs);
    std::lock_guard<std::mutex> hold(mu_);
    if (rc == 0 && numbering_) fs->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> hold(mu_);
    return calls_;
  }
  // The calls of `op`.
  std::vector<Call> calls(Op op) const {
    std::vector<Call> out;
    for (const Call& c : calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // How many calls of `op` failed by a rule.
  int failed(Op op) const {
    int n = 0;
    for (const Call& c : calls(op)) n += c.error != 0 ? 1 : 0;
    return n;
  }

  int openPath(const char* path, int flags, mode_t mode) override {
    if (int e = enter(Op::Open, path, flags)) return fail(e);
    return ForwardingFiles::openPath(path, flags, mode);
  }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    if (int e = enter(Op::Open, name, flags)) return fail(e);
    return ForwardingFiles::openAt(dir, name, flags, mode);
  }
  DIR* openFolder(const char* path) override {
    if (int e = enter(Op::OpenFolder, path, 0)) {
      errno = e;
      return nullptr;
    }
    return ForwardingFiles::openFolder(path);
  }
  int makeFolderAt(int dir, const char* name, mode_t mode) override {
    if (int e = enter(Op::MakeFolder, name, 0)) return fail(e);
    return ForwardingFiles::makeFolderAt(dir, name, mode);
  }
  int statPath(const char* path, struct stat* st, bool follow) override {
    if (int e = enter(Op::Stat, path, follow ? 0 : AT_SYMLINK_NOFOLLOW)) return fail(e);
    if (!follow && folding()) {
      return owned(numbered(FoldingLookup(AT_FDCWD, path, st), AT_FDCWD, path, st), st);
    }
    return owned(ForwardingFiles::statPath(path, st, follow), st);
  }
  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    if (int e = enter(Op::Stat, name, flags)) return fail(e);
    if ((flags & AT_SYMLINK_NOFOLLOW) && folding()) {
      return owned(numbered(FoldingLookup(dir, name, st), dir, name, st), st);
    }
    return owned(ForwardingFiles::statAt(dir, name, st, flags), st);
  }
  int renameAt(int fromDir, const char* from, int toDir, const char* to) override {
    if (int e = enter(Op::Rename, to, 0)) return fail(e);
    return ForwardingFiles::renameAt(fromDir, from, toDir, to);
  }
  int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    if (int e = enter(Op::Rename, to, flags)) return fail(e);
    return ForwardingFiles::renameAt2(fromDir, from, toDir, to, flags);
  }
  int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    if (int e = enter(Op::Link, to, flags)) return fail(e);
    return ForwardingFiles::linkAt(fromDir, from, toDir, to, flags);
  }
  int unlinkAt(int dir, const char* name, int flags) override {
    if (int e = enter(Op::Unlink, name, flags)) return fail(e);
    return ForwardingFiles::unlinkAt(dir, name, flags);
  }
  int renamePath(const char* from, const char* to) override {
    if (int e = enter(Op::RenamePath, to, 0)) return fail(e);
    return ForwardingFiles::renamePath(from, to);
  }
  int linkPath(const char* from, const char* to) override {
    if (int e = enter(Op::Link, to, 0)) return fail(e);
    return ForwardingFiles::linkPath(from, to);
  }
  int unlinkPath(const char* path) override {
    if (int e = enter(Op::Unlink, path, 0)) return fail(e);
    return ForwardingFiles::unlinkPath(path);
  }
  int removeFolderPath(const char* path) override {
    if (int e = enter(Op::Unlink, path, AT_REMOVEDIR)) return fail(e);
    return ForwardingFiles::removeFolderPath(path);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (int e = enter(Op::StreamWrite, "", 0)) return fail(e);
    return ForwardingFiles::write(fd, data, size);
  }
  ssize_t read(int fd, void* data, size_t size) override {
    if (int e = enter(Op::Read, "", 0)) return fail(e);
    return ForwardingFiles::read(fd, data, size);
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    if (int e = enter(Op::Read, "", 0)) return fail(e);
    return ForwardingFiles::readAt(fd, data, size, offset);
  }
  ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
    if (int e = enter(Op::Write, "", 0)) return fail(e);
    return ForwardingFiles::writeAt(fd, data, size, offset);
  }
  ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t size) override {
    if (int e = enter(Op::CopyRange, "", 0)) return fail(e);
    return ForwardingFiles::copyRange(from, fromOffset, to, toOffset, size);
  }
  int truncate(int fd, int64_t size) override {
    if (int e = enter(Op::Truncate, "", 0)) return fail(e);
    return ForwardingFiles::truncate(fd, size);
  }
  int allocate(int fd, int mode, int64_t offset, int64_t size) override {
    if (int e = enter(Op::Allocate, "", static_cast<unsigned>(mode))) return fail(e);
    return ForwardingFiles::allocate(fd, mode, offset, size);
  }
  int sync(int fd) override {
    if (int e = enter(Op::Sync, "", 0, isFolder(fd))) return fail(e);
    return ForwardingFiles::sync(fd);
  }
  int syncData(int fd) override {
    if (int e = enter(Op::SyncData, "", 0, isFolder(fd))) return fail(e);
    return ForwardingFiles::syncData(fd);
  }
  int changeMode(int fd, mode_t mode) override {
    if (int e = enter(Op::ChangeMode, "", mode)) return fail(e);
    return ForwardingFiles::changeMode(fd, mode);
  }
  int changeOwner(int fd, uid_t uid, gid_t gid) override {
    if (int e = enter(Op::ChangeOwner, "", 0, false, uid, gid)) return fail(e);
    if (pretending()) return 0;
    return ForwardingFiles::changeOwner(fd, uid, gid);
  }

 private:
  struct Rule {
    int nth;
    int error;
    bool onward;
  };

  static int fail(int error) {
    errno = error;
    return -1;
  }
  static bool isFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  }
  // `rc` of a look that filled `st`, the owner pretended.
  int owned(int rc, struct stat* st) const {
    std::lock_guard<std::mutex> hold(mu_);
    if (rc == 0 && pretend_ && S_ISREG(st->st_mode)) {
      st->st_uid = uid_;
      st->st_gid = gid_;
    }
    return rc;
  }
  // `rc` of a folded look at `name` in `dir`: a name spelled otherwise
  // than the entry it found gets a number of its spelling.
  int numbered(int rc, int dir, std::string_view name, struct stat* st) const {
    std::lock_guard<std::mutex> hold(mu_);
    struct stat exact {};
    if (rc == 0 && numbering_ && !S_ISDIR(st->st_mode) &&
        (::fstatat(dir, std::string(name).c_str(), &exact, AT_SYMLINK_NOFOLLOW) != 0 ||
         exact.st_ino != st->st_ino)) {
      const size_t slash = name.rfind('/');
      const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
      st->st_ino = static_cast<ino_t>((std::hash<std::string_view>{}(leaf) >> 8) | (uint64_t{1} << 56));
    }
    return rc;
  }
  bool pretending() const {
    std::lock_guard<std::mutex> hold(mu_);
    return pretend_;
  }
  bool folding() const {
    std::lock_guard<std::mutex> hold(mu_);
    return folding_;
  }
  void addRule(Op op, int nth, int error, bool onward) {
    std::lock_guard<std::mutex> hold(mu_);
    rules_[op].push_back({seen_[op] + nth, error, onward});
  }
  // Journals the call; the error a rule fails it with, else 0.
  int enter(Op op, std::string_view name, unsigned flags, bool folder = false, uid_t uid = 0, gid_t gid = 0) {
    std::lock_guard<std::mutex> hold(mu_);
    const int count = ++seen_[op];
    int error = 0;
    for (const Rule& r : rules_[op]) {
      if (count == r.nth || (r.onward && count > r.nth)) error = r.error;
    }
    const size_t slash = name.rfind('/');
    calls_.push_back({op, std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)), flags,
                      folder, error, uid, gid});
    return error;
  }

  mutable std::mutex mu_;
  bool folding_ = false;
  bool numbering_ = false;
  bool pretend_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::map<Op, int> seen_;
  std::map<Op, std::vector<Rule>> rules_;
  std::vector<Call> calls_;
};

}  // namespace testsupport
