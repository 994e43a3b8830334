/*
 * Sends each log line of the v2 line to the console, to a file writer or to both. The free
 * functions forward to one process-wide LibraryLog, whose enabled() test stands before any output
 * and stays false until an Init succeeds. Init and Close change the state under lock_; write does
 * not take that lock and reads the atomics and the writer slot instead.
 */
#include "wire/log.h"

#include <cstdio>
#include <ctime>

#include "assist/log.h"
#include "assist/strings.h"

namespace wire {

namespace {

// 30 * 1024 * 1024, taken when Init is given a size of zero or less.
constexpr int64_t kDefaultMaxLogSize = 31457280;
constexpr int kDefaultBackups = 10;

// Allocated once and never deleted, so destructors of static objects can still log at process
// exit.
LibraryLog& v2Log() {
  static auto* log = new LibraryLog({.consoleStamp = true, .idleFlush = assist::kLogIdleInterval});
  return *log;
}

std::string_view prefix(Level level) {
  switch (level) {
    case LEVEL_DEBUG:
      return "[DEBUG]: ";
    case LEVEL_INFO:
      return "[INFO]: ";
    case LEVEL_WARN:
      return "[WARN]: ";
    case LEVEL_ERROR:
      return "[ERROR]: ";
    case LEVEL_OFF:
      return "[OFF]: ";
  }
  return "";
}

// "src/wire/log.cpp" gives "log.cpp"; a name without a slash is kept whole, and null gives an
// empty text.
std::string baseName(const char* file) {
  std::string_view f(file ? file : "");
  const size_t slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

}  // namespace

// Needs lock_ held by the caller. The writer leaves the slot before it is closed, so a later write
// finds null and skips the file.
void LibraryLog::reset() {
  if (auto w = writer_.exchange(nullptr)) w->doClose();
  console_ = false;
  level_ = LEVEL_WARN;
}

assist::Error LibraryLog::Init(const std::string& logFullPath, int64_t maxLogSize, int backups, Level level,
                               bool logToConsole, int cacheCnt) {
  std::unique_lock guard(lock_);
  reset();
  const std::string path = assist::TrimSpace(logFullPath);
  const int64_t size = maxLogSize > 0 ? maxLogSize : kDefaultMaxLogSize;
  const int keep = backups > 0 ? backups : kDefaultBackups;
  if (!path.empty()) {
    auto w =
        assist::newLogger(path, size, keep, static_cast<assist::Level>(level), cacheCnt < 1 ? 50 : cacheCnt,
                          ".log", style_.idleFlush, assist::CloseFailures::kLogLine);
    // A failed open returns with the earlier log already closed, the console off and the level
    // back at LEVEL_WARN.
    if (!w.ok()) return w.error();
    writer_.store(*w);
  }
  level_ = level;
  console_ = logToConsole;
  // Cleared last: this is the gate that enabled() tests, so a first Init that fails leaves logging
  // off.
  closed_.store(0);
  return assist::Error();
}

void LibraryLog::Close() {
  int32_t open = 0;
  // Only the caller that turns 0 into 1 goes on. The flag starts at 1, so a Close before the first
  // Init also returns here.
  if (!closed_.compare_exchange_strong(open, 1)) return;
  std::unique_lock guard(lock_);
  reset();
}

void LibraryLog::write(Level level, const std::source_location& where, std::string_view message) {
  if (!enabled(level)) return;
  if (console_) {
    const std::string_view head = prefix(level);
    std::lock_guard g(consoleMu_);
    if (style_.consoleStamp) {
      std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char stamp[32];
      std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
      std::printf("%s %.*s%s:%u|%.*s\n", stamp, static_cast<int>(head.size()), head.data(),
                  baseName(where.file_name()).c_str(), static_cast<unsigned>(where.line()),
                  static_cast<int>(message.size()), message.data());
    } else {
      std::printf("%.*s%.*s\n", static_cast<int>(head.size()), head.data(), static_cast<int>(message.size()),
                  message.data());
    }
  }
  // Loaded once, so the null test and the call use the same writer even if reset empties the slot
  // in between.
  if (auto w = writer_.load()) w->doLogText(static_cast<assist::Level>(level), where, message);
}

assist::Error InitLogWithCacheCnt(const std::string& logFullPath, int64_t maxLogSize, int backups,
                                  Level level, bool logToConsole, int cacheCnt) {
  return v2Log().Init(logFullPath, maxLogSize, backups, level, logToConsole, cacheCnt);
}

void CloseLog() {
  v2Log().Close();
}

bool isDebugLogEnabled() {
  return internal::logEnabled(LEVEL_DEBUG);
}
bool isInfoLogEnabled() {
  return internal::logEnabled(LEVEL_INFO);
}
bool isWarnLogEnabled() {
  return internal::logEnabled(LEVEL_WARN);
}
bool isErrorLogEnabled() {
  return internal::logEnabled(LEVEL_ERROR);
}

namespace internal {

bool logEnabled(Level level) {
  return v2Log().enabled(level);
}

// write tests the level again, so a direct call is filtered just like one through DoLog.
void logText(Level level, const std::source_location& where, std::string_view message) {
  v2Log().write(level, where, message);
}

}  // namespace internal

}  // namespace wire
