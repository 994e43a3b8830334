// Names as a file system that folds them compares them: by case (simple case
// folding, "README" and "readme") and by composed form (NFC, "caf\xc3\xa9"
// and "cafe\xcc\x81"). The tables cover the Latin, Greek, Cyrillic and
// Armenian letters, their fullwidth forms and the letter-like symbols (the
// Kelvin and Angstrom signs); other characters are their own fold. Bytes
// that are not valid UTF-8 are kept as they are.
//
//   assist::FoldName("Cafe\xcc\x81") == assist::FoldName("CAF\xc3\x89")   // "caf\xc3\xa9"
#pragma once

#include <string>
#include <string_view>

namespace assist {

// Each character by its simple case fold; the form is kept.
std::string FoldCase(std::string_view name);
// The canonical composition (NFC); the case is kept.
std::string ComposeNfc(std::string_view name);
// Both: two names a file system that folds case and form takes for one.
std::string FoldName(std::string_view name);

}  // namespace assist
