// The engine's work on local files, behind one interface: the run hands the
// drivers a LocalFiles (TransferRun::files), and a test hands the run one of
// its own that fails a write with a full disk, a rename, a sync, or folds
// names as a case-insensitive folder does, as any user and without a mount.
//
// Each call stands for one system call, takes its arguments and answers as
// it does (-1, or a negative count, with errno set), so that the steps that
// keep a download safe stay visible where they are taken: no link followed
// (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW, the *at calls on folders held open),
// temporary files made with O_EXCL, the file and its folder synced before
// the file is booked. The system's implementation (systemFiles) makes
// exactly that call and nothing else. Descriptors are the system's own: an
// implementation that wraps another hands them through, and they are closed
// as any other (assist::File).
//
//   LocalFiles& files = run.files();
//   const int fd = files.openAt(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
//   if (fd < 0) return assist::MakeOsError("open", path, errno);
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "assist/files.h"

namespace engine {

class LocalFiles {
 public:
  virtual ~LocalFiles() = default;

  // open(2) of a path; openat(2) of `name` in the folder `dir`.
  virtual int openPath(const char* path, int flags, mode_t mode) = 0;
  virtual int openAt(int dir, const char* name, int flags, mode_t mode) = 0;
  // A second descriptor of `fd` (fcntl(2) F_DUPFD_CLOEXEC).
  virtual int duplicate(int fd) = 0;
  // mkdirat(2); a path and the folders above it (assist::MkdirAll).
  virtual int makeFolderAt(int dir, const char* name, mode_t mode) = 0;
  virtual assist::Error makeFolders(const std::string& path, mode_t mode) = 0;

  // stat(2), or lstat(2) when not `follow`; fstatat(2); fstat(2); fstatvfs(2).
  virtual int statPath(const char* path, struct stat* st, bool follow) = 0;
  virtual int statAt(int dir, const char* name, struct stat* st, int flags) = 0;
  virtual int statOf(int fd, struct stat* st) = 0;
  // fstatat(2) of `name` in `dir` without following a link, its attributes
  // asked of the file system itself rather than a cache of them (a FUSE
  // mount keeps one for each name of an entry, which goes stale apart from
  // the others): statx(2) with AT_STATX_FORCE_SYNC. By default statAt.
  virtual int statFreshAt(int dir, const char* name, struct stat* st) {
    return statAt(dir, name, st, AT_SYMLINK_NOFOLLOW);
  }
  virtual int fileSystemOf(int fd, struct statvfs* fs) = 0;
  // fstatfs(2): its f_type names the kind of file system.
  virtual int fileSystemKindOf(int fd, struct statfs* fs) = 0;
  // ioctl(2) FS_IOC_GETFLAGS of `fd`: its inode flags (FS_CASEFOLD_FL: a
  // folder that folds the case of the names in it). By default the
  // system's call on the descriptor.
  virtual int inodeFlags(int fd, int* flags);
  // Whether any folder of the file system of the open folder `fd` (`fs` its
  // fstatfs(2)) may take two names for one entry. False only where the
  // file system can tell that none does: tmpfs and ramfs mounted without
  // casefold, ext2/3/4 where the kernel has no casefold, btrfs. By default
  // the system's answer, read once by the caller for each device.
  virtual bool mayFoldNames(int fd, const struct statfs& fs);
  // Calls `each` with the name of every entry of the folder `folder` below
  // `dir` (openat(2) O_DIRECTORY, readdir(3)) until it answers false; -1
  // when the folder cannot be read.
  virtual int forEachName(int dir, const char* folder, const std::function<bool(const char*)>& each) = 0;
  // The same of the folder at `path` (opendir(3), readdir(3)).
  virtual int forEachNameAt(const char* path, const std::function<bool(const char*)>& each) = 0;
  // The same of the open folder `fd` itself, from its first entry, leaving
  // `fd` open (by default, as forEachName of "." below it; the system's
  // reads `fd` itself, moving its offset, without opening it again).
  virtual int forEachNameOf(int fd, const std::function<bool(const char*)>& each) {
    return forEachName(fd, ".", each);
  }
  // The folder `path` (relative, "/"-separated) below the open folder `dir`,
  // opened (O_DIRECTORY) without following a link on the way nor leaving
  // `dir`; -1 with errno. By default one element at a time (openAt with
  // O_NOFOLLOW); the system's in one call where the kernel can.
  virtual int openFolderBelow(int dir, const std::string& path);
  // opendir(3), readdir(3), closedir(3), one call each, for a reader that
  // tells a failed read of the folder (null with errno set) from its end.
  virtual DIR* openFolder(const char* path) = 0;
  virtual dirent* readFolder(DIR* folder) = 0;
  virtual int closeFolder(DIR* folder) = 0;
  // realpath(3) into a buffer it allocates (freed with free(3)).
  virtual char* realPath(const char* path) = 0;

  // renameat(2); renameat2(2) with `flags`; linkat(2); unlinkat(2).
  virtual int renameAt(int fromDir, const char* from, int toDir, const char* to) = 0;
  virtual int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) = 0;
  virtual int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) = 0;
  virtual int unlinkAt(int dir, const char* name, int flags) = 0;
  // readlink(2).
  virtual ssize_t readLink(const char* path, char* buffer, size_t size) = 0;
  // rename(2), link(2), unlink(2), rmdir(2) of paths.
  virtual int renamePath(const char* from, const char* to) = 0;
  virtual int linkPath(const char* from, const char* to) = 0;
  virtual int unlinkPath(const char* path) = 0;
  virtual int removeFolderPath(const char* path) = 0;

  // pwrite(2), pread(2), read(2), copy_file_range(2): one call each, no
  // copy of the data (the download bodies' path).
  virtual ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) = 0;
  virtual ssize_t readAt(int fd, void* data, size_t size, int64_t offset) = 0;
  virtual ssize_t read(int fd, void* data, size_t size) = 0;
  // write(2) at the file's offset; lseek(2).
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual off_t seek(int fd, off_t offset, int whence) = 0;
  virtual ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t size) = 0;

  // ftruncate(2); fallocate(2) with `mode`; sync_file_range(2) of
  // SYNC_FILE_RANGE_WRITE.
  virtual int truncate(int fd, int64_t size) = 0;
  virtual int allocate(int fd, int mode, int64_t offset, int64_t size) = 0;
  virtual int startWriteback(int fd, int64_t offset, int64_t size) = 0;
  // fsync(2), fdatasync(2).
  virtual int sync(int fd) = 0;
  virtual int syncData(int fd) = 0;
  // fchmod(2), fchown(2).
  virtual int changeMode(int fd, mode_t mode) = 0;
  virtual int changeOwner(int fd, uid_t uid, gid_t gid) = 0;
  // futimens(2); flock(2).
  virtual int changeTimes(int fd, const struct timespec times[2]) = 0;
  virtual int lock(int fd, int operation) = 0;
  // close(2) of a descriptor these files opened.
  virtual int close(int fd) = 0;
};

// The system's local files: every call is the system call it names.
LocalFiles& systemFiles();

// assist::OpenFile, assist::WriteAll and assist::FdReader::Read on `files`:
// the same calls (open adds O_CLOEXEC), retried on EINTR, failing with the
// same errors ("open <path>", "write <name>", "read <name>").
assist::Result<assist::File> openFile(LocalFiles& files, const std::string& path, int flags, mode_t mode);
assist::Error writeAll(LocalFiles& files, int fd, const char* data, size_t size, const std::string& name);
assist::Result<size_t> readSome(LocalFiles& files, int fd, char* buffer, size_t size,
                                const std::string& name);
// The lstat(2) and readlink(2) of `files`, for the walks along links
// (assist::GetRealPath, assist::ResolveLinkTarget). `files` outlives them.
assist::LinkCalls linkCalls(LocalFiles& files);
// assist::ResolveLinkTarget on `files`: the end of a chain of symbolic links.
assist::Result<std::string> resolveLinkTarget(LocalFiles& files, const std::string& path);
// assist::WriteFileAtomic on `files`: a temporary file of our own beside
// the file, written, synced and renamed over it, then the folder synced.
assist::Error writeFileAtomic(LocalFiles& files, const std::string& path, std::string_view content,
                              const assist::WriteOptions& options);

}  // namespace engine
