#include <gtest/gtest.h>

#include "assist/base64.h"

namespace assist {
namespace {

TEST(Base64VectorsTest, EncodesAndDecodesStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text) << plain;
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, plain) << text;
  }
}

TEST(Base64VectorsTest, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= all.size(); len += 37) {
    auto decoded = Base64Decode(Base64Encode(all.substr(0, len)));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, all.substr(0, len));
  }
}

TEST(Base64VectorsTest, SkipsLineBreaks) {
  auto decoded = Base64Decode("Zm9v\r\nYmE=\n");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(*decoded, "fooba");
}

TEST(Base64VectorsTest, RejectsMalformedTextWithTheOffendingIndex) {
  const std::pair<std::string, int> cases[] = {
      {"Zm9", 0},        // quantum cut short: padding is required
      {"Zm9vYm", 4},     // same, in the second quantum
      {"Zm9*", 3},       // character outside the alphabet
      {"Zm9v Zm9v", 4},  // blank inside
      {"=Zm9", 0},       // padding first
      {"Z===", 1},       // padding after one character
      {"Zg=", 3},        // second "=" missing at the end
      {"Zg=A", 2},       // second "=" replaced
      {"Zg==Zg==", 4},   // data after the padding
      {"Zm8=x", 4},      // data after single padding
      {"Zm9v-_==", 4},   // URL alphabet is not the standard one
  };
  for (const auto& [text, index] : cases) {
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().Text(), "illegal base64 data at input byte " + std::to_string(index)) << text;
  }
}

}  // namespace
}  // namespace assist
