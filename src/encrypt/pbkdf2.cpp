#include "encrypt/pbkdf2.h"

// The low-level hash state is what this file is about; see hmacSha256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace encrypt {
namespace {

constexpr size_t kBlock = 32;  // SHA-256 output

// HMAC-SHA256 keyed with the password: the hash states after the inner and
// the outer padded key are computed once, so each message costs two
// compressions (the messages of the rounds are one block long). The
// low-level hash calls are the only way to copy a hash state without an
// allocation, which is what makes the many rounds cheap.
class PasswordMac {
  // One compression of a 64-byte block on a copy of `state` made in `c`;
  // the state's words, big-endian, into out[0..32).
  static void compress(const SHA256_CTX& state, const unsigned char* block, unsigned char* out,
                       SHA256_CTX& c) {
    c = state;
    SHA256_Transform(&c, block);
    // Stored 16 bytes at a time: the next compression and the XOR read them
    // back in wide loads, which narrower stores would stall.
#if defined(__SSE2__)
    static_assert(sizeof(c.h) == 32);
    for (int half = 0; half < 2; half++) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.h) + half);
      x = _mm_or_si128(_mm_slli_epi32(x, 16), _mm_srli_epi32(x, 16));
      x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + half, x);
    }
#else
    for (int i = 0; i < 8; i++) {
      const uint32_t v = __builtin_bswap32(static_cast<uint32_t>(c.h[i]));
      std::memcpy(out + 4 * i, &v, sizeof v);
    }
#endif
  }

 public:
  explicit PasswordMac(const std::string& password) {
    unsigned char key[SHA256_CBLOCK] = {};
    if (password.size() > SHA256_CBLOCK) {
      SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    } else {
      std::memcpy(key, password.data(), password.size());
    }
    unsigned char pad[SHA256_CBLOCK];
    for (size_t i = 0; i < sizeof pad; i++) pad[i] = key[i] ^ 0x36;
    ok_ = SHA256_Init(&inner_) == 1 && SHA256_Update(&inner_, pad, sizeof pad) == 1;
    for (size_t i = 0; i < sizeof pad; i++) pad[i] = key[i] ^ 0x5c;
    ok_ = ok_ && SHA256_Init(&outer_) == 1 && SHA256_Update(&outer_, pad, sizeof pad) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~PasswordMac() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  PasswordMac(const PasswordMac&) = delete;
  PasswordMac& operator=(const PasswordMac&) = delete;
  bool ok() const {
    return ok_;
  }

  // HMAC(password, m) of a 32-byte message given as a padded block (the
  // message, then the padding and length of a second block after the key
  // block): two compressions straight on copies of the keyed states, with no
  // buffering or padding work per round. The result goes into the first 32
  // bytes of `out`, itself such a padded block (it may be `block`); `state`
  // is the caller's scratch (cleansed by the caller).
  void sumPadded(const unsigned char* block, unsigned char* scratch, unsigned char* out,
                 SHA256_CTX& state) const {
    compress(inner_, block, scratch, state);
    compress(outer_, scratch, out, state);
  }

  // out = HMAC(password, a || b); `out` may be `a`.
  bool sum(const unsigned char* a, size_t aLen, const unsigned char* b, size_t bLen, unsigned char* out) {
    SHA256_CTX ctx = inner_;
    unsigned char digest[kBlock];
    bool ok = SHA256_Update(&ctx, a, aLen) == 1 && (bLen == 0 || SHA256_Update(&ctx, b, bLen) == 1) &&
              SHA256_Final(digest, &ctx) == 1;
    ctx = outer_;
    ok = ok && SHA256_Update(&ctx, digest, kBlock) == 1 && SHA256_Final(out, &ctx) == 1;
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return ok;
  }

 private:
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
  bool ok_ = false;
};

// Block `index` (from 1): U1 = HMAC(P, S || INT(index)), Uj = HMAC(P, Uj-1),
// T = U1 ^ U2 ^ ... ^ Uc.
bool deriveBlock(PasswordMac& mac, const std::string& salt, int iterations, uint32_t index,
                 unsigned char* out) {
  const unsigned char be[4] = {static_cast<unsigned char>(index >> 24),
                               static_cast<unsigned char>(index >> 16),
                               static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
  unsigned char u[kBlock];
  if (!mac.sum(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), be, sizeof be, u))
    return false;
  std::memcpy(out, u, kBlock);
  // Every later round hashes a 32-byte value after the 64-byte key block:
  // the value, 0x80, zeros and the length of 96 bytes in bits (768).
  unsigned char a[SHA256_CBLOCK] = {};
  unsigned char b[SHA256_CBLOCK] = {};
  for (unsigned char* p : {a, b}) {
    p[kBlock] = 0x80;
    p[SHA256_CBLOCK - 2] = 0x03;
  }
  std::memcpy(a, u, kBlock);
  SHA256_CTX state;
  for (int j = 1; j < iterations; j++) {
    mac.sumPadded(a, b, a, state);
    for (size_t k = 0; k < kBlock; k++) out[k] ^= a[k];
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  OPENSSL_cleanse(&state, sizeof state);
  return true;
}

}  // namespace

assist::Result<std::string> Pbkdf2HmacSha256(const std::string& password, const std::string& salt,
                                             int iterations, size_t length) {
  const assist::Error failure = assist::Error::New("derive work key enter an error");
  if (iterations < 1) return failure;
  const size_t blocks = (length + kBlock - 1) / kBlock;
  std::string derived(blocks * kBlock, '\0');
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    PasswordMac mac(password);
    if (!mac.ok()) {
      failed = true;
      return;
    }
    for (size_t b = next++; b < blocks && !failed; b = next++) {
      auto* out = reinterpret_cast<unsigned char*>(derived.data()) + b * kBlock;
      if (!deriveBlock(mac, salt, iterations, static_cast<uint32_t>(b + 1), out)) failed = true;
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Threads pay off only for many rounds; a few rounds are quicker here.
  const size_t helpers = iterations >= 1000 && std::min(blocks, cores) > 0 ? std::min(blocks, cores) - 1 : 0;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  try {
    for (size_t t = 0; t < helpers; t++) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do the rest.
  }
  work();
  for (auto& t : threads) t.join();
  if (failed) {
    OPENSSL_cleanse(derived.data(), derived.size());
    return failure;
  }
  derived.resize(length);
  return derived;
}

}  // namespace encrypt
