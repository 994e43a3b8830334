// printf-style formatting with the verbs that the program's messages use.
//
// Verbs: %s and %v (natural text: an error as its text, a list as "[a b c]",
// a boolean as true/false, a point in time as GoTimeString), %d, %q (a text in
// double quotes with special characters escaped), %f/%e/%g, %x/%X, %c, %t and
// %%. Flags - + 0 and blank, a width and a precision. Widths count characters
// (UTF-8 code points), not bytes or display columns, so translated texts pad
// like English ones.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"

namespace assist {

// One value handed to Sprintf.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kList, kTime };

  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::kBool), int_(b) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), int_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), uint_(v) {}
  FmtArg(double d) : kind_(Kind::kDouble), double_(d) {}
  FmtArg(float d) : kind_(Kind::kDouble), double_(d) {}
  FmtArg(const Error& e) : kind_(Kind::kError), str_(e.Text()) {}
  FmtArg(const std::vector<std::string>& list) : kind_(Kind::kList), list_(list) {}
  FmtArg(TimePoint t) : kind_(Kind::kTime), str_(GoTimeString(t)) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t asInt() const { return int_; }
  uint64_t asUint() const { return uint_; }
  double asDouble() const { return double_; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  Kind kind_;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::vector<std::string> list_;
};

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);
// `args` with the text of every text-bearing value (strings, errors, each
// item of a list) passed through `map`: how a line escapes the names filled
// into it. Numbers, booleans and times stay as they are.
std::vector<FmtArg> MapTextArgs(std::vector<FmtArg> args, std::string (*map)(std::string_view));

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// A text in double quotes with control characters, quotes, backslashes and
// invalid UTF-8 escaped; printable characters stay as they are.
std::string Quote(std::string_view text);
// A list as "[a b c]".
std::string ListText(const std::vector<std::string>& list);
// Number of characters (UTF-8 code points) of a text; a byte that is not valid
// UTF-8 counts as one.
size_t RuneCount(std::string_view text);
// Pads `text` with blanks to `width` characters, on the right when `left`.
std::string PadRunes(std::string_view text, size_t width, bool left);

}  // namespace assist
