// The library log of the v2 line: one process-wide file written in batches
// by a writer thread, rotated by size. Nothing is logged before the first
// InitLogWithCacheCnt or after CloseLog.
//
//   wire::DoLog(wire::LEVEL_WARN, "Redirect request to %s", location);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "assist/gofmt.h"
#include "assist/shared_slot.h"

namespace assist {
class UtilLoggerWrapper;
}

namespace wire {

enum Level : int {
  LEVEL_DEBUG = 100,
  LEVEL_INFO = 200,
  LEVEL_WARN = 300,
  LEVEL_ERROR = 400,
  LEVEL_OFF = 500
};

// One process-wide library log. Each client line owns one, so that the two
// lines write to their own files; they differ only in how a console line
// looks and in whether queued lines are flushed when the log is idle.
class LibraryLog {
 public:
  struct Style {
    bool consoleStamp;  // console lines carry the local time and "file:line|"
    std::chrono::nanoseconds idleFlush;
  };
  explicit LibraryLog(Style style) : style_(style) {}

  // Closes the open log, then opens `logFullPath` when it is not blank.
  assist::Error Init(const std::string& logFullPath, int64_t maxLogSize, int backups, Level level,
                     bool logToConsole, int cacheCnt);
  // Writes the queued lines, closes the file and restores the defaults; a
  // second call does nothing.
  void Close();
  bool enabled(Level level) const {
    return closed_.load(std::memory_order_relaxed) == 0 && level >= level_.load(std::memory_order_relaxed);
  }
  void write(Level level, const std::source_location& where, std::string_view message);

 private:
  void reset();

  const Style style_;
  std::shared_mutex lock_;  // exclusive for open and close
  std::atomic<int32_t> closed_{1};
  std::atomic<int> level_{LEVEL_WARN};
  std::atomic<bool> console_{false};
  assist::SharedSlot<assist::UtilLoggerWrapper> writer_;
  std::mutex consoleMu_;
};

assist::Error InitLogWithCacheCnt(const std::string& logFullPath, int64_t maxLogSize, int backups,
                                  Level level, bool logToConsole, int cacheCnt);
void CloseLog();

bool isDebugLogEnabled();
bool isInfoLogEnabled();
bool isWarnLogEnabled();
bool isErrorLogEnabled();

namespace internal {
bool logEnabled(Level level);
void logText(Level level, const std::source_location& where, std::string_view message);
}  // namespace internal

// Formats and writes one line when the level is on; `Enabled` and `Text`
// name the log, so that each client line binds its own.
template <bool (*Enabled)(Level), void (*Text)(Level, const std::source_location&, std::string_view),
          class... A>
struct BasicDoLog {
  BasicDoLog(Level level, std::string_view format, const A&... args,
             const std::source_location& where = std::source_location::current()) {
    if (!Enabled(level)) return;
    Text(level, where, assist::Sprintf(format, args...));
  }
};

template <class... A>
struct DoLog : BasicDoLog<internal::logEnabled, internal::logText, A...> {
  using BasicDoLog<internal::logEnabled, internal::logText, A...>::BasicDoLog;
};
template <class... A>
DoLog(Level, std::string_view, const A&...) -> DoLog<A...>;

}  // namespace wire
