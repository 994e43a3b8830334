// Names compared as a file system that folds case and Unicode forms does.
#include "assist/name_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace assist {
namespace {

// Each row: two spellings, and whether they are one name by case only, by
// form only, and folded in both ways.
TEST(NameFold, SpellingsOfOneNameFoldAlike) {
  struct Case {
    const char* a;
    const char* b;
    bool byCase;
    bool byForm;
    bool folded;
  };
  const Case cases[] = {
      {"Readme", "README", true, false, true},
      {"p/Readme", "P/readme", true, false, true},
      {"caf\xc3\xa9", "cafe\xcc\x81", false, true, true},                          // NFC, NFD
      {"CAF\xc3\x89", "cafe\xcc\x81", false, false, true},                         // and another case
      {"CAFE\xcc\x81", "caf\xc3\xa9", false, false, true},                         //
      {"\xc3\x85ngstr\xc3\xb6m", "\xe2\x84\xabngstr\xc3\xb6m", true, true, true},  // U+212B is U+00C5
      {"\xe2\x84\xaa", "k", true, false, true},                                    // the Kelvin sign
      {"\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1", true, false,
       true},
      {"\xd0\x9c\xd0\xb8\xd1\x80", "\xd0\xbc\xd0\xb8\xd1\x80", true, false, true},  // Cyrillic
      // Two marks in either order compose alike (canonical order).
      {"a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", false, true, true},
      {"\xe1\xba\xa0\xcc\x81", "\xe1\xba\xa1\xcc\x81", true, false, true},  // Ạ́ and ạ́
      // Names of their own.
      {"readme", "readme2", false, false, false},
      {"cafe", "caf\xc3\xa9", false, false, false},
      {"e\xcc\x81", "\xc3\xa8", false, false, false},  // acute, grave
      {"stra\xc3\x9f"
       "e",
       "strasse", false, false, false},         // no full folding: ß stays
      {"a\xff", "A\xfe", false, false, false},  // invalid bytes stay as they are
      {"a\xff", "A\xff", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.byCase);
    EXPECT_EQ(ComposeNfc(c.a) == ComposeNfc(c.b), c.byForm);
    EXPECT_EQ(FoldName(c.a) == FoldName(c.b), c.folded);
    // Folding twice changes nothing.
    EXPECT_EQ(FoldName(FoldName(c.a)), FoldName(c.a));
    EXPECT_EQ(ComposeNfc(ComposeNfc(c.b)), ComposeNfc(c.b));
  }
  EXPECT_EQ(FoldName("CAFE\xcc\x81"), "caf\xc3\xa9");
  EXPECT_EQ(ComposeNfc("Cafe\xcc\x81"), "Caf\xc3\xa9");
  EXPECT_EQ(FoldCase("Cafe\xcc\x81"), "cafe\xcc\x81");
  EXPECT_EQ(FoldName("a\xcc\xa3\xcc\x81"), "\xe1\xba\xa1\xcc\x81");  // ạ, then the acute
  EXPECT_EQ(ComposeNfc("\xcc\x81"
                       "a"),
            "\xcc\x81"
            "a");  // a mark before any letter stays
}

}  // namespace
}  // namespace assist
