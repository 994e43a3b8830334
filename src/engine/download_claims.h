// The local paths a folder download has handed out to listed keys, so that
// no two keys write one file, and no key needs a folder where another key's
// file goes ("p/a" and "p/a/a", "p/a" and the folder marker "p/a/", "s/a//b"
// and "s/a/b" once empty path elements are dropped, a key listed twice).
//
// The first key in listing order keeps its path; a later one that conflicts
// with it is a failed item of the run. A claim holds for the whole run,
// whatever the order of the listing: a server may list keys out of order or
// one key twice, far apart. Only 16-byte digests of the claimed paths (and
// of the folder markers' keys) are kept, in flat tables: memory grows by
// about 20 bytes a key, never by the length of its name. So a refusal's
// message cannot name the earlier key.
//
// Two paths sharing a digest (a chance of about 2^-96 a pair, and keyed:
// no writer can aim at one) only make the later key a failed item; a path
// is never taken twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "engine/another_keys_file.h"
#include "engine/digest_table.h"
#include "engine/keyed_digest.h"

namespace engine {

class DownloadPathClaims {
 public:
  DownloadPathClaims();
  ~DownloadPathClaims();
  DownloadPathClaims(const DownloadPathClaims&) = delete;
  DownloadPathClaims& operator=(const DownloadPathClaims&) = delete;

  // Claims `localPath` (no trailing "/") for `objectKey`: a file, or a folder
  // when `folder`; claiming a path claims every folder above it as well. An
  // error says why the key must not be downloaded; it then claims nothing.
  // Not thread-safe: keys are claimed one at a time, in listing order.
  assist::Error Claim(const std::string& objectKey, const std::string& localPath, bool folder);

 private:
  // 96 bits of a keyed digest: `hi` is the table's, `lo` 32 bits more, and
  // what claimed it: the kind in the low 2 bits of `tag`, above them 30
  // bits of the claiming key's digest (of a file: tells a key listed twice
  // from two keys of one file).
  struct Claimed {
    uint32_t lo = 0;
    uint32_t tag = 0;
  };
  struct Digest {
    uint64_t hi = 0;
    uint32_t lo = 0;
  };
  enum Kind : uint32_t { kFile = 0, kFolder = 1, kMarkerKey = 2 };
  static uint32_t kindOf(const Claimed& c) { return c.tag & 3; }

  // False when no digest can be made (the library failed).
  bool digest(char domain, std::string_view bytes, Digest* out);
  const Claimed* find(const Digest& d) const;
  void insert(const Digest& d, uint32_t tag) { claims_.put(d.hi, {d.lo, tag}); }

  KeyedDigest digest_;
  DigestTable<Claimed, 256> claims_;
};

}  // namespace engine
