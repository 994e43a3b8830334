/*
 * Checks the option parser together with the integer and boolean text parsers. Each parse starts
 * from a fresh Options object, whose constructor ties the options to its own fields. Parse then
 * writes into those fields, and whatever follows the options is read back through Args.
 */
#include "assist/flagset.h"

#include <gtest/gtest.h>

#include <limits>

namespace assist {
namespace {

struct Options {
  bool r = false;
  std::string name;
  int j = 0;
  int64_t size = 0;
  StringSlice include;
  // The parser is given the addresses of the fields above, so an Options object must not be
  // copied: the copy's parser would still write into the first object.
  FlagSet fs;
  Options() {
    fs.Bool("r", &r, false);
    fs.String("name", &name, "dflt");
    fs.Int("j", &j, 5);
    fs.Int64("size", &size, 0);
    fs.Slice("include", &include);
  }
};

TEST(FlagSetTest, AcceptsTheOptionSyntax) {
  Options o;
  // One dash and two dashes mean the same. Parsing ends at "pos", the first argument that is no
  // option, so "-r=false" is handed back untouched and r stays true.
  ASSERT_FALSE(o.fs.Parse(
      {"--r", "-name", "x y", "-j=7", "--size=0x10", "-include=a", "-include", "b", "pos", "-r=false"}));
  EXPECT_TRUE(o.r);
  EXPECT_EQ(o.name, "x y");
  EXPECT_EQ(o.j, 7);
  EXPECT_EQ(o.size, 16);
  EXPECT_EQ(o.include.String(), "[a b]");
  EXPECT_EQ(o.fs.Args(), (std::vector<std::string>{"pos", "-r=false"}));
  // Given tells an option that was passed from one that merely holds its default, which the value
  // alone can't show.
  EXPECT_TRUE(o.fs.Given("j"));
  EXPECT_FALSE(Options().fs.Given("j"));
}

TEST(FlagSetTest, DefaultsHoldUntilGiven) {
  Options o;
  ASSERT_FALSE(o.fs.Parse({}));
  EXPECT_EQ(o.name, "dflt");
  EXPECT_EQ(o.j, 5);
}

TEST(FlagSetTest, StopsAtDoubleDashAndLoneDash) {
  Options o;
  // The double dash ends the options and is dropped, while the lone dash in the next case ends
  // them too but stays in the arguments.
  ASSERT_FALSE(o.fs.Parse({"-r", "--", "-j=3"}));
  EXPECT_EQ(o.fs.Args(), (std::vector<std::string>{"-j=3"}));
  Options p;
  ASSERT_FALSE(p.fs.Parse({"-", "-r"}));
  EXPECT_EQ(p.fs.Args(), (std::vector<std::string>{"-", "-r"}));
  EXPECT_FALSE(p.r);
}

TEST(FlagSetTest, ValueOptionTakesNextArgumentWhateverItIs) {
  Options o;
  ASSERT_FALSE(o.fs.Parse({"-name", "-r"}));
  EXPECT_EQ(o.name, "-r");
  EXPECT_FALSE(o.r);
}

TEST(FlagSetTest, ErrorsCarryTheirExactTexts) {
  // 99999999999 would fit in 64 bits but is too large for the int behind -j. The value for -size
  // is one more than the largest 64-bit number. A name nobody registered is an error, except for h
  // and help, which have their own text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"---r"}, "bad flag syntax: ---r"},
      {{"-=r"}, "bad flag syntax: -=r"},
      {{"-r=yes"}, "invalid boolean value \"yes\" for -r: parse error"},
      {{"-j", "abc"}, "invalid value \"abc\" for flag -j: parse error"},
      {{"-j=99999999999"}, "invalid value \"99999999999\" for flag -j: value out of range"},
      {{"-size=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -size: value out of range"},
  };
  for (const auto& [args, want] : cases) {
    Options o;
    EXPECT_EQ(o.fs.Parse(args).Text(), want) << args[0];
  }
}

TEST(ParseIntTest, FollowsTheNumberSyntax) {
  // The prefix picks the base: 0x is 16, 0o or a plain leading zero is 8, and 0b is 2, so "017" is
  // 1 * 8 + 7 = 15. An underscore may stand between digits or right after a prefix. The smallest
  // value has no positive counterpart in 64 bits, so reading the digits as a signed number and
  // negating afterwards would overflow.
  const std::pair<std::string, int64_t> good[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, want] : good) {
    auto r = ParseIntBase0(text, 64);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << text;
  }
  // "09" fails because its leading zero selects base 8, where 9 is no digit. Blanks are not
  // skipped, so " 1" fails as well.
  for (const char* bad : {"", "-", "1_", "_1", "1__0", "0x", "09", "12a", "0b2", " 1"}) {
    EXPECT_EQ(ParseIntBase0(bad, 64).error().Text(), "parse error") << bad;
  }
  EXPECT_EQ(ParseIntBase0("9223372036854775808", 64).error().Text(), "value out of range");
  EXPECT_EQ(ParseIntBase0("0xffffffffffffffffff", 64).error().Text(), "value out of range");
}

TEST(ParseBoolTest, AcceptsOnlyTheKnownSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"yes", "tRUE", "", "2"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

// A long command line: every option is consumed once and the arguments
// after the options come back whole.
TEST(FlagSetTest, ParsesAVeryLongCommandLine) {
  Options o;
  std::vector<std::string> args;
  // This makes 300000 option arguments. Removing each one from the front of the vector would take
  // quadratic time, and one recursive call per option could exhaust the stack.
  constexpr int kOptions = 150000;
  for (int i = 0; i < kOptions; ++i) {
    args.push_back("-include");
    args.push_back(std::to_string(i));
  }
  args.push_back("pos");
  args.push_back("-r");
  ASSERT_FALSE(o.fs.Parse(args));
  ASSERT_EQ(o.include.values().size(), static_cast<size_t>(kOptions));
  EXPECT_EQ(o.include.values().back(), std::to_string(kOptions - 1));
  EXPECT_EQ(o.fs.Args(), (std::vector<std::string>{"pos", "-r"}));
  EXPECT_FALSE(o.r);
}

}  // namespace
}  // namespace assist
