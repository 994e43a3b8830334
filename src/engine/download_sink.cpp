// The local sink of a download: its destination, its temporary file and
// the steps that put the finished file in place.
#include "engine/download_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/log.h"
#include "assist/text.h"
#include "assist/wildcard.h"
#include "engine/download_bookings.h"

namespace engine {

using assist::Error;

namespace {

constexpr char kTempSuffix[] = ".zek.temp";

Error osError(const std::string& op, const std::string& path, int code) {
  return assist::MakeOsError(op, path, code);
}

// The process's file-creation mask, read without changing it (from /proc:
// the process's state, not a local file of the download).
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

// Gives the temporary file `fd` of the download to `target` the mode
// `mode`. A file system that cannot hold the mode (a FAT one through FUSE
// has no mode change at all; the kernel's vfat and exfat refuse a mode they
// cannot hold with EPERM unless mounted quiet) answers ENOSYS, EPERM or
// EOPNOTSUPP for a file that is ours: the file keeps the mode the file
// system gives it and the download goes on. The tool log says so once for
// each file system and answer: a folder of thousands of files on one stick
// is one finding, not thousands.
Error giveMode(LocalFiles& files, int fd, mode_t mode, const std::string& temp, const std::string& target) {
  if (files.changeMode(fd, mode) == 0) return Error();
  const int code = errno;
  if (code != ENOSYS && code != EPERM && code != EOPNOTSUPP) return osError("chmod", temp, code);
  struct stat st {};
  const dev_t device = files.statOf(fd, &st) == 0 ? st.st_dev : 0;
  static std::mutex mu;
  static std::set<std::pair<dev_t, int>> told;
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(mu);
    first = told.insert({device, code}).second;
  }
  if (first) {
    assist::DoLog(
        assist::Level::WARN,
        "The file system of [%s] cannot hold the mode %04o, %s; its downloaded files keep the mode it "
        "gives them",
        target, static_cast<unsigned>(mode & 07777), osError("chmod", temp, code).Text());
  }
  return Error();
}

bool badElement(const std::string& e) {
  return e.empty() || e == "." || e == "..";
}

// mkdirat(2) of `name` in the open folder `dir` (the path `parent`, below
// `root`), through the run's bookings where it has them: a folder the run
// makes is theirs before any other download can reach it. Whether it was
// made (errno tells why not).
bool makeFolderIn(LocalFiles& files, DownloadFileBookings* bookings, int dir, const std::string& root,
                  const std::string& parent, const std::string& name) {
  if (bookings) return bookings->makeFolder(files, dir, root, parent, name);
  return files.makeFolderAt(dir, name.c_str(), 0777) == 0;
}

// Opens `name` in `dir` as a folder, never through a link; creates it first
// when `create`.
assist::Result<assist::File> openFolderAt(LocalFiles& files, int dir, const std::string& name,
                                          const std::string& path, bool create,
                                          const std::function<bool()>& make = nullptr) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Opened first: making a folder that is there already would still lock its
  // parent against the other workers' files.
  int fd = files.openAt(dir, name.c_str(), kFlags, 0);
  if (fd < 0 && errno == ENOENT && create) {
    const bool madeHere = make ? make() : files.makeFolderAt(dir, name.c_str(), 0777) == 0;
    const int refused = errno;
    fd = files.openAt(dir, name.c_str(), kFlags, 0);
    // A folder there by now (another job's, or one the name reaches under
    // another spelling, which fusefat refuses to make with EPERM) is the
    // folder; the refusal stands only where none is.
    if (fd < 0 && !madeHere && refused != EEXIST) return osError("mkdir", path, refused);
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

// A look at /proc (what the kernel offers), not at a local file of ours.
bool openFileLinksWork() {
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}

bool sameFileSystem(const Destination& a, const Destination& b) {
  struct stat sa {};
  struct stat sb {};
  return a.files->statOf(a.dir.fd(), &sa) == 0 && b.files->statOf(b.dir.fd(), &sb) == 0 &&
         sa.st_dev == sb.st_dev;
}

// Copies the first `size` bytes of `from` to `to` (both at offset 0): in the
// kernel where it can, else through the copy buffer.
Error copyWhole(LocalFiles& files, int from, int to, int64_t size, const std::string& fromPath,
                const std::string& toPath, char* buf, size_t bufSize) {
  int64_t done = 0;
  bool inKernel = true;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, 1 << 30));
    if (inKernel) {
      loff_t in = done, out = done;
      const ssize_t n = files.copyRange(from, &in, to, &out, want);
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
    const ssize_t n = files.readAt(from, buf, std::min(bufSize, want), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", fromPath, errno);
    }
    if (n == 0) {
      return Error::New(assist::Sprintf("Read [%d] bytes of [%s], expected [%d]", done, fromPath, size));
    }
    if (Error err = writeAt(files, to, buf, static_cast<size_t>(n), done, toPath)) return err;
    done += n;
  }
  return Error();
}

// Makes a rename in the destination's folder last; a failure is only logged
// (the file itself is synced and in place).
void syncFolder(const Destination& d) {
  if (d.files->sync(d.dir.fd()) != 0) {
    assist::DoLog(assist::Level::WARN, "Sync folder [%s] failed, %s", d.dirPath,
                  osError("sync", d.dirPath, errno).Text());
  }
}

}  // namespace

char* copyBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  return buffer.get();
}

Error writeAt(LocalFiles& files, int fd, const char* data, size_t size, int64_t offset,
              const std::string& path) {
  while (size > 0) {
    const ssize_t n = files.writeAt(fd, data, size, offset);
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

assist::Result<Destination> openDestination(LocalFiles& files, const std::string& fileUrl,
                                            const std::string& root, DownloadFileBookings* bookings) {
  Destination d;
  d.files = &files;
  d.bookings = bookings;
  d.root = root;
  if (!root.empty()) {
    std::string rel = fileUrl.substr(std::min(fileUrl.size(), root.size()));
    if (fileUrl.compare(0, root.size(), root) != 0 || rel.empty() || rel[0] != '/') {
      return Error::New(assist::Sprintf("The path [%s] is not below [%s]", fileUrl, root));
    }
    rel.erase(0, 1);
    const int rootFd = files.openPath(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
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
      const auto make = [&] { return makeFolderIn(files, bookings, d.dir.fd(), root, d.dirPath, element); };
      auto next = openFolderAt(files, d.dir.fd(), element, path, true, make);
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
  if (files.statPath(d.dirPath.c_str(), &st, true) != 0) {
    if (Error err = files.makeFolders(d.dirPath, 0777)) return err;
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::New(
        assist::Sprintf("Cannot create the parent folder [%s] due to a same file exits", d.dirPath));
  }
  const int fd = files.openPath(d.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return osError("open", d.dirPath, errno);
  d.dir = assist::File(fd, d.dirPath);
  return d;
}

Error settleDestination(Destination& d, const std::string& key) {
  for (int round = 0; round < 2; ++round) {
    struct stat st {};
    if (d.files->statAt(d.dir.fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
      auto inner = openFolderAt(*d.files, d.dir.fd(), d.name, d.path(), false);
      if (!inner.ok()) return inner.error();
      assist::DoLog(assist::Level::TRACE, "Change file path: %s->%s", d.path(), d.path() + "/" + leaf);
      d.dirPath = d.path();
      d.dir = std::move(*inner);
      d.name = leaf;
      continue;
    }
    return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", d.path()));
  }
  return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", d.path()));
}

std::string pathIn(const Destination& d, const std::string& name) {
  return d.dirPath == "/" ? "/" + name : d.dirPath + "/" + name;
}

bool sameFolder(const Destination& a, const Destination& b) {
  struct stat sa {};
  struct stat sb {};
  return a.files->statOf(a.dir.fd(), &sa) == 0 && b.files->statOf(b.dir.fd(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TempFile newTempName(const Destination& d) {
  TempFile t;
  t.name = assist::NewUuid() + kTempSuffix;
  t.path = d.dirPath == "/" ? "/" + t.name : d.dirPath + "/" + t.name;
  return t;
}

Error openTempFile(const Destination& d, TempFile& t) {
  const int fd =
      d.files->openAt(d.dir.fd(), t.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", t.path, errno);
  t.file = assist::File(fd, t.path);
  return Error();
}

assist::Result<TempFile> createDownloadFile(const Destination& d) {
  if (openFileLinksWork()) {
    // Nobody can open a file without a name: it gets its final mode now.
    const mode_t mode = 0666 & ~processUmask();
    const int fd = d.files->openAt(d.dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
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

Error nameTempFile(const Destination& d, TempFile& t) {
  if (!t.unnamed) return Error();
  TempFile named = newTempName(d);
  if (d.files->linkAt(AT_FDCWD, openFileLink(t.file.fd()).c_str(), d.dir.fd(), named.name.c_str(),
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
  if (d.files->unlinkAt(d.dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    assist::DoLog(assist::Level::WARN, "Failed to remove file [%s] with error[%v].", path,
                  osError("remove", path, errno));
  }
}

assist::Result<Destination> openTempHome(const Destination& dest, const std::string& tempFileDir) {
  Destination home;
  home.files = dest.files;
  if (tempFileDir.empty()) {
    const int fd = dest.files->duplicate(dest.dir.fd());
    if (fd < 0) return osError("open", dest.dirPath, errno);
    home.dir = assist::File(fd, dest.dirPath);
    home.dirPath = dest.dirPath;
    return home;
  }
  auto absolute = assist::AbsPath(tempFileDir);
  home.dirPath = absolute.ok() ? *absolute : tempFileDir;
  const int fd = dest.files->openPath(home.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return osError("open", home.dirPath, errno);
  home.dir = assist::File(fd, home.dirPath);
  return home;
}

std::string ownTempName(const std::string& tempUrl) {
  const std::string name = assist::BaseName(tempUrl);
  if (name.size() <= sizeof(kTempSuffix) - 1 || !name.ends_with(kTempSuffix)) return {};
  if (tempUrl.empty() || tempUrl[0] != '/') return {};
  return name;
}

assist::Result<Destination> openTempFolderOf(const std::string& tempUrl, const Destination& dest,
                                             const Destination& home) {
  const std::string dir = assist::DirName(tempUrl);
  const Destination& known = dir == assist::CleanPath(dest.dirPath) ? dest : home;
  if (dir == assist::CleanPath(known.dirPath)) {
    const int fd = known.files->duplicate(known.dir.fd());
    if (fd < 0) return osError("open", dir, errno);
    Destination d;
    d.files = known.files;
    d.dir = assist::File(fd, dir);
    d.dirPath = dir;
    return d;
  }
  return openTempHome(dest, dir);
}

void removeStaleTemp(const Destination& dest, const Destination& home, const std::string& tempUrl,
                     int64_t recordedSize) {
  const std::string name = ownTempName(tempUrl);
  if (name.empty()) return;
  auto folder = openTempFolderOf(tempUrl, dest, home);
  if (!folder.ok()) return;
  if (!sameFolder(*folder, dest)) {
    struct stat st {};
    if (folder->files->statAt(folder->dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && recordedSize > 0 && st.st_size == recordedSize) {
      removeTempFile(*folder, name, tempUrl);
    }
  }
  removeTempFile(dest, name, pathIn(dest, name));
}

namespace {

// What a file system answers for fallocate(2) when it has none.
bool noAllocate(int code) {
  return code == EOPNOTSUPP || code == ENOSYS || code == EINVAL;
}

// What a file system answers for a way of growing a file that it has not.
bool refusedWay(int code) {
  return code == EPERM || noAllocate(code);
}

}  // namespace

PartSink::~PartSink() {
  stop();
}

Error PartSink::prepare(LocalFiles& files, int fd, int64_t size, const std::string& path, bool created) {
  stop();
  files_ = &files;
  fd_ = fd;
  path_ = path;
  size_ = size;
  if (size <= 0) return Error();
  if (created) {
    struct statvfs fs {};
    if (files.fileSystemOf(fd, &fs) == 0 &&
        static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) < size) {
      return osError("allocate", path, ENOSPC);
    }
  }
  failed_ = Error();
  stopping_ = false;
  done_.store(false);
  try {
    worker_ = std::thread([this, created] { reserve(created); });
  } catch (const std::system_error&) {
    reserve(created);
  }
  return Error();
}

void PartSink::reserve(bool created) {
  if (created && files_->truncate(fd_, size_) != 0) {
    const int code = errno;
    if (!refusedWay(code)) return end(osError("truncate", path_, code));
    // A file system that does not grow a file by its length (fusefat) may
    // by fallocate, or by writing at its end.
    if (files_->allocate(fd_, 0, 0, size_) == 0) return end(Error());
    const int again = errno;
    if (!refusedWay(again)) return end(osError("allocate", path_, again));
    return fill();
  }
  // fallocate(2) itself, never an emulation that writes every block; a
  // file system without it is written without a reservation. One call for
  // the whole file: in steps, with the writes going on between them, it
  // was measured no faster.
  if (files_->allocate(fd_, 0, 0, size_) != 0) {
    const int code = errno;
    if (!noAllocate(code)) return end(osError("allocate", path_, code));
  }
  end(Error());
}

// A file system that grows a file only by writing (fusefat) was seen to
// corrupt the file, or refuse a write, when one came inside the file while
// another made it longer: the parts wait for all of the zeros.
void PartSink::fill() {
  static const std::vector<char> zeros(kCopyBuffer);
  int64_t at = 0;
  while (at < size_) {
    {
      std::lock_guard hold(mu_);
      if (stopping_) return;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(zeros.size()), size_ - at));
    if (Error err = engine::writeAt(*files_, fd_, zeros.data(), n, at, path_)) {
      const int code = assist::ErrnoOf(err);
      return end(code != 0 ? osError("allocate", path_, code) : err);
    }
    at += static_cast<int64_t>(n);
  }
  end(Error());
}

void PartSink::end(Error err) const {
  {
    std::lock_guard hold(mu_);
    if (!done_.load()) {
      failed_ = std::move(err);
      done_.store(true, std::memory_order_release);
    }
  }
  changed_.notify_all();
}

Error PartSink::reserved() const {
  if (done_.load(std::memory_order_acquire)) return failed_;
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return done_.load(); });
  return failed_;
}

bool PartSink::reservationFailed() const {
  return done_.load(std::memory_order_acquire) && failed_;
}

void PartSink::stop() {
  {
    std::lock_guard hold(mu_);
    stopping_ = true;
    if (!done_.load()) {
      failed_ = Error::New(assist::Sprintf("The reservation of [%s] was stopped", path_));
      done_.store(true, std::memory_order_release);
    }
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Error PartSink::writeAt(const char* data, size_t size, int64_t offset) const {
  if (Error err = reserved()) return err;
  // Measured on tmpfs, eight parts: all writing at once spent a fifth more
  // CPU than one at a time, in the kernel's spinning on the file's lock;
  // one at a time lost the time each waiter takes to wake up (about 0.1 ms
  // per write on a virtual machine), which two at a time does not.
  writing_.acquire();
  const struct Turn {
    std::counting_semaphore<2>& writing;
    ~Turn() { writing.release(); }
  } turn{writing_};
  return engine::writeAt(*files_, fd_, data, size, offset, path_);
}

void PartSink::startWriteback(int64_t offset, int64_t length) const {
  (void)files_->startWriteback(fd_, offset, length);
}

Error commitTempFile(const Destination& d, const TempFile& t, int tempDir, int syncedMode) {
  LocalFiles& files = *d.files;
  const int fd = t.file.fd();
  mode_t mode = 0666 & ~processUmask();
  bool owned = false;
  if (d.exists && S_ISREG(d.existing.st_mode)) {
    mode = d.existing.st_mode & 07777;
    if (d.existing.st_uid != ::geteuid() || d.existing.st_gid != ::getegid()) {
      owned = true;
      if (files.changeOwner(fd, d.existing.st_uid, d.existing.st_gid) != 0) {
        assist::DoLog(assist::Level::WARN, "Change own for file [%s] failed, %s", t.path,
                      osError("chown", t.path, errno).Text());
      }
    }
  }
  if (owned || static_cast<int>(mode) != syncedMode) {
    if (Error err = giveMode(files, fd, mode, t.path, d.path())) return err;
    if (files.sync(fd) != 0) return osError("sync", t.path, errno);
  }
  // What was checked must still be what is replaced: never a folder or a
  // device that took the place in the meantime.
  struct stat now {};
  if (files.statAt(d.dir.fd(), d.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode) &&
      !S_ISLNK(now.st_mode)) {
    return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", d.path()));
  }
  const int from = tempDir < 0 ? d.dir.fd() : tempDir;
  if (!d.bookings) {
    if (files.renameAt(from, t.name.c_str(), d.dir.fd(), d.name.c_str()) != 0) {
      return osError("rename", t.path, errno);
    }
  } else {
    const auto hold = d.bookings->hold();
    auto passed = d.bookings->refuseBooked(files, d.dir.fd(), d.name, d.path(), d.root, d.key);
    if (!passed.ok()) return passed.error();
    if (files.renameAt(from, t.name.c_str(), d.dir.fd(), d.name.c_str()) != 0) {
      return osError("rename", t.path, errno);
    }
    d.bookings->book(std::move(*passed));
  }
  syncFolder(d);
  return Error();
}

Error moveFromTempHome(const Destination& d, const Destination& home, const TempFile& t, int64_t size) {
  if (sameFileSystem(home, d)) {
    Error err = commitTempFile(d, t, home.dir.fd());
    if (assist::ErrnoOf(err) != EXDEV) return err;  // EXDEV: two mounts of one file system
  }
  TempFile copy;
  copy.name = t.name;
  copy.path = pathIn(d, t.name);
  LocalFiles& files = *d.files;
  const int fd = files.openAt(d.dir.fd(), copy.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", copy.path, errno);
  copy.file = assist::File(fd, copy.path);
  struct stat st {};
  if (files.statOf(fd, &st) != 0) return osError("stat", copy.path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", copy.path));
  }
  (void)assist::AddOwnTemporary(copy.path);
  Error err;
  if (files.truncate(fd, 0) != 0) err = osError("truncate", copy.path, errno);
  if (!err) err = copyWhole(files, t.file.fd(), fd, size, t.path, copy.path, copyBuffer(), kCopyBuffer);
  if (!err) err = commitTempFile(d, copy);
  assist::ForgetOwnTemporary(copy.path);
  if (err) {
    removeTempFile(d, copy.name, copy.path);
    return err;
  }
  removeTempFile(home, t.name, t.path);
  return Error();
}

Error placeNewFile(Destination& d, TempFile& t, const std::string& key) {
  LocalFiles& files = *d.files;
  const int fd = t.file.fd();
  const mode_t mode = 0666 & ~processUmask();
  // An unnamed file was made with this mode (unless the folder's default
  // ACL gave it another); a named one has its own.
  struct stat st {};
  const bool hasMode = files.statOf(fd, &st) == 0 && (st.st_mode & 07777) == mode;
  if (!hasMode) {
    if (Error err = giveMode(files, fd, mode, t.path, d.path())) return err;
  }
  if (files.sync(fd) != 0) return osError("sync", t.path, errno);
  // In a folder run the file is booked before any other download may look
  // at the name; a name that looks free may be another key's file where
  // the file system folds names.
  std::unique_lock<std::mutex> hold;
  DownloadFileBookings::Booking passed;
  if (d.bookings) {
    hold = d.bookings->hold();
    auto booking = d.bookings->refuseBooked(files, d.dir.fd(), d.name, d.path(), d.root, d.key);
    if (!booking.ok()) return booking.error();
    passed = std::move(*booking);
  }
  const auto placed = [&] {
    if (d.bookings) {
      d.bookings->book(std::move(passed));
      hold.unlock();
    }
    d.settled = true;
    syncFolder(d);
    return Error();
  };
  if (t.unnamed) {
    // A link never replaces what is there.
    if (files.linkAt(AT_FDCWD, openFileLink(fd).c_str(), d.dir.fd(), d.name.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      return placed();
    }
    if (errno != EEXIST) return osError("link", d.path(), errno);
    if (hold) hold.unlock();
    if (Error err = nameTempFile(d, t)) return err;
  } else if (files.renameAt2(d.dir.fd(), t.name.c_str(), d.dir.fd(), d.name.c_str(), RENAME_NOREPLACE) == 0) {
    return placed();
  } else if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
    // EINVAL or ENOSYS: the file system cannot rename without replacing.
    return osError("rename", t.path, errno);
  }
  if (hold) hold.unlock();
  const int again = files.duplicate(d.dir.fd());
  if (again < 0) return osError("open", d.dirPath, errno);
  Destination final;
  final.files = d.files;
  final.dir = assist::File(again, d.dirPath);
  final.dirPath = d.dirPath;
  final.name = d.name;
  final.folderRun = d.folderRun;
  final.bookings = d.bookings;
  final.root = d.root;
  final.key = d.key;
  if (Error err = settleDestination(final, key)) return err;
  if (Error err = commitTempFile(final, t, d.dir.fd(), static_cast<int>(mode))) return err;
  d = std::move(final);
  return Error();
}

assist::Result<std::string> md5OfFile(LocalFiles& files, const std::string& path, int dir,
                                      const std::string& name) {
  const int fd = files.openAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return osError("open", path, errno);
  assist::File f(fd, path);
  assist::Md5Hasher md5;
  char* buf = copyBuffer();
  for (;;) {
    const ssize_t n = files.read(fd, buf, kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    (void)md5.Write(buf, static_cast<size_t>(n));
  }
  return assist::Hex(md5.Sum());
}

Error makeMarkerFolder(LocalFiles& files, const std::string& fileUrl, const struct stat* fileStat,
                       const std::string& root, DownloadFileBookings* bookings) {
  if (fileStat && !S_ISDIR(fileStat->st_mode)) {
    return Error::New(assist::Sprintf("Cannot create the folder [%s] due to a same file exits", fileUrl));
  }
  if (fileStat) return Error();
  if (root.empty()) return files.makeFolders(fileUrl, 0777);
  if (fileUrl == root) return Error();
  // Every folder on the way is made below the root, none through a link.
  auto d = openDestination(files, fileUrl, root, bookings);
  if (!d.ok()) return d.error();
  if (!makeFolderIn(files, bookings, d->dir.fd(), root, d->dirPath, d->name) && errno != EEXIST) {
    return osError("mkdir", fileUrl, errno);
  }
  struct stat st {};
  if (files.statAt(d->dir.fd(), d->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::New(assist::Sprintf("Cannot create the folder [%s] due to a same file exits", fileUrl));
  }
  return Error();
}

}  // namespace engine
