/*
 * Turns text into Base64 ciphertext and back, with each direction ending in or starting from a
 * Base64 step around one shared OpenSSL routine. That routine takes whole blocks only, so padding
 * is added before it runs and checked after it by the code here, which lets bad padding share one
 * error with the other decryption failures. The cipher functions take key and vector as arguments.
 * The process-wide legacy pair is held apart behind a mutex, and they do not read it themselves.
 */
#include "encrypt/aes.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "assist/base64.h"
#include "assist/gofmt.h"

namespace encrypt {
namespace {

// Built-in values of the older credential form; the build settings may
// replace them at start-up.
constexpr const char* kDefaultLegacyKey = "zektool-legacy-k";
constexpr const char* kDefaultLegacyIv = "zektool-legacy-v";

struct LegacySettings {
  std::mutex mu;
  std::string key = kDefaultLegacyKey;
  std::string iv = kDefaultLegacyIv;
};

// The local static is built on the first call, so the settings also work when called during the
// start-up of other static objects.
LegacySettings& Legacy() {
  static LegacySettings settings;
  return settings;
}

// The null result doubles as the validity test in CheckKeySize, so the accepted sizes are listed
// in one place.
const EVP_CIPHER* CbcCipher(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs CBC over whole blocks in either direction with OpenSSL's padding off.
bool RunCbc(bool encrypting, const std::string& in, const std::string& key, const std::string& iv,
            std::string& out) {
  const EVP_CIPHER* cipher = CbcCipher(key.size());
  // OpenSSL gets bare pointers without lengths, so a short vector would be read past its end.
  if (cipher == nullptr || iv.size() != kAesBlockSize || in.size() % kAesBlockSize != 0) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypting ? 1 : 0) != 1) return false;
  // With padding left on, encryption would add a block of its own and decryption would strip one
  // before StrictUnpad sees it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The spare block is room OpenSSL may need while it works; 48 bytes in get a 64-byte buffer, cut
  // back to 48 below.
  out.assign(in.size() + kAesBlockSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0;
  int n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return false;
  out.resize(static_cast<size_t>(n1 + n2));
  return out.size() == in.size();
}

}  // namespace

namespace detail {

assist::Error CheckKeySize(size_t keySize) {
  if (CbcCipher(keySize) != nullptr) return {};
  return assist::Error::New(assist::Sprintf("invalid AES key size %d", keySize));
}

// A 16-byte block ending in 03 03 03 leaves 13 bytes, and a block of sixteen 0x10 leaves an empty
// text. On false the data is unchanged.
bool StrictUnpad(std::string& data, size_t blockSize) {
  if (data.empty() || blockSize == 0 || data.size() % blockSize != 0) return false;
  const auto n = static_cast<uint8_t>(data.back());
  if (n == 0 || n > blockSize) return false;
  for (size_t i = data.size() - n; i < data.size(); i++) {
    if (static_cast<uint8_t>(data[i]) != n) return false;
  }
  data.erase(data.size() - n);
  return true;
}

assist::Result<std::string> CbcEncryptBlocks(const std::string& blocks, const std::string& key,
                                             const std::string& iv) {
  if (auto err = CheckKeySize(key.size())) return err;
  if (iv.size() != kAesBlockSize) {
    return assist::Error::New(assist::Sprintf("invalid AES iv size %d", iv.size()));
  }
  std::string out;
  if (!RunCbc(true, blocks, key, iv, out)) return assist::Error::New("AES encryption failed");
  return out;
}

// A bad key or vector length also ends in the panic error here, so AesDecrypt calls CheckKeySize
// first to keep that error distinct.
assist::Result<std::string> CbcDecryptUnpad(const std::string& cipherBytes, const std::string& key,
                                            const std::string& iv) {
  const assist::Error panic = assist::Error::New(kAesDecryptPanic);
  if (cipherBytes.empty()) return panic;
  std::string plain;
  if (!RunCbc(false, cipherBytes, key, iv, plain)) return panic;
  if (!StrictUnpad(plain, kAesBlockSize)) return panic;
  return plain;
}

}  // namespace detail

// Five bytes gain eleven of 0x0b for a block size of 16. Sixteen bytes gain a full extra block, so
// there is always padding to remove.
std::string PKCS5Padding(const std::string& bytes, size_t blockSize) {
  if (blockSize == 0) return bytes;
  const size_t n = blockSize - bytes.size() % blockSize;
  std::string out = bytes;
  out.append(n, static_cast<char>(n));
  return out;
}

assist::Result<std::string> AesEncrypt(const std::string& text, const std::string& key,
                                       const std::string& iv) {
  auto cipherBytes = detail::CbcEncryptBlocks(PKCS5Padding(text, kAesBlockSize), key, iv);
  if (!cipherBytes.ok()) return cipherBytes.error();
  return assist::Base64Encode(*cipherBytes);
}

assist::Result<std::string> AesDecrypt(const std::string& b64, const std::string& key,
                                       const std::string& iv) {
  auto cipherBytes = assist::Base64Decode(b64);
  if (!cipherBytes.ok()) return cipherBytes.error();
  if (auto err = detail::CheckKeySize(key.size())) return err;
  return detail::CbcDecryptUnpad(*cipherBytes, key, iv);
}

bool LooksEncrypted(const std::string& stored) {
  auto bytes = assist::Base64Decode(stored);
  return bytes.ok() && !bytes->empty() && bytes->size() % kAesBlockSize == 0;
}

// Lengths are not checked here. Set the pair before other threads read it, because LegacyKey and
// LegacyIv lock separately.
void SetLegacyKeyAndIv(const std::string& key, const std::string& iv) {
  auto& legacy = Legacy();
  std::lock_guard<std::mutex> lock(legacy.mu);
  if (!key.empty()) legacy.key = key;
  if (!iv.empty()) legacy.iv = iv;
}

std::string LegacyKey() {
  auto& legacy = Legacy();
  std::lock_guard<std::mutex> lock(legacy.mu);
  return legacy.key;
}

std::string LegacyIv() {
  auto& legacy = Legacy();
  std::lock_guard<std::mutex> lock(legacy.mu);
  return legacy.iv;
}

}  // namespace encrypt
