/*
 * Converts between UTC points in time, calendar fields and text, and supplies the random back-off
 * sleep. FormatTime splits a time with ToCivil and walks the layout token by token; Str2Timestamp
 * goes the other way and checks the fields before UnixSeconds turns them into seconds through
 * DaysFromCivil. The calendar arithmetic is done here, without time-zone data. The random
 * functions share one engine behind a mutex, created at first use.
 */
#include "assist/timeutil.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

namespace assist {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls at the year's end; January 1970
  // belongs to 1969 here. For 1970-01-01 this gives era 4, yoe 369, doy 306 and doe 135080, and 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before month n counted from March as 0: 0, 31, 61 and
  // so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
  int64_t nanos;
};

Civil ToCivil(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 borrow here and again for the days: -1 ns
  // becomes second -1 with 999999999 ns, then day -1 at 23:59:59.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  Civil c{};
  c.nanos = nanos;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  // days % 7 lies in -6 to 6; adding 11, which is 4 for Thursday plus 7, keeps the sum positive.
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // The inverse of DaysFromCivil, again with March as month 0; January and February get their
  // calendar year back in the last step.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return v < 0 ? "-" + s : s;
}

// Must be held while the engine is in use: RandomEngine hands out a reference, and the engine does
// no locking itself.
std::mutex gRandomMutex;
std::mt19937_64& RandomEngine() {
  static std::mt19937_64 engine(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return engine;
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

TimePoint GetUtcNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

int64_t UnixSeconds(int64_t year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// `seconds` must satisfy FitsTimePoint, or the count of nanoseconds overflows.
TimePoint FromUnixSeconds(int64_t seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}

// Rounds down, so half a second before 1970 gives -1 and not 0.
int64_t ToUnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string FormatTime(TimePoint t, std::string_view layout) {
  const Civil c = ToCivil(t);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    // Of two tokens with a common start the longer is tested first: "January" before "Jan",
    // "Monday" before "Mon". Text that matches no token, such as the lone Z of kIsoLayout, is
    // copied as it stands.
    if (StartsWith(rest, "2006")) {
      out += Pad(c.year, 4);
      i += 4;
    } else if (StartsWith(rest, "January")) {
      out += kMonths[c.month - 1];
      i += 7;
    } else if (StartsWith(rest, "Jan")) {
      out += std::string(kMonths[c.month - 1]).substr(0, 3);
      i += 3;
    } else if (StartsWith(rest, "Monday")) {
      out += kDays[c.weekday];
      i += 6;
    } else if (StartsWith(rest, "Mon")) {
      out += std::string(kDays[c.weekday]).substr(0, 3);
      i += 3;
    } else if (StartsWith(rest, "MST")) {
      out += "UTC";
      i += 3;
    } else if (StartsWith(rest, "Z07:00")) {
      out += "Z";
      i += 6;
    } else if (StartsWith(rest, "-0700")) {
      out += "+0000";
      i += 5;
    } else if (StartsWith(rest, "01")) {
      out += Pad(c.month, 2);
      i += 2;
    } else if (StartsWith(rest, "02")) {
      out += Pad(c.day, 2);
      i += 2;
    } else if (StartsWith(rest, "15")) {
      out += Pad(c.hour, 2);
      i += 2;
    } else if (StartsWith(rest, "04")) {
      out += Pad(c.minute, 2);
      i += 2;
    } else if (StartsWith(rest, "05")) {
      out += Pad(c.second, 2);
      i += 2;
    } else if ((StartsWith(rest, ".0") || StartsWith(rest, ".9")) && i + 1 < layout.size()) {
      const char digit = rest[1];
      // n counts the dot and the run of equal digits. The fraction is cut, not rounded: 250000000
      // ns gives .250 for ".000" and .25 for ".999". With nines, an all-zero fraction loses its
      // dot too.
      size_t n = 1;
      while (n < rest.size() && rest[n] == digit) ++n;
      const size_t width = std::min<size_t>(n - 1, 9);
      std::string frac = Pad(c.nanos, 9).substr(0, width);
      if (digit == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) out += "." + frac;
      } else {
        out += "." + frac;
      }
      i += n;
    } else {
      out += layout[i];
      ++i;
    }
  }
  return out;
}

std::string FormatUtcNow(std::string_view layout) {
  return FormatTime(GetUtcNow(), layout);
}

std::string GoTimeString(TimePoint t) {
  return FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST");
}

Result<int64_t> Str2Timestamp(std::string_view text, int64_t defaultValue) {
  std::string s(text);
  auto notSpace = [](unsigned char ch) { return !std::isspace(ch); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  if (s == "*") return defaultValue;
  static constexpr std::string_view kCompletion = "00000101000000";
  auto parseError = [&] {
    return Error::New("parsing time \"" + s + "\" as \"20060102150405\": cannot parse \"" + s +
                      "\" as a compact time stamp");
  };
  if (s.size() > kCompletion.size()) return parseError();
  // Appends what the stamp lacks: "2021" gets "0101000000" and means midnight on 2021-01-01, while
  // "20211" becomes month 11. An empty text takes the whole completion and gives the first day of
  // year 0.
  s += kCompletion.substr(s.size());
  // With digits alone left, std::stoi below has nothing to throw on.
  if (!std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isdigit(ch); }))
    return parseError();
  auto field = [&](size_t pos, size_t len) { return std::stoi(s.substr(pos, len)); };
  const int year = field(0, 4), month = field(4, 2), day = field(6, 2);
  const int hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Has to come before the month is used as an index into kMonthDays.
  if (month < 1 || month > 12) return parseError();
  const int maxDay = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > maxDay || hour > 23 || minute > 59 || second > 59) return parseError();
  return UnixSeconds(year, month, day, hour, minute, second);
}

void SeedRandom(uint64_t seed) {
  std::lock_guard<std::mutex> lock(gRandomMutex);
  RandomEngine().seed(seed);
}

double RandomUnit() {
  std::lock_guard<std::mutex> lock(gRandomMutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(RandomEngine());
}

void SleepByCount(int count) {
  // RandomUnit releases the lock before the sleep starts, so a waiting thread does not hold up
  // other draws. Count 3 with a draw of 0.5 sleeps 2.5 seconds; count 20 with 0.9 gives 19.8,
  // which is cut to 10.
  double seconds = (count + 2) * RandomUnit();
  seconds = std::min(seconds, 10.0);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace assist
