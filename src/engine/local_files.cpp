// The system's local files: each call is the one system call it stands for.
#include "engine/local_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <random>

#include "assist/files.h"
#include "assist/gofmt.h"

namespace engine {

using assist::Error;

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
  ssize_t readLink(const char* path, char* buffer, size_t size) override {
    return ::readlink(path, buffer, size);
  }
  int renamePath(const char* from, const char* to) override { return ::rename(from, to); }
  int linkPath(const char* from, const char* to) override { return ::link(from, to); }
  int unlinkPath(const char* path) override { return ::unlink(path); }
  int removeFolderPath(const char* path) override { return ::rmdir(path); }

  ssize_t writeAt(int fd, const void* data, size_t size, int64_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  ssize_t readAt(int fd, void* data, size_t size, int64_t offset) override {
    return ::pread(fd, data, size, offset);
  }
  ssize_t read(int fd, void* data, size_t size) override { return ::read(fd, data, size); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  off_t seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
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
  int changeTimes(int fd, const struct timespec times[2]) override { return ::futimens(fd, times); }
  int lock(int fd, int operation) override { return ::flock(fd, operation); }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

LocalFiles& systemFiles() {
  static SystemFiles files;
  return files;
}

assist::Result<assist::File> openFile(LocalFiles& files, const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = files.openPath(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return assist::MakeOsError("open", path, errno);
  return assist::File(fd, path);
}

assist::Error writeAll(LocalFiles& files, int fd, const char* data, size_t size, const std::string& name) {
  while (size > 0) {
    const ssize_t n = files.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return assist::MakeOsError("write", name, errno);
    }
    if (n == 0) return assist::MakeOsError("write", name, EIO);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

assist::Result<size_t> readSome(LocalFiles& files, int fd, char* buffer, size_t size,
                                const std::string& name) {
  for (;;) {
    const ssize_t n = files.read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return assist::MakeOsError("read", name, errno);
  }
}

assist::LinkCalls linkCalls(LocalFiles& files) {
  return assist::LinkCalls{
      [&files](const char* path, struct stat* st) { return files.statPath(path, st, false); },
      [&files](const char* path, char* buffer, size_t size) { return files.readLink(path, buffer, size); }};
}

assist::Result<std::string> resolveLinkTarget(LocalFiles& files, const std::string& path) {
  return assist::ResolveLinkTarget(path, linkCalls(files));
}

namespace {

// Rewrites the file itself: every byte written from the start, the rest cut
// off, synced. Not proof against a kill midway, so only a fallback.
assist::Error rewriteInPlace(LocalFiles& files, const std::string& path, std::string_view content) {
  auto file = openFile(files, path, O_WRONLY | O_NOFOLLOW, 0);
  if (!file.ok()) return file.error();
  if (files.seek(file->fd(), 0, SEEK_SET) < 0) return assist::MakeOsError("seek", path, errno);
  assist::Error err = writeAll(files, file->fd(), content.data(), content.size(), path);
  if (!err && files.truncate(file->fd(), static_cast<off_t>(content.size())) != 0) {
    err = assist::MakeOsError("truncate", path, errno);
  }
  if (!err && files.sync(file->fd()) != 0) err = assist::MakeOsError("sync", path, errno);
  if (assist::Error closeErr = file->Close(); !err) err = closeErr;
  return err;
}

assist::Error syncFolder(LocalFiles& files, const std::string& folder) {
  const int fd = files.openPath(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return assist::MakeOsError("open", folder, errno);
  assist::Error err;
  if (files.sync(fd) != 0 && errno != EINVAL) err = assist::MakeOsError("sync", folder, errno);
  files.close(fd);
  return err;
}

}  // namespace

assist::Error writeFileAtomic(LocalFiles& files, const std::string& path, std::string_view content,
                              const assist::WriteOptions& options) {
  using assist::Error;
  std::string target = path;
  if (options.followLinks) {
    auto resolved = resolveLinkTarget(files, path);
    if (!resolved.ok()) return resolved.error();
    target = *resolved;
  }
  struct stat existing;
  bool exists = false;
  if (files.statPath(target.c_str(), &existing, false) == 0) {
    if (!S_ISREG(existing.st_mode))
      return Error::New(assist::Sprintf("write %s: not a regular file", target));
    exists = true;
  } else if (errno != ENOENT) {
    return assist::MakeOsError("lstat", target, errno);
  }

  const std::string folder = assist::DirName(target);
  const std::string base = assist::BaseName(target);
  static thread_local std::mt19937_64 random(std::random_device{}());
  assist::File file;
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = assist::JoinPath(
        folder, assist::Sprintf("%s%d-%x", assist::TemporaryNamePrefix(base), static_cast<int>(::getpid()),
                                static_cast<uint64_t>(random() & 0xffffffffu)));
    if (!assist::AddOwnTemporary(temp)) return Error::New(assist::Sprintf("write %s: interrupted", target));
    auto opened = openFile(files, temp, O_WRONLY | O_CREAT | O_EXCL,
                           exists && !options.forceMode ? 0600 : options.mode);
    if (opened.ok()) {
      file = std::move(opened).value();
      break;
    }
    assist::ForgetOwnTemporary(temp);
    const int code = assist::ErrnoOf(opened.error());
    if (exists && options.inPlaceFallback && !options.forceMode &&
        (code == EACCES || code == EPERM || code == EROFS)) {
      return rewriteInPlace(files, target, content);
    }
    if (code != EEXIST || attempt >= 100) return opened.error();
  }
  auto discard = [&files, &temp] {
    files.unlinkPath(temp.c_str());
    assist::ForgetOwnTemporary(temp);
  };
  if (exists && !options.forceMode) {
    // The new file takes the old one's owner, group and mode. When the owner
    // cannot be given (a file of another account), the file is rewritten in
    // place, which keeps them.
    bool sameOwner = true;
    if (files.changeOwner(file.fd(), existing.st_uid, existing.st_gid) != 0) {
      struct stat mine;
      sameOwner = files.statOf(file.fd(), &mine) == 0 && mine.st_uid == existing.st_uid &&
                  mine.st_gid == existing.st_gid;
    }
    if (!sameOwner) {
      file.Close();
      discard();
      return rewriteInPlace(files, target, content);
    }
    if (files.changeMode(file.fd(), existing.st_mode & 07777) != 0) {
      const Error err = assist::MakeOsError("chmod", temp, errno);
      file.Close();
      discard();
      return err;
    }
  }
  Error err = writeAll(files, file.fd(), content.data(), content.size(), temp);
  if (!err && files.sync(file.fd()) != 0) err = assist::MakeOsError("sync", temp, errno);
  if (Error closeErr = file.Close(); !err) err = closeErr;
  if (!err) {
    auto hold = assist::HoldOwnTemporaries();
    if (files.renamePath(temp.c_str(), target.c_str()) != 0) {
      err = assist::MakeOsError("rename", temp, errno);
    } else {
      assist::ForgetOwnTemporary(temp);
    }
  }
  if (err) {
    discard();
    return err;
  }
  return syncFolder(files, folder);
}

}  // namespace engine
