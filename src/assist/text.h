// Text, size and count helpers: trimming, size suffixes, human-readable byte
// and object counts, rounding, the printable-ASCII test and the trimmed map
// lookup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "assist/strings.h"

namespace assist {

// TrimSpace, ToUpper and ToLower live in assist/strings.h.

// A number read from text: the value the parser produced and its error.
// Callers that only need success check `err`; the value is kept on failure
// because some callers show or use it.
struct ParsedInt64 {
  int64_t value = 0;
  Error err;
  bool ok() const { return err.ok(); }
};

// Signed decimal 64-bit number with an optional sign. A malformed text gives
// 0 and `parsing "<text>": invalid syntax`; a number out of range gives the
// nearest bound and `parsing "<text>": value out of range`.
// This is the program's one decimal integer parser: every setting, header and
// reply field that holds a number is read through it or ParseInt64InRange.
ParsedInt64 ParseInt64(std::string_view text);

// As ParseInt64, and a number outside [min, max] is out of range as well
// (the value is then the nearest bound). Settings that size pools, queues or
// counts read through it, so that a huge number never wraps into a small one.
ParsedInt64 ParseInt64InRange(std::string_view text, int64_t min, int64_t max);

// A size with an optional suffix KB, MB, GB or TB (factors of 1024), or a
// plain number with one optional trailing "B"; case and surrounding white
// space do not matter. With a suffix, a bad number gives -1 and the parse
// error, and a product that does not fit in 64 bits gives -1 and
// `parsing "<text>": value out of range`. Without one, the parser's value
// and error come back.
ParsedInt64 TranslateToInt64(std::string_view text);

// Bytes in 1024 steps: "0B" up to 0, "1023B", "1.50KB", "1.00MB", ... "TB".
std::string normalizeBytes(int64_t count, std::string_view unit);
// Counts in 1000 steps: "999", "1.00K", "2.50Mln", "1.00Bln".
std::string NormalizeCount(int64_t count, std::string_view unit);
// Floor when the fraction (with the number's sign) is below 0.5, else the
// ceiling: 2.5 gives 3, -2.3 gives -3.
double Round(double value);

// True when the text holds a character other than printable ASCII, blank,
// tab, line feed, form feed and carriage return (invalid UTF-8 counts).
bool HasUnicode(std::string_view text);

// A text map read with trimmed values.
class MapHelper : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
  // The value under `key` with white space trimmed; empty when missing.
  std::string Get(const std::string& key) const;
};

// The trimmed value under `key` of any text map; empty when missing.
std::string Get(const std::map<std::string, std::string>& map, const std::string& key);

}  // namespace assist
