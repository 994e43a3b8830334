// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace assist {

// Removes leading and trailing white space: ASCII blanks and controls \t \n
// \v \f \r, and the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII letters only
std::string ToUpper(std::string_view s);  // ASCII letters only
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace assist
