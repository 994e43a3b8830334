// Digests of names that a bucket's writer chooses, keyed by a random key
// drawn for this run (SipHash-2-4, 128 bits): no writer can aim two names
// at one digest, so a table of digests may stand for the names themselves.
// A digest is made of parts fed in turn; `element` parts carry their length,
// so that no two sequences of elements digest alike, whatever bytes (a "/"
// among them) an element holds.
//
//   KeyedDigest d;
//   uint64_t folder = 0;
//   d.begin() && d.element("p") && d.element("a/b") && d.end(&folder);
//
// Not thread-safe: one digest is made at a time.
#pragma once

#include <cstdint>
#include <string_view>

typedef struct evp_mac_st EVP_MAC;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace engine {

class KeyedDigest {
 public:
  KeyedDigest();
  ~KeyedDigest();
  KeyedDigest(const KeyedDigest&) = delete;
  KeyedDigest& operator=(const KeyedDigest&) = delete;

  // Each false when the library failed: then no digest can be made.
  bool begin();
  bool bytes(std::string_view part);
  bool element(std::string_view part);
  // The digest fed since begin(): 64 bits, never 0; or 128, `hi` never 0.
  bool end(uint64_t* out);
  bool end(uint64_t* hi, uint64_t* lo);

  // The digest of `part` after `chain` (a digest of what comes before it,
  // or 0) in the domain `domain`, which keeps digests of different things
  // apart.
  bool of(uint64_t chain, char domain, std::string_view part, uint64_t* out);

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool keyed_ = false;
};

}  // namespace engine
