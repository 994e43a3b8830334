// A fold of names at least as wide as any file system's: two names that some
// file system takes for one fold alike. It joins what case-insensitive
// folders join by full case folding with normalisation (ext4 and tmpfs
// casefold: "stra\xc3\x9f" "e" and "strasse", an accented letter composed or
// not), by upper case (exFAT and NTFS: "\xc4\xb1" and "I"), by ASCII case
// alone (vfat over a single-byte character set), and compatibility forms
// besides ("\xe2\x85\xa0", Roman numeral one, and "I"): each character by
// the case fold of its upper case, then NFKC_Casefold. Trailing dots and
// spaces are dropped first, as vfat drops them ("notes.txt." and
// "notes.txt"). A name is one element of a path (a fold may hold "/"). It
// folds more than any one file system, so two names folding alike are only
// a question to ask the folder, never its answer. Bytes that are not valid UTF-8 fold as the
// replacement character.
//
//   assist::NameFold fold;
//   fold.Of("CAFE\xcc\x81") == "caf\xc3\xa9"
#pragma once

#include <string>
#include <string_view>

namespace assist {

class NameFold {
 public:
  NameFold();
  // The fold of `name`, valid until the next call. A name of ASCII bytes
  // folds to its lower case, without the library.
  std::string_view Of(std::string_view name);

 private:
  bool unicode(std::string_view name);

  const void* nfkcCasefold_ = nullptr;
  std::u16string from_, to_;
  std::string out_;
};

}  // namespace assist
