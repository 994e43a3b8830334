/*
 * Checks that Sprintf renders values by verb and type, and that a wrong number of arguments shows
 * up as a mark in the text instead of a failure. Padding and counting go by UTF-8 code points, and
 * quoting escapes whatever is not printable.
 */
#include "assist/gofmt.h"

#include <gtest/gtest.h>

namespace assist {
namespace {

struct FormatCase {
  std::string got;
  std::string want;
};

TEST(SprintfTest, VerbsRenderValuesNaturally) {
  const std::vector<std::string> list = {"a", "b", "c"};
  // The calls run while the table is built, and the loop just compares the results.
  const FormatCase cases[] = {
      {Sprintf("Error: %s", "boom"), "Error: boom"},
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%d", int64_t{-9000000000}), "-9000000000"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v|%t", true, false), "true|false"},
      {Sprintf("%v", Error::New("disk full")), "disk full"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%.2f", 1.5), "1.50"},
      {Sprintf("%.2fK%s", 1536.0 / 1024, "B"), "1.50KB"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("%s", "one", 2), "one%!(EXTRA int=2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, WidthsCountCharactersNotBytes) {
  // "用法：" is three characters (nine bytes): padding to 6 adds three blanks.
  EXPECT_EQ(Sprintf("%-6s|", "用法："), "用法：   |");
  EXPECT_EQ(Sprintf("%6s|", "用法："), "   用法：|");
  // The empty text becomes two blanks, cp is filled to 14 and x to 30, which makes 46 columns.
  EXPECT_EQ(Sprintf("%2s%-14s%-30s", "", "cp", "x"), "  cp            x                             ");
  EXPECT_EQ(Sprintf("%-3s|", "toolong"), "toolong|");  // never cut
  EXPECT_EQ(Sprintf("%.2s", "用法："), "用法");
}

TEST(SprintfTest, TimesPrintInTheirNaturalForm) {
  // The 250 milliseconds print as ".25" because trailing zeros are cut, and a whole second prints
  // no fraction.
  const TimePoint t = FromUnixSeconds(UnixSeconds(2021, 3, 4, 5, 6, 7)) + std::chrono::milliseconds(250);
  EXPECT_EQ(Sprintf("Start at %s", t), "Start at 2021-03-04 05:06:07.25 +0000 UTC");
  EXPECT_EQ(Sprintf("%v", FromUnixSeconds(0)), "1970-01-01 00:00:00 +0000 UTC");
}

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("back\\slash"), "\"back\\\\slash\"");
  EXPECT_EQ(Quote("中文"), "\"中文\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote(std::string("bad\xff", 4)), "\"bad\\xff\"");
  // These two bytes are valid UTF-8 for the control character U+0085, so they are escaped as one
  // code point. The lone 0xff above is not valid and is escaped as a byte.
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");
}

TEST(RuneCountTest, CountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("中文"), 2u);
  EXPECT_EQ(RuneCount(std::string("\xe4\xb8", 2)), 2u);  // a cut sequence: one per byte
  EXPECT_EQ(PadRunes("中", 3, true), "中  ");
}

}  // namespace
}  // namespace assist
