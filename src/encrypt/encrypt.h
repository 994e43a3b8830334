// Credential encryption with per-credential key components.
//
// Every stored credential (ak, sk, token, ...) is encrypted with a work key of
// its own. The work key is derived from three random components kept in the
// folder ".zektoolAppData" of a base folder (the folder of the configuration
// file) and from a built-in root key material:
//
//   ".zektooltempiv_<key name>"        16 bytes  AES initialisation vector
//   ".zektoolkeycomponent_<key name>"  32 bytes  key component
//   ".zektoolsalt_<key name>"          16 bytes  PBKDF2 salt
//
//   work key = SHA-256(PBKDF2-HMAC-SHA256(component XOR root material, salt,
//                                         10000 iterations, 512 bytes))
//
// The stored form is the standard Base64 text of AES-256-CBC with PKCS#7
// padding. Anyone who can read the component files and knows the root
// material can decrypt, so this keeps credentials out of plain sight rather
// than secret: the folder is private to the user (0700, files 0600).
//
// Each encryption for a key name replaces that name's components, so only the
// value encrypted last for a name in a folder decrypts. A caller that stores
// the value elsewhere (the configuration file) stages the new components
// beside the old ones ("<file>.staged-<tag>"), replaces its own file, then
// promotes the staged set; a kill between the two steps is mended by
// RecoverStaged, which finds the staged set that decrypts the stored value.
#pragma once

#include <functional>
#include <string>

#include "assist/error.h"

namespace encrypt {

inline constexpr const char* kComponentFolderName = ".zektoolAppData";
inline constexpr const char* kIvFilePrefix = ".zektooltempiv_";
inline constexpr const char* kKeyComponentFilePrefix = ".zektoolkeycomponent_";
inline constexpr const char* kSaltFilePrefix = ".zektoolsalt_";

inline constexpr const char* kStagedInfix = ".staged-";

inline constexpr size_t kKeyComponentSize = 32;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kIvSize = 16;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzz builds exercise the loaders around the derivation, not its rounds.
inline constexpr int kPbkdf2Iterations = 2;
#else
inline constexpr int kPbkdf2Iterations = 10000;
#endif
inline constexpr size_t kPbkdf2OutputSize = 512;

// Makes fresh components for `keyName`, encrypts `plain` and saves the
// components into `baseFolder`/.zektoolAppData (the home folder when
// `baseFolder` is empty). An empty text gives the empty text and touches no
// file. When the save fails, its error is returned and no text.
assist::Result<std::string> EncryptWithAES(const std::string& plain, const std::string& keyName,
                                           const std::string& baseFolder);
// Loads the components of `keyName` from `baseFolder` and decrypts `stored`.
// Fails with the loader's error, "Invalid cipherText or iv or keyComponentBuf
// or pbkdf2SaltBuf." for empty or short inputs, the Base64 decoder's error, or
// "AesDecrypt Panic" when the decryption (including strict unpadding) fails.
assist::Result<std::string> DecryptWithAES(const std::string& stored, const std::string& keyName,
                                           const std::string& baseFolder);

// A value encrypted under fresh components that are saved beside the ones in
// force (synced) but not yet in force. An empty text stages nothing (empty
// tag) and gives the empty text.
struct StagedSecret {
  std::string keyName;
  std::string stored;  // the encrypted text
  std::string folder;  // the absolute component folder
  std::string tag;
};
assist::Result<StagedSecret> StageEncryptWithAES(const std::string& plain, const std::string& keyName,
                                                 const std::string& baseFolder);
// Puts a staged set in force (renames in the order iv, component, salt, then
// syncs the folder); a set with an empty tag is nothing to do.
assist::Error PromoteStaged(const StagedSecret& staged);
// Removes a staged set that will not be used.
void DiscardStaged(const StagedSecret& staged);
// Decrypts `stored` with a staged set of `keyName` left by an interrupted
// writer (each file staged if present, else the one in force); the first set
// that decrypts to a text `plausible` accepts is put in force.
assist::Result<std::string> RecoverStaged(const std::string& stored, const std::string& keyName,
                                          const std::string& baseFolder,
                                          const std::function<bool(const std::string&)>& plausible);
// Whether staged or temporary component files of `keyName` are left over.
bool HasLeftovers(const std::string& keyName, const std::string& baseFolder);
// Removes them; only safe while no other writer can be staging.
void RemoveLeftovers(const std::string& keyName, const std::string& baseFolder);

// The root key material mixed into every password. The value is replaced
// only by a text of exactly 32 bytes; anything else is ignored.
void SetRootKeyMaterial(const std::string& material);
std::string RootKeyMaterial();

// How an empty base folder finds the home folder. The default asks the
// account database, then HOME. Passing an empty function restores it.
void SetHomeFolderLookup(std::function<assist::Result<std::string>()> lookup);

namespace detail {

struct WorkKey {
  std::string key;        // 32 bytes
  std::string component;  // 32 bytes
  std::string salt;       // 16 bytes
};

struct Components {
  std::string iv;
  std::string component;
  std::string salt;
};

assist::Result<std::string> prepareComponentFolder(const std::string& baseFolder);
assist::Result<StagedSecret> stageEncryptComponent(const std::string& keyName, const std::string& baseFolder,
                                                   const std::string& iv, const std::string& component,
                                                   const std::string& salt);
std::string stagedPath(const std::string& finalPath, const std::string& tag);
assist::Result<Components> loadOverlay(const std::string& folder, const std::string& keyName,
                                       const std::string& tag);

// Fresh component and salt, and the work key derived from them.
assist::Result<WorkKey> createWorkKey();
assist::Result<std::string> createPBKDF2SaltRandomByte();
assist::Result<std::string> createIVRandomByte();
// The work key of `component` (its first 32 bytes) and `salt`.
assist::Result<std::string> deriveWorkKey(const std::string& component, const std::string& salt);

// PKCS#7 padding, AES-CBC under `key` and `iv`, Base64. Refuses an empty key
// or text with "Invalid key or plainText.".
assist::Result<std::string> encrypt(const std::string& plain, const std::string& key, const std::string& iv);
// Base64 decoding (its error is returned), AES-CBC decryption and strict
// unpadding; every failure of the decryption is "AesDecrypt Panic".
assist::Result<std::string> decrypt(const std::string& b64, const std::string& key, const std::string& iv);
std::string pbkcs5Padding(const std::string& bytes, size_t blockSize);

// The absolute component folder of `baseFolder` (the home folder when empty).
assist::Result<std::string> componentFolder(const std::string& baseFolder);
// Writes the three component files of `keyName`. Each file is first written
// in full to a private temporary file beside it and synced; only when all
// three are ready are they renamed over the old ones and the folder synced.
// Any failure before the renames leaves the old set untouched.
assist::Error saveEncryptComponent(const std::string& keyName, const std::string& baseFolder,
                                   const std::string& iv, const std::string& component,
                                   const std::string& salt);
assist::Result<Components> loadEncryptComponent(const std::string& keyName, const std::string& baseFolder);
// Replaces `path` with `bytes` through a synced temporary file (mode 0600).
assist::Error writeBuffToFile(const std::string& path, const std::string& bytes);

}  // namespace detail

// Decrypts `stored` with the given component set.
assist::Result<std::string> DecryptWithComponents(const std::string& stored, const detail::Components& c);

}  // namespace encrypt
