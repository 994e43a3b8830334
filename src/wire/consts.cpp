/*
 * Answers name lookups from fixed tables (request headers, signed sub-resources, content types),
 * escapes text for URLs, headers and XML, converts dates, and computes digests and HMACs. The
 * lookups compare exactly, so names must arrive in lower case; GetContentType lowers its key
 * itself. Two pieces of state outlive a call: the content type map, built on first use and then
 * only read, and the keyed HMAC contexts, which belong to one thread each. No call has to come
 * before another.
 */
#include "wire/consts.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "assist/base64.h"
#include "assist/digest.h"
#include "assist/strings.h"
#include "assist/utf8.h"

namespace wire {

namespace internal {
// The array has no bound in this declaration, so its length has to come from the separate count.
extern const std::pair<std::string_view, std::string_view> kMimeRows[];
extern const size_t kMimeRowCount;
}  // namespace internal

namespace {

// The size is written out and must match the list: a larger number would leave empty entries at
// the end, which an empty name would match.
constexpr std::array<std::string_view, 23> kAllowedRequestHeaders = {"content-type",
                                                                     "content-md5",
                                                                     "content-length",
                                                                     "content-language",
                                                                     "expires",
                                                                     "origin",
                                                                     "cache-control",
                                                                     "content-disposition",
                                                                     "content-encoding",
                                                                     "access-control-request-method",
                                                                     "access-control-request-headers",
                                                                     "x-default-storage-class",
                                                                     "location",
                                                                     "date",
                                                                     "etag",
                                                                     "range",
                                                                     "host",
                                                                     "if-modified-since",
                                                                     "if-unmodified-since",
                                                                     "if-match",
                                                                     "if-none-match",
                                                                     "last-modified",
                                                                     "content-range"};

// Sub-resources that both client lines put in the canonical resource.
constexpr std::array<std::string_view, 37> kCommonSubResources = {"acl",
                                                                  "backtosource",
                                                                  "metadata",
                                                                  "policy",
                                                                  "torrent",
                                                                  "logging",
                                                                  "location",
                                                                  "storageinfo",
                                                                  "quota",
                                                                  "storageclass",
                                                                  "storagepolicy",
                                                                  "requestpayment",
                                                                  "versions",
                                                                  "versioning",
                                                                  "versionid",
                                                                  "uploads",
                                                                  "uploadid",
                                                                  "partnumber",
                                                                  "website",
                                                                  "notification",
                                                                  "lifecycle",
                                                                  "deletebucket",
                                                                  "delete",
                                                                  "cors",
                                                                  "restore",
                                                                  "tagging",
                                                                  "append",
                                                                  "position",
                                                                  "replication",
                                                                  "response-content-type",
                                                                  "response-content-language",
                                                                  "response-expires",
                                                                  "response-cache-control",
                                                                  "response-content-disposition",
                                                                  "response-content-encoding",
                                                                  "x-image-process",
                                                                  "x-oss-process"};
// Sub-resources that only the v2 line signs.
constexpr std::array<std::string_view, 2> kV2OnlySubResources = {"name", "rename"};

// A linear, case-sensitive search; the deduced table type lets arrays of different sizes share it.
bool inTable(auto const& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// The first caller builds the map, and the language makes concurrent first calls wait for it. It
// is never deleted, so it stays usable while other statics are destroyed at exit. The keys and
// values are views, so the row text must live as long. A repeated extension keeps its first row,
// because emplace does not overwrite.
const std::unordered_map<std::string_view, std::string_view>& mimeTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>();
    for (size_t i = 0; i < internal::kMimeRowCount; ++i) t->emplace(internal::kMimeRows[i]);
    return t;
  }();
  return *table;
}

// The unreserved characters of RFC 3986, compared as ASCII ranges so that the locale has no say.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned byte so that the shift gives an index of 0 to 15: 0xE4 has the halves 14 and 4
// and becomes "%E4".
void escapeByte(unsigned char c, std::string& out) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Decodes one UTF-8 character at `i`; an invalid sequence gives U+FFFD and
// advances by one byte.
char32_t decodeRune(std::string_view s, size_t& i) {
  size_t len = 1;
  const int32_t r = assist::DecodeRune(s, i, len);
  i += len;
  // A genuine U+FFFD in the text gives the same value as an invalid byte, so the caller cannot
  // tell them apart.
  return r < 0 ? 0xFFFD : static_cast<char32_t>(r);
}

void appendUtf8(char32_t r, std::string& out) {
  out += assist::EncodeRune(static_cast<int32_t>(r));
}

// HMAC through a context that each thread keeps for the last key it used
// with each digest: the algorithm is looked up once per thread and the key's
// inner and outer pads are computed once, not on every signed request.
std::string hmac(const char* digest, std::string_view key, std::string_view data) {
  // Owns a context together with a copy of the key it was set up with. Copying is off because two
  // owners would free the same context; the destructor wipes the key before its memory is
  // released.
  struct Keyed {
    std::string key;
    EVP_MAC_CTX* ctx = nullptr;
    Keyed() = default;
    Keyed(const Keyed&) = delete;
    Keyed& operator=(const Keyed&) = delete;
    ~Keyed() {
      EVP_MAC_CTX_free(ctx);
      OPENSSL_cleanse(key.data(), key.size());
    }
  };
  // One entry per digest name, holding one key: calls that alternate between two keys for the same
  // digest set the context up again each time.
  struct PerThread {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    std::unordered_map<std::string, Keyed> byDigest;
    ~PerThread() {
      byDigest.clear();
      EVP_MAC_free(mac);
    }
  };
  thread_local PerThread state;
  // The fetch runs once per thread, so after a failed one each later call on that thread throws
  // here too.
  if (state.mac == nullptr) throw std::runtime_error("HMAC is not available");
  Keyed& k = state.byDigest[digest];
  // The null test is needed besides the key comparison: a new entry has an empty key, which would
  // equal an empty `key` and leave no context to duplicate.
  if (k.ctx == nullptr || k.key != key) {
    // The new context is built aside and replaces the old one only after it has started. If that
    // throws, the entry still holds its former context and the key that belongs to it.
    EVP_MAC_CTX* fresh = EVP_MAC_CTX_new(state.mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (fresh == nullptr ||
        EVP_MAC_init(fresh, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      EVP_MAC_CTX_free(fresh);
      throw std::runtime_error("HMAC cannot start");
    }
    EVP_MAC_CTX_free(k.ctx);
    k.ctx = fresh;
    // Wiped before the assignment, which could otherwise free the old buffer, or leave the tail of
    // a longer key in it, with key bytes still inside.
    OPENSSL_cleanse(k.key.data(), k.key.size());
    k.key.assign(key);
  }
  // The data goes into a duplicate, because finishing a MAC uses its context up; the stored one
  // stays in its just-keyed state for the next call.
  EVP_MAC_CTX* work = EVP_MAC_CTX_dup(k.ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const bool ok =
      work != nullptr &&
      EVP_MAC_update(work, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(work, out, &len, sizeof out) == 1;
  // Freed before the result is looked at, so the throwing path releases it as well; freeing null
  // does nothing.
  EVP_MAC_CTX_free(work);
  if (!ok) throw std::runtime_error("HMAC failed");
  // Raw bytes, 20 for SHA1 and 32 for SHA256. The length is passed because a zero byte may occur
  // among them.
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

// The caller lowers the name first, as prepareHeaders does; "Content-Type" as written would not be
// found.
bool IsAllowedRequestHeader(std::string_view lowerName) {
  return std::find(kAllowedRequestHeaders.begin(), kAllowedRequestHeaders.end(), lowerName) !=
         kAllowedRequestHeaders.end();
}

bool IsCommonSignedSubResource(std::string_view lowerName) {
  return inTable(kCommonSubResources, lowerName);
}

// Accepts all that the common check accepts and the v2 names on top: "rename" is true here and
// false there.
bool IsSignedSubResource(std::string_view lowerName) {
  return IsCommonSignedSubResource(lowerName) || inTable(kV2OnlySubResources, lowerName);
}

size_t AllowedRequestHeaderCount() {
  return kAllowedRequestHeaders.size();
}
// The two tables have no name in common, so the sum counts distinct names.
size_t SignedSubResourceCount() {
  return kCommonSubResources.size() + kV2OnlySubResources.size();
}
// Counts distinct extensions, not rows, since repeated rows collapse in the map.
size_t ContentTypeCount() {
  return mimeTable().size();
}

// Looks up what follows the last dot, in lower case: "a/photo.JPG" is searched as "jpg". A key
// without a dot is searched whole, so a bare extension works too. The flag tells a miss from a
// hit; on a miss the text is empty.
std::pair<std::string, bool> GetContentType(std::string_view key) {
  const size_t dot = key.rfind('.');
  const std::string ext = assist::ToLower(dot == std::string_view::npos ? key : key.substr(dot + 1));
  const auto& table = mimeTable();
  auto it = table.find(ext);
  if (it == table.end()) return {"", false};
  return {std::string(it->second), true};
}

// Has two modes. By default it works byte by byte in the form style: a space becomes '+', and what
// is not unreserved becomes %XX, so "a b/c" gives "a+b%2Fc". With `cjkOnly` it works by character
// and escapes only U+4E00 to U+9FA5; spaces, slashes and '%' stay as they are.
std::string UrlEncode(std::string_view text, bool cjkOnly) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  if (!cjkOnly) {
    for (unsigned char c : text) {
      if (unreserved(c)) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        escapeByte(c, out);
      }
    }
    return out;
  }
  size_t i = 0;
  while (i < text.size()) {
    // Kept because decodeRune moves `i` past the character, while both the escaping and the
    // copying below need its original bytes.
    const size_t start = i;
    const char32_t r = decodeRune(text, i);
    // The character is escaped byte by byte: U+4E2D is E4 B8 AD in UTF-8 and gives "%E4%B8%AD".
    if (r >= 0x4E00 && r <= 0x9FA5) {
      for (size_t k = start; k < i; ++k) escapeByte(static_cast<unsigned char>(text[k]), out);
    } else if (r == 0xFFFD) {
      // Writes the replacement character in place of the input byte, so an invalid byte is not
      // copied to the output.
      appendUtf8(r, out);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Keeps printable ASCII and escapes the rest, so a line feed becomes "%0A" and cannot end a header
// line. '%' passes unchanged, which means text that is already escaped is not escaped twice.
std::string EncodeHeaderValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      escapeByte(c, out);
    }
  }
  return out;
}

// Accepts only the dotted form of four decimal numbers from 0 to 255; an IPv6 address gives false.
// Leading zeros pass as long as a number has at most three digits.
bool IsIP(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // Stopping at four digits keeps `value` at 9999 or less, so it cannot overflow, yet reads
    // enough to see that a number is too long.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

// Reads the source once and writes to a separate string, so the '&' of an inserted reference is
// not escaped again: "a<b" gives "a&lt;b".
std::string XmlTranscoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      // A parser folds raw line ends and tabs into plain blanks or newlines;
      // as references they reach the service as written.
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatUtcToRfc1123(assist::TimePoint t) {
  return assist::FormatTime(t, assist::kHttpDateLayout);
}
std::string FormatUtcNow(std::string_view layout) {
  return assist::FormatUtcNow(layout);
}

// Milliseconds since the Unix epoch by the wall clock, so setting the clock between two calls
// shows up in their difference.
int64_t GetCurrentTimestamp() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts exactly the fixed-width GMT form and writes `unixSeconds` only on success. The weekday
// is not compared with the date.
bool ParseRfc1123(std::string_view text, int64_t* unixSeconds) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length is tested first because substr throws when it starts past the end; it also makes
  // the fixed positions used below valid.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return false;
  // Reads exactly `len` digits; a sign or a padding blank is refused, so the numbers are never
  // negative.
  auto num = [&](size_t pos, size_t len, int* v) {
    *v = 0;
    for (size_t k = pos; k < pos + len; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      *v = *v * 10 + (text[k] - '0');
    }
    return true;
  };
  int day, year, hour, minute, second;
  // The chain stops at the first failure, and the numbers are used only after all five have been
  // read.
  if (!num(5, 2, &day) || !num(12, 4, &year) || !num(17, 2, &hour) || !num(20, 2, &minute) ||
      !num(23, 2, &second) || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':')
    return false;
  // The index must be a multiple of three to be a month: "Mar" is at 6 and gives 6 / 3 + 1 = 3,
  // while "anF" is found at 1 and refused.
  const size_t m = kMonths.find(text.substr(8, 3));
  if (m == std::string_view::npos || m % 3 != 0) return false;
  // Second 60 is let through for a leap second.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  *unixSeconds = assist::UnixSeconds(year, static_cast<int>(m / 3) + 1, day, hour, minute, second);
  return true;
}

std::string Md5(std::string_view bytes) {
  return assist::Md5(bytes);
}
std::string Base64Md5(std::string_view bytes) {
  return assist::Base64Encode(assist::Md5(bytes));
}
// The digest name both selects the algorithm and keys the per-thread cache, so SHA1 and SHA256
// calls do not displace each other's context.
std::string HmacSha1(std::string_view key, std::string_view data) {
  return hmac("SHA1", key, data);
}
std::string HmacSha256(std::string_view key, std::string_view data) {
  return hmac("SHA256", key, data);
}

// Returns the raw 32 bytes, not text; HexSha256 gives the printable form.
std::string Sha256Hash(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  return assist::Hex(bytes);
}
std::string HexSha256(std::string_view bytes) {
  return Hex(Sha256Hash(bytes));
}

}  // namespace wire
