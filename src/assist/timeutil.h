// Points in time, their text forms and the retry back-off sleep.
//
// All times of the program are UTC. Layouts are written as reference times in
// the classic style: "2006" year, "01" month, "02" day, "15" hour, "04"
// minute, "05" second, "Jan" month name, "Mon" weekday name, "MST" zone name,
// "-0700" zone offset, "Z07:00" ("Z" for UTC), ".000" fixed and ".999"
// trimmed fractional seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "assist/error.h"

namespace assist {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// Log and report line stamp: 2021-03-15T12:30:00Z.
inline constexpr std::string_view kIsoLayout = "2006-01-02T15:04:05Z";
// Compact stamp of report-file names and time ranges: 20210315123000.
inline constexpr std::string_view kCompactLayout = "20060102150405";
// HTTP date: Mon, 02 Jan 2006 15:04:05 GMT.
inline constexpr std::string_view kHttpDateLayout = "Mon, 02 Jan 2006 15:04:05 GMT";

TimePoint GetUtcNow();
std::string FormatTime(TimePoint t, std::string_view layout);
std::string FormatUtcNow(std::string_view layout);
// The natural text of a point in time: "2021-03-04 05:06:07.25 +0000 UTC"
// (up to nine fractional digits, trailing zeros dropped).
std::string GoTimeString(TimePoint t);
// Unix seconds for a proleptic Gregorian UTC date and time (year 0 allowed).
int64_t UnixSeconds(int64_t year, int month, int day, int hour, int minute, int second);
TimePoint FromUnixSeconds(int64_t seconds);
int64_t ToUnixSeconds(TimePoint t);
// Whether Unix seconds fit a TimePoint, which counts nanoseconds in 64 bits
// (about the years 1678 to 2262): a time read from a reply is checked
// before it becomes one.
constexpr bool FitsTimePoint(int64_t seconds) {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  return seconds <= kMaxSeconds && seconds >= -kMaxSeconds;
}

// Reads a compact stamp (see kCompactLayout). Blank-trimmed; "*" gives
// `defaultValue`; up to 14 characters, completed with the tail of
// "00000101000000". Anything else is an error with value 0.
Result<int64_t> Str2Timestamp(std::string_view text, int64_t defaultValue);

// Retry back-off: sleeps (count + 2) * U[0,1) seconds, at most 10 seconds.
void SleepByCount(int count);
// Seeds the process-wide pseudo-random source used by SleepByCount.
void SeedRandom(uint64_t seed);
// A uniform number in [0, 1) from the process-wide pseudo-random source.
double RandomUnit();

}  // namespace assist
