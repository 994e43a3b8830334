// The re-indentation of bucket policies: token text and member order kept,
// layout replaced, anything but one JSON value refused.
#include "command/bucketpolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace command {
namespace {

TEST(IndentJsonTest, LaysOutValidTexts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"{}", "{}"},
      {" [ ] \n", "[]"},
      {"{\"b\":1,\"a\":[]}", "{\n    \"b\": 1,\n    \"a\": []\n}"},
      {"[1,{\"k\":{}},null,true,false]",
       "[\n    1,\n    {\n        \"k\": {}\n    },\n    null,\n    true,\n    false\n]"},
      // Numbers and escapes as written; blanks inside strings kept.
      {"{\"n\" :\t-0.5E+10 , \"s\":\"a \\u00e9\\\"\\/ b\"}",
       "{\n    \"n\": -0.5E+10,\n    \"s\": \"a \\u00e9\\\"\\/ b\"\n}"},
      {"\"text\"", "\"text\""},
      {"\r\n42\r\n", "42"},
  };
  for (const auto& c : cases) {
    auto r = indentJson(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(IndentJsonTest, RefusesInvalidTexts) {
  for (const std::string in :
       {"", "   ", "{", "{\"a\":1,}", "[1,]", "{a:1}", "{\"a\" 1}", "[01]", "[1.]", "[-]", "[1e]", "tru",
        "\"open", "\"bad \\x\"", "\"ctl \x01\"", "{} {}", "[1] x", "\"\\u12g4\"", "NaN"}) {
    EXPECT_FALSE(indentJson(in).ok()) << in;
  }
  // Deep nesting is refused, not a stack overflow.
  EXPECT_FALSE(indentJson(std::string(100000, '[') + std::string(100000, ']')).ok());
}

}  // namespace
}  // namespace command
