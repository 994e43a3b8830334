/*
 * Converts between UTF-8 bytes and code points, one character per call. The decoder accepts just
 * the shortest valid form, and its length of 1 on failure lets a caller step on to the next byte.
 */
#include "assist/utf8.h"

namespace assist {

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and sets
// `len`. An invalid byte gives -1 with len 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  // Precondition: `i` is below s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;
  int32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    len = 1;
    return -1;
  }
  if (i + static_cast<size_t>(need) >= s.size()) {
    len = 1;
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point for each number of following bytes, which rejects overlong forms: C0
  // AF decodes to 0x2F, below the 0x80 that two bytes require.
  static const int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    len = 1;
    return -1;
  }
  len = static_cast<size_t>(need) + 1;
  return cp;
}

// `r` must lie in 0 to 0x10FFFF, so a -1 from DecodeRune has to be handled first. 0x20AC, for
// example, becomes E2 82 AC.
std::string EncodeRune(int32_t r) {
  std::string out;
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

}  // namespace assist
