/*
 * Reads numbers and sizes from text and writes counts back in a short readable form. ParseInt64
 * does the digit work; the range-checked reader and the size-suffix reader call it and then adjust
 * its value or error. Both count formatters hand their step and unit names to Scaled. The
 * remaining helpers round, test bytes and look up trimmed map values, and nothing here keeps state
 * between calls.
 */
#include "assist/text.h"

#include <cmath>
#include <limits>

#include "assist/gofmt.h"

namespace assist {

namespace {

// Raises the divisor by `step` until the count no longer reaches the next one or the fourth name
// is in use. With step 1024, 1536 stays at idx 0 and gives 1.50K plus the unit; a count below one
// step is printed whole, and a negative one prints as 0.
std::string Scaled(int64_t count, std::string_view unit, double step, const char* const names[4]) {
  if (count <= 0) return std::string("0").append(unit);
  const double c = static_cast<double>(count);
  if (c < step) return std::to_string(count) + std::string(unit);
  int idx = 0;
  double div = step;
  while (idx < 3 && c >= div * step) {
    div *= step;
    ++idx;
  }
  return Sprintf(std::string("%.2f") + names[idx] + "%s", c / div, unit);
}

}  // namespace

ParsedInt64 ParseInt64(std::string_view text) {
  const auto fail = [&](const char* why) { return Error::New(Sprintf("parsing %q: %s", text, why)); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return {0, fail("invalid syntax")};
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return {0, fail("invalid syntax")};
    if (!overflow) {
      // Tested before multiplying, because unsigned arithmetic wraps silently. After an overflow
      // the loop runs on, so that a later stray character is still reported as invalid syntax.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative && (overflow || magnitude > kMaxPos)) {
    return {std::numeric_limits<int64_t>::max(), fail("value out of range")};
  }
  if (negative && (overflow || magnitude > kMaxPos + 1)) {
    return {std::numeric_limits<int64_t>::min(), fail("value out of range")};
  }
  // The magnitude of the smallest value, 9223372036854775808, does not fit a positive int64_t, so
  // that value is returned directly and not negated.
  if (negative)
    return {magnitude == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude),
            Error()};
  return {static_cast<int64_t>(magnitude), Error()};
}

ParsedInt64 ParseInt64InRange(std::string_view text, int64_t min, int64_t max) {
  // A malformed text keeps its 0 and its syntax error, even when 0 lies outside the range.
  ParsedInt64 parsed = ParseInt64(text);
  if (parsed.ok() && (parsed.value < min || parsed.value > max)) {
    parsed.value = parsed.value < min ? min : max;
    parsed.err = Error::New(Sprintf("parsing %q: value out of range", text));
  } else if (!parsed.ok() && parsed.value != 0) {
    parsed.value = parsed.value < 0 ? min : max;  // beyond 64 bits: already out of range
  }
  return parsed;
}

ParsedInt64 TranslateToInt64(std::string_view text) {
  const std::string value = TrimSpace(ToUpper(text));
  static const struct {
    const char* suffix;
    int64_t factor;
  } kUnits[] = {
      {"KB", int64_t{1} << 10}, {"MB", int64_t{1} << 20}, {"GB", int64_t{1} << 30}, {"TB", int64_t{1} << 40}};
  for (const auto& unit : kUnits) {
    if (value.size() >= 2 && value.compare(value.size() - 2, 2, unit.suffix) == 0) {
      // Blanks before the suffix stay in the number: "10 KB" leaves "10 ", which is invalid
      // syntax.
      ParsedInt64 number = ParseInt64(std::string_view(value).substr(0, value.size() - 2));
      if (!number.ok()) return {-1, number.err};
      int64_t product = 0;
      if (__builtin_mul_overflow(number.value, unit.factor, &product)) {
        return {-1, Error::New(Sprintf("parsing %q: value out of range", value))};
      }
      return {product, Error()};
    }
  }
  std::string_view number = value;
  if (!number.empty() && number.back() == 'B') number.remove_suffix(1);
  return ParseInt64(number);
}

std::string normalizeBytes(int64_t count, std::string_view unit) {
  static const char* const kNames[4] = {"K", "M", "G", "T"};
  return Scaled(count, unit, 1024.0, kNames);
}

std::string NormalizeCount(int64_t count, std::string_view unit) {
  // Billions are the largest step; 1000 and more of them stay in "Bln".
  static const char* const kNames[4] = {"K", "Mln", "Bln", "Bln"};
  // Because of this branch Scaled gets less than a billion and stops at "Mln" at the latest.
  if (count >= 1000000000) {
    return Sprintf("%.2fBln%s", static_cast<double>(count) / 1e9, unit);
  }
  return Scaled(count, unit, 1000.0, kNames);
}

double Round(double value) {
  double integer = 0;
  // modf keeps the sign, so a negative fraction is below 0.5 and takes the floor: -2.7 gives -3.
  const double fraction = std::modf(value, &integer);
  return fraction < 0.5 ? std::floor(value) : std::ceil(value);
}

bool HasUnicode(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    if (c < 0x20 || c > 0x7E) return true;
  }
  return false;
}

std::string MapHelper::Get(const std::string& key) const {
  // The namespace must be named, since a plain Get would find this member instead.
  return assist::Get(*this, key);
}

std::string Get(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : TrimSpace(it->second);
}

}  // namespace assist
