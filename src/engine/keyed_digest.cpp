/*
 * Feeds names through OpenSSL's SipHash MAC under a random key: begin() starts a digest, bytes()
 * and element() feed it, end() closes it, and of() runs that whole sequence for one name. The key
 * is drawn by the first begin() that succeeds and then stays in the context, so digests of two
 * objects do not compare.
 */
#include "engine/keyed_digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace engine {

KeyedDigest::KeyedDigest() = default;

KeyedDigest::~KeyedDigest() {
  EVP_MAC_CTX_free(ctx_);
  EVP_MAC_free(mac_);
}

bool KeyedDigest::begin() {
  // A null key restarts the MAC with the key and output size it already holds.
  if (keyed_) return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
  unsigned char key[16];
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
  if (!mac_) mac_ = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac_ && !ctx_) ctx_ = EVP_MAC_CTX_new(mac_);
  const bool ok =
      ctx_ && RAND_bytes(key, sizeof key) == 1 && EVP_MAC_init(ctx_, key, sizeof key, params) == 1;
  OPENSSL_cleanse(key, sizeof key);
  keyed_ = ok;
  return ok;
}

bool KeyedDigest::bytes(std::string_view part) {
  return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
}

bool KeyedDigest::element(std::string_view part) {
  const uint64_t size = part.size();
  unsigned char head[sizeof size];
  std::memcpy(head, &size, sizeof size);
  // The length goes first, so "ab", "c" and "a", "bc" feed different bytes.
  return EVP_MAC_update(ctx_, head, sizeof head) == 1 && bytes(part);
}

bool KeyedDigest::end(uint64_t* hi, uint64_t* lo) {
  unsigned char sum[16];
  size_t size = 0;
  if (EVP_MAC_final(ctx_, sum, &size, sizeof sum) != 1 || size != sizeof sum) return false;
  std::memcpy(hi, sum, 8);
  std::memcpy(lo, sum + 8, 8);
  *hi |= 1;
  return true;
}

bool KeyedDigest::end(uint64_t* out) {
  uint64_t lo = 0;
  // The 64-bit form is the high half, the one kept from being 0.
  return end(out, &lo);
}

bool KeyedDigest::of(uint64_t chain, char domain, std::string_view part, uint64_t* out) {
  char head[9];
  std::memcpy(head, &chain, 8);
  head[8] = domain;
  return begin() && bytes(std::string_view(head, sizeof head)) && bytes(part) && end(out);
}

}  // namespace engine
