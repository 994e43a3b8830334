#include "encrypt/aes.h"

#include <gtest/gtest.h>

#include <random>

#include "assist/base64.h"

namespace encrypt {
namespace {

std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const std::string kIv = Hex("000102030405060708090a0b0c0d0e0f");
const std::string kBlock = Hex("6bc1bee22e409f96e93d7e117393172a");

// Known-answer vectors for CBC: the first cipher block of AesEncrypt is the
// standard one, the second is the padding block.
TEST(AesTest, KeyLengthChoosesTheCipher) {
  struct Case {
    std::string key;
    std::string firstBlock;
  };
  const Case cases[] = {
      {Hex("2b7e151628aed2a6abf7158809cf4f3c"), Hex("7649abac8119b246cee98e9b12e9197d")},
      {Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
       Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6")},
  };
  for (const auto& c : cases) {
    auto b64 = AesEncrypt(kBlock, c.key, kIv);
    ASSERT_TRUE(b64.ok()) << b64.error().Text();
    auto raw = assist::Base64Decode(*b64);
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->size(), 32u);  // a whole block of padding follows a full block
    EXPECT_EQ(raw->substr(0, 16), c.firstBlock) << c.key.size();
    auto plain = AesDecrypt(*b64, c.key, kIv);
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(*plain, kBlock);
  }
}

TEST(AesTest, RoundTripsTextsOfEveryPaddingLength) {
  const std::string key(24, 'k');  // AES-192
  for (size_t len = 0; len <= 33; len++) {
    const std::string text(len, 'x');
    auto b64 = AesEncrypt(text, key, kIv);
    ASSERT_TRUE(b64.ok());
    auto raw = assist::Base64Decode(*b64);
    EXPECT_EQ(raw->size(), (len / 16 + 1) * 16) << len;
    auto plain = AesDecrypt(*b64, key, kIv);
    ASSERT_TRUE(plain.ok()) << len << ": " << plain.error().Text();
    EXPECT_EQ(*plain, text);
  }
}

TEST(AesTest, RefusesBadKeysAndInputs) {
  const std::string key20(20, 'k');
  auto enc = AesEncrypt("text", key20, kIv);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Text(), "invalid AES key size 20");
  auto dec = AesDecrypt(assist::Base64Encode(std::string(16, 'c')), key20, kIv);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().Text(), "invalid AES key size 20");

  const std::string key(16, 'k');
  EXPECT_FALSE(AesEncrypt("text", key, "short iv").ok());

  // The decoder's error comes first; then every failure inside is a panic.
  auto notB64 = AesDecrypt("AKID EXAMPLE", key, kIv);
  ASSERT_FALSE(notB64.ok());
  EXPECT_EQ(notB64.error().Text(), "illegal base64 data at input byte 4");
  const std::pair<std::string, std::string> panics[] = {
      {"", kIv},                                          // nothing to decrypt
      {assist::Base64Encode(std::string(15, 'c')), kIv},  // not a whole block
      {assist::Base64Encode(std::string(17, 'c')), kIv},
      {*AesEncrypt("text", key, kIv), "short iv"},  // vector of the wrong size
  };
  for (const auto& [b64, iv] : panics) {
    auto r = AesDecrypt(b64, key, iv);
    ASSERT_FALSE(r.ok()) << b64;
    EXPECT_EQ(r.error().Text(), "AesDecrypt Panic") << b64;
  }
}

// One cipher block whose plain text is exactly `block`, so its last bytes
// play the part of the padding.
std::string SingleBlock(const std::string& block, const std::string& key) {
  auto raw = detail::CbcEncryptBlocks(block, key, kIv);
  EXPECT_TRUE(raw.ok());
  return assist::Base64Encode(*raw);
}

TEST(AesTest, UnpaddingIsStrict) {
  const std::string key(32, 'k');
  const std::string a12(12, 'A');
  struct Case {
    std::string block;
    bool ok;
    std::string plain;
  };
  const Case cases[] = {
      {a12 + "\x04\x04\x04\x04", true, a12},
      {std::string(15, 'A') + "\x01", true, std::string(15, 'A')},
      {std::string(16, '\x10'), true, ""},
      {std::string(15, 'A') + '\0', false, ""},    // zero is no padding length
      {std::string(15, 'A') + "\x11", false, ""},  // longer than a block
      {std::string(15, 'A') + "\x05", false, ""},  // a lenient unpad would cut 5 bytes
      {a12 + "\x03\x04\x04\x04", false, ""},       // one padding byte differs
      {std::string(15, '\x10') + "\x10", true, ""},
      {"\x0f" + std::string(15, '\x10') + "", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.block.size(), 16u);
    auto r = AesDecrypt(SingleBlock(c.block, key), key, kIv);
    EXPECT_EQ(r.ok(), c.ok) << testing::PrintToString(c.block);
    if (c.ok) {
      EXPECT_EQ(*r, c.plain);
    } else {
      EXPECT_EQ(r.error().Text(), "AesDecrypt Panic");
    }
  }
}

// Strict padding turns almost every wrong-key decryption into a failure; with
// the lenient rule (only "last byte <= length") about one in eight would pass
// as a credential.
TEST(AesTest, WrongKeysAlmostNeverDecrypt) {
  const std::string key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  auto stored = AesEncrypt(secret, key, kIv);
  ASSERT_TRUE(stored.ok());
  std::mt19937 rng(20240607);
  int accepted = 0;
  const int trials = 400;
  for (int i = 0; i < trials; i++) {
    std::string wrong(32, '\0');
    for (auto& ch : wrong) ch = static_cast<char>(rng());
    auto r = AesDecrypt(*stored, wrong, kIv);
    if (r.ok()) {
      accepted++;
      EXPECT_NE(*r, secret);
    } else {
      EXPECT_EQ(r.error().Text(), "AesDecrypt Panic");
    }
  }
  // About 1/256 of random blocks end in a valid padding; allow a generous
  // margin but far below the 1-in-8 of a lenient unpad.
  EXPECT_LE(accepted, 8);
}

TEST(AesTest, PKCS5PaddingAppendsOneToBlockSizeBytes) {
  struct Case {
    size_t len;
    size_t blockSize;
    size_t added;
  };
  const Case cases[] = {{0, 16, 16}, {1, 16, 15}, {15, 16, 1}, {16, 16, 16}, {17, 16, 15}, {5, 8, 3}};
  for (const auto& c : cases) {
    const std::string in(c.len, 'z');
    const std::string out = PKCS5Padding(in, c.blockSize);
    ASSERT_EQ(out.size(), c.len + c.added);
    EXPECT_EQ(out.substr(0, c.len), in);
    EXPECT_EQ(out.substr(c.len), std::string(c.added, static_cast<char>(c.added)));
  }
}

TEST(AesTest, LooksEncryptedOnlyForWholeBlocksOfStrictBase64) {
  const std::string key(16, 'k');
  const std::pair<std::string, bool> cases[] = {
      {*AesEncrypt("AKIDEXAMPLE", key, kIv), true},
      {*AesEncrypt(std::string(40, 's'), key, kIv), true},
      {assist::Base64Encode(std::string(32, 'c')), true},
      {"", false},
      {"AKIDEXAMPLE", false},
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", false},  // Base64-shaped but 30 bytes
      {assist::Base64Encode(std::string(15, 'c')), false},
      {assist::Base64Encode(std::string(17, 'c')), false},
      {"AAAAAAAAAAAAAAAAAAAAAA", false},  // 16 bytes without the padding characters
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(LooksEncrypted(text), expected) << text;
}

TEST(AesTest, LegacyKeyAndIvAreSettings) {
  const std::string key = LegacyKey();
  const std::string iv = LegacyIv();
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(iv.size(), 16u);

  SetLegacyKeyAndIv("", "");
  EXPECT_EQ(LegacyKey(), key);
  EXPECT_EQ(LegacyIv(), iv);
  SetLegacyKeyAndIv("0123456789abcdef", "");
  EXPECT_EQ(LegacyKey(), "0123456789abcdef");
  EXPECT_EQ(LegacyIv(), iv);
  SetLegacyKeyAndIv("", "fedcba9876543210");
  EXPECT_EQ(LegacyIv(), "fedcba9876543210");

  auto stored = AesEncrypt("AKIDEXAMPLE", LegacyKey(), LegacyIv());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*AesDecrypt(*stored, LegacyKey(), LegacyIv()), "AKIDEXAMPLE");
  SetLegacyKeyAndIv(key, iv);
}

}  // namespace
}  // namespace encrypt
