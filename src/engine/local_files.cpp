// The system's local files: each call is the one system call it stands for.
#include "engine/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "assist/files.h"

namespace engine {

namespace {

class SystemFiles final : public LocalFiles {
 public:
  int openPath(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return ::openat(dir, name, flags, mode);
  }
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
  int fileSystemOf(int fd, struct statvfs* fs) override { return ::fstatvfs(fd, fs); }
  int forEachName(int dir, const char* folder, const std::function<bool(const char*)>& each) override {
    const int fd = ::openat(dir, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* entries = ::fdopendir(fd);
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

  ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    return ::pread(fd, data, size, offset);
  }
  ssize_t read(int fd, void* data, size_t size) override { return ::read(fd, data, size); }
  ssize_t copyRange(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t size) override {
    return ::copy_file_range(from, fromOffset, to, toOffset, size, 0);
  }

  int truncate(int fd, int64_t size) override { return ::ftruncate(fd, size); }
  int allocate(int fd, int mode, int64_t offset, int64_t size) override {
    return ::fallocate(fd, mode, offset, size);
  }
  int startWriteback(int fd, int64_t offset, int64_t size) override {
    return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
  }
  int sync(int fd) override { return ::fsync(fd); }
  int syncData(int fd) override { return ::fdatasync(fd); }
  int changeMode(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int changeOwner(int fd, uid_t uid, gid_t gid) override { return ::fchown(fd, uid, gid); }
};

}  // namespace

LocalFiles& systemFiles() {
  static SystemFiles files;
  return files;
}

}  // namespace engine
