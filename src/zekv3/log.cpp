#include "zekv3/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "assist/log.h"
#include "assist/strings.h"

namespace zekv3 {

namespace {

constexpr int64_t kDefaultMaxLogSize = 31457280;
constexpr int kDefaultBackups = 10;
// Lines reach the file when a batch is full and when the log closes.
constexpr auto kNoIdleFlush = std::chrono::hours(24 * 365);

struct LogState {
  std::shared_mutex lock;  // exclusive for open and close
  std::atomic<int32_t> closed{1};
  std::atomic<int> level{LEVEL_WARN};
  std::atomic<bool> console{false};
  std::atomic<std::shared_ptr<assist::utilLoggerWrapper>> writer;
  std::mutex consoleMu;
};

LogState& state() {
  static auto* s = new LogState();
  return *s;
}

void reset(LogState& s) {
  if (auto w = s.writer.exchange(nullptr)) w->doClose();
  s.console = false;
  s.level = LEVEL_WARN;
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

}  // namespace

assist::Error InitLogWithCacheCnt(const std::string& logFullPath, int64_t maxLogSize, int backups,
                                  Level level, bool logToConsole, int cacheCnt) {
  LogState& s = state();
  std::unique_lock guard(s.lock);
  reset(s);
  const std::string path = assist::TrimSpace(logFullPath);
  const int64_t size = maxLogSize > 0 ? maxLogSize : kDefaultMaxLogSize;
  const int keep = backups > 0 ? backups : kDefaultBackups;
  if (!path.empty()) {
    auto w = assist::newLogger(path, size, keep, static_cast<assist::Level>(level),
                               cacheCnt < 1 ? 50 : cacheCnt, ".log", kNoIdleFlush);
    if (!w.ok()) return w.error();
    s.writer.store(*w);
  }
  s.level = level;
  s.console = logToConsole;
  s.closed.store(0);
  return assist::Error();
}

void CloseLog() {
  LogState& s = state();
  int32_t open = 0;
  if (!s.closed.compare_exchange_strong(open, 1)) return;
  std::unique_lock guard(s.lock);
  reset(s);
}

bool isDebugLogEnabled() {
  return internal::logEnabled(LEVEL_DEBUG);
}

namespace internal {

bool logEnabled(Level level) {
  const LogState& s = state();
  return s.closed.load(std::memory_order_relaxed) == 0 && level >= s.level.load(std::memory_order_relaxed);
}

void logText(Level level, const std::source_location& where, std::string_view message) {
  LogState& s = state();
  if (!logEnabled(level)) return;
  if (s.console) {
    std::lock_guard g(s.consoleMu);
    std::printf("%.*s%.*s\n", static_cast<int>(prefix(level).size()), prefix(level).data(),
                static_cast<int>(message.size()), message.data());
  }
  if (auto w = s.writer.load()) w->doLogText(static_cast<assist::Level>(level), where, message);
}

}  // namespace internal

}  // namespace zekv3
