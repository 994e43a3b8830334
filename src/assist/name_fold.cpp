#include "assist/name_fold.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "assist/utf8.h"

namespace assist {
namespace {

#include "assist/name_fold_tables.inc"

// A byte that is not valid UTF-8 travels as this plus the byte: never a
// character, never folded nor composed.
constexpr char32_t kRawByte = 0x110000;

template <size_t N>
const char32_t* findRow(const char32_t (*rows)[N], size_t count, char32_t c) {
  const auto* end = rows + count;
  const auto* at =
      std::lower_bound(rows, end, c, [](const char32_t(&row)[N], char32_t v) { return row[0] < v; });
  return at != end && (*at)[0] == c ? *at : nullptr;
}
#define ROWS(table) table, sizeof(table) / sizeof(table[0])

char32_t foldOf(char32_t c) {
  const char32_t* row = findRow(ROWS(kFold), c);
  return row ? row[1] : c;
}

int combiningClass(char32_t c) {
  const char32_t* row = findRow(ROWS(kCombiningClass), c);
  return row ? static_cast<int>(row[1]) : 0;
}

char32_t composed(char32_t first, char32_t second) {
  const auto* end = kPairs + sizeof(kPairs) / sizeof(kPairs[0]);
  const auto* at = std::lower_bound(kPairs, end, std::pair{first, second},
                                    [](const char32_t(&row)[3], std::pair<char32_t, char32_t> v) {
                                      return row[0] != v.first ? row[0] < v.first : row[1] < v.second;
                                    });
  return at != end && (*at)[0] == first && (*at)[1] == second ? (*at)[2] : 0;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const int32_t r = DecodeRune(s, i, len);
    out.push_back(r < 0 ? kRawByte + static_cast<unsigned char>(s[i]) : static_cast<char32_t>(r));
    i += len;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& cs) {
  std::string out;
  out.reserve(cs.size());
  for (const char32_t c : cs) {
    if (c >= kRawByte) {
      out += static_cast<char>(c - kRawByte);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += EncodeRune(static_cast<int32_t>(c));
    }
  }
  return out;
}

void decompose(char32_t c, std::vector<char32_t>& out) {
  if (const char32_t* single = findRow(ROWS(kSingletons), c)) c = single[1];
  if (const char32_t* row = findRow(ROWS(kDecompose), c)) {
    decompose(row[1], out);
    out.push_back(row[2]);
    return;
  }
  out.push_back(c);
}

// Decomposed, marks in canonical order, composed again (UAX #15).
std::vector<char32_t> nfc(const std::vector<char32_t>& in) {
  std::vector<char32_t> d;
  d.reserve(in.size() + 4);
  for (const char32_t c : in) decompose(c, d);
  for (size_t i = 0; i < d.size();) {
    if (combiningClass(d[i]) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < d.size() && combiningClass(d[j]) != 0) ++j;
    std::stable_sort(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
    i = j;
  }
  std::vector<char32_t> out;
  out.reserve(d.size());
  size_t starter = SIZE_MAX;
  int last = 0;
  for (const char32_t c : d) {
    const int cc = combiningClass(c);
    if (starter != SIZE_MAX && (last < cc || (last == 0 && out.size() == starter + 1))) {
      if (const char32_t both = composed(out[starter], c)) {
        out[starter] = both;
        continue;
      }
    }
    if (cc == 0) {
      starter = out.size();
      last = 0;
    } else {
      last = cc;
    }
    out.push_back(c);
  }
  return out;
}

bool plainAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string FoldCase(std::string_view name) {
  if (plainAscii(name)) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::vector<char32_t> cs = decode(name);
  for (char32_t& c : cs) c = foldOf(c);
  return encode(cs);
}

std::string ComposeNfc(std::string_view name) {
  if (plainAscii(name)) return std::string(name);
  return encode(nfc(decode(name)));
}

std::string FoldName(std::string_view name) {
  if (plainAscii(name)) return FoldCase(name);
  std::vector<char32_t> d;
  for (const char32_t c : decode(name)) decompose(c, d);
  for (char32_t& c : d) c = foldOf(c);
  return encode(nfc(d));
}

}  // namespace assist
