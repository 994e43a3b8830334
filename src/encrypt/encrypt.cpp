/*
 * Turns credentials into Base64 AES text and back, with a work key that is rebuilt from stored
 * components instead of being stored itself. Encryption draws a random component, salt and IV,
 * derives the key, encrypts, and then hands the three components over to be saved or staged.
 * Decryption loads them and repeats the same derivation. Both directions mix in the process-wide
 * root material, so it must be the same at both times.
 */
#include "encrypt/encrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>
#include <string_view>

#include "assist/base64.h"
#include "encrypt/aes.h"
#include "encrypt/pbkdf2.h"

namespace encrypt {
namespace {

constexpr std::string_view kDefaultRootKeyMaterial = "Zk7#tQ2m-Rw9!vLp4^Hc8&Ns3*Yb6@Xd";
// The XOR in deriveWorkKey reads exactly this many root bytes, so a default of another length must
// not build.
static_assert(kDefaultRootKeyMaterial.size() == kKeyComponentSize);

constexpr const char* kInvalidDecryptInput = "Invalid cipherText or iv or keyComponentBuf or pbkdf2SaltBuf.";

// The mutex guards `material`, which is reached only through SetRootKeyMaterial and
// RootKeyMaterial.
struct RootSetting {
  std::mutex mu;
  std::string material{kDefaultRootKeyMaterial};
};

// Built on first use, so it is ready even for a caller that runs during static initialisation.
RootSetting& Root() {
  static RootSetting setting;
  return setting;
}

assist::Result<std::string> RandomBytes(size_t n, const char* failure) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return assist::Error::New(failure);
  }
  return out;
}

}  // namespace

// Affects later derivations only. A value encrypted under the earlier material needs that material
// set again to decrypt.
void SetRootKeyMaterial(const std::string& material) {
  if (material.size() != kKeyComponentSize) return;
  auto& root = Root();
  std::lock_guard<std::mutex> lock(root.mu);
  root.material = material;
}

// Returns a copy made under the lock, so a derivation keeps one consistent value while another
// thread replaces it.
std::string RootKeyMaterial() {
  auto& root = Root();
  std::lock_guard<std::mutex> lock(root.mu);
  return root.material;
}

namespace detail {

assist::Result<std::string> createPBKDF2SaltRandomByte() {
  return RandomBytes(kSaltSize, "create pbkdf2 salt random byte enter an error");
}

assist::Result<std::string> createIVRandomByte() {
  return RandomBytes(kIvSize, "create iv random byte enter an error");
}

assist::Result<std::string> deriveWorkKey(const std::string& component, const std::string& salt) {
  // A longer component is accepted, but only its first 32 bytes count.
  if (component.size() < kKeyComponentSize || salt.empty()) {
    return assist::Error::New(kInvalidDecryptInput);
  }
  const std::string root = RootKeyMaterial();
  std::string password(kKeyComponentSize, '\0');
  // Indexing stays in range: the component was checked above, and the root material is always 32
  // bytes long.
  for (size_t i = 0; i < kKeyComponentSize; i++) password[i] = static_cast<char>(component[i] ^ root[i]);

  auto derived = Pbkdf2HmacSha256(password, salt, kPbkdf2Iterations, kPbkdf2OutputSize);
  OPENSSL_cleanse(password.data(), password.size());
  if (!derived.ok()) return derived.error();

  // Condenses the 512 derived bytes to the 32 that an AES-256 key takes.
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(derived->data()), derived->size(),
         reinterpret_cast<unsigned char*>(key.data()));
  OPENSSL_cleanse(derived->data(), derived->size());
  return key;
}

assist::Result<WorkKey> createWorkKey() {
  auto component = RandomBytes(kKeyComponentSize, "create key component random byte enter an error");
  if (!component.ok()) return component.error();
  auto salt = createPBKDF2SaltRandomByte();
  if (!salt.ok()) return salt.error();
  auto key = deriveWorkKey(*component, *salt);
  if (!key.ok()) return key.error();
  return WorkKey{std::move(key).value(), std::move(component).value(), std::move(salt).value()};
}

std::string pbkcs5Padding(const std::string& bytes, size_t blockSize) {
  return PKCS5Padding(bytes, blockSize);
}

assist::Result<std::string> encrypt(const std::string& plain, const std::string& key, const std::string& iv) {
  if (key.empty() || plain.empty()) return assist::Error::New("Invalid key or plainText.");
  // Padding always adds at least one byte: 5 bytes become 16 (24 Base64 characters), while 16
  // become 32 (44 characters).
  auto cipherBytes = CbcEncryptBlocks(pbkcs5Padding(plain, kAesBlockSize), key, iv);
  if (!cipherBytes.ok()) return cipherBytes.error();
  return assist::Base64Encode(*cipherBytes);
}

assist::Result<std::string> decrypt(const std::string& b64, const std::string& key, const std::string& iv) {
  auto cipherBytes = assist::Base64Decode(b64);
  if (!cipherBytes.ok()) return cipherBytes.error();
  return CbcDecryptUnpad(*cipherBytes, key, iv);
}

}  // namespace detail

assist::Result<std::string> EncryptWithAES(const std::string& plain, const std::string& keyName,
                                           const std::string& baseFolder) {
  auto work = detail::createWorkKey();
  if (!work.ok()) return work.error();
  auto iv = detail::createIVRandomByte();
  if (!iv.ok()) return iv.error();
  if (plain.empty()) return std::string();

  auto stored = detail::encrypt(plain, work->key, *iv);
  // Wiped before the result is checked, so that a failed encryption clears the key too.
  OPENSSL_cleanse(work->key.data(), work->key.size());
  if (!stored.ok()) return stored.error();
  // Saved only after encryption succeeded, since saving replaces the components that the previous
  // value needs.
  if (auto err = detail::saveEncryptComponent(keyName, baseFolder, *iv, work->component, work->salt))
    return err;
  return stored;
}

assist::Result<StagedSecret> StageEncryptWithAES(const std::string& plain, const std::string& keyName,
                                                 const std::string& baseFolder) {
  // Returns before anything random is drawn; the folder stays empty along with the tag.
  if (plain.empty()) return StagedSecret{keyName, "", "", ""};
  auto work = detail::createWorkKey();
  if (!work.ok()) return work.error();
  auto iv = detail::createIVRandomByte();
  if (!iv.ok()) return iv.error();
  auto stored = detail::encrypt(plain, work->key, *iv);
  OPENSSL_cleanse(work->key.data(), work->key.size());
  if (!stored.ok()) return stored.error();
  auto staged = detail::stageEncryptComponent(keyName, baseFolder, *iv, work->component, work->salt);
  if (!staged.ok()) return staged.error();
  // The staging call never receives the encrypted text, so it is added here.
  staged->stored = std::move(stored).value();
  return staged;
}

// Works on components already in memory, so a caller can try a set without putting it in force.
assist::Result<std::string> DecryptWithComponents(const std::string& stored, const detail::Components& c) {
  if (stored.empty() || c.iv.empty() || c.component.size() < kKeyComponentSize || c.salt.empty()) {
    return assist::Error::New(kInvalidDecryptInput);
  }
  auto key = detail::deriveWorkKey(c.component, c.salt);
  if (!key.ok()) return key.error();
  auto plain = detail::decrypt(stored, *key, c.iv);
  OPENSSL_cleanse(key->data(), key->size());
  return plain;
}

assist::Result<std::string> DecryptWithAES(const std::string& stored, const std::string& keyName,
                                           const std::string& baseFolder) {
  auto components = detail::loadEncryptComponent(keyName, baseFolder);
  if (!components.ok()) return components.error();
  return DecryptWithComponents(stored, *components);
}

}  // namespace encrypt
