// The download of one object: the per-object driver, the one-request
// download and the resumable download in byte ranges.
#include "engine/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/log.h"
#include "assist/text.h"
#include "assist/wildcard.h"
#include "concurrent/pool.h"
#include "engine/checkpoint.h"
#include "engine/console.h"
#include "engine/download_checkpoint.h"
#include "engine/engine_util.h"
#include "engine/job.h"
#include "engine/object_meta.h"
#include "engine/part_plan.h"
#include "engine/parts.h"
#include "engine/range_fetch.h"
#include "engine/range_reply.h"
#include "engine/retry.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "engine/values.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace command {

namespace {

constexpr char kTempSuffix[] = ".zek.temp";
// Body bytes are copied in pieces of this size (the transport's receive
// buffer) straight into the file.
constexpr size_t kCopyBuffer = 512 * 1024;
// How much of a part is written before its writing to the disk is started.
constexpr int64_t kWritebackStep = 8 << 20;

Error osError(const std::string& op, const std::string& path, int code) {
  return assist::MakeOsError(op, path, code);
}

// The copy buffer of this thread: workers are few and long-lived.
char* copyBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  return buffer.get();
}

// The process's file-creation mask, read without changing it.
mode_t processUmask() {
  static const mode_t mask = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// Waits until the limiter grants `n` bytes (never more than its capacity at
// once).
void throttle(ratelimit::RateLimiter* limiter, int64_t n) {
  if (!limiter) return;
  while (n > 0) {
    const int64_t take = std::min<int64_t>(n, std::max<int64_t>(limiter->capacity(), 1));
    int64_t wait = 0;
    while ((wait = limiter->Acquire(take)) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    n -= take;
  }
}

// The largest read that the limiter can grant at once.
size_t readSize(ratelimit::RateLimiter* limiter) {
  if (!limiter) return kCopyBuffer;
  return static_cast<size_t>(std::clamp<int64_t>(limiter->capacity(), 1, kCopyBuffer));
}

void countProgress(progress::SingleBarChan* bar, int64_t n) {
  if (bar) bar->Send64(n);
  progress::AddEffectiveStream(n);
  progress::AddFinishedStream(n);
}

// Whether the service refused a condition of the request (412): the
// object changed since it was planned.
bool isPreconditionFailed(const Error& err) {
  return serviceStatus(err) == 412;
}

Error sourceChangedError(const std::string& bucket, const std::string& key) {
  if (bucket.empty()) return Error::New(assist::Sprintf("Source object [%s] changed", key));
  return Error::New(assist::Sprintf("Source object [%s] in the bucket [%s] changed", key, bucket));
}

// pwrite of the whole piece.
Error writeAt(int fd, const char* data, size_t size, int64_t offset, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    if (n == 0)
      return Error::New(
          assist::Sprintf("Write to file [%s] failed, expect [%d], actual [%d]", path, size, 0));
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return Error();
}

// --- the destination --------------------------------------------------------

// The folder a download lands in (open) and the name in it.
struct Destination {
  assist::File dir;
  std::string dirPath;
  std::string name;
  bool exists = false;  // a regular file or a link is there now
  struct stat existing {};
  // False while nothing has been looked up at the name yet (see placeNewFile).
  bool settled = true;
  // A folder download: every key has a path of its own, so a folder at the
  // name is another key's (or the user's), never a place to put the file in.
  bool folderRun = false;

  std::string path() const { return dirPath == "/" ? "/" + name : dirPath + "/" + name; }
};

bool badElement(const std::string& e) {
  return e.empty() || e == "." || e == "..";
}

// Opens `name` in `dir` as a folder, never through a link; creates it first
// when `create`.
assist::Result<assist::File> openFolderAt(int dir, const std::string& name, const std::string& path,
                                          bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Opened first: making a folder that is there already would still lock its
  // parent against the other workers' files.
  int fd = ::openat(dir, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
    fd = ::openat(dir, name.c_str(), kFlags);
  }
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return Error::New(
          assist::Sprintf("Cannot create the parent folder [%s] due to a same file exits", path));
    }
    return osError("open", path, errno);
  }
  return assist::File(fd, path);
}

// The folder of `fileUrl`, opened: below `root` element by element without
// following links (created as needed), else by its path (created with its
// parents when missing).
assist::Result<Destination> openDestination(const std::string& fileUrl, const std::string& root) {
  Destination d;
  if (!root.empty()) {
    std::string rel = fileUrl.substr(std::min(fileUrl.size(), root.size()));
    if (fileUrl.compare(0, root.size(), root) != 0 || rel.empty() || rel[0] != '/') {
      return Error::New(assist::Sprintf("The path [%s] is not below [%s]", fileUrl, root));
    }
    rel.erase(0, 1);
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return osError("open", root, errno);
    d.dir = assist::File(rootFd, root);
    d.dirPath = root;
    d.folderRun = true;
    size_t pos = 0;
    for (;;) {
      const size_t slash = rel.find('/', pos);
      const std::string element =
          rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (badElement(element))
        return Error::New(assist::Sprintf("The path [%s] is not below [%s]", fileUrl, root));
      if (slash == std::string::npos) {
        d.name = element;
        break;
      }
      const std::string path = d.dirPath + "/" + element;
      auto next = openFolderAt(d.dir.fd(), element, path, true);
      if (!next.ok()) return next.error();
      d.dir = std::move(*next);
      d.dirPath = path;
      pos = slash + 1;
    }
    return d;
  }
  auto absolute = assist::AbsPath(fileUrl);
  const std::string path = absolute.ok() ? *absolute : fileUrl;
  const std::string parent = assist::DirName(path);
  d.name = assist::BaseName(path);
  d.dirPath = parent.empty() ? "." : parent;
  if (badElement(d.name) || d.name == "/") {
    return Error::New(assist::Sprintf("Cannot download to the path [%s]", fileUrl));
  }
  struct stat st {};
  if (::stat(d.dirPath.c_str(), &st) != 0) {
    if (Error err = assist::MkdirAll(d.dirPath, 0777)) return err;
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::New(
        assist::Sprintf("Cannot create the parent folder [%s] due to a same file exits", d.dirPath));
  }
  const int fd = ::open(d.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", d.dirPath, errno);
  d.dir = assist::File(fd, d.dirPath);
  return d;
}

// Looks at what the destination holds now: nothing, a regular file or a link
// (to be replaced), a folder (the file goes in it under the key's last
// element; refused in a folder run), anything else (refused).
Error settleDestination(Destination& d, const std::string& key) {
  for (int round = 0; round < 2; ++round) {
    struct stat st {};
    if (::fstatat(d.dir.fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        d.exists = false;
        return Error();
      }
      return osError("stat", d.path(), errno);
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      d.exists = true;
      d.existing = st;
      return Error();
    }
    if (S_ISDIR(st.st_mode) && d.folderRun) {
      return Error::New(
          assist::Sprintf("Cannot download the key [%s] to [%s], it is a folder", key, d.path()));
    }
    if (S_ISDIR(st.st_mode) && round == 0) {
      const std::string leaf = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
      if (badElement(leaf)) {
        return Error::New(
            assist::Sprintf("Cannot download the key [%s] into the folder [%s]", key, d.path()));
      }
      auto inner = openFolderAt(d.dir.fd(), d.name, d.path(), false);
      if (!inner.ok()) return inner.error();
      assist::doLog(assist::Level::TRACE, "Change file path: %s->%s", d.path(), d.path() + "/" + leaf);
      d.dirPath = d.path();
      d.dir = std::move(*inner);
      d.name = leaf;
      continue;
    }
    return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", d.path()));
  }
  return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", d.path()));
}

// A temporary file of ours, in the destination's folder or in the folder of
// temporary files (-tempFileDir).
struct TempFile {
  assist::File file;
  std::string name;  // empty while the file has no name (unnamed)
  std::string path;
  bool unnamed = false;
  bool written = false;  // an attempt wrote into it (a fresh file is empty)
};

// A fresh name for a temporary file in the folder `d`.
TempFile newTempName(const Destination& d) {
  TempFile t;
  t.name = assist::NewUuid() + kTempSuffix;
  t.path = d.dirPath == "/" ? "/" + t.name : d.dirPath + "/" + t.name;
  return t;
}

// Creates the named temporary file; it must not exist yet.
Error openTempFile(const Destination& d, TempFile& t) {
  const int fd =
      ::openat(d.dir.fd(), t.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", t.path, errno);
  t.file = assist::File(fd, t.path);
  return Error();
}

assist::Result<TempFile> createTempFile(const Destination& d) {
  TempFile t = newTempName(d);
  if (Error err = openTempFile(d, t)) return err;
  return t;
}

// The path through which a file open here can be linked into a folder
// (linkat(2) with AT_EMPTY_PATH needs a privilege that this path does not).
std::string openFileLink(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool openFileLinksWork() {
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}

// The temporary file of a download in one request: a file without a name in
// the destination's folder, linked in under the destination's name once it
// is whole and synced. Making it adds no entry to the folder, so the workers
// of a folder run take the folder's lock once per file rather than twice
// (create, then rename), and a run killed before the link leaves nothing
// behind. Where the file system has no such files, a named temporary file.
assist::Result<TempFile> createDownloadFile(const Destination& d) {
  if (openFileLinksWork()) {
    // Nobody can open a file without a name: it gets its final mode now.
    const mode_t mode = 0666 & ~processUmask();
    const int fd = ::openat(d.dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      TempFile t;
      t.path = d.path();
      t.file = assist::File(fd, t.path);
      t.unnamed = true;
      return t;
    }
  }
  return createTempFile(d);
}

// Gives an unnamed temporary file a temporary name in `d`'s folder, for the
// steps that replace a file by renaming over it.
Error nameTempFile(const Destination& d, TempFile& t) {
  if (!t.unnamed) return Error();
  TempFile named = newTempName(d);
  if (::linkat(AT_FDCWD, openFileLink(t.file.fd()).c_str(), d.dir.fd(), named.name.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    return osError("link", named.path, errno);
  }
  t.name = std::move(named.name);
  t.path = std::move(named.path);
  t.unnamed = false;
  return Error();
}

void removeTempFile(const Destination& d, const std::string& name, const std::string& path) {
  if (name.empty()) return;  // an unnamed file goes with its last descriptor
  if (::unlinkat(d.dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    assist::doLog(assist::Level::WARN, "Failed to remove file [%s] with error[%v].", path,
                  osError("remove", path, errno));
  }
}

// The folder that holds the temporary file of a download in parts: the
// folder of temporary files when one is set, else the destination's own.
assist::Result<Destination> openTempHome(const Destination& dest, const std::string& tempFileDir) {
  Destination home;
  if (tempFileDir.empty()) {
    const int fd = ::fcntl(dest.dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return osError("open", dest.dirPath, errno);
    home.dir = assist::File(fd, dest.dirPath);
    home.dirPath = dest.dirPath;
    return home;
  }
  auto absolute = assist::AbsPath(tempFileDir);
  home.dirPath = absolute.ok() ? *absolute : tempFileDir;
  const int fd = ::open(home.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", home.dirPath, errno);
  home.dir = assist::File(fd, home.dirPath);
  return home;
}

bool sameFolder(const Destination& a, const Destination& b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a.dir.fd(), &sa) == 0 && ::fstat(b.dir.fd(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool sameFileSystem(const Destination& a, const Destination& b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a.dir.fd(), &sa) == 0 && ::fstat(b.dir.fd(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Copies the first `size` bytes of `from` to `to` (both at offset 0): in the
// kernel where it can, else through the copy buffer.
Error copyWhole(int from, int to, int64_t size, const std::string& fromPath, const std::string& toPath,
                char* buf, size_t bufSize) {
  int64_t done = 0;
  bool inKernel = true;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, 1 << 30));
    if (inKernel) {
      loff_t in = done, out = done;
      const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return osError("write", toPath, errno);
      }
      inKernel = false;  // n == 0 too: the source is shorter than it says
    }
    const ssize_t n = ::pread(from, buf, std::min(bufSize, want), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", fromPath, errno);
    }
    if (n == 0) {
      return Error::New(assist::Sprintf("Read [%d] bytes of [%s], expected [%d]", done, fromPath, size));
    }
    if (Error err = writeAt(to, buf, static_cast<size_t>(n), done, toPath)) return err;
    done += n;
  }
  return Error();
}

// Where the parts of a ranged download are written: positioned writes into
// the temporary file straight from the copy buffer, one system call per
// piece read. (Mapping the file costs a copy into the mapping plus a page
// fault per page, several times the CPU of a write.)
//
// The file's room is reserved before the first part, so that a full disk is
// an error of the plan, or at worst of one write, and never a fault.
class partSink {
 public:
  // Gives a new file its full length without writing data (a file system
  // known to be too small is refused here) and reserves its blocks where
  // the file system can.
  Error prepare(int fd, int64_t size, const std::string& path, bool created) {
    fd_ = fd;
    path_ = path;
    if (size <= 0) return Error();
    if (created) {
      struct statvfs fs {};
      if (::fstatvfs(fd, &fs) == 0 &&
          static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) < size) {
        return osError("allocate", path, ENOSPC);
      }
      if (::ftruncate(fd, size) != 0) return osError("truncate", path, errno);
    }
    // fallocate(2) itself, never an emulation that writes every block; a
    // file system without it is written without a reservation.
    if (::fallocate(fd, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return osError("allocate", path, errno);
    }
    return Error();
  }

  // One write at a time: every file system takes the file's lock for the
  // whole copy of a buffered write, and the kernel's waiters spin on it
  // while the holder copies; waiting here sleeps instead.
  Error writeAt(const char* data, size_t size, int64_t offset) const {
    std::lock_guard hold(writing_);
    return ::command::writeAt(fd_, data, size, offset, path_);
  }
  // Starts writing [offset, offset + length) to the disk without waiting for
  // it, so that the sync at the end has little left to wait for.
  void startWriteback(int64_t offset, int64_t length) const {
    (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
  mutable std::mutex writing_;
};

// Makes a rename in the destination's folder last; a failure is only logged
// (the file itself is synced and in place).
void syncFolder(const Destination& d) {
  if (::fsync(d.dir.fd()) != 0) {
    assist::doLog(assist::Level::WARN, "Sync folder [%s] failed, %s", d.dirPath,
                  osError("sync", d.dirPath, errno).Text());
  }
}

// The last step: the finished temporary file gets the mode (and owner) of the
// file it replaces, or 0666 less the mask, is synced, and renamed over the
// destination; then the folder is synced. `syncedMode` is the mode the file
// was already given and synced with (placeNewFile); when nothing changes
// from it, the file is not chmodded and synced a second time.
Error commitTempFile(const Destination& d, const TempFile& t, int tempDir = -1, int syncedMode = -1) {
  const int fd = t.file.fd();
  mode_t mode = 0666 & ~processUmask();
  bool owned = false;
  if (d.exists && S_ISREG(d.existing.st_mode)) {
    mode = d.existing.st_mode & 07777;
    if (d.existing.st_uid != ::geteuid() || d.existing.st_gid != ::getegid()) {
      owned = true;
      if (::fchown(fd, d.existing.st_uid, d.existing.st_gid) != 0) {
        assist::doLog(assist::Level::WARN, "Change own for file [%s] failed, %s", t.path,
                      osError("chown", t.path, errno).Text());
      }
    }
  }
  if (owned || static_cast<int>(mode) != syncedMode) {
    if (::fchmod(fd, mode) != 0) return osError("chmod", t.path, errno);
    if (::fsync(fd) != 0) return osError("sync", t.path, errno);
  }
  // What was checked must still be what is replaced: never a folder or a
  // device that took the place in the meantime.
  struct stat now {};
  if (::fstatat(d.dir.fd(), d.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode) &&
      !S_ISLNK(now.st_mode)) {
    return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", d.path()));
  }
  if (::renameat(tempDir < 0 ? d.dir.fd() : tempDir, t.name.c_str(), d.dir.fd(), d.name.c_str()) != 0) {
    return osError("rename", t.path, errno);
  }
  syncFolder(d);
  return Error();
}

// The path of `name` in the folder `d`.
std::string pathIn(const Destination& d, const std::string& name) {
  return d.dirPath == "/" ? "/" + name : d.dirPath + "/" + name;
}

// The last step of a download whose temporary file lies in `home`, another
// folder than the destination's: one rename on one file system; across file
// systems a copy under the temporary file's name beside the destination,
// synced and renamed over it, then the temporary file goes. Either way the
// old file is whole until the rename replaces it. A copy left by a kill is
// found by the name its checkpoint gives (clear -d, or the next run, which
// copies again).
Error moveFromTempHome(const Destination& d, const Destination& home, const TempFile& t, int64_t size) {
  if (sameFileSystem(home, d)) {
    Error err = commitTempFile(d, t, home.dir.fd());
    if (assist::ErrnoOf(err) != EXDEV) return err;  // EXDEV: two mounts of one file system
  }
  TempFile copy;
  copy.name = t.name;
  copy.path = pathIn(d, t.name);
  const int fd = ::openat(d.dir.fd(), copy.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", copy.path, errno);
  copy.file = assist::File(fd, copy.path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError("stat", copy.path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", copy.path));
  }
  (void)assist::AddOwnTemporary(copy.path);
  Error err;
  if (::ftruncate(fd, 0) != 0) err = osError("truncate", copy.path, errno);
  if (!err) err = copyWhole(t.file.fd(), fd, size, t.path, copy.path, copyBuffer(), kCopyBuffer);
  if (!err) err = commitTempFile(d, copy);
  assist::ForgetOwnTemporary(copy.path);
  if (err) {
    removeTempFile(d, copy.name, copy.path);
    return err;
  }
  removeTempFile(home, t.name, t.path);
  return Error();
}

// The last step for a destination that was not looked at before the download
// (a name looked up and missed makes every worker's next file in that folder
// wait on the folder's lock on some file systems): the finished file takes
// the name only if nothing is there. When something is, it is settled as
// before the download would have and replaced the same way; the temporary
// file stays in `d`'s folder until then, and `d` names the final place once
// it is there.
Error placeNewFile(Destination& d, TempFile& t, const std::string& key) {
  const int fd = t.file.fd();
  const mode_t mode = 0666 & ~processUmask();
  // An unnamed file was made with this mode (unless the folder's default
  // ACL gave it another); a named one has its own.
  struct stat st {};
  const bool hasMode = ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode;
  if (!hasMode && ::fchmod(fd, mode) != 0) return osError("chmod", t.path, errno);
  if (::fsync(fd) != 0) return osError("sync", t.path, errno);
  if (t.unnamed) {
    // A link never replaces what is there.
    if (::linkat(AT_FDCWD, openFileLink(fd).c_str(), d.dir.fd(), d.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      d.settled = true;
      syncFolder(d);
      return Error();
    }
    if (errno != EEXIST) return osError("link", d.path(), errno);
    if (Error err = nameTempFile(d, t)) return err;
  } else if (::renameat2(d.dir.fd(), t.name.c_str(), d.dir.fd(), d.name.c_str(), RENAME_NOREPLACE) == 0) {
    d.settled = true;
    syncFolder(d);
    return Error();
  } else if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
    // EINVAL or ENOSYS: the file system cannot rename without replacing.
    return osError("rename", t.path, errno);
  }
  const int again = ::fcntl(d.dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (again < 0) return osError("open", d.dirPath, errno);
  Destination final;
  final.dir = assist::File(again, d.dirPath);
  final.dirPath = d.dirPath;
  final.name = d.name;
  final.folderRun = d.folderRun;
  if (Error err = settleDestination(final, key)) return err;
  if (Error err = commitTempFile(final, t, d.dir.fd(), static_cast<int>(mode))) return err;
  d = std::move(final);
  return Error();
}

// The MD5 of what the file holds from its start, read through its own handle.
assist::Result<std::string> md5OfFile(const std::string& path, int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  assist::File f(fd, path);
  assist::Md5Hasher md5;
  char* buf = copyBuffer();
  for (;;) {
    const ssize_t n = ::read(fd, buf, kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    (void)md5.Write(buf, static_cast<size_t>(n));
  }
  return assist::Hex(md5.Sum());
}

// --- one object ---------------------------------------------------------------

// Closes a reply body on every way out.
struct replyCloser {
  zek::ResponseBody* body;
  ~replyCloser() {
    if (body) body->Close();
  }
};

// What the parts of one object share besides the run's stop flag and first
// error: whether the source changed, and the first reply.
struct partState {
  std::atomic<int32_t> changed{0};
  std::mutex mu;
  bool haveFirst = false;
  std::map<std::string, std::string> metadata;
  int status = 0;
  std::string requestId;

  void setFirst(const zek::GetObjectOutput& out) {
    std::lock_guard<std::mutex> lock(mu);
    if (haveFirst) return;
    haveFirst = true;
    metadata = out.Metadata;
    status = out.StatusCode;
    requestId = out.RequestId;
  }
};

// A request slot held for the fetch of one object; none: nothing to hold.
class heldSlot {
 public:
  explicit heldSlot(RequestSlots* slots) : slots_(slots) {
    if (slots_) slots_->acquire();
  }
  ~heldSlot() { release(); }
  heldSlot(const heldSlot&) = delete;
  heldSlot& operator=(const heldSlot&) = delete;
  void release() {
    if (slots_) slots_->release();
    slots_ = nullptr;
  }

 private:
  RequestSlots* slots_;
};

// One download of one object: its destination and what it was planned from.
class objectDownload {
 public:
  objectDownload(TransferRun& run, const zek::ZekClient& client, std::string bucket, std::string key,
                 std::string versionId, const MetaContext& meta, Destination& dest,
                 std::shared_ptr<progress::SingleBarChan> bar,
                 std::shared_ptr<ratelimit::RateLimiter> limiter, std::string sizeText,
                 const SignedSource* source = nullptr)
      : run_(run),
        client_(client),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        versionId_(std::move(versionId)),
        meta_(meta),
        dest_(dest),
        bar_(std::move(bar)),
        limiter_(std::move(limiter)),
        sizeText_(std::move(sizeText)),
        source_(source) {}

  // `slot` is given back once the bytes are in (null: none held).
  DownloadOutcome single(heldSlot* slot = nullptr);
  DownloadOutcome inParts(int recordMode);

 private:
  Attempt singleAttempt(TempFile& temp, std::string& md5Remote, DownloadOutcome& out);
  Attempt partAttempt(const partSink& sink, const DownloadPart& part, const ObjectInfo& planned,
                      PartRunState& run, partState& state);
  Error runPart(const partSink& sink, const DownloadPart& part, const ObjectInfo& planned, PartRunState& run,
                partState& state);
  friend class DownloadParts;
  void warn(const std::string& message);
  // A GET of the object (of `range` when given) from the bucket or, for a
  // signed source, from its URL; `etag` guards against a changed object.
  assist::Result<zek::GetObjectOutput> fetch(const std::string& etag, const DownloadPart* range) const;
  // Whether `reply` carries the planned ETag (or either has none). A server
  // that ignores If-Match answers a replaced object with its new bytes.
  bool fromPlannedObject(const zek::GetObjectOutput& reply, const std::string& planned) const;
  // What lines show for the object.
  std::string sourceText() const;
  // The bucket in the place of which a signed source's checkpoint is named.
  std::string checkpointBucket() const;
  std::string remoteMd5(const std::map<std::string, std::string>& metadata);
  Error checkMd5(const std::string& remote, const std::string& local);

  TransferRun& run_;
  const zek::ZekClient& client_;
  const std::string bucket_;
  const std::string key_;
  const std::string versionId_;
  const MetaContext& meta_;
  Destination& dest_;
  std::shared_ptr<progress::SingleBarChan> bar_;
  std::shared_ptr<ratelimit::RateLimiter> limiter_;
  const std::string sizeText_;
  const SignedSource* source_;
};

std::string objectDownload::sourceText() const {
  if (source_) return source_->display;
  return assist::Sprintf("zek://%s/%s%s", bucket_, key_, versionIdSuffix(versionId_));
}

std::string objectDownload::checkpointBucket() const {
  if (!source_) return bucket_;
  std::string text = source_->display;
  if (text.starts_with("http://")) {
    text.erase(0, 7);
  } else if (text.starts_with("https://")) {
    text.erase(0, 8);
  }
  return text;
}

assist::Result<zek::GetObjectOutput> objectDownload::fetch(const std::string& etag,
                                                           const DownloadPart* range) const {
  if (source_) {
    zek::HeaderMap headers;
    // A weak tag cannot guard the bytes; a strong one makes a changed object
    // answer 412 rather than other bytes.
    if (!etag.empty() && !etag.starts_with("W/")) headers["If-Match"] = {etag};
    if (range) headers["Range"] = {assist::Sprintf("bytes=%d-%d", range->RangeStart, range->RangeEnd)};
    return client_.GetObjectWithSignedUrl(source_->url, headers);
  }
  zek::GetObjectInput input;
  input.Bucket = bucket_;
  input.Key = key_;
  input.VersionId = versionId_;
  input.IfMatch = etag;
  if (range) {
    input.RangeStart = range->RangeStart;
    input.RangeEnd = range->RangeEnd;
  }
  input.RequestPayer = run_.settings().payer;
  return client_.GetObject(input);
}

bool objectDownload::fromPlannedObject(const zek::GetObjectOutput& reply, const std::string& planned) const {
  if (SameObjectETag(planned, reply.ETag)) return true;
  assist::doLog(assist::Level::ERROR,
                "The reply to download key [%s] carries the ETag [%s], the download was planned for [%s], "
                "request id [%s]",
                key_, reply.ETag, planned, reply.RequestId);
  return false;
}

void objectDownload::warn(const std::string& message) {
  run_.host().bookWarning(message, assist::Sprintf("%s, %s --> %s, warn message [%s]", sizeText_,
                                                   sourceText(), dest_.path(), message));
}

// The md5chksum of the object, or empty after a warning.
std::string objectDownload::remoteMd5(const std::map<std::string, std::string>& metadata) {
  auto it = metadata.find("md5chksum");
  if (it != metadata.end() && !it->second.empty()) return it->second;
  warn(source_ ? assist::Sprintf("Cannot get the valid md5 value of key [%s] to check", key_)
               : assist::Sprintf("Cannot get the valid md5 value of key [%s] in bucket [%s] to check", key_,
                                 bucket_));
  return {};
}

Error objectDownload::checkMd5(const std::string& remote, const std::string& local) {
  if (remote.empty() || local == remote) return Error();
  const std::string target = dest_.path();
  assist::doLog(
      assist::Level::ERROR,
      "Verify md5 failed after downloading file [%s], local md5 [%s] remote md5 [%s], will try to delete "
      "downloaded file",
      target, local, remote);
  return Error(std::make_shared<verifyMd5Error>(
      assist::Sprintf("Verify md5 failed after downloading file [%s], local md5 [%s] remote md5 [%s]", target,
                      local, remote)));
}

Attempt objectDownload::singleAttempt(TempFile& temp, std::string& md5Remote, DownloadOutcome& out) {
  Attempt r;
  auto reply = fetch(meta_.ETag, nullptr);
  if (!reply.ok()) {
    r.err = isPreconditionFailed(reply.error()) ? sourceChangedError(bucket_, key_) : reply.error();
    r.retry = !run_.settings().abortsOn(reply.error()) && !isPreconditionFailed(reply.error());
    return r;
  }
  const replyCloser close{reply->Body.get()};
  if (!fromPlannedObject(*reply, meta_.ETag)) {
    r.err = sourceChangedError(bucket_, key_);
    return r;
  }
  const std::string requestId = reply->RequestId;
  const int fd = temp.file.fd();
  if (temp.written && ::ftruncate(fd, 0) != 0) {
    r.err = wrapWithRequestId(osError("truncate", temp.path, errno), requestId);
    return r;
  }
  const int64_t expected = meta_.Size;
  if (reply->StatusCode != 200 || reply->ContentLength != expected) {
    r.err =
        wrapWithRequestId(Error::New(assist::Sprintf(
                              "Invalid reply to download key [%s], status [%d], length [%d], expected [%d]",
                              key_, reply->StatusCode, reply->ContentLength, expected)),
                          requestId);
    r.retry = true;
    return r;
  }
  const bool digest = run_.settings().verifyMd5;
  if (digest) md5Remote = remoteMd5(reply->Metadata);
  assist::Md5Hasher md5;
  char* buf = copyBuffer();
  const size_t chunk = readSize(limiter_.get());
  for (;;) {
    auto n = reply->Body->Read(buf, chunk);
    if (!n.ok()) {
      r.err = wrapWithRequestId(n.error(), requestId);
      r.retry = true;
      return r;
    }
    if (*n == 0) break;
    if (r.counted + static_cast<int64_t>(*n) > expected) {
      r.err = wrapWithRequestId(
          Error::New(assist::Sprintf("The reply to download key [%s] is longer than [%d]", key_, expected)),
          requestId);
      r.retry = true;
      return r;
    }
    throttle(limiter_.get(), static_cast<int64_t>(*n));
    temp.written = true;
    if (Error err = writeAt(fd, buf, *n, r.counted, temp.path)) {
      r.err = wrapWithRequestId(err, requestId);
      return r;
    }
    if (digest && !md5Remote.empty()) {
      if (Error err = md5.Write(buf, *n))
        assist::doLog(assist::Level::WARN, "Write md5 value failed, %s", err.Text());
    }
    r.counted += static_cast<int64_t>(*n);
    countProgress(bar_.get(), static_cast<int64_t>(*n));
  }
  if (r.counted != expected) {
    r.err = wrapWithRequestId(
        Error::New(assist::Sprintf("Read [%d] bytes of key [%s], expected [%d]", r.counted, key_, expected)),
        requestId);
    r.retry = true;
    return r;
  }
  if (run_.settings().fsyncForDownload && ::fdatasync(fd) != 0) {
    r.err = wrapWithRequestId(osError("sync", temp.path, errno), requestId);
    return r;
  }
  if (!source_ && run_.settings().checkSourceChange) {
    if (Error changed = checkSourceChangedForDownload(client_, bucket_, key_, versionId_,
                                                      assist::ToUnixSeconds(meta_.LastModified), nullptr,
                                                      run_.settings().payer)) {
      r.err = wrapWithRequestId(changed, requestId);
      return r;
    }
  }
  if (digest && !md5Remote.empty()) {
    if (Error err = checkMd5(md5Remote, assist::Hex(md5.Sum()))) {
      r.err = wrapWithRequestId(err, requestId);
      r.retry = true;
      return r;
    }
  }
  out.requestId = requestId;
  out.status = reply->StatusCode;
  return r;
}

DownloadOutcome objectDownload::single(heldSlot* slot) {
  DownloadOutcome out;
  std::shared_ptr<progress::SingleBarChan> ownBar;
  if (!bar_ && meta_.Size >= 1) {
    ownBar = newObjectBar(meta_.Size, run_.settings().showProgressBar);
    bar_ = ownBar;
    ownBar->Start();
  }
  auto temp = createDownloadFile(dest_);
  if (!temp.ok()) {
    out.err = temp.error();
    if (ownBar) ownBar->WaitToFinished();
    return out;
  }
  RetryPolicy policy;
  policy.limit = run_.settings().downloadRetries;
  policy.againText = "Failed to download object and will try again, err:";
  std::string md5Remote;
  const Attempt r = retryAttempts(
      policy,
      [&] {
        md5Remote.clear();
        return singleAttempt(*temp, md5Remote, out);
      },
      [&](int64_t n) { countProgress(bar_.get(), -n); }, [](const Error&) {});
  // Making the file durable needs no request: the next object's may start.
  if (slot) slot->release();
  Error err = r.err;
  if (!err && dest_.settled) err = nameTempFile(dest_, *temp);
  if (!err) err = dest_.settled ? commitTempFile(dest_, *temp) : placeNewFile(dest_, *temp, key_);
  if (err) removeTempFile(dest_, temp->name, temp->path);
  if (ownBar) ownBar->WaitToFinished();
  out.err = err;
  if (!err) out.md5 = md5Remote;
  return out;
}

Attempt objectDownload::partAttempt(const partSink& sink, const DownloadPart& part, const ObjectInfo& planned,
                                    PartRunState& run, partState& state) {
  Attempt r;
  const ByteRange range{part.RangeStart, part.RangeEnd, planned.Size};
  auto reply = fetch(planned.ETag, &part);
  if (!reply.ok()) {
    if (isPreconditionFailed(reply.error())) {
      state.changed.store(1);
      raise(&run.abort);
      r.err = sourceChangedError(bucket_, key_);
      return r;
    }
    if (run_.settings().abortsOn(reply.error())) {
      raise(&run.abort);
      r.err = reply.error();
      return r;
    }
    r.err = reply.error();
    r.retry = true;
    return r;
  }
  const replyCloser close{reply->Body.get()};
  if (!fromPlannedObject(*reply, planned.ETag)) {
    state.changed.store(1);
    raise(&run.abort);
    r.err = sourceChangedError(bucket_, key_);
    return r;
  }
  const std::string requestId = reply->RequestId;
  if (Error err = CheckRangedReply(*reply, range)) {
    r.err = wrapWithRequestId(err, requestId);
    r.retry = !IsFinalRangeError(err);
    return r;
  }
  // Bytes go from the reply into the copy buffer and from there into the
  // file at their offset.
  char* buf = copyBuffer();
  const size_t chunk = readSize(limiter_.get());
  const int64_t length = range.length();
  int64_t flushed = 0;
  for (;;) {
    const int64_t remaining = length - r.counted;
    // At the end of the range one more byte is asked for: a body that runs
    // on past the range is an error.
    const size_t want = remaining == 0 ? 1 : static_cast<size_t>(std::min<int64_t>(chunk, remaining));
    auto n = reply->Body->Read(buf, want);
    if (!n.ok()) {
      r.err = wrapWithRequestId(n.error(), requestId);
      r.retry = true;
      return r;
    }
    if (*n == 0) break;
    if (remaining == 0) {
      r.err =
          wrapWithRequestId(CheckRangedBodyLength(r.counted + static_cast<int64_t>(*n), range), requestId);
      r.retry = true;
      return r;
    }
    throttle(limiter_.get(), static_cast<int64_t>(*n));
    if (Error err = sink.writeAt(buf, *n, part.RangeStart + r.counted)) {
      // A write into the temporary file failed (a full disk, a device
      // error): the other parts stop and the download is abandoned, so that
      // a full disk is not left fuller by a temporary file nobody may come
      // back for.
      raise(&run.abort);
      r.err = wrapWithRequestId(err, requestId);
      return r;
    }
    r.counted += static_cast<int64_t>(*n);
    countProgress(bar_.get(), static_cast<int64_t>(*n));
    if (r.counted - flushed >= kWritebackStep) {
      sink.startWriteback(part.RangeStart + flushed, r.counted - flushed);
      flushed = r.counted;
    }
  }
  if (Error err = CheckRangedBodyLength(r.counted, range)) {
    r.err = wrapWithRequestId(err, requestId);
    r.retry = true;
    return r;
  }
  if (run_.settings().fsyncForDownload && ::fdatasync(sink.fd()) != 0) {
    r.err = wrapWithRequestId(osError("sync", dest_.path(), errno), requestId);
    return r;
  }
  if (!source_ && run_.settings().checkSourceChange) {
    if (Error changed = checkSourceChangedForDownload(
            client_, bucket_, key_, versionId_, planned.LastModified, &run.abort, run_.settings().payer)) {
      state.changed.store(1);
      r.err = wrapWithRequestId(changed, requestId);
      return r;
    }
  }
  state.setFirst(*reply);
  return r;
}

Error objectDownload::runPart(const partSink& sink, const DownloadPart& part, const ObjectInfo& planned,
                              PartRunState& run, partState& state) {
  RetryPolicy policy;
  policy.limit = run_.settings().downloadRetries;
  policy.stop = &run.abort;
  policy.stopped = AbortError;
  policy.againText = "Failed to download part and will try again, err:";
  return retryAttempts(
             policy, [&] { return partAttempt(sink, part, planned, run, state); },
             [&](int64_t n) { countProgress(bar_.get(), -n); },
             [&](const Error& err) {
               doLogError(err, assist::Level::ERROR,
                          assist::Sprintf("Bucket [%s], Key [%s], VersionId [%s], PartNumber [%d]", bucket_,
                                          key_, versionId_, part.PartNumber));
             })
      .err;
}

// The ranges of a new plan: -ps when above 0, else 50 MiB below 1 GiB and
// 100 MiB from it; never more than 50000 ranges.
std::vector<DownloadPart> planDownloadParts(int64_t size, int64_t configuredPartSize) {
  return rangeParts<DownloadPart>(size, *settlePartSize(size, configuredPartSize, kDownloadLimits));
}

// Whether `tempUrl` may name one of our temporary files: an absolute path
// whose name ends in the suffix of ours. Its name, else empty.
std::string ownTempName(const std::string& tempUrl) {
  const std::string name = assist::BaseName(tempUrl);
  if (name.size() <= sizeof(kTempSuffix) - 1 || !name.ends_with(kTempSuffix)) return {};
  if (tempUrl.empty() || tempUrl[0] != '/') return {};
  return name;
}

// The folder of a temporary file a checkpoint names: the destination's, the
// folder of temporary files of this run, or the one an earlier run used.
assist::Result<Destination> openTempFolderOf(const std::string& tempUrl, const Destination& dest,
                                             const Destination& home) {
  const std::string dir = assist::DirName(tempUrl);
  const Destination& known = dir == assist::CleanPath(dest.dirPath) ? dest : home;
  if (dir == assist::CleanPath(known.dirPath)) {
    const int fd = ::fcntl(known.dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return osError("open", dir, errno);
    Destination d;
    d.dir = assist::File(fd, dir);
    d.dirPath = dir;
    return d;
  }
  return openTempHome(dest, dir);
}

// Deletes the temporary file of a checkpoint that is given up. In the
// destination's folder our name is enough; elsewhere the file must also have
// the length the checkpoint gave it. A copy beside the destination under its
// name (a move across file systems cut short) goes too.
void removeStaleTemp(const Destination& dest, const Destination& home, const std::string& tempUrl,
                     int64_t recordedSize) {
  const std::string name = ownTempName(tempUrl);
  if (name.empty()) return;
  auto folder = openTempFolderOf(tempUrl, dest, home);
  if (!folder.ok()) return;
  if (!sameFolder(*folder, dest)) {
    struct stat st {};
    if (::fstatat(folder->dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        recordedSize > 0 && st.st_size == recordedSize) {
      removeTempFile(*folder, name, tempUrl);
    }
  }
  removeTempFile(dest, name, pathIn(dest, name));
}

// The download of one object in parts: ranged GETs into a temporary file
// that the checkpoint names before it exists, moved into place once whole.
class DownloadParts : public PartJob<DownloadFileCheckpoint, DownloadPart> {
 public:
  DownloadParts(objectDownload& dl, std::string cpPath, Destination tempHome, int recordMode)
      : dl_(dl), cpPath_(std::move(cpPath)), tempHome_(std::move(tempHome)), recordMode_(recordMode) {}

  partState state;
  std::string md5;  // the remote MD5 that was compared, else empty

  std::string checkpointPath() const override { return cpPath_; }
  std::string folderText() const override {
    // A shared or direct URL names no bucket.
    if (dl_.bucket_.empty())
      return assist::Sprintf("Checkpoint file for downloading [%s] is a folder", dl_.key_);
    return assist::Sprintf("Checkpoint file for downloading [%s]-[%s] is a folder", dl_.bucket_, dl_.key_);
  }
  AbortUploadFn abortForUnreadable() const override {
    return [](const std::string&, const std::string&, const std::string&) { return true; };
  }
  TakeUp judge(DownloadFileCheckpoint& loaded) override;
  // Deletes the temporary file of the record, then the record.
  Error dropLoaded(const DownloadFileCheckpoint& loaded, TakeUp) override {
    removeStaleTemp(dl_.dest_, tempHome_, loaded.TempFileInfo.TempFileUrl, loaded.TempFileInfo.Size);
    return removeCheckpointFile(cpPath_);
  }
  // The checkpoint names the temporary file before the file exists, so a
  // run killed at any point leaves no temporary file that nothing names.
  assist::Result<DownloadFileCheckpoint> plan() override {
    const int64_t size = dl_.meta_.Size;
    temp_ = newTempName(tempHome_);
    DownloadFileCheckpoint record;
    record.Bucket = dl_.bucket_;
    record.Key = dl_.key_;
    record.VersionId = dl_.versionId_;
    record.FileUrl = dl_.dest_.path();
    record.ObjectInfo.LastModified = assist::ToUnixSeconds(dl_.meta_.LastModified);
    record.ObjectInfo.Size = size;
    record.ObjectInfo.ETag = dl_.meta_.ETag;
    record.TempFileInfo.TempFileUrl = temp_.path;
    record.TempFileInfo.Size = size;
    record.DownloadParts = planDownloadParts(size, dl_.run_.settings().partSize);
    return record;
  }
  Error afterFirstFlush(DownloadFileCheckpoint& record) override;
  Error reopen(DownloadFileCheckpoint&) override {
    return sink_.prepare(temp_.file.fd(), dl_.meta_.Size, temp_.path, false);
  }
  std::vector<DownloadPart>& parts(DownloadFileCheckpoint& record) override { return record.DownloadParts; }
  std::shared_ptr<progress::SingleBarChan> newOwnBar(const DownloadFileCheckpoint&) override {
    dl_.bar_ = newObjectBar(dl_.meta_.Size, dl_.run_.settings().showProgressBar);
    return dl_.bar_;
  }
  std::shared_ptr<ratelimit::RateLimiter> newLimiter() override {
    dl_.limiter_ = dl_.run_.settings().newRateLimiter();
    return dl_.limiter_;
  }
  void creditDone(const DownloadPart& part, progress::SingleBarChan& bar) override {
    const int64_t n = part.RangeEnd - part.RangeStart + 1;
    bar.Send64(n);
    progress::AddFinishedStream(n);
  }
  assist::Result<std::string> transfer(const DownloadFileCheckpoint& record, const DownloadPart& part,
                                       PartsRun& run) override {
    // A part with spare streams is fetched as several sub-ranges at once.
    const auto one = [&](const DownloadPart& range) {
      return dl_.runPart(sink_, range, record.ObjectInfo, run.state, state);
    };
    if (Error err = subRanges_.run(record.DownloadParts, part, one, AbortError)) return err;
    return std::string();
  }
  bool catchesPartExceptions() const override { return true; }
  Error stopCause(const Error& first) override {
    if (!first && state.changed.load() == 1) return sourceChangedError(dl_.bucket_, dl_.key_);
    return first;
  }
  // The temporary file and the checkpoint go.
  Error abandon(const DownloadFileCheckpoint&, const Error& cause) override {
    removeTempFile(tempHome_, temp_.name, temp_.path);
    if (!sameFolder(tempHome_, dl_.dest_))
      removeTempFile(dl_.dest_, temp_.name, pathIn(dl_.dest_, temp_.name));
    if (Error err = removeCheckpointFile(cpPath_)) return err;
    return cause;
  }
  std::string notDoneText(int partNumber) const override {
    return assist::Sprintf("Part [%d] of key [%s] was not downloaded", partNumber, dl_.key_);
  }
  Error finish(const DownloadFileCheckpoint& done, PartsRun& run) override;
  void checkpointNotRemoved(const std::string& cpPath) override {
    assist::doLog(
        assist::Level::WARN,
        "Download big file [%s] from key [%s] in the bucket [%s] successfully, but remove checkpoint file "
        "[%s] failed",
        dl_.dest_.path(), dl_.key_, dl_.bucket_, cpPath);
  }

 private:
  Error verifyMd5(const DownloadFileCheckpoint& done, bool ownBar);
  Error commit(const DownloadFileCheckpoint& done);

  objectDownload& dl_;
  const std::string cpPath_;
  Destination tempHome_;
  const int recordMode_;
  TempFile temp_;
  partSink sink_;
  SubRangeFetch subRanges_{dl_.run_.settings().parallel};
};

TakeUp DownloadParts::judge(DownloadFileCheckpoint& loaded) {
  const std::string& tempUrl = loaded.TempFileInfo.TempFileUrl;
  const std::string name = ownTempName(tempUrl);
  if (!loaded.isValid(dl_.bucket_, dl_.key_, dl_.versionId_, dl_.dest_.path(), dl_.meta_) || name.empty()) {
    return TakeUp::Drop;
  }
  // The download goes on where its temporary file is, whatever folder of
  // temporary files this run names.
  auto folder = openTempFolderOf(tempUrl, dl_.dest_, tempHome_);
  const int fd = folder.ok() ? ::openat(folder->dir.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == dl_.meta_.Size) {
    temp_.file = assist::File(fd, tempUrl);
    temp_.name = name;
    temp_.path = tempUrl;
    tempHome_ = std::move(*folder);
    return TakeUp::Resume;
  }
  if (fd >= 0) ::close(fd);
  return TakeUp::Drop;
}

Error DownloadParts::afterFirstFlush(DownloadFileCheckpoint&) {
  const int64_t size = dl_.meta_.Size;
  Error err;
  {
    const waitHint hint(!dl_.bar_, assist::Sprintf("Waiting to prepare the temp file [%d]", size));
    err = openTempFile(tempHome_, temp_);
    if (!err) {
      err = sink_.prepare(temp_.file.fd(), size, temp_.path, true);
      if (err) removeTempFile(tempHome_, temp_.name, temp_.path);
    }
  }
  if (err) return err;
  if (dl_.source_) {
    assist::doLog(assist::Level::DEBUG, "Create a temp file [%s] to download key [%s] successfully",
                  temp_.path, dl_.key_);
  } else {
    assist::doLog(assist::Level::DEBUG,
                  "Create a temp file [%s] to download key [%s] in the bucket [%s] successfully", temp_.path,
                  dl_.key_, dl_.bucket_);
  }
  return Error();
}

// -vmd5: the remote digest against the temporary file's; a mismatch
// abandons the download, since the bytes are whole but not the object's.
Error DownloadParts::verifyMd5(const DownloadFileCheckpoint& done, bool ownBar) {
  // A run that only finishes an earlier one fetched no part: the digest
  // then comes from the planning HEAD, or from a new one of the same object.
  std::map<std::string, std::string> metadata = state.haveFirst ? state.metadata : dl_.meta_.Metadata;
  if (!state.haveFirst && !metadata.count("md5chksum")) {
    auto head = dl_.source_ ? getObjectMetadataBySignedUrl(dl_.client_, *dl_.source_)
                            : getObjectMetadataByClient(dl_.bucket_, dl_.key_, dl_.versionId_, dl_.client_,
                                                        dl_.run_.settings().payer);
    if (head.ok() && head->ETag == done.ObjectInfo.ETag) metadata = head->Metadata;
  }
  const std::string remote = dl_.remoteMd5(metadata);
  if (remote.empty()) return Error();
  assist::Result<std::string> local = [&] {
    const waitHint hint(ownBar, "Waiting to caculate the md5 value");
    return md5OfFile(temp_.path, tempHome_.dir.fd(), temp_.name);
  }();
  if (!local.ok()) {
    return Error(std::make_shared<verifyMd5Error>(assist::Sprintf(
        "Verify md5 failed after downloading file [%s], %s", dl_.dest_.path(), local.error().Text())));
  }
  if (Error err = dl_.checkMd5(remote, *local)) return abandon(done, err);
  md5 = remote;
  return Error();
}

// Moves the temporary file into place. On a failure the checkpoint and the
// finished temporary file stay (a later run only moves it), except when a
// folder took the file's place in a folder run: that folder is another
// key's, the file can never go there, and nothing is kept.
Error DownloadParts::commit(const DownloadFileCheckpoint& done) {
  Destination& dest = dl_.dest_;
  if (recordMode_ != kRecordReport) printf("Waiting to rename temporary file...");
  const assist::TimePoint start = assist::GetUtcNow();
  const bool besideTarget = sameFolder(tempHome_, dest);
  if (Error err = besideTarget ? commitTempFile(dest, temp_)
                               : moveFromTempHome(dest, tempHome_, temp_, dl_.meta_.Size)) {
    struct stat now {};
    if (dest.folderRun && ::fstatat(dest.dir.fd(), dest.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(now.st_mode)) {
      return abandon(done, Error::New(assist::Sprintf("Cannot download the key [%s] to [%s], it is a folder",
                                                      dl_.key_, dest.path())));
    }
    return err;
  }
  assist::doLog(assist::Level::DEBUG, "Rename temporary file [%s] to [%s] successfully, cost [%d]",
                temp_.path, dest.path(), costMillis(start));
  return Error();
}

Error DownloadParts::finish(const DownloadFileCheckpoint& done, PartsRun& run) {
  if (dl_.run_.settings().verifyMd5) {
    if (Error err = verifyMd5(done, run.ownBar)) return err;
  }
  return commit(done);
}

DownloadOutcome objectDownload::inParts(int recordMode) {
  DownloadOutcome out;
  const std::string target = dest_.path();
  const std::string cpPath =
      getDownloadCheckpointFile(run_.settings().checkpointDir, checkpointBucket(), key_, versionId_, target);

  // One run at a time downloads into a checkpoint: a second one would take
  // up the same temporary file.
  DownloadLock lock;
  bool busy = false;
  if (Error err = DownloadLock::TryAcquire(downloadLockFile(cpPath), lock, busy)) {
    out.err = err;
    return out;
  }
  if (busy) {
    out.err = Error::New(assist::Sprintf(
        "Cannot download the key [%s] to [%s], it is being downloaded by another run", key_, target));
    return out;
  }
  takeUpOldDownloadCheckpoint(getCheckpointFile(run_.settings().checkpointDir, checkpointBucket(), key_,
                                                versionId_, CheckpointKind::Download),
                              cpPath, target);

  // The folder of the temporary file of a new plan.
  auto home = openTempHome(dest_, run_.settings().tempFileDir);
  if (!home.ok()) {
    out.err = home.error();
    return out;
  }
  DownloadParts job(*this, cpPath, std::move(*home), recordMode);
  PartsContext ctx;
  ctx.parallel = run_.settings().parallel;
  ctx.flushPolicy = run_.settings().flushPolicy;
  ctx.bar = bar_;
  ctx.limiter = limiter_;
  ctx.stopped = AbortError;
  out.err = runInParts(job, ctx);
  out.status = job.state.status;
  out.requestId = job.state.requestId;
  out.md5 = job.md5;
  return out;
}

}  // namespace

// --- checks --------------------------------------------------------------------

assist::Result<MetaContext> getObjectMetadataBySignedUrl(const zek::ZekClient& client,
                                                         const SignedSource& source) {
  auto reply = client.GetObjectWithSignedUrl(source.url, {});
  if (!reply.ok()) return reply.error();
  // A signed GET allows no HEAD: the body is closed unread.
  if (reply->Body) reply->Body->Close();
  MetaContext meta;
  meta.Size = reply->ContentLength;
  meta.ETag = reply->ETag;
  meta.LastModified = reply->LastModified;
  meta.RequestId = reply->RequestId;
  meta.ContentType = reply->ContentType;
  meta.Metadata = reply->Metadata;
  return meta;
}

Error checkSourceChangedForDownload(const zek::ZekClient& client, const std::string& bucket,
                                    const std::string& objectKey, const std::string& versionId,
                                    int64_t plannedModSeconds, std::atomic<int32_t>* abortFlag,
                                    const std::string& payer) {
  auto head = getObjectMetadataByClient(bucket, objectKey, versionId, client, payer);
  if (!head.ok()) {
    if (hasStatus(head.error(), 404)) {
      raise(abortFlag);
      return Error::New(
          assist::Sprintf("Source object [%s] in the bucket [%s] doesnot exist", objectKey, bucket));
    }
    return Error();
  }
  if (unixSeconds(head->LastModified) != plannedModSeconds) {
    raise(abortFlag);
    return Error::New(assist::Sprintf("Source object [%s] in the bucket [%s] changed", objectKey, bucket));
  }
  return Error();
}

std::pair<bool, Error> ensureKeyForDownload(const MetaContext* meta, const Error& headErr,
                                            const struct stat* fileStat, int recordMode,
                                            const std::string& objectKey) {
  if (headErr) {
    const int status = headErr.As<zek::ZekError>() ? serviceStatus(headErr) : 0;
    return {status >= 300 && status < 500 && status != 408, headErr};
  }
  if (fileStat && meta) {
    if (S_ISDIR(fileStat->st_mode)) {
      return {!(recordMode == kRecordReport && objectKey.ends_with("/")), Error()};
    }
    if (fileStat->st_size != meta->Size) return {true, Error()};
    const auto local = std::chrono::time_point_cast<assist::TimePoint::duration>(
        std::chrono::system_clock::time_point(std::chrono::seconds(fileStat->st_mtim.tv_sec)) +
        std::chrono::nanoseconds(fileStat->st_mtim.tv_nsec));
    return {meta->LastModified > local, Error()};
  }
  return {true, Error()};
}

// --- the per-object driver -------------------------------------------------------

namespace {

// What the lines of one download show: the source and the size.
struct DownloadTexts {
  std::string source;  // the console's text: object and version suffix
  // The report lines take the object and its version suffix as two
  // arguments, so that a "?versionId=" inside a key is escaped as part of a
  // name and never reads as the suffix.
  std::string object;
  std::string version;
  std::string size;
};

const struct stat* statOf(const ObjectJob& job) {
  return job.hasStat ? &job.localStat : nullptr;
}

// The skip of -u or of a dry run: the bar and the finished bytes advance as
// for a download.
void advanceSkipped(progress::SingleBarChan* bar, int64_t size) {
  if (bar) bar->Send64(size > 0 ? size : 1);
  progress::AddFinishedStream(size);
}

// -u: kResultFailed or kResultSkipped when the download is not needed, else -1.
int precheckUpdate(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts) {
  const std::string& srcText = texts.source;
  const std::string& sizeText = texts.size;
  const std::string& fileUrl = job.localPath;
  const int recordMode = job.recordMode;
  const bool reports = recordMode == kRecordBoth || recordMode == kRecordReport;
  auto [needed, err] =
      ensureKeyForDownload(job.planned, job.lookupErr, statOf(job), recordMode, job.object.key);
  if (needed) return -1;
  if (err) {
    if (reports) {
      run.host().failedReport()->doRecord(
          "%s, %s%s --> %s, n/a, n/a, n/a, error message [skip since the status of source is "
          "unknown], "
          "n/a",
          sizeText, texts.object, texts.version, fileUrl);
    }
    if (recordMode != kRecordReport) {
      printf("%s --> %s, skip since the status of source is unknown", srcText, fileUrl);
    }
    return kResultFailed;
  }
  advanceSkipped(job.bar.get(), job.planned ? job.planned->Size : 0);
  if (reports) {
    run.host().succeedReport()->doRecord(
        "%s, n/a, %s%s --> %s, n/a, n/a, success message [skip since the source is not "
        "changed], n/a",
        sizeText, texts.object, texts.version, fileUrl);
  }
  if (recordMode != kRecordReport) {
    printf("%s, %s --> %s, skip since the source is not changed", sizeText, srcText, fileUrl);
  }
  return kResultSkipped;
}

// A dry run's result: nothing is sent.
int dryRunDownload(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts) {
  const std::string& srcText = texts.source;
  const std::string& sizeText = texts.size;
  const std::string& fileUrl = job.localPath;
  const int recordMode = job.recordMode;
  const bool reports = recordMode == kRecordBoth || recordMode == kRecordReport;
  if (job.lookupErr) {
    if (reports) {
      run.host().failedReport()->doRecord(
          "%s, %s%s --> %s, n/a, n/a, n/a, error message [dry run done with error - %s], n/a", sizeText,
          texts.object, texts.version, fileUrl, job.lookupErr.Text());
    }
    if (recordMode != kRecordReport) {
      logError(job.lookupErr, assist::Level::INFO,
               assist::Sprintf("\nDownload dry run failed, %s --> %s", srcText, fileUrl));
    }
    return kResultFailed;
  }
  advanceSkipped(job.bar.get(), job.planned ? job.planned->Size : 0);
  if (reports) {
    run.host().succeedReport()->doRecord(
        "%s, n/a, %s%s --> %s, n/a, n/a, success message [dry run done], n/a", sizeText, texts.object,
        texts.version, fileUrl);
  }
  if (recordMode != kRecordReport) {
    printf("\nDownload dry run successfully, %s, %s --> %s", sizeText, srcText, fileUrl);
  }
  return kResultDone;
}

// The checks before any byte (-1: go on, else the result code).
int precheckDownload(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts) {
  const std::string& sizeText = texts.size;
  const std::string& fileUrl = job.localPath;
  if (job.fastFailed) {
    run.host().failedReport()->doRecord("%s, %s%s --> %s, n/a, n/a, n/a, error message [%s], n/a", sizeText,
                                        texts.object, texts.version, fileUrl, job.fastFailed.Text());
    return kResultFailed;
  }
  if (job.recordMode == kRecordReport && run.aborted()) {
    run.host().failedReport()->doRecord("%s, %s%s --> %s, n/a, n/a, error code [%s], error message [%s], n/a",
                                        sizeText, texts.object, texts.version, fileUrl, "AbortError",
                                        "Task is aborted");
    return kResultFailed;
  }
  if (run.settings().update) {
    if (int code = precheckUpdate(run, job, texts); code != -1) return code;
  }
  if (!run.settings().dryRun) return -1;
  return dryRunDownload(run, job, texts);
}

// The local folder of a folder marker.
Error makeMarkerFolder(const std::string& fileUrl, const struct stat* fileStat, const std::string& root) {
  if (fileStat && !S_ISDIR(fileStat->st_mode)) {
    return Error::New(assist::Sprintf("Cannot create the folder [%s] due to a same file exits", fileUrl));
  }
  if (fileStat) return Error();
  if (root.empty()) return assist::MkdirAll(fileUrl, 0777);
  if (fileUrl == root) return Error();
  // Every folder on the way is made below the root, none through a link.
  auto d = openDestination(fileUrl, root);
  if (!d.ok()) return d.error();
  if (::mkdirat(d->dir.fd(), d->name.c_str(), 0777) != 0 && errno != EEXIST) {
    return osError("mkdir", fileUrl, errno);
  }
  struct stat st {};
  if (::fstatat(d->dir.fd(), d->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::New(assist::Sprintf("Cannot create the folder [%s] due to a same file exits", fileUrl));
  }
  return Error();
}

// The object's bytes into the destination; `target` becomes the path the
// destination settled on.
DownloadOutcome downloadObjectBytes(TransferRun& run, const ObjectJob& job, const DownloadTexts& texts,
                                    std::string& target) {
  DownloadOutcome outcome;
  const MetaContext& meta = *job.planned;
  auto client = run.client();
  auto dest = openDestination(job.localPath, job.root);
  if (!client) {
    outcome.err = Error::New("no client");
    return outcome;
  }
  if (!dest.ok()) {
    outcome.err = dest.error();
    return outcome;
  }
  // A download in one request looks at the destination only when it is
  // done (placeNewFile); one in parts needs to know first where its
  // temporary file and checkpoint belong.
  const bool whole = meta.Size < run.settings().bigfileThreshold || meta.Size == 0;
  if (whole) {
    dest->settled = false;
  } else if (Error err = settleDestination(*dest, job.object.key)) {
    outcome.err = err;
    return outcome;
  }
  target = dest->path();
  objectDownload dl(run, *client, job.object.bucket, job.object.key, job.object.versionId, meta, *dest,
                    job.bar, job.limiter, texts.size, job.signedSource);
  heldSlot slot(job.requestSlots.get());
  outcome = whole ? dl.single(&slot) : dl.inParts(job.recordMode);
  target = dest->path();
  return outcome;
}

// -vlength after the download: a warning when the path cannot be looked
// at, an error when it holds another length. The file was checked against
// the object's length before it replaced anything; this looks at what the
// path holds now.
Error verifyDownloadedLength(TransferRun& run, const ObjectJob& job, int64_t size, const std::string& target,
                             const std::string& requestId, const DownloadTexts& texts) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    const std::string& objectKey = job.object.key;
    const std::string message =
        job.signedSource
            ? assist::Sprintf(
                  "Download file [%s] from key [%s] of [%s] successfully - but can not verify "
                  "length - %s",
                  target, objectKey, job.signedSource->display, osError("stat", target, errno).Text())
            : assist::Sprintf(
                  "Download file [%s] from key [%s] in the bucket [%s] successfully - but can not "
                  "verify "
                  "length - %s",
                  target, objectKey, job.object.bucket, osError("stat", target, errno).Text());
    run.host().bookWarning(message, assist::Sprintf("%s, %s --> %s, warn message [%s]", texts.size,
                                                    texts.source, target, message));
    return Error();
  }
  if (S_ISDIR(st.st_mode) || st.st_size == size) return Error();
  return wrapWithRequestId(
      Error(std::make_shared<verifyLengthError>(assist::Sprintf(
          "Verify length failed after downloading file [%s], local length [%d] remote length [%d]", target,
          static_cast<int64_t>(st.st_size), size))),
      requestId);
}

// The report and console lines of a download's result; its result code.
int bookDownload(TransferRun& run, const DownloadOutcome& outcome, int recordMode, bool isObject,
                 assist::TimePoint start, const std::string& target, const DownloadTexts& texts) {
  const std::string& srcText = texts.source;
  const std::string& sizeText = texts.size;
  const bool reports = recordMode == kRecordBoth || recordMode == kRecordReport;
  const bool console = recordMode == kRecordConsole || recordMode == kRecordBoth;
  const int64_t cost = costMillis(start);
  const std::string md5Text = outcome.md5.empty() ? "n/a" : outcome.md5;

  if (outcome.err) {
    if (reports) {
      ErrorInfo info = run.host().abortRule(outcome.err, {401, 405});
      run.host().failedReport()->doRecord(
          "%s, %s%s --> %s, cost [%d], status [%d], error code [%s], error message [%s], request id "
          "[%s]",
          sizeText, texts.object, texts.version, target, cost, info.status, info.code, info.message,
          info.requestId);
    }
  } else if (reports) {
    run.host().succeedReport()->doRecord(
        "%s, %s, %s%s --> %s, cost [%d], status [%d], success message [download succeed], request "
        "id [%s]",
        sizeText, md5Text, texts.object, texts.version, target, cost, outcome.status, outcome.requestId);
  }
  // A folder marker is no transfer: it stays out of every cost figure.
  if (recordMode == kRecordReport && isObject) run.host().bookRequestCost(cost);
  if (console) {
    if (outcome.err) {
      logError(outcome.err, assist::Level::INFO,
               assist::Sprintf("\nDownload failed, %s --> %s, cost [%d]", srcText, target, cost));
    } else {
      const std::string text =
          assist::Sprintf("Download successfully, %s, %s, %s --> %s, cost [%d], status [%d], request id [%s]",
                          sizeText, md5Text, srcText, target, cost, outcome.status, outcome.requestId);
      printf("\n%s", text);
      assist::doLog(assist::Level::DEBUG, "%s", text);
    }
  }
  return outcome.err ? kResultFailed : kResultDone;
}

}  // namespace

int downloadFile(TransferRun& run, const ObjectJob& job) {
  auto client = run.client();
  if (!client) return kResultFailed;
  auto head = getObjectMetadataByClient(job.object.bucket, job.object.key, job.object.versionId, *client,
                                        run.settings().payer);
  ObjectJob looked = job;
  if (head.ok()) {
    looked.planned = &*head;
    looked.lookupErr = Error();
  } else {
    looked.planned = nullptr;
    looked.lookupErr = head.error();
  }
  return downloadFileWithMetaContext(run, looked);
}

int downloadFileWithMetaContext(TransferRun& run, const ObjectJob& job) {
  const ObjectRef& object = job.object;
  const MetaContext* meta = job.planned;
  const Error& headErr = job.lookupErr;
  // What the lines show for the object: never a signed URL's query.
  DownloadTexts texts;
  if (job.signedSource) {
    texts.object = job.signedSource->display;
  } else {
    texts.object = assist::Sprintf("zek://%s/%s", object.bucket, object.key);
    texts.version = versionIdSuffix(object.versionId);
  }
  texts.source = texts.object + texts.version;
  texts.size = meta ? normalizeBytes(meta->Size, run.settings().humanReadableFormat) : "n/a";
  const int code = precheckDownload(run, job, texts);
  if (code != -1) return code;

  const int64_t size = meta ? meta->Size : 0;
  const assist::TimePoint start = assist::GetUtcNow();
  DownloadOutcome outcome;
  // A folder marker makes a local folder, never a file.
  const bool isObject = !headErr && !object.key.ends_with("/");
  std::string target = job.localPath;
  if (headErr) {
    outcome.err = headErr;
  } else if (!isObject) {
    outcome.err = makeMarkerFolder(job.localPath, statOf(job), job.root);
    if (!outcome.err && job.bar) job.bar->Send(1);
  } else {
    outcome = downloadObjectBytes(run, job, texts, target);
    if (!outcome.err) {
      if (job.bar && size <= 0) job.bar->Send(1);
      const TransferSettings& s = run.settings();
      if (s.verifyLength && !(s.verifyMd5 && !outcome.md5.empty())) {
        outcome.err = verifyDownloadedLength(run, job, size, target, outcome.requestId, texts);
      }
    }
  }
  return bookDownload(run, outcome, job.recordMode, isObject, start, target, texts);
}

}  // namespace command
