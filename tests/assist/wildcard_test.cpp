/*
 * Checks the path from a wildcard to a compiled expression: special characters are escaped, stars
 * and question marks are translated, and the result is anchored and handed to RE2. Escaped
 * wildcards are hidden behind a random placeholder meanwhile, so the UUIDs that serve as
 * placeholders are tested here too.
 */
#include "assist/wildcard.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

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
  // The dot gains a backslash and the given backslash is doubled once; escaping the backslash
  // after the dot would double the new one too. Wildcards pass untouched for the later step.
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
    // PartialMatch would accept any substring; only the anchors in the compiled pattern make it a
    // match of the whole name.
    EXPECT_EQ(RE2::PartialMatch(c.text, **re), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(WildcardTest, MaskerPlaceholderIsAUuid) {
  WildcardMasker m = newWildcardMasker("*", ".*?");
  ASSERT_EQ(m.placeHolder.size(), 36u);
  EXPECT_EQ(m.placeHolder[14], '4');
  EXPECT_NE(m.placeHolder, newWildcardMasker("*", ".*?").placeHolder);
  // The mask hides the escaped star, transfer turns only the remaining star into .*?, and unmask
  // puts the escaped one back.
  EXPECT_EQ(m.unmask(m.transfer(m.mask("a\\*b*"))), "a\\*b.*?");
  // With no placeholder to stand in, masking leaves the text as it is.
  WildcardMasker empty{"*", ".*?", ""};
  EXPECT_EQ(empty.mask("a\\*"), "a\\*");
}

TEST(WildcardTest, CompileErrorsComeFromTheCompiler) {
  auto bad = CompileRegexp("a(b");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace assist

// Temporary files and task ids are named by these: they must be well-formed
// random UUIDs and never repeat, also when many threads draw at once.
TEST(NewUuidTest, RandomVersionFourAndDistinctAcrossThreads) {
  const re2::RE2 shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::vector<std::string>> drawn(8);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so no lock is needed, and the vectors are read only after
  // the join.
  for (auto& mine : drawn) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 2000; ++i) mine.push_back(assist::NewUuid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& mine : drawn) {
    for (const auto& id : mine) {
      ASSERT_TRUE(re2::RE2::FullMatch(id, shape)) << id;
      all.insert(id);
    }
  }
  // The set drops duplicates, so a single repeat among the 16000 ids would make it smaller.
  EXPECT_EQ(all.size(), 8u * 2000u);
}
