#include "assist/name_fold.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace assist {
namespace {

const UNormalizer2* nfkcCasefold(const void* p) {
  return static_cast<const UNormalizer2*>(p);
}

// Runs `step` (an ICU call writing into a buffer of a capacity) into `out`,
// growing it once when it was too small.
template <class Step>
bool into(std::u16string& out, Step step) {
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = step(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || n > static_cast<int32_t>(out.size())) {
      out.resize(static_cast<size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

NameFold::NameFold() = default;

std::string_view NameFold::Of(std::string_view name) {
  // vfat, and exFAT on Linux unless told to keep them, drop a name's
  // trailing dots (and vfat its trailing spaces): "notes.txt." is
  // "notes.txt" there.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out_.assign(name);
    for (char& c : out_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out_;
  }
  if (!unicode(name)) {
    // No library: every name beyond ASCII folds alike, so that each pair
    // of them is asked about.
    out_.assign("\xef\xbf\xbd");
  }
  return out_;
}

// Each character by the case fold of its upper case (the file systems that
// compare in upper case join "\xc4\xb1" and "I", which case folding keeps
// apart), then case folded with compatibility forms (NFKC_Casefold: "\xc3\x9f"
// and "ss", composed and decomposed forms).
bool NameFold::unicode(std::string_view name) {
  if (!nfkcCasefold_) {
    // Loaded at the first name beyond ASCII: a run of ASCII names never
    // maps the library's data.
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status)) return false;
    nfkcCasefold_ = n;
  }
  from_.resize(name.size() * 2);
  size_t at = 0;
  int32_t i = 0;
  const int32_t size = static_cast<int32_t>(name.size());
  while (i < size) {
    UChar32 c;
    U8_NEXT(name.data(), i, size, c);
    c = c < 0 ? 0xFFFD : u_foldCase(u_toupper(c), U_FOLD_CASE_DEFAULT);
    U16_APPEND_UNSAFE(from_.data(), at, c);
  }
  from_.resize(at);
  to_.resize(from_.size() * 2 + 8);
  if (!into(to_, [&](char16_t* buf, int32_t cap, UErrorCode* st) {
        return unorm2_normalize(nfkcCasefold(nfkcCasefold_), from_.data(), static_cast<int32_t>(from_.size()),
                                buf, cap, st);
      })) {
    return false;
  }
  out_.resize(to_.size() * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(out_.data(), static_cast<int32_t>(out_.size()), &len, to_.data(),
                     static_cast<int32_t>(to_.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return false;
  out_.resize(static_cast<size_t>(len));
  return true;
}

}  // namespace assist
