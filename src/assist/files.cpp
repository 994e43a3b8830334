/*
 * Wraps the POSIX file calls: lexical path handling, the home folder lookup, link resolution, tree
 * walks, copying and renaming, and a pool of read buffers. System failures become Error values
 * made from errno, so errno has to be read before another call can change it. WriteFileAtomic
 * writes a temporary beside the target, syncs it and renames it over the target; the process-wide
 * list of temporaries lets a cleanup remove unfinished ones and block new ones. Link and rewrite
 * operations go through tables of function pointers, which a caller can replace.
 */
#include "assist/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "assist/gofmt.h"
#include "assist/text.h"

extern char** environ;

namespace assist {

namespace {

// ---- running helper programs ----

struct ProgramRun {
  std::string output;
  Error err;  // spawn failure or "exit status N"
};

// Runs argv[0] (searched in PATH) without a shell. Standard output is
// captured, standard error too when `withStderr`, else it goes to /dev/null.
ProgramRun RunProgram(const std::vector<std::string>& args, bool withStderr) {
  ProgramRun run;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started at the same time; an
  // inherited write end would delay the end of file the read loop waits for. The descriptors made
  // by dup2 in the child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.err = MakeOsError("pipe", "", errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (withStderr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn call
  // returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and does not report through errno, hence `rc` is
  // what goes into the error.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    run.err = MakeOsError("exec", args[0], rc);
    return run;
  }
  char buffer[4096];
  for (;;) {
    // The end of file arrives only after the parent has closed its own write end. The output is
    // drained before waiting, since a child blocked on a full pipe would never exit.
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.err = MakeOsError("wait", args[0], errno);
      return run;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) run.err = Error::New(Sprintf("exit status %d", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    run.err = Error::New(Sprintf("signal: %s", ::strsignal(WTERMSIG(status))));
  }
  return run;
}

// HomeFrom pastes the name into a shell script, so characters with a meaning to the shell must be
// refused, and so must a leading "-" and an empty name.
bool ValidAccountName(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return MakeOsError("lstat", path, errno);
  return st;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return MakeOsError("stat", path, errno);
  return st;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within one device, so both fields must match. Hard links to one
  // file compare as the same.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Collapses runs of "/" and removes one trailing "/"; the root stays "/".
std::string SqueezeSlashes(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return MakeOsError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved first, because closedir may overwrite errno.
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return MakeOsError("readdirent", path, code);
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // The directory order depends on the file system; sorting makes walks visit names in a
  // repeatable byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk that calls `fn` on a folder before its children. The folder is listed first, so
// its single call also carries any listing error; if `fn` then returns success, the children are
// skipped and the walk goes on. Links are handed to `fn` but not entered, because children are
// examined with lstat.
Error ScanTreeOne(const std::string& path, const struct stat& info, const ScanTreeFn& fn) {
  if (!S_ISDIR(info.st_mode)) return fn(path, &info, Error());
  auto names = ReadDirNames(path);
  const Error err1 = fn(path, &info, names.error());
  if (!names.ok() || err1) return err1;
  for (const auto& name : *names) {
    const std::string child = JoinPath(path, name);
    auto st = Lstat(child);
    if (!st.ok()) {
      const Error err = fn(child, nullptr, st.error());
      if (err && !err.Is(SkipDir)) return err;
      continue;
    }
    const Error err = ScanTreeOne(child, *st, fn);
    // SkipDir from a folder skips just that folder. From any other entry it passes upward and ends
    // the enclosing folder, whose own parent then absorbs it.
    if (err && !(err.Is(SkipDir) && S_ISDIR(st->st_mode))) return err;
  }
  return Error();
}

// A write buffer over a file descriptor.
class BufferedFdWriter {
 public:
  // There is no flush on destruction, so the owner must call Drain at the end and check its error.
  // The descriptor is borrowed, not closed here.
  BufferedFdWriter(int fd, std::string name, size_t size) : fd_(fd), name_(std::move(name)), capacity_(size) {
    buffer_.reserve(size);
  }
  Error Write(const char* data, size_t size) {
    // Draining first keeps the bytes in order. With a capacity of 4096 and 4000 bytes held, a
    // write of 200 drains the 4000 and then buffers the 200; a write of 4096 or more goes straight
    // to the descriptor.
    if (buffer_.size() + size > capacity_) {
      if (Error err = Drain()) return err;
      if (size >= capacity_) return WriteAll(fd_, data, size, name_);
    }
    buffer_.append(data, size);
    return Error();
  }
  Error Drain() {
    if (buffer_.empty()) return Error();
    Error err = WriteAll(fd_, buffer_.data(), buffer_.size(), name_);
    buffer_.clear();
    return err;
  }

 private:
  int fd_;
  std::string name_;
  size_t capacity_;
  std::string buffer_;
};

Error SyncFolder(const std::string& folder, const RewriteCalls& calls = SystemRewriteCalls()) {
  const int fd = calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return MakeOsError("open", folder, errno);
  Error err;
  // Some file systems cannot sync a folder and answer EINVAL, which is not counted as a failure.
  if (calls.sync(fd) != 0 && errno != EINVAL) err = MakeOsError("sync", folder, errno);
  calls.close(fd);
  return err;
}

}  // namespace

// ---- paths ----

std::string CleanPath(std::string_view path) {
  // The cleaning is purely textual: links are not looked at, so "a/.." becomes "." even where "a"
  // is a link to elsewhere.
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it. With nothing left to cancel it is dropped under the
      // root but kept in a relative path: "/a/../../b" gives "/b", and "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return MakeOsError("getwd", "", errno);
  return JoinPath(buffer, path);
}

// Two empty parts give an empty string, not ".". An absolute second part does not replace the
// first: "/a" and "/b" give "/a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/". A trailing slash counts as a separator:
  // "/a/b/" yields "/a/b", while BaseName strips it and yields "b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ---- home ----

HomeSources SystemHomeSources() {
  HomeSources sources;
  sources.lookupAccount = []() -> Result<std::string> {
    struct passwd pw;
    struct passwd* found = nullptr;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest, which would otherwise turn into a huge
    // buffer size.
    if (size < 1024) size = 1024;
    std::vector<char> buffer(static_cast<size_t>(size));
    for (;;) {
      const int code = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
      // The entry did not fit. The buffer doubles until it has reached 1 MiB, after which ERANGE
      // is reported like other failures.
      if (code == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      // A null result with code 0 means that the account has no entry, which is no system error
      // and needs its own text.
      if (found == nullptr) {
        if (code != 0) return MakeOsError("getpwuid_r", "", code);
        return Error::New(Sprintf("user: unknown userid %d", static_cast<int>(::getuid())));
      }
      // pw_dir points into the local buffer, so the text is copied out before that buffer goes.
      return std::string(pw.pw_dir ? pw.pw_dir : "");
    }
  };
  sources.getenv = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return std::string(value ? value : "");
  };
  sources.runShell = [](const std::string& script) -> Result<std::string> {
    ProgramRun run = RunProgram({"sh", "-c", script}, false);
    if (run.err) return run.err;
    return run.output;
  };
  return sources;
}

// Tries the sources in order: the account database, then HOME, then the shell's expansion of
// "~user". A failed account lookup is not reported but leads to the next source, and each function
// may be left unset except where no other source gives an answer.
Result<std::string> HomeFrom(const HomeSources& sources) {
  if (sources.lookupAccount) {
    auto home = sources.lookupAccount();
    if (home.ok()) return home;
  }
  const std::string env = TrimSpace(sources.getenv ? sources.getenv("HOME") : "");
  if (!env.empty()) return env;
  const std::string user = sources.getenv ? sources.getenv("USER") : "";
  if (!ValidAccountName(user)) return Error::New(kBlankHomeMessage);
  if (!sources.runShell) return Error::New(kBlankHomeMessage);
  auto out = sources.runShell("echo ~" + user);
  if (!out.ok()) return out.error();
  const std::string home = TrimSpace(*out);
  if (home.empty()) return Error::New(kBlankHomeMessage);
  return home;
}

Result<std::string> Home() {
  static std::mutex mutex;
  static std::string cache;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cache.empty()) return cache;
  }
  // The lookup runs without the lock because it may start a shell. Threads arriving together may
  // each look up, and the first to finish fills the cache. Failures are not cached, so a later
  // call tries again.
  auto home = HomeFrom(SystemHomeSources());
  if (!home.ok()) return home.error();
  std::lock_guard<std::mutex> lock(mutex);
  if (cache.empty()) cache = *home;
  return *home;
}

std::string GetOsPath(const std::string& name) {
  ProgramRun run = RunProgram({"which", name}, true);
  // A nonzero exit status means the name was not found, and the captured text is then ignored.
  // Otherwise the first line that is not blank is the answer.
  if (!run.err) {
    size_t pos = 0;
    while (pos <= run.output.size()) {
      size_t end = run.output.find('\n', pos);
      if (end == std::string::npos) end = run.output.size();
      const std::string line = TrimSpace(std::string_view(run.output).substr(pos, end - pos));
      if (!line.empty()) return line;
      pos = end + 1;
    }
  }
  // Without a hit in PATH, an existing file of that name is given as an absolute path, and a
  // missing one leaves the name as it was.
  if (!Lstat(name).ok()) return name;
  auto abs = AbsPath(name);
  return abs.ok() ? *abs : name;
}

// ---- links ----

const LinkCalls& SystemLinkCalls() {
  // The entries are matched by position, so their order must follow the fields of LinkCalls.
  static const LinkCalls calls{
      [](const char* path, struct stat* st) { return ::lstat(path, st); },
      [](const char* path, char* buffer, size_t size) { return ::readlink(path, buffer, size); }};
  return calls;
}

namespace {

Result<struct stat> LstatWith(const LinkCalls& calls, const std::string& path) {
  struct stat st;
  if (calls.lstat(path.c_str(), &st) != 0) return MakeOsError("lstat", path, errno);
  return st;
}

}  // namespace

// Follows a chain of links one hop at a time and checks every hop with lstat. If a target is
// missing, the result names that target together with the error, so the caller can tell where the
// chain broke.
RealPath GetRealPath(const std::string& path, const LinkCalls& calls) {
  constexpr int kSelfLinkHops = 10;
  constexpr int kMaxHops = 40;
  RealPath result;
  auto st = LstatWith(calls, path);
  if (!st.ok()) {
    result.path = path;
    result.err = st.error();
    return result;
  }
  std::string current = path;
  struct stat info = *st;
  int hops = 0;
  while (S_ISLNK(info.st_mode)) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = calls.readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      result.err = MakeOsError("readlink", current, errno);
      result.info = info;
      return result;
    }
    // readlink does not terminate the text, so its length comes from `n`.
    std::string target = TrimSpace(std::string_view(buffer.data(), static_cast<size_t>(n)));
    // A relative target counts from the folder that holds the link, not from the working
    // directory.
    if (target.empty() || target[0] != '/') target = DirName(current) + "/" + target;
    auto abs = AbsPath(target);
    const std::string next = abs.ok() ? *abs : target;
    // Bounds the loop. A link to itself keeps next equal to current and stops once hops is 10,
    // reported as ENOENT; two links naming each other run until hops is 40 and report ELOOP.
    if ((next == current && hops >= kSelfLinkHops) || hops >= kMaxHops) {
      result.path = next;
      result.info = info;
      result.err = next == current ? MakeOsError("", "", ENOENT) : MakeOsError("lstat", next, ELOOP);
      return result;
    }
    auto nextSt = LstatWith(calls, next);
    if (!nextSt.ok()) {
      result.path = next;
      result.err = nextSt.error();
      return result;
    }
    current = next;
    info = *nextSt;
    ++hops;
  }
  result.path = SqueezeSlashes(current);
  result.info = info;
  return result;
}

Error ScanTree(const std::string& root, const ScanTreeFn& fn) {
  auto st = Lstat(root);
  Error err = st.ok() ? ScanTreeOne(root, *st, fn) : fn(root, nullptr, st.error());
  // SkipDir from the root means there is nothing more to visit, which counts as success.
  if (err.Is(SkipDir)) return Error();
  return err;
}

// Lists the root folder and the folders below it, parents before their contents. A root that is no
// folder gives an empty list.
Result<std::vector<std::string>> FindDirsToDelete(const std::string& path) {
  auto abs = AbsPath(path);
  const std::string root = abs.ok() ? *abs : path;
  auto st = Lstat(root);
  if (!st.ok()) return st.error();
  std::vector<std::string> dirs;
  if (!S_ISDIR(st->st_mode)) return dirs;
  static const Error stop = Error::New("stop");
  ScanTree(root, [&](const std::string& p, const struct stat* info, const Error& err) -> Error {
    // The first error ends the walk, and the folders gathered until then are still returned.
    if (err || info == nullptr) return stop;
    if (S_ISDIR(info->st_mode)) {
      dirs.push_back(p);
    } else if (S_ISLNK(info->st_mode)) {
      RealPath real = GetRealPath(p);
      // A link that leads to a folder is listed under its own path, but the walk does not descend
      // through it.
      if (real.ok() && real.info && S_ISDIR(real.info->st_mode)) dirs.push_back(p);
    }
    return Error();
  });
  return dirs;
}

// ---- files ----

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
  // The moved-from object must give up the descriptor, or both destructors would close it and the
  // second could hit a number reused elsewhere.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

Error File::Close() {
  if (fd_ < 0) return Error();
  const int fd = fd_;
  // Cleared before closing, so the destructor cannot close it again even when close fails. EINTR
  // is not retried because Linux has already released the descriptor by then.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return MakeOsError("close", name_, errno);
  return Error();
}

// Hands the descriptor to the caller, who must close it from now on.
int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Works up to the nearest existing folder by recursion and creates the missing ones on the way
// back. stat follows links, so a link to a folder is accepted as a folder.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return MakeOsError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  // Stops at a plain relative name or a direct child of the root, which have no parent to create.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(trimmed.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may change errno, and the caller should see why mkdir failed.
    const int code = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return MakeOsError("mkdir", path, code);
  }
  return Error();
}

Result<File> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return MakeOsError("open", path, errno);
  return File(fd, path);
}

Error EnsureDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Error::New(Sprintf("path [%s] is not a directory", path));
  }
  return MkdirAll(path, 0777);
}

Error CopyFile(const std::string& src, const std::string& dst, bool /*check*/, int bufferSize, bool sync) {
  auto srcSt = Stat(src);
  if (!srcSt.ok()) return srcSt.error();
  if (S_ISDIR(srcSt->st_mode)) return Error::New(Sprintf("oldpath:%s is a dir", src));
  auto abs = AbsPath(dst);
  if (!abs.ok()) return abs.error();
  auto dstSt = Stat(*abs);
  if (dstSt.ok()) {
    if (S_ISDIR(dstSt->st_mode)) return Error::New(Sprintf("newpath:%s is a dir", dst));
    if (SameFile(*srcSt, *dstSt)) {
      return Error::New(Sprintf("oldpath:%s and newpath:%s are the same file", src, dst));
    }
  }
  // The parent folder is created only after the source has been found usable and distinct from the
  // destination.
  if (Error err = MkdirAll(DirName(*abs), 0777)) return err;

  auto in = OpenFile(src, O_RDONLY, 0);
  if (!in.ok()) return in.error();
  // Opened without truncation so that the identity check below sees the file
  // that will be written, whatever happened since the check above.
  auto out = OpenFile(*abs, O_WRONLY | O_CREAT, 0666);
  if (!out.ok()) return out.error();
  struct stat inSt, outSt;
  if (::fstat(in->fd(), &inSt) != 0) return MakeOsError("stat", src, errno);
  if (::fstat(out->fd(), &outSt) != 0) return MakeOsError("stat", dst, errno);
  if (SameFile(inSt, outSt))
    return Error::New(Sprintf("oldpath:%s and newpath:%s are the same file", src, dst));
  // Must follow the identity check: truncating a second name of the source would destroy the data
  // before it is read.
  if (::ftruncate(out->fd(), 0) != 0) return MakeOsError("truncate", *abs, errno);

  auto buffer = ByteArrayPool::Get();
  BufferedFdWriter writer(out->fd(), *abs, bufferSize < 1 ? 4096 : static_cast<size_t>(bufferSize));
  FdReader reader(in->fd(), src);
  for (;;) {
    auto n = reader.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (Error err = writer.Write(buffer.data(), *n)) return err;
  }
  // The last bytes are still in the buffer here and have to reach the descriptor before the sync.
  if (Error err = writer.Drain()) return err;
  if (sync && ::fsync(out->fd()) != 0) return MakeOsError("sync", *abs, errno);
  // Closed explicitly because some file systems report write errors only on close, and the
  // destructor would drop them.
  return out->Close();
}

Error RenameFile(const std::string& src, const std::string& dst, bool force, int bufferSize, bool sync) {
  if (force) {
    auto dstSt = Lstat(dst);
    auto srcSt = Lstat(src);
    // When both names lead to the same file, removing the destination first could delete the only
    // copy.
    const bool same = dstSt.ok() && srcSt.ok() && SameFile(*srcSt, *dstSt);
    if (dstSt.ok() && !same && ::remove(dst.c_str()) != 0) return MakeOsError("remove", dst, errno);
  }
  if (::rename(src.c_str(), dst.c_str()) == 0) return Error();
  // Any rename failure leads here, such as a move between file systems. The source is removed only
  // after the copy has succeeded, so a failed copy leaves it in place.
  if (Error err = CopyFile(src, dst, false, bufferSize, sync)) return err;
  if (::remove(src.c_str()) != 0) return MakeOsError("remove", src, errno);
  return Error();
}

Error QuickCreateFile(const std::string& path, int64_t size) {
  auto file = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.error();
  // Extends the file without writing data; the new range reads as zeros, and many file systems
  // allocate no blocks for it.
  if (::ftruncate(file->fd(), static_cast<off_t>(size)) != 0) return MakeOsError("truncate", path, errno);
  return file->Close();
}

Error PathListNested(const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    // The added slash limits matches to whole components: "/a/" is no prefix of "/ab/" but is one
    // of "/a/b/". Equal paths count as nested. The comparison is textual, so the paths are taken
    // as spelled.
    const std::string later = paths[i] + "/";
    for (size_t j = 0; j < i; ++j) {
      const std::string earlier = paths[j] + "/";
      if (later.compare(0, earlier.size(), earlier) == 0) {
        return Error::New(Sprintf("The path [%s] is nested with path [%s]", paths[i], paths[j]));
      }
      if (earlier.compare(0, later.size(), later) == 0) {
        return Error::New(Sprintf("The path [%s] is nested with path [%s]", paths[j], paths[i]));
      }
    }
  }
  return Error();
}

TimePoint GetFileAccessTime(const struct stat* info) {
  if (info == nullptr) return TimePoint{};
  // Only whole seconds are used; the nanosecond part is dropped.
  return FromUnixSeconds(static_cast<int64_t>(info->st_atim.tv_sec));
}

// ---- temporary files of this process ----

namespace {

struct OwnTemporaries {
  // Recursive because WriteFileAtomic holds it through HoldOwnTemporaries while it calls
  // ForgetOwnTemporary, which locks it again on the same thread.
  std::recursive_mutex mu;
  std::set<std::string> paths;
  // Goes from false to true once and stays so; from then on no temporary can be registered.
  bool removed = false;
};

OwnTemporaries& ownTemporaries() {
  // Deliberately not destroyed, so threads still writing during process exit find a valid list and
  // mutex.
  static auto* own = new OwnTemporaries();
  return *own;
}

}  // namespace

bool AddOwnTemporary(const std::string& path) {
  auto& own = ownTemporaries();
  std::lock_guard<std::recursive_mutex> lock(own.mu);
  if (own.removed) return false;
  own.paths.insert(path);
  return true;
}

void ForgetOwnTemporary(const std::string& path) {
  auto& own = ownTemporaries();
  std::lock_guard<std::recursive_mutex> lock(own.mu);
  own.paths.erase(path);
}

// While the caller keeps this lock, RemoveOwnTemporaries waits. It must be released soon, since
// registering a temporary waits as well.
std::unique_lock<std::recursive_mutex> HoldOwnTemporaries() {
  return std::unique_lock<std::recursive_mutex>(ownTemporaries().mu);
}

void RemoveOwnTemporaries() {
  auto& own = ownTemporaries();
  std::lock_guard<std::recursive_mutex> lock(own.mu);
  // A path may be registered before its file exists, so a failing unlink is ignored.
  for (const auto& path : own.paths) ::unlink(path.c_str());
  own.paths.clear();
  own.removed = true;
}

bool OwnTemporariesRemoved() {
  auto& own = ownTemporaries();
  std::lock_guard<std::recursive_mutex> lock(own.mu);
  return own.removed;
}

// ---- atomic rewrites ----

Result<std::string> ResolveLinkTarget(const std::string& path, const LinkCalls& calls) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (calls.lstat(current.c_str(), &st) != 0) {
      // Unlike GetRealPath, a missing end is a success here, so writing through a dangling link
      // creates the file it points to.
      if (errno == ENOENT) return current;  // a missing file or the end of a dangling link
      return MakeOsError("lstat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = calls.readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return MakeOsError("readlink", current, errno);
    target.resize(static_cast<size_t>(n));
    current = !target.empty() && target[0] == '/' ? target : JoinPath(DirName(current), target);
  }
  return MakeOsError("open", path, ELOOP);
}

const RewriteCalls& SystemRewriteCalls() {
  // Matched by position to the fields of RewriteCalls; a new entry must go in at the same place in
  // both.
  static const RewriteCalls calls{
      SystemLinkCalls(),
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
      [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); },
      [](int fd, off_t size) { return ::ftruncate(fd, size); },
      [](int fd) { return ::fsync(fd); },
      [](int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); },
      [](int fd, struct stat* st) { return ::fstat(fd, st); },
      [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      [](const char* from, const char* to) { return ::rename(from, to); },
      [](const char* path) { return ::unlink(path); },
      [](int fd) { return ::close(fd); }};
  return calls;
}

namespace {

// OpenFile and WriteAll through `calls`.
Result<File> OpenFileWith(const RewriteCalls& calls, const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = calls.open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return MakeOsError("open", path, errno);
  return File(fd, path);
}

Error WriteAllWith(const RewriteCalls& calls, int fd, std::string_view data, const std::string& name) {
  // write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
  // remaining 6.
  while (!data.empty()) {
    const ssize_t n = calls.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeOsError("write", name, errno);
    }
    // A write that makes no progress is turned into an error, as retrying it could loop forever.
    if (n == 0) return MakeOsError("write", name, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Rewrites the file itself: every byte written from the start, the rest cut
// off, synced. Not proof against a kill midway, so only a fallback.
Error RewriteInPlace(const RewriteCalls& calls, const std::string& path, std::string_view content) {
  // Opened without O_TRUNC, so old bytes vanish only as new ones replace them. Replacing 10 bytes
  // with 6 writes 6 and then cuts the file to that length. O_NOFOLLOW refuses a link put at the
  // path in the meantime.
  auto file = OpenFileWith(calls, path, O_WRONLY | O_NOFOLLOW, 0);
  if (!file.ok()) return file.error();
  if (calls.seek(file->fd(), 0, SEEK_SET) < 0) return MakeOsError("seek", path, errno);
  Error err = WriteAllWith(calls, file->fd(), content, path);
  if (!err && calls.truncate(file->fd(), static_cast<off_t>(content.size())) != 0) {
    err = MakeOsError("truncate", path, errno);
  }
  if (!err && calls.sync(file->fd()) != 0) err = MakeOsError("sync", path, errno);
  if (Error closeErr = file->Close(); !err) err = closeErr;
  return err;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  WriteOptions options;
  options.mode = mode;
  return WriteFileAtomic(path, content, options);
}

std::string TemporaryNamePrefix(std::string_view base) {
  // Ensures one leading dot: both "conf" and ".conf" give ".conf.tmp-".
  std::string prefix = base.starts_with('.') ? std::string() : std::string(".");
  prefix += base;
  prefix += ".tmp-";
  return prefix;
}

Error WriteFileAtomic(const std::string& path, std::string_view content, const WriteOptions& options) {
  return WriteFileAtomic(path, content, options, SystemRewriteCalls());
}

Error WriteFileAtomic(const std::string& path, std::string_view content, const WriteOptions& options,
                      const RewriteCalls& calls) {
  std::string target = path;
  if (options.followLinks) {
    auto resolved = ResolveLinkTarget(path, calls.links);
    if (!resolved.ok()) return resolved.error();
    target = *resolved;
  }
  struct stat existing;
  bool exists = false;
  if (calls.links.lstat(target.c_str(), &existing) == 0) {
    // lstat does not follow links, so with followLinks off a link is refused here instead of being
    // replaced by a regular file.
    if (!S_ISREG(existing.st_mode)) return Error::New(Sprintf("write %s: not a regular file", target));
    exists = true;
  } else if (errno != ENOENT) {
    return MakeOsError("lstat", target, errno);
  }

  // The temporary lives in the target's own folder because rename cannot cross file systems.
  const std::string folder = DirName(target);
  const std::string base = BaseName(target);
  static thread_local std::mt19937_64 random(std::random_device{}());
  File file;
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = JoinPath(folder, Sprintf("%s%d-%x", TemporaryNamePrefix(base), static_cast<int>(::getpid()),
                                    static_cast<uint64_t>(random() & 0xffffffffu)));
    // Registered before the file is created, so a cleanup in between cannot miss it. A refusal
    // means the cleanup has already run.
    if (!AddOwnTemporary(temp)) return Error::New(Sprintf("write %s: interrupted", target));
    // O_EXCL guarantees a new file and never reuses an existing one. When the old file's mode is
    // to be taken over, the temporary starts as 0600 so that others cannot read the content before
    // then.
    auto opened = OpenFileWith(calls, temp, O_WRONLY | O_CREAT | O_EXCL,
                               exists && !options.forceMode ? 0600 : options.mode);
    if (opened.ok()) {
      file = std::move(opened).value();
      break;
    }
    ForgetOwnTemporary(temp);
    const int code = ErrnoOf(opened.error());
    // The folder admits no new file, yet the existing one may still be writable. This path gives
    // up atomic replacement and is taken only if the options allow it.
    if (exists && options.inPlaceFallback && !options.forceMode &&
        (code == EACCES || code == EPERM || code == EROFS)) {
      return RewriteInPlace(calls, target, content);
    }
    // Only a name collision is worth another random name; after attempt 100, the 101st try, the
    // error is returned.
    if (code != EEXIST || attempt >= 100) return opened.error();
  }
  auto discard = [&calls, &temp] {
    // Unlinked before it is forgotten, so the cleanup list still covers the file until it is gone.
    calls.unlink(temp.c_str());
    ForgetOwnTemporary(temp);
  };
  if (exists && !options.forceMode) {
    // The new file takes the old one's owner, group and mode. When the owner
    // cannot be given (a file of another account), the file is rewritten in
    // place, which keeps them.
    bool sameOwner = true;
    // A refused change does no harm if the new file already has the right owner and group, so
    // those are compared before giving up.
    if (calls.changeOwner(file.fd(), existing.st_uid, existing.st_gid) != 0) {
      struct stat mine;
      sameOwner = calls.statOf(file.fd(), &mine) == 0 && mine.st_uid == existing.st_uid &&
                  mine.st_gid == existing.st_gid;
    }
    if (!sameOwner) {
      file.Close();
      discard();
      return RewriteInPlace(calls, target, content);
    }
    // Comes after the owner change, because that can clear the set-user-ID and set-group-ID bits
    // which 07777 includes.
    if (calls.changeMode(file.fd(), existing.st_mode & 07777) != 0) {
      const Error err = MakeOsError("chmod", temp, errno);
      file.Close();
      discard();
      return err;
    }
  }
  Error err = WriteAllWith(calls, file.fd(), content, temp);
  // The content must be on disk before the rename; otherwise a crash could leave the target name
  // on an empty or partial file.
  if (!err && calls.sync(file.fd()) != 0) err = MakeOsError("sync", temp, errno);
  if (Error closeErr = file.Close(); !err) err = closeErr;
  if (!err) {
    // Makes the rename and the removal from the list one step for the cleanup. If the cleanup ran
    // first, the temporary is gone, the rename fails and the target stays as it was.
    auto hold = HoldOwnTemporaries();
    if (calls.rename(temp.c_str(), target.c_str()) != 0) {
      err = MakeOsError("rename", temp, errno);
    } else {
      ForgetOwnTemporary(temp);
    }
  }
  if (err) {
    discard();
    return err;
  }
  // Makes the rename itself durable. An error from here is returned although the target already
  // has the new content.
  return SyncFolder(folder, calls);
}

// ---- buffers ----

namespace {
std::mutex& PoolMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::unique_ptr<char[]>>& PoolIdle() {
  // Never destroyed, so leases that end during process exit can still return their buffers.
  static auto* idle = new std::vector<std::unique_ptr<char[]>>();
  return *idle;
}
constexpr size_t kMaxIdleBuffers = 256;
}  // namespace

// Hands out the buffer returned last, or allocates a new one outside the lock when none is idle. A
// reused buffer still holds old bytes, so only what a read has filled may be used.
ByteArrayPool::Lease ByteArrayPool::Get() {
  {
    std::lock_guard<std::mutex> lock(PoolMutex());
    auto& idle = PoolIdle();
    if (!idle.empty()) {
      auto buffer = std::move(idle.back());
      idle.pop_back();
      return Lease(std::move(buffer));
    }
  }
  return Lease(std::make_unique<char[]>(kBufferSize));
}

size_t ByteArrayPool::Idle() {
  std::lock_guard<std::mutex> lock(PoolMutex());
  return PoolIdle().size();
}

ByteArrayPool::Lease::~Lease() {
  // A lease whose buffer was moved away has nothing to return.
  if (!buffer_) return;
  std::lock_guard<std::mutex> lock(PoolMutex());
  auto& idle = PoolIdle();
  // At most 256 buffers are kept for reuse; beyond that the buffer is freed together with the
  // lease.
  if (idle.size() < kMaxIdleBuffers) idle.push_back(std::move(buffer_));
}

}  // namespace assist
