#include "assist/wildcard.h"

#include <gtest/gtest.h>

namespace assist {
namespace {

TEST(WildcardTest, AdaptWildcardsTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"*.txt", "^.*?\\.txt$"},
      {"file?.log", "^file.\\.log$"},
      {"a\\*b", "^a\\*b$"},
      {"a\\?b", "^a\\?b$"},
      {"[ab]", "^\\[ab\\]$"},
      {"a+b(c)|{d}$^", "^a\\+b\\(c\\)\\|\\{d\\}\\$\\^$"},
      {"", "^$"},
      {"**", "^.*?.*?$"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AdaptWildcards(in), want) << in;
}

TEST(WildcardTest, SanitizeDoesNotDoubleItsOwnBackslashes) {
  EXPECT_EQ(SanitizeInput("a.b\\c"), "a\\.b\\\\c");
  EXPECT_EQ(SanitizeInput("*?"), "*?");
}

TEST(WildcardTest, CompiledPatternsMatchWholeNames) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"a*b*", "ab", true},
      {"a*b*", "aXbY", true},
      {"a*b*", "ba", false},
      {"*.txt", "dir/x.txt", true},
      {"*.txt", "x.txt.bak", false},
      {"file?.log", "file1.log", true},
      {"file?.log", "file12.log", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "aXb", false},
      {"[ab]", "[ab]", true},
      {"[ab]", "a", false},
      {"x(y", "x(y", true},
      {"a.c", "abc", false},
      {"*", "line\nbreak", false},
  };
  for (const auto& c : cases) {
    auto re = CompileWildcardInput(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error().Text();
    EXPECT_EQ(RE2::PartialMatch(c.text, **re), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(WildcardTest, MaskerPlaceholderIsAUuid) {
  wildcardMasker m = newWildcardMasker("*", ".*?");
  ASSERT_EQ(m.placeHolder.size(), 36u);
  EXPECT_EQ(m.placeHolder[14], '4');
  EXPECT_NE(m.placeHolder, newWildcardMasker("*", ".*?").placeHolder);
  EXPECT_EQ(m.unmask(m.transfer(m.mask("a\\*b*"))), "a\\*b.*?");
  wildcardMasker empty{"*", ".*?", ""};
  EXPECT_EQ(empty.mask("a\\*"), "a\\*");
}

TEST(WildcardTest, CompileErrorsComeFromTheCompiler) {
  auto bad = CompileRegexp("a(b");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace assist
