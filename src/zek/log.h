// The library log of the v2 line: one process-wide file written in batches
// by a writer thread, rotated by size. Nothing is logged before the first
// InitLogWithCacheCnt or after CloseLog.
//
//   zek::doLog(zek::LEVEL_WARN, "Redirect request to %s", location);
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "assist/gofmt.h"

namespace zek {

enum Level : int {
  LEVEL_DEBUG = 100,
  LEVEL_INFO = 200,
  LEVEL_WARN = 300,
  LEVEL_ERROR = 400,
  LEVEL_OFF = 500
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

template <class... A>
struct doLog {
  doLog(Level level, std::string_view format, const A&... args,
        const std::source_location& where = std::source_location::current()) {
    if (!internal::logEnabled(level)) return;
    internal::logText(level, where, assist::Sprintf(format, args...));
  }
};
template <class... A>
doLog(Level, std::string_view, const A&...) -> doLog<A...>;

}  // namespace zek
