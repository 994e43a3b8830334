/*
 * Checks the helpers that turn text into numbers and numbers into text for people, along with
 * rounding, a plain-text test and a trimmed map lookup. Most tests walk a table of inputs and
 * compare both the value and the success flag, because a failed parse still carries a value that
 * callers can see. Which value that is depends on the kind of failure, so the tables pin it down
 * as well.
 */
#include <gtest/gtest.h>

#include <limits>

#include "assist/text.h"

namespace assist {
namespace {

// The one decimal parser: strict syntax, 64-bit overflow caught, never wrapped.
TEST(ParseInt64Test, StrictAndOverflowChecked) {
  struct Case {
    const char* text;
    int64_t value;
    const char* error;  // empty: success
  } cases[] = {
      {"-15", -15, ""},
      {"+15", 15, ""},
      {"0", 0, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 9223372036854775807, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min(),
       "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 9223372036854775807,
       "parsing \"99999999999999999999999\": value out of range"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {"1 ", 0, "parsing \"1 \": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // An out-of-range number yields the nearest 64-bit limit along with its error, while bad
    // syntax yields 0. So 9223372036854775808 gives 9223372036854775807, but "1_000" gives 0 and
    // not 1.
    ParsedInt64 r = ParseInt64(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.ok() ? "" : r.err.Text(), c.error) << c.text;
  }
}

// A number that fits 64 bits but not the range a setting allows is out of
// range too: 4294967296 never becomes 0 in a 32-bit count.
TEST(ParseInt64Test, InRangeRefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    int64_t value;
    bool ok;
  } cases[] = {
      {"4294967296", 2147483647, false},
      {"2147483647", 2147483647, true},
      {"-2147483648", -2147483648LL, true},
      {"-2147483649", -2147483648LL, false},
      {"9223372036854775808", 2147483647, false},
      {"-9223372036854775809", -2147483648LL, false},
      {"12", 12, true},
      {"twelve", 0, false},
  };
  for (const auto& c : cases) {
    // The value is clamped to the bound on the side that was passed, also when the text overflows
    // 64 bits first: -9223372036854775809 gives -2147483648. Bad syntax gives 0.
    ParsedInt64 r = ParseInt64InRange(c.text, -2147483648LL, 2147483647);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  EXPECT_EQ(ParseInt64InRange("4294967296", 1, 100).err.Text(), "parsing \"4294967296\": value out of range");
  // Clamping works at the lower bound too: 0 in the range 1 to 100 becomes 1.
  EXPECT_EQ(ParseInt64InRange("0", 1, 100).value, 1);
}

TEST(TranslateToInt64Test, SuffixesAndPlainNumbers) {
  struct Case {
    const char* text;
    int64_t value;
    bool ok;
  };
  const Case cases[] = {
      {"5mb", 5242880, true},
      {" 1KB ", 1024, true},
      {"3gb", 3221225472LL, true},
      {"2TB", 2199023255552LL, true},
      {"-2kb", -2048, true},
      {"100B", 100, true},
      {"100", 100, true},
      {"-1", -1, true},
      {"+7", 7, true},
      {"2 KB", -1, false},  // blank before the suffix
      {"xKB", -1, false},
      {"KB", -1, false},
      {"10K", 0, false},  // no such unit: the parser's 0
      {"1.5MB", -1, false},
      {"", 0, false},
      {"B", 0, false},
      {"99999999999999999999", std::numeric_limits<int64_t>::max(), false},
      {"-99999999999999999999B", std::numeric_limits<int64_t>::min(), false},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), true},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), true},
  };
  // The failure value tells the two routes apart. A bad number before KB, MB, GB or TB gives -1,
  // as in "1.5MB". Text without a unit, or with a bare B, keeps the parser's own result: "B" gives
  // 0 and a huge number gives the 64-bit limit.
  for (const auto& c : cases) {
    ParsedInt64 r = TranslateToInt64(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  EXPECT_EQ(TranslateToInt64("10K").err.Text(), "parsing \"10K\": invalid syntax");
}

TEST(TranslateToInt64Test, ProductOverflowIsAnError) {
  // Each number fits 64 bits alone and overflows only once multiplied: 8388608 is 2^23 and a TB is
  // 2^40, so the product 2^63 is one more than the largest value. Here the value is -1, not a
  // clamped limit.
  const char* cases[] = {"8388608TB", "9007199254740992KB", "-8388609tb", "9223372036854775807kb"};
  for (const char* text : cases) {
    ParsedInt64 r = TranslateToInt64(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.value, -1) << text;
    EXPECT_NE(r.err.Text().find("value out of range"), std::string::npos) << text;
  }
  // The largest fits exactly.
  ParsedInt64 edge = TranslateToInt64("8388607TB");
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge.value, 8388607LL << 40);
  // The negative side reaches one unit further, as -2^23 times 2^40 is exactly the smallest 64-bit
  // value.
  EXPECT_EQ(TranslateToInt64("-8388608TB").value, std::numeric_limits<int64_t>::min());
}

TEST(NormalizeTest, BytesAndCounts) {
  // Units step by 1024 and show two decimals, so 1536 is 1.50KB, while plain bytes have none. TB
  // is the last unit, hence 2^50 reads 1024.00TB. Negative sizes show as zero.
  const std::pair<int64_t, const char*> bytes[] = {
      {0, "0B"},
      {-5, "0B"},
      {1023, "1023B"},
      {1024, "1.00KB"},
      {1536, "1.50KB"},
      {1048576, "1.00MB"},
      {1073741824, "1.00GB"},
      {1099511627776LL, "1.00TB"},
      {1125899906842624LL, "1024.00TB"},
  };
  for (const auto& [n, want] : bytes) EXPECT_EQ(normalizeBytes(n, "B"), want) << n;

  // Counts step by 1000. The unit is chosen before rounding: 999999999 is still below a billion,
  // so 999.999999 is printed as 1000.00Mln and not as 1.00Bln.
  const std::pair<int64_t, const char*> counts[] = {
      {0, "0"},
      {-3, "0"},
      {999, "999"},
      {1000, "1.00K"},
      {2500000, "2.50Mln"},
      {999999999, "1000.00Mln"},
      {1000000000, "1.00Bln"},
      {5000000000000LL, "5000.00Bln"},
  };
  for (const auto& [n, want] : counts) EXPECT_EQ(NormalizeCount(n, ""), want) << n;
  EXPECT_EQ(NormalizeCount(2500000, "/s"), "2.50Mln/s");
}

TEST(RoundTest, HalfUpOnTheFractionWithSign) {
  // A negative fraction counts as less than one half, so -2.3 goes down to -3, where std::round
  // would give -2.
  const std::pair<double, double> cases[] = {{2.5, 3}, {2.49, 2}, {-2.3, -3}, {-2.7, -3},
                                             {0, 0},   {7, 7},    {0.5, 1}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Round(in), want) << in;
}

TEST(HasUnicodeTest, PrintableAsciiAndFourBlanksOnly) {
  // The blanks let through are tab, carriage return, line feed and form feed; the vertical tab
  // below is not among them.
  EXPECT_FALSE(HasUnicode("plain name\twith tab ~!@#$%^&*()[]{}|\\\"'`<>?/.,;:+=-_\r\n\f"));
  EXPECT_FALSE(HasUnicode(""));
  EXPECT_TRUE(HasUnicode("caf\xc3\xa9"));
  EXPECT_TRUE(HasUnicode("a\vb"));
  // The explicit length keeps the zero byte, which would otherwise end the string after "a".
  EXPECT_TRUE(HasUnicode(std::string("a\0b", 3)));
  EXPECT_TRUE(HasUnicode("\x7f"));
  EXPECT_TRUE(HasUnicode("\xff"));
}

TEST(MapHelperTest, TrimmedLookup) {
  // A blank value and a missing key both come back as an empty string, so Get cannot tell a caller
  // which of them it met.
  MapHelper map{{"a", "  value \t"}, {"blank", "   "}};
  EXPECT_EQ(map.Get("a"), "value");
  EXPECT_EQ(map.Get("blank"), "");
  EXPECT_EQ(map.Get("missing"), "");
  std::map<std::string, std::string> plain{{"k", "\nv\n"}};
  EXPECT_EQ(Get(plain, "k"), "v");
}

}  // namespace
}  // namespace assist
