#include "zekv3/log.h"

#include <chrono>

namespace zekv3 {

using wire::Level;
using wire::LEVEL_DEBUG;

namespace {

// Lines reach the file when a batch is full and when the log closes.
constexpr auto kNoIdleFlush = std::chrono::hours(24 * 365);

wire::LibraryLog& v3Log() {
  static auto* log = new wire::LibraryLog({.consoleStamp = false, .idleFlush = kNoIdleFlush});
  return *log;
}

}  // namespace

assist::Error InitLogWithCacheCnt(const std::string& logFullPath, int64_t maxLogSize, int backups,
                                  Level level, bool logToConsole, int cacheCnt) {
  return v3Log().Init(logFullPath, maxLogSize, backups, level, logToConsole, cacheCnt);
}

void CloseLog() {
  v3Log().Close();
}

bool isDebugLogEnabled() {
  return internal::logEnabled(LEVEL_DEBUG);
}

namespace internal {

bool logEnabled(Level level) {
  return v3Log().enabled(level);
}

void logText(Level level, const std::source_location& where, std::string_view message) {
  v3Log().write(level, where, message);
}

}  // namespace internal

}  // namespace zekv3
