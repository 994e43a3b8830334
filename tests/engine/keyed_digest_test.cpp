// The run's digests stand for names in its tables, so two different things
// never digest alike: elements keep their boundaries whatever bytes they
// hold (no "/" between them to tell), a chained digest keeps the folder it
// follows, domains keep kinds apart, and each run has a key of its own.
#include "engine/keyed_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace engine {
namespace {

uint64_t ofElements(KeyedDigest& d, const std::vector<std::string>& elements) {
  uint64_t out = 0;
  EXPECT_TRUE(d.begin());
  for (const std::string& e : elements) EXPECT_TRUE(d.element(e));
  EXPECT_TRUE(d.end(&out));
  return out;
}

// Each element after the one before, as the bookings chain a path's folders.
uint64_t chained(KeyedDigest& d, const std::vector<std::string>& elements) {
  uint64_t chain = 0;
  for (const std::string& e : elements) EXPECT_TRUE(d.of(chain, 'x', e, &chain));
  return chain;
}

std::string shown(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements) out += "[" + e + "]";
  return out;
}

TEST(KeyedDigest, SequencesOfElementsThatJoinAlikeDigestApart) {
  struct Case {
    std::vector<std::string> one;
    std::vector<std::string> other;
  };
  const Case cases[] = {
      {{"p", "ab", "c"}, {"p", "a", "bc"}},
      {{"p", "a", "b"}, {"p", "a/b"}},
      // A fold may make a "/" of a name: still one element.
      {{"p",
        "a\xef\xbc\x8f"
        "b"},
       {"p", "a\xef\xbc\x8f", "b"}},
      {{"a", ""}, {"a"}},
      {{"", "a"}, {"a"}},
      {{"", ""}, {""}},
  };
  KeyedDigest d;
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.one) + " and " + shown(c.other));
    const uint64_t one = ofElements(d, c.one);
    EXPECT_NE(one, ofElements(d, c.other));
    EXPECT_NE(chained(d, c.one), chained(d, c.other));
    // The same sequence again: the same digest, for the whole run.
    EXPECT_EQ(one, ofElements(d, c.one));
  }
}

TEST(KeyedDigest, DomainsAndRunsKeepDigestsApart) {
  KeyedDigest run;
  uint64_t entry = 0;
  uint64_t fold = 0;
  uint64_t again = 0;
  ASSERT_TRUE(run.of(0, 'e', "name", &entry));
  ASSERT_TRUE(run.of(0, 'g', "name", &fold));
  ASSERT_TRUE(run.of(0, 'e', "name", &again));
  EXPECT_NE(entry, fold);
  EXPECT_EQ(entry, again);
  // Another run draws another key: no writer can aim names at a digest.
  KeyedDigest other;
  uint64_t elsewhere = 0;
  ASSERT_TRUE(other.of(0, 'e', "name", &elsewhere));
  EXPECT_NE(entry, elsewhere);
  EXPECT_NE(ofElements(run, {"p", "a"}), ofElements(other, {"p", "a"}));
}

}  // namespace
}  // namespace engine
