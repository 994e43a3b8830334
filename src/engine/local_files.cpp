// The system's local files: each call is the one system call it stands for.
#include "engine/local_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "assist/files.h"
#include "assist/gofmt.h"

namespace engine {

using assist::Error;

namespace {

// Whether a relative path has a ".." element: it never names a folder
// below, even one it comes back to.
bool climbs(const std::string& path) {
  // "a/../b" is caught by the search for "/../" and "a/.." by its ending, while a name such as
  // "..a" passes as an ordinary element.
  return path == ".." || path.starts_with("../") || path.ends_with("/..") ||
         path.find("/../") != std::string::npos;
}

}  // namespace

int LocalFiles::inodeFlags(int fd, int* flags) {
  return ::ioctl(fd, FS_IOC_GETFLAGS, flags);
}

bool LocalFiles::mayFoldNames(int fd, const struct statfs& fs) {
  // The type of f_type differs between architectures and may be signed; cutting it to 32 bits
  // keeps a magic number with its top bit set, as that of btrfs, from being sign-extended and
  // missing its case.
  switch (static_cast<uint64_t>(fs.f_type) & 0xffffffffU) {
    case BTRFS_SUPER_MAGIC:
      return false;
    case EXT4_SUPER_MAGIC:
      // A casefold folder needs the kernel's casefold (and its feature on
      // the file system, which no call tells; each folder says so then).
      return ::access("/sys/fs/ext4/features/casefold", F_OK) == 0;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: {
      // tmpfs folds only where mounted with casefold: its mount options
      // say so.
      struct stat st {};
      // Whatever cannot be found out counts as folding: a failed stat, an unreadable mount table,
      // or a device with no line in it.
      if (statOf(fd, &st) != 0) return true;
      FILE* mounts = ::fopen("/proc/self/mountinfo", "re");
      if (!mounts) return true;
      // The spaces on both sides make the match whole: " 0:4 " does not match a line for device
      // 0:45.
      const std::string device = assist::Sprintf(" %d:%d ", major(st.st_dev), minor(st.st_dev));
      bool folds = true;
      char* line = nullptr;
      size_t size = 0;
      while (::getline(&line, &size, mounts) > 0) {
        const std::string text(line);
        if (text.find(device) == std::string::npos) continue;
        folds = text.find("casefold") != std::string::npos;
        break;
      }
      ::free(line);
      ::fclose(mounts);
      return folds;
    }
    // A file system not named above is taken to fold names.
    default:
      return true;
  }
}

int LocalFiles::openFolderBelow(int dir, const std::string& path) {
  // Refused before anything is opened, with the error openat2 gives for a path that leaves its
  // folder.
  if (climbs(path)) {
    errno = EXDEV;
    return -1;
  }
  // The walk closes each folder it leaves, so it starts from a duplicate and the caller's `dir`
  // stays open. An empty path returns that duplicate.
  int fd = duplicate(dir);
  for (size_t pos = 0; fd >= 0 && pos < path.size();) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(pos, slash - pos);
    pos = slash + 1;
    // Doubled and trailing slashes give empty names: "a//b/" opens the same folder as "a/b".
    if (name.empty()) continue;
    // One element at a time, each relative to the folder just opened: for "a/b", "a" is opened
    // below the duplicate, then "b" below "a". O_NOFOLLOW covers the last element of a path only,
    // so opening single names makes it refuse a link at every level.
    const int next = openAt(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // close() may change errno, and the caller needs the one of the failed open. After a failure
    // `fd` becomes -1, which ends the loop.
    const int failed = errno;
    close(fd);
    errno = failed;
    fd = next;
  }
  return fd;
}

namespace {

// Holds no state of its own, so one object serves every caller. The plain forwards keep the system
// call's return value and leave errno for the caller to read.
class SystemFiles final : public LocalFiles {
 public:
  int openPath(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return ::openat(dir, name, flags, mode);
  }
  // Sets close-on-exec in the same step, which dup() would not. The duplicate shares its file
  // position with the original.
  int duplicate(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  int makeFolderAt(int dir, const char* name, mode_t mode) override { return ::mkdirat(dir, name, mode); }
  assist::Error makeFolders(const std::string& path, mode_t mode) override {
    return assist::MkdirAll(path, mode);
  }

  int statPath(const char* path, struct stat* st, bool follow) override {
    return follow ? ::stat(path, st) : ::lstat(path, st);
  }
  int statAt(int dir, const char* name, struct stat* st, int flags) override {
    return ::fstatat(dir, name, st, flags);
  }
  int statOf(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int statFreshAt(int dir, const char* name, struct stat* st) override {
    struct statx sx {};
    // AT_STATX_FORCE_SYNC asks a network or FUSE file system to fetch the attributes anew instead
    // of answering from its cache. A link is looked at itself, not followed.
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) return -1;
    *st = {};
    // statx gives the device in two halves; joined again, the number compares with the st_dev of
    // the other stat calls. Fields not set here, such as st_rdev and st_blocks, stay 0.
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    st->st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
    st->st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
    return 0;
  }
  int fileSystemOf(int fd, struct statvfs* fs) override { return ::fstatvfs(fd, fs); }
  int fileSystemKindOf(int fd, struct statfs* fs) override { return ::fstatfs(fd, fs); }
  int forEachName(int dir, const char* folder, const std::function<bool(const char*)>& each) override {
    const int fd = ::openat(dir, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* entries = ::fdopendir(fd);
    // Once fdopendir succeeds the stream owns `fd` and closedir closes it; until then it has to be
    // closed here.
    if (!entries) {
      ::close(fd);
      return -1;
    }
    while (const dirent* e = ::readdir(entries)) {
      if (!each(e->d_name)) break;
    }
    ::closedir(entries);
    return 0;
  }

  // The position stays with the open folder between calls, so it is set back to the start first;
  // otherwise a second pass would go on where the last one ended. The descriptor stays open and
  // the caller's.
  int forEachNameOf(int fd, const std::function<bool(const char*)>& each) override {
    // getdents64(2) on the descriptor itself: no second open of the folder
    // (a round trip to a FUSE daemon) nor a stream around it.
    if (::lseek(fd, 0, SEEK_SET) != 0) return -1;
    // The records are read in place as dirent64, which holds 64-bit fields, hence the alignment.
    alignas(8) char buffer[8192];
    for (;;) {
      // Returns the bytes filled with whole records, or 0 at the end of the folder.
      const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      for (long at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
        if (!each(e->d_name)) return 0;
        // Records differ in length with their names: one of 24 bytes at offset 0 puts the next at
        // 24.
        at += e->d_reclen;
      }
    }
  }
  int openFolderBelow(int dir, const std::string& path) override {
    // openat2 would fail on an empty path, where the walk returns a duplicate, and RESOLVE_BENEATH
    // would accept a ".." that stays below `dir`. Sending both to the walk gives one answer
    // whichever way is used.
    if (path.empty() || climbs(path)) return LocalFiles::openFolderBelow(dir, path);
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // Applies to every element of the path, so a single call refuses links on the way as the walk
    // does.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    // Errors such as ENOENT or ELOOP are the answer itself and are returned as they are.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EAGAIN)) return static_cast<int>(fd);
    // Older kernels, filters that refuse the call, a rename race on the way.
    return LocalFiles::openFolderBelow(dir, path);
  }

  // A false from `each` ends the listing early and still returns 0, so the caller has to remember
  // that it stopped.
  int forEachNameAt(const char* path, const std::function<bool(const char*)>& each) override {
    DIR* entries = ::opendir(path);
    if (!entries) return -1;
    while (const dirent* e = ::readdir(entries)) {
      if (!each(e->d_name)) break;
    }
    ::closedir(entries);
    return 0;
  }

  DIR* openFolder(const char* path) override { return ::opendir(path); }
  dirent* readFolder(DIR* folder) override { return ::readdir(folder); }
  int closeFolder(DIR* folder) override { return ::closedir(folder); }
  // With a null buffer realpath allocates the result, which the caller releases with free().
  char* realPath(const char* path) override { return ::realpath(path, nullptr); }

  int renameAt(int fromDir, const char* from, int toDir, const char* to) override {
    return ::renameat(fromDir, from, toDir, to);
  }
  int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    return ::renameat2(fromDir, from, toDir, to, flags);
  }
  int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    return ::linkat(fromDir, from, toDir, to, flags);
  }
  int unlinkAt(int dir, const char* name, int flags) override { return ::unlinkat(dir, name, flags); }
  // readlink adds no terminating zero and cuts a longer target without an error; a result equal to
  // `size` may be a cut one.
  ssize_t readLink(const char* path, char* buffer, size_t size) override {
    return ::readlink(path, buffer, size);
  }
  int renamePath(const char* from, const char* to) override { return ::rename(from, to); }
  int linkPath(const char* from, const char* to) override { return ::link(from, to); }
  int unlinkPath(const char* path) override { return ::unlink(path); }
  int removeFolderPath(const char* path) override { return ::rmdir(path); }

  // Leaves the file position alone, so parts of one file can be written through a shared
  // descriptor. It may write less than `size`.
  ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    return ::pread(fd, data, size, offset);
  }
  ssize_t read(int fd, void* data, size_t size) override { return ::read(fd, data, size); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  off_t seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  // Given offsets are moved on by the bytes copied, and the file positions stay; a null offset
  // uses and moves the position instead. Fewer bytes than asked may be copied.
  ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t size) override {
    return ::copy_file_range(from, fromOffset, to, toOffset, size, 0);
  }

  int truncate(int fd, int64_t size) override { return ::ftruncate(fd, size); }
  int allocate(int fd, int mode, int64_t offset, int64_t size) override {
    return ::fallocate(fd, mode, offset, size);
  }
  // Starts writing dirty pages out without waiting for them to finish, and writes no metadata, so
  // it does not replace sync() or syncData().
  int startWriteback(int fd, int64_t offset, int64_t size) override {
    return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
  }
  int sync(int fd) override { return ::fsync(fd); }
  // Leaves out metadata that reading the data back does not need, such as the modification time.
  int syncData(int fd) override { return ::fdatasync(fd); }
  int changeMode(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int changeOwner(int fd, uid_t uid, gid_t gid) override { return ::fchown(fd, uid, gid); }
  int changeTimes(int fd, const struct timespec times[2]) override { return ::futimens(fd, times); }
  // The lock belongs to the open file, not to the descriptor number: a duplicate shares it.
  int lock(int fd, int operation) override { return ::flock(fd, operation); }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

LocalFiles& systemFiles() {
  // Built at the first call, and by one thread only, so it is ready even for initializers of other
  // statics.
  static SystemFiles files;
  return files;
}

assist::Result<assist::File> openFile(LocalFiles& files, const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // An open interrupted by a signal is tried again; close-on-exec is added whatever flags the
    // caller passes.
    fd = files.openPath(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return assist::MakeOsError("open", path, errno);
  return assist::File(fd, path);
}

// Writes on after short writes: if 4 of 10 bytes are taken, the next call gets the 6 from data +
// 4. With size 0 it makes no call and succeeds. After an error, the bytes written before it stay
// written.
assist::Error writeAll(LocalFiles& files, int fd, const char* data, size_t size, const std::string& name) {
  while (size > 0) {
    const ssize_t n = files.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return assist::MakeOsError("write", name, errno);
    }
    // A write that takes nothing would repeat forever, so it ends as an I/O error.
    if (n == 0) return assist::MakeOsError("write", name, EIO);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Returns after the first read that succeeds, which may fill less than `size`; 0 means the end of
// the file when `size` is not 0.
assist::Result<size_t> readSome(LocalFiles& files, int fd, char* buffer, size_t size,
                                const std::string& name) {
  for (;;) {
    const ssize_t n = files.read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return assist::MakeOsError("read", name, errno);
  }
}

// The calls keep a reference to `files`, which must outlive them. The stat does not follow links,
// so a link is seen as one.
assist::LinkCalls linkCalls(LocalFiles& files) {
  return assist::LinkCalls{
      [&files](const char* path, struct stat* st) { return files.statPath(path, st, false); },
      [&files](const char* path, char* buffer, size_t size) { return files.readLink(path, buffer, size); }};
}

assist::Result<std::string> resolveLinkTarget(LocalFiles& files, const std::string& path) {
  return assist::ResolveLinkTarget(path, linkCalls(files));
}

assist::Error writeFileAtomic(LocalFiles& files, const std::string& path, std::string_view content,
                              const assist::WriteOptions& options) {
  // Filled by position: the order must stay that of RewriteCalls. Sync and close, for one, take
  // and return the same types, so swapping them would still compile.
  const assist::RewriteCalls calls{
      linkCalls(files),
      [&files](const char* p, int flags, mode_t mode) { return files.openPath(p, flags, mode); },
      [&files](int fd, const void* data, size_t size) { return files.write(fd, data, size); },
      [&files](int fd, off_t offset, int whence) { return files.seek(fd, offset, whence); },
      [&files](int fd, off_t size) { return files.truncate(fd, size); },
      [&files](int fd) { return files.sync(fd); },
      [&files](int fd, uid_t uid, gid_t gid) { return files.changeOwner(fd, uid, gid); },
      [&files](int fd, struct stat* st) { return files.statOf(fd, st); },
      [&files](int fd, mode_t mode) { return files.changeMode(fd, mode); },
      [&files](const char* from, const char* to) { return files.renamePath(from, to); },
      [&files](const char* p) { return files.unlinkPath(p); },
      [&files](int fd) { return files.close(fd); }};
  return assist::WriteFileAtomic(path, content, options, calls);
}

}  // namespace engine
