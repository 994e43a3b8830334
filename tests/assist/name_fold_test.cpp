// The fold that chooses which pairs of names a folder download asks the
// file system about: at least as wide as any file system's own.
#include "assist/name_fold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <string>

#include "support/name_pairs.h"

namespace assist {
namespace {

std::string utf8(const std::u16string& s) {
  std::string out(s.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s.data(), static_cast<int32_t>(s.size()),
              &st);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(len) : 0);
  return out;
}

std::string utf8(UChar32 c) {
  std::u16string s;
  if (c > 0xFFFF) {
    s += static_cast<char16_t>(U16_LEAD(c));
    s += static_cast<char16_t>(U16_TRAIL(c));
  } else {
    s += static_cast<char16_t>(c);
  }
  return utf8(s);
}

// A string operation of ICU over `c`: full case mappings, normalisations.
template <class Op>
std::string mapped(UChar32 c, Op op) {
  const std::string in = utf8(c);
  std::u16string from(4, u'\0');
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(from.data(), 4, &len, in.data(), static_cast<int32_t>(in.size()), &st);
  from.resize(static_cast<size_t>(len));
  std::u16string to(64, u'\0');
  st = U_ZERO_ERROR;
  const int32_t n = op(to.data(), 64, from.data(), static_cast<int32_t>(from.size()), &st);
  EXPECT_TRUE(U_SUCCESS(st)) << std::hex << c;
  to.resize(U_SUCCESS(st) ? static_cast<size_t>(n) : 0);
  return utf8(to);
}

// Every pair that some file system takes for one name folds alike.
TEST(NameFold, JoinsEveryPairAFileSystemMayFold) {
  NameFold fold;
  for (const testsupport::NamePair& p : testsupport::kFoldingPairs) {
    const std::string a(fold.Of(p.a));
    EXPECT_EQ(a, fold.Of(p.b)) << p.what;
    EXPECT_EQ(fold.Of(a), a) << p.what;  // folding twice changes nothing
    // Within a path, beside other letters, as alike.
    const std::string pa = "Out/D\xc3\xadr/" + std::string(p.a) + ".Txt";
    EXPECT_EQ(fold.Of(pa), fold.Of("out/d\xc3\x8dR/" + std::string(p.b) + ".TXT")) << p.what;
  }
  // ASCII names fold without the library, as they would with it.
  EXPECT_EQ(fold.Of("Readme"), "readme");
  EXPECT_EQ(fold.Of("ReadMe\xc3\x89"), "readme\xc3\xa9");
  EXPECT_EQ(fold.Of("I"), fold.Of("\xe2\x85\xa0"));
  // Names of their own stay apart.
  for (const auto& [a, b] : {std::pair{"readme", "readme2"},
                             {"cafe", "caf\xc3\xa9"},
                             {"e\xcc\x81", "\xc3\xa8"},
                             {"a", "b"},
                             {"\xce\xb1", "a"}}) {
    const std::string foldedA(fold.Of(a));
    EXPECT_NE(foldedA, fold.Of(b)) << a << " " << b;
  }
}

// The fold is at least as wide as each rule a file system folds by, over
// every assigned code point: an upper-case table (exFAT, NTFS), simple and
// full case folding with NFC or NFD (ext4 and tmpfs casefold), the title
// case. (No file system folds by lower case: "\xc4\xb0" and "i" stay apart.)
TEST(NameFold, AtLeastAsWideAsEveryFileSystemsRule) {
  NameFold fold;
  UErrorCode st = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&st);
  const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
  ASSERT_TRUE(U_SUCCESS(st));
  int checked = 0;
  for (UChar32 c = 1; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c) || u_charType(c) == U_UNASSIGNED) continue;
    ++checked;
    const std::string own(fold.Of(utf8(c)));
    const std::string others[] = {
        utf8(u_toupper(c)),
        utf8(u_totitle(c)),
        utf8(u_foldCase(c, U_FOLD_CASE_DEFAULT)),
        mapped(c, [](UChar* d, int32_t n, const UChar* s, int32_t m,
                     UErrorCode* e) { return u_strToUpper(d, n, s, m, "", e); }),
        mapped(c, [](UChar* d, int32_t n, const UChar* s, int32_t m,
                     UErrorCode* e) { return u_strFoldCase(d, n, s, m, U_FOLD_CASE_DEFAULT, e); }),
        mapped(c, [&](UChar* d, int32_t n, const UChar* s, int32_t m,
                      UErrorCode* e) { return unorm2_normalize(nfc, s, m, d, n, e); }),
        mapped(c, [&](UChar* d, int32_t n, const UChar* s, int32_t m,
                      UErrorCode* e) { return unorm2_normalize(nfd, s, m, d, n, e); }),
    };
    for (const std::string& other : others) {
      EXPECT_EQ(fold.Of(other), own) << "U+" << std::hex << c;
    }
  }
  EXPECT_GT(checked, 100000);
}

}  // namespace
}  // namespace assist

namespace assist {
namespace {

// Trailing dots and spaces are dropped before the fold, as vfat drops them,
// on the ASCII path and the library's alike; dots and spaces elsewhere in a
// name stay.
TEST(NameFold, DropsTrailingDotsAndSpacesOnly) {
  NameFold fold;
  const std::pair<const char*, const char*> alike[] = {
      {"notes.txt.", "notes.txt"},      {"d. .", "D"},           {"Notes ", "notes"},
      {"caf\xc3\xa9. ", "CAF\xc3\x89"}, {"\xe2\x85\xa0..", "i"},
  };
  for (const auto& [a, b] : alike) {
    const std::string foldedA(fold.Of(a));
    EXPECT_EQ(foldedA, fold.Of(b)) << a << " and " << b;
  }
  const std::pair<const char*, const char*> apart[] = {
      {"a.b", "ab"}, {" a", "a"}, {"a. b", "a.b"}, {".profile", "profile"}, {"caf\xc3\xa9.x", "caf\xc3\xa9"},
  };
  for (const auto& [a, b] : apart) {
    const std::string foldedA(fold.Of(a));
    EXPECT_NE(foldedA, fold.Of(b)) << a << " and " << b;
  }
}

}  // namespace
}  // namespace assist
