// The library log of the v3 line: one process-wide file, apart from the tool
// log and the v2 library log, written in batches by a writer thread and
// rotated by size. Nothing is logged before the first InitLogWithCacheCnt or
// after CloseLog.
//
//   zekv3::DoLog(wire::LEVEL_WARN, "Redirect request to %s", location);
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "assist/gofmt.h"
#include "wire/log.h"

namespace zekv3 {

// Closes any open v3 library log, then opens `logFullPath` (made absolute,
// ".log" appended unless it ends so) when it is not blank. Backups are
// numbered on from the newest "<file>.N" in the file's own folder; entries
// that cannot be read are passed over. The level is set also without a file.
assist::Error InitLogWithCacheCnt(const std::string& logFullPath, int64_t maxLogSize, int backups,
                                  wire::Level level, bool logToConsole, int cacheCnt);
// Writes the queued lines, closes the file and restores the defaults; a
// second call does nothing.
void CloseLog();

bool isDebugLogEnabled();

namespace internal {
bool logEnabled(wire::Level level);
void logText(wire::Level level, const std::source_location& where, std::string_view message);
}  // namespace internal

template <class... A>
struct DoLog : wire::BasicDoLog<internal::logEnabled, internal::logText, A...> {
  using wire::BasicDoLog<internal::logEnabled, internal::logText, A...>::BasicDoLog;
};
template <class... A>
DoLog(wire::Level, std::string_view, const A&...) -> DoLog<A...>;

}  // namespace zekv3
