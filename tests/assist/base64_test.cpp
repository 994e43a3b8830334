/*
 * Checks the base64 encoder and decoder against known pairs, all byte values and malformed texts
 * with the error offset expected for each.
 */
#include "assist/base64.h"

#include <gtest/gtest.h>

namespace assist {
namespace {

TEST(Base64Test, RoundTripsAndKnownVectors) {
  // The last plain text is built with an explicit length because its zero byte would otherwise end
  // it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");  // line ends are skipped
}

TEST(Base64Test, StrictDecodingReportsTheOffset) {
  // Missing padding is charged to the start of its group of four, so "Zm8" gives 0. Data after
  // complete padding is charged to the first extra character, so "Zg==x" gives 4.
  const std::pair<const char*, int> cases[] = {
      {"Zg", 0},    {"Zm8", 0},  {"Z", 0},     {"Zg=", 3},       {"Z===", 1},  {"====", 0},
      {"Zg==x", 4}, {"Zg=a", 2}, {"Zm9v!", 4}, {"Zm9vYmFy=", 8}, {"Zm 9v", 2}, {"Zm9vZg==Zm9v", 8},
  };
  for (const auto& [text, offset] : cases) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(offset)) << text;
  }
}

}  // namespace
}  // namespace assist
