/*
 * Checks Pbkdf2HmacSha256 against OpenSSL's PKCS5_PBKDF2_HMAC on the same inputs, and once against
 * fixed bytes that don't depend on that call. The first test takes its expected output from
 * reference(); the second also pins the edge arguments. The tests share no state, so their order
 * doesn't matter.
 */
#include "encrypt/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace encrypt {
namespace {

std::string reference(const std::string& password, const std::string& salt, int iterations, size_t length) {
  std::string out(length, '\0');
  // OpenSSL returns 1 on success. EXPECT is used because ASSERT can't appear in a function that
  // returns a value.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), iterations, EVP_sha256(),
                              static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())),
            1);
  return out;
}

// The parallel blocks give the very bytes of the sequential function, for
// lengths that end inside a block, across many blocks, and binary inputs.
TEST(Pbkdf2, MatchesTheSequentialFunction) {
  // The explicit length keeps the zero bytes; without it the string would end at the first one and
  // be empty.
  const std::string binary("\x00\xff\x10 pass\x00word", 13);
  struct Case {
    std::string password, salt;
    int iterations;
    // SHA-256 yields 32 bytes per block, so 33 needs a second block for one byte, and 300 takes
    // nine blocks plus 12 bytes.
    size_t length;
  } cases[] = {
      {"password", "salt", 1, 32},
      {"password", "salt", 2, 20},
      {binary, std::string(16, '\x7f'), 1000, 512},
      {"p", "s", 3, 33},
      {"", "salt", 5, 64},
      {binary, "NaCl", 10000, 96},
      {"password", "salt", 7, 1},
      {std::string(100, 'k'), "x", 2, 300},
  };
  for (const auto& c : cases) {
    auto got = Pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.length);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, reference(c.password, c.salt, c.iterations, c.length))
        << c.iterations << " rounds, " << c.length << " bytes";
  }
}

// The published vector of PBKDF2-HMAC-SHA256 ("password", "salt", 1 round).
TEST(Pbkdf2, KnownVectorAndRefusals) {
  auto got = Pbkdf2HmacSha256("password", "salt", 1, 32);
  ASSERT_TRUE(got.ok());
  static const unsigned char expected[] = {0x12, 0x0f, 0xb6, 0xcf, 0xfc, 0xf8, 0xb3, 0x2c, 0x43, 0xe7, 0x22,
                                           0x52, 0x56, 0xc4, 0xf8, 0x37, 0xa8, 0x65, 0x48, 0xc9, 0x2c, 0xcc,
                                           0x35, 0x48, 0x08, 0x05, 0x98, 0x7c, 0xb7, 0x0b, 0xe1, 0x7b};
  EXPECT_EQ(*got, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  EXPECT_FALSE(Pbkdf2HmacSha256("password", "salt", 0, 32).ok());
  // Zero length is a success with an empty result, while zero iterations is an error.
  EXPECT_EQ(Pbkdf2HmacSha256("password", "salt", 1, 0)->size(), 0u);
}

}  // namespace
}  // namespace encrypt
