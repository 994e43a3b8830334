// AES-CBC helpers for the older stored credential form and for share tokens.
//
// The key length chooses the cipher: 16, 24 or 32 bytes give AES-128, -192 or
// -256. The initialisation vector is 16 bytes. Texts are padded to whole
// 16-byte blocks in the PKCS#7 way and carried as standard Base64.
//
// Unpadding is strict: the last byte n must be 1..16 and each of the last n
// bytes must equal n. Anything else, like every other failure inside the
// decryption, is "AesDecrypt Panic". Note that strict padding catches most,
// not all, decryptions under a wrong key (about 1 in 256 still unpads), since
// the stored form carries no authentication tag.
#pragma once

#include <string>
#include <string_view>

#include "assist/error.h"

namespace encrypt {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr const char* kAesDecryptPanic = "AesDecrypt Panic";

// Encrypts `text` under `key` and `iv`; returns the Base64 text. A key of
// another length than 16, 24 or 32 bytes is refused with the key-size error.
assist::Result<std::string> AesEncrypt(const std::string& text, const std::string& key,
                                       const std::string& iv);
// Decodes `b64` and decrypts it under `key` and `iv`. The decoder's error and
// the key-size error are returned as they are; every failure of the
// decryption itself is "AesDecrypt Panic".
assist::Result<std::string> AesDecrypt(const std::string& b64, const std::string& key, const std::string& iv);
// Appends n bytes of value n, n = blockSize - (size mod blockSize), so 1 to
// blockSize bytes.
std::string PKCS5Padding(const std::string& bytes, size_t blockSize);

// Whether `stored` has the shape of an encrypted credential: strict Base64
// that decodes to a non-empty whole number of 16-byte blocks. A value of this
// shape that does not decrypt is damaged ciphertext, not a plain credential.
bool LooksEncrypted(const std::string& stored);

// The key and initialisation vector of the older stored credential form.
// The start-up replaces the built-in values from the build settings; an empty
// value keeps the current one.
void SetLegacyKeyAndIv(const std::string& key, const std::string& iv);
std::string LegacyKey();
std::string LegacyIv();

namespace detail {

// The plain text with strict PKCS#7 padding removed; false when the padding
// is not well formed for `blockSize`.
bool StrictUnpad(std::string& data, size_t blockSize);
// CBC encryption of whole blocks (no padding is added) under a 16, 24 or
// 32-byte key. Returns the key-size error for any other key length.
assist::Result<std::string> CbcEncryptBlocks(const std::string& blocks, const std::string& key,
                                             const std::string& iv);
// CBC decryption plus strict unpadding of raw cipher bytes. The key length
// must already be valid; every failure is "AesDecrypt Panic".
assist::Result<std::string> CbcDecryptUnpad(const std::string& cipherBytes, const std::string& key,
                                            const std::string& iv);
// The key-size error, or success when `keySize` is 16, 24 or 32.
assist::Error CheckKeySize(size_t keySize);

}  // namespace detail
}  // namespace encrypt
