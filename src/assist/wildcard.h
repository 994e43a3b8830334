// Wildcard patterns of the include and exclude filters, turned into regular
// expressions: "?" is one character, "*" any run (shortest first), "\?" and
// "\*" the literal characters; every other character stands for itself.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "assist/error.h"

namespace assist {

// Replaces one wildcard character by its expression, keeping escaped ones
// ("\" and the wildcard) aside under a random placeholder meanwhile.
struct WildcardMasker {
  std::string wildcard;
  std::string target;
  std::string placeHolder;  // a fresh version-4 UUID

  std::string mask(std::string text) const;      // "\" + wildcard -> placeholder
  std::string transfer(std::string text) const;  // wildcard -> target
  std::string unmask(std::string text) const;    // placeholder -> "\" + wildcard
};

WildcardMasker newWildcardMasker(std::string wildcard, std::string target);

// A fresh random version-4 UUID in its 36-character lower-case form.
std::string NewUuid();

// Puts a backslash before each of \ ^ $ . + { } ( ) [ ] |.
std::string SanitizeInput(std::string_view text);

// The anchored regular expression of a wildcard pattern: *.txt gives
// ^.*?\.txt$, file?.log gives ^file.\.log$, a\*b gives ^a\*b$.
std::string AdaptWildcards(std::string_view pattern);

// Compiles AdaptWildcards(pattern) once; the compiler's error on failure.
Result<std::shared_ptr<const RE2>> CompileWildcardInput(std::string_view pattern);

// Compiles a regular expression with the default options and without
// logging; the compiler's error on failure.
Result<std::shared_ptr<const RE2>> CompileRegexp(std::string_view expression);

// Every occurrence of `from` in `text` replaced by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace assist
