#include "assist/log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "assist/files.h"
#include "assist/io.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/timeutil.h"

namespace assist {

std::string_view LevelPrefix(Level level) {
  switch (level) {
    case Level::TRACE:
      return "[TRACE]: ";
    case Level::DEBUG:
      return "[DEBUG]: ";
    case Level::INFO:
      return "[INFO]: ";
    case Level::WARN:
      return "[WARN]: ";
    case Level::ERROR:
      return "[ERROR]: ";
    case Level::OFF:
      return "[OFF]: ";
  }
  return "";
}

namespace {

bool IsControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

int HexValue(char c, bool upperToo) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (upperToo && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeRecordText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool escapedBackslash = c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
                                  HexValue(text[i + 2], true) >= 0 && HexValue(text[i + 3], true) >= 0;
    if (IsControlByte(c) || escapedBackslash) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UnescapeRecordText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int high = HexValue(text[i + 2], false);
      const int low = HexValue(text[i + 3], false);
      if (high >= 0 && low >= 0) {
        const auto c = static_cast<unsigned char>(high * 16 + low);
        if (IsControlByte(c) || c == '\\' || c == '?') {
          out += static_cast<char>(c);
          i += 3;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

std::string EscapeRecordArg(std::string_view text) {
  std::string out = EscapeRecordText(text);
  // Escaping adds no "?" and keeps "versionId=" whole, so the markers are
  // found in the escaped text as in the original.
  static constexpr std::string_view kMarkers[] = {"?versionId=", "?srcVersionId="};
  if (out.find('?', 1) == std::string::npos) return out;
  std::string marked;
  marked.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    bool marker = false;
    if (out[i] == '?' && i > 0) {
      const std::string_view rest = std::string_view(out).substr(i);
      for (const std::string_view m : kMarkers) marker = marker || rest.starts_with(m);
    }
    if (marker) {
      marked += "\\x3f";
    } else {
      marked += out[i];
    }
  }
  return marked;
}

std::vector<FmtArg> EscapeRecordArgs(std::vector<FmtArg> args) {
  return MapTextArgs(std::move(args), EscapeRecordArg);
}

namespace internal {

bool TextChannel::Send(std::string text) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(text));
  if (items_.size() == wakeAt_) notEmpty_.notify_one();
  return true;
}

TextChannel::Received TextChannel::ReceiveAll(std::chrono::nanoseconds timeout,
                                              std::vector<std::string>* texts) {
  std::unique_lock lock(mu_);
  const bool woken = notEmpty_.wait_for(lock, timeout, [&] { return closed_ || items_.size() >= wakeAt_; });
  for (std::string& text : items_) texts->push_back(std::move(text));
  const bool wasFull = items_.size() >= capacity_;
  items_.clear();
  if (wasFull) notFull_.notify_all();
  if (closed_) return Received::kClosed;
  return woken ? Received::kBatch : Received::kTimeout;
}

void TextChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
}

namespace {
std::atomic<int (*)(int)> gFileCloser{nullptr};
std::atomic<ssize_t (*)(int, const void*, size_t)> gFileWriter{nullptr};
}  // namespace

void SetLogFileCloserForTest(int (*closer)(int)) {
  gFileCloser.store(closer);
}

void SetLogFileWriterForTest(ssize_t (*writer)(int, const void*, size_t)) {
  gFileWriter.store(writer);
}

}  // namespace internal

namespace {

// Writes all of `data`, retrying short writes; returns 0 or the errno value.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes as much of `data` to a log file as it takes, retrying short writes;
// the bytes written and 0 or the errno value of the write that failed.
struct Written {
  size_t bytes = 0;
  int code = 0;
};
Written WriteToFile(int fd, std::string_view data) {
  ssize_t (*writer)(int, const void*, size_t) = internal::gFileWriter.load();
  Written out;
  while (out.bytes < data.size()) {
    const ssize_t n = writer != nullptr ? writer(fd, data.data() + out.bytes, data.size() - out.bytes)
                                        : ::write(fd, data.data() + out.bytes, data.size() - out.bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.code = errno;
      return out;
    }
    if (n == 0) {
      out.code = EIO;
      return out;
    }
    out.bytes += static_cast<size_t>(n);
  }
  return out;
}

// A new file is private to its owner: logs carry request details. A file
// that exists keeps its mode.
Result<int> OpenForAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return MakeOsError("open", path, errno);
  return fd;
}

// Holds the exclusive lock of a log's folder for one batch: every process
// that writes a log of that folder checks, rotates and writes under it, so a
// rotation never runs between another writer's check and its write. Without
// the lock (a folder that cannot be locked) the writer goes on unlocked.
class FolderLock {
 public:
  explicit FolderLock(int dirFd) : fd_(dirFd) {
    if (fd_ < 0) return;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd_ = -1;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Go-style decimal: an optional sign and digits; anything else is 0.
int64_t DecimalOrZero(std::string_view text) {
  const ParsedInt64 parsed = ParseInt64(text);
  return parsed.ok() ? parsed.value : 0;
}

// The number of the next backup of `fullPath`: one above the newest
// "<name>.N" of the file's own folder (subfolders are not looked into).
Result<int> NextBackupIndex(const std::string& fullPath) {
  std::string dir = DirName(fullPath);
  std::string prefix = BaseName(fullPath) + ".";
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return MakeOsError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  int readError = errno;
  ::closedir(stream);
  if (readError != 0) return MakeOsError("read", dir, readError);
  std::sort(names.begin(), names.end());

  int64_t candidate = 1;
  int64_t newest = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;  // unreadable entries are skipped
    int64_t number = DecimalOrZero(std::string_view(name).substr(prefix.size()));
    if (number >= candidate && static_cast<int64_t>(st.st_mtime) >= newest && number < INT32_MAX) {
      newest = st.st_mtime;
      candidate = number + 1;
    }
  }
  return static_cast<int>(candidate);
}

}  // namespace

UtilLoggerWrapper::UtilLoggerWrapper(std::string fullPath, int fd, int index, int cacheCount,
                                     int64_t maxLogSize, int backups, Level level,
                                     std::chrono::nanoseconds idleInterval, CloseFailures closeFailures)
    : fullPath_(std::move(fullPath)),
      level_(level),
      maxLogSize_(maxLogSize),
      backups_(backups),
      fd_(fd),
      dirFd_(::open(DirName(fullPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      ch_(2 * static_cast<size_t>(cacheCount), static_cast<size_t>(cacheCount)),
      index_(index),
      cacheCount_(cacheCount),
      idleInterval_(idleInterval),
      closeFailures_(closeFailures) {
  queue_.reserve(static_cast<size_t>(cacheCount_));
  wg_ = std::thread([this] { doWrite(); });
}

UtilLoggerWrapper::~UtilLoggerWrapper() {
  doClose();
}

void UtilLoggerWrapper::doLogText(Level level, const std::source_location& where, std::string_view message) {
  if (!enabled(level)) return;
  send(logLine(level, where, message));
}

std::string UtilLoggerWrapper::logLine(Level level, const std::source_location& where,
                                       std::string_view message) {
  std::string body;
  std::string_view file = where.file_name() == nullptr ? std::string_view() : where.file_name();
  if (file.empty()) {
    body = std::string(message);
  } else {
    size_t slash = file.find_last_of('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    body = Sprintf("%s:%d|%s", file, static_cast<int64_t>(where.line()), message);
  }
  return Sprintf("%s %s%s", FormatUtcNow(kIsoLayout), LevelPrefix(level), EscapeRecordText(body));
}

void UtilLoggerWrapper::doRecordText(std::string text) {
  Printf("%s %s", FormatUtcNow(kIsoLayout), text);
}

void UtilLoggerWrapper::doRecordHeaderText(std::string text) {
  std::string line = Sprintf("%s %s", FormatUtcNow(kIsoLayout), text);
  {
    std::lock_guard<std::mutex> lock(headerMutex_);
    header_.push_back(line);
  }
  send(std::move(line));
}

void UtilLoggerWrapper::send(std::string text) {
  if (closed_.load() != 0) return;
  ch_.Send(std::move(text));  // dropped when the writer closes meanwhile
}

void UtilLoggerWrapper::doClose() {
  int32_t open = 0;
  if (closed_.compare_exchange_strong(open, 1)) {
    ch_.Close();
    {
      std::lock_guard<std::mutex> lock(closeMutex_);
      if (wg_.joinable()) wg_.join();
      drained_ = true;
    }
    closeDone_.notify_all();
    return;
  }
  // Another caller is closing: return only once every queued text is written,
  // so that an interrupt racing with a command's own close loses nothing.
  std::unique_lock<std::mutex> lock(closeMutex_);
  closeDone_.wait(lock, [this] { return drained_; });
}

void UtilLoggerWrapper::doWrite() {
  std::vector<std::string> texts;
  for (;;) {
    texts.clear();
    const auto received = ch_.ReceiveAll(idleInterval_, &texts);
    for (std::string& text : texts) {
      if (queue_.size() >= static_cast<size_t>(cacheCount_)) doFlush();
      queue_.push_back(std::move(text));
    }
    if (received == internal::TextChannel::Received::kClosed) break;
    // A full batch goes out at once; a part batch once the interval has
    // passed without a full one.
    if (queue_.size() >= static_cast<size_t>(cacheCount_) ||
        (received == internal::TextChannel::Received::kTimeout && !queue_.empty())) {
      doFlush();
    }
  }
  doFlush();
  if (fd_ >= 0) closeFile(false);
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

void UtilLoggerWrapper::doFlush() {
  // Nothing to write is no batch: rotating now (a close right after a
  // written batch) would leave an empty file, or one holding only the header,
  // and cost the oldest backup.
  if (queue_.empty()) return;
  FolderLock lock(dirFd_);
  followRotation();
  rotate();
  if (fd_ < 0) reopen();  // a failed rotation left no file; try again
  appendLines(queue_);
  queue_.clear();
}

void UtilLoggerWrapper::appendLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (fd_ < 0 || stuck_) {
    countLost(lines, 0);
    return;
  }
  std::string batch;
  std::vector<size_t> ends;  // where each line's break ends in the batch
  ends.reserve(lines.size());
  for (const std::string& text : lines) {
    batch += text;
    batch += '\n';
    ends.push_back(batch.size());
  }
  // The file's end before the batch: an append starts there, as every
  // writer of the file appends under the folder lock.
  struct stat before;
  const bool sized = ::fstat(fd_, &before) == 0;
  const Written written = WriteToFile(fd_, batch);
  if (written.code == 0) return;
  reportOnce(writeFailureReported_, "write", std::strerror(written.code));
  const size_t whole =
      static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), written.bytes) - ends.begin());
  const size_t wholeBytes = whole == 0 ? 0 : ends[whole - 1];
  if (written.bytes > wholeBytes) {
    // A cut line: take it back, unless the file is no longer what this
    // batch left (then the cut line stays last, and nothing follows it).
    struct stat after;
    const off_t cutEnd = before.st_size + static_cast<off_t>(written.bytes);
    if (!sized || ::fstat(fd_, &after) != 0 || after.st_size != cutEnd ||
        ::ftruncate(fd_, before.st_size + static_cast<off_t>(wholeBytes)) != 0) {
      stuck_ = true;
    }
  }
  countLost(lines, whole);
}

void UtilLoggerWrapper::countLost(const std::vector<std::string>& lines, size_t from) {
  bool (*counted)(std::string_view) = lostFilter_.load();
  int64_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (counted == nullptr || counted(lines[i])) ++n;
  }
  lost_.fetch_add(n);
}

void UtilLoggerWrapper::followRotation() {
  if (fd_ < 0) return;
  struct stat open, named;
  if (::fstat(fd_, &open) != 0) return;
  if (::stat(fullPath_.c_str(), &named) == 0) {
    if (open.st_dev == named.st_dev && open.st_ino == named.st_ino) return;
  } else if (errno != ENOENT) {
    return;
  }
  // Another writer moved the file away: what comes now belongs in the new one.
  closeFile(true);
  reopen();
}

void UtilLoggerWrapper::rotate() {
  if (fd_ < 0) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    reportOnce(rotateFailureReported_, "rotate", std::strerror(errno));
    return;
  }
  if (static_cast<int64_t>(st.st_size) < maxLogSize_) return;
  // Other processes may have rotated meanwhile: the backups on disk decide
  // the next number, unless they say the cycle starts over, which this
  // writer's own count then follows.
  if (Result<int> next = NextBackupIndex(fullPath_); next.ok() && *next <= backups_) index_ = *next;
  if (backups_ < index_) index_ = 1;
  std::string backup = fullPath_ + "." + std::to_string(index_);
  // The file stays open until it has moved, so a failed move leaves the
  // writer on its current file.
  if (Error err = RenameFile(fullPath_, backup, true, 65536, false)) {
    reportOnce(rotateFailureReported_, "rotate", err.Text());
    return;
  }
  closeFile(true);
  ::chmod(backup.c_str(), 0400);
  ++index_;
  // The fresh file keeps the mode of the one it follows (a report that must
  // stay private stays private after a rotation).
  if (!reopen()) return;
  ::fchmod(fd_, st.st_mode & 07777);
  std::vector<std::string> header;
  {
    std::lock_guard<std::mutex> lock(headerMutex_);
    header = header_;
  }
  appendLines(header);
}

bool UtilLoggerWrapper::reopen() {
  Result<int> fd = OpenForAppend(fullPath_);
  if (!fd.ok()) {
    reportOnce(rotateFailureReported_, "rotate", fd.error().Text());
    return false;
  }
  fd_ = *fd;
  stuck_ = false;  // the file the path names now, not the one with the cut line
  return true;
}

// Closes the file; a failure cannot be returned to anyone. While rotating, a
// library log puts its WARN line at the top of the batch that goes into the
// next file (never through `ch`, which only this thread empties).
void UtilLoggerWrapper::closeFile(bool rotating) {
  int (*closer)(int) = internal::gFileCloser.load();
  const int rc = closer != nullptr ? closer(fd_) : ::close(fd_);
  const int code = errno;
  fd_ = -1;
  if (rc == 0 || code == EINTR) return;  // after EINTR the descriptor is gone all the same
  const std::string reason = MakeOsError("close", fullPath_, code).Text();
  if (closeFailures_ == CloseFailures::kReport) {
    reportOnce(closeFailureReported_, "close", reason);
    return;
  }
  if (!rotating || !enabled(Level::WARN)) return;
  queue_.insert(queue_.begin(), logLine(Level::WARN, std::source_location::current(),
                                        Sprintf("Failed to close file with reason: %v", reason)));
}

void UtilLoggerWrapper::reportOnce(std::atomic<bool>& flag, std::string_view what, std::string_view detail) {
  if (flag.exchange(true)) return;
  std::string line;
  if (what == "write") {
    line = Sprintf("Warn: Failed to write log file [%s], %s\n", fullPath_, detail);
  } else if (what == "close") {
    line = Sprintf("Warn: Failed to close file with reason: %s\n", detail);
  } else {
    line = Sprintf("Warn: Failed to rotate log file [%s], %s\n", fullPath_, detail);
  }
  WriteAll(STDERR_FILENO, line);
}

Result<std::shared_ptr<UtilLoggerWrapper>> newLogger(std::string_view path, int64_t maxSize, int backups,
                                                     Level level, int cacheCount, std::string_view suffix,
                                                     std::chrono::nanoseconds idleInterval,
                                                     CloseFailures closeFailures) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return Error::New(Sprintf("The logFullPath [%s] is not valid", path));
  Result<std::string> absolute = AbsPath(trimmed);
  if (!absolute.ok()) return absolute.error();
  std::string fullPath = std::move(*absolute);
  if (!HasSuffix(fullPath, suffix)) fullPath += suffix;

  struct stat st;
  bool existed = ::stat(fullPath.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return Error::New(Sprintf("logFullPath:[%s] is a directory", fullPath));

  if (Error err = MkdirAll(DirName(fullPath), 0750)) return err;
  Result<int> fd = OpenForAppend(fullPath);
  if (!fd.ok()) return fd.error();
  if (!existed && ::fstat(*fd, &st) != 0) {
    Error err = MakeOsError("stat", fullPath, errno);
    ::close(*fd);
    return err;
  }
  Result<int> index = NextBackupIndex(fullPath);
  if (!index.ok()) {
    ::close(*fd);
    return index.error();
  }
  if (cacheCount <= 0) cacheCount = kDefaultLogCacheCount;
  return std::shared_ptr<UtilLoggerWrapper>(new UtilLoggerWrapper(
      fullPath, *fd, *index, cacheCount, maxSize, backups, level, idleInterval, closeFailures));
}

// The tool log.
namespace {

std::shared_mutex gLogLock;
std::atomic<int32_t> gLogClosed{1};
std::shared_ptr<UtilLoggerWrapper> gToolLogger;  // guarded by gLogLock

std::shared_ptr<UtilLoggerWrapper> ToolLogger() {
  std::shared_lock lock(gLogLock);
  return gToolLogger;
}

}  // namespace

Error initLog(std::string_view path, int64_t maxSize, int backups, Level level, int cacheCount,
              std::chrono::nanoseconds idleInterval) {
  std::unique_lock lock(gLogLock);
  if (gToolLogger) {
    gLogClosed.store(1);
    gToolLogger->doClose();
    gToolLogger.reset();
  }
  auto logger = newLogger(path, maxSize, backups, level, cacheCount, ".log", idleInterval);
  if (!logger.ok()) return logger.error();
  gToolLogger = std::move(*logger);
  gLogClosed.store(0);
  return {};
}

void closeLog() {
  int32_t open = 0;
  if (!gLogClosed.compare_exchange_strong(open, 1)) return;
  std::unique_lock lock(gLogLock);
  if (gToolLogger) {
    gToolLogger->doClose();
    gToolLogger.reset();
  }
}

bool isLogOpen() {
  return gLogClosed.load() == 0;
}

namespace internal {

bool toolLogEnabled(Level level) {
  if (gLogClosed.load() != 0) return false;
  auto logger = ToolLogger();
  return logger && logger->enabled(level);
}

void toolLogText(Level level, const std::source_location& where, std::string_view message) {
  if (gLogClosed.load() != 0) return;
  if (auto logger = ToolLogger()) logger->doLogText(level, where, message);
}

}  // namespace internal

}  // namespace assist
