/*
 * Turns wildcard patterns into compiled RE2 expressions. AdaptWildcards works in a fixed order:
 * each masker hides its escaped wildcard under a UUID, the regex characters are escaped, bare
 * wildcards become expressions, and the hidden ones are put back. CompileRegexp then compiles the
 * result and returns a bad expression as an error value.
 */
#include "assist/wildcard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace assist {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // The search goes on behind the match in the source text, so inserted text is not searched
    // again; replacing "." by "\." ends for that reason.
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string NewUuid() {
  // A random (version 4) UUID from the thread's own random generator: no
  // system calls and no shared state on the way.
  // Random bytes are drawn from the generator a page at a time per thread
  // (each draw takes its locks); what is handed out is wiped.
  thread_local unsigned char pool[4096];
  // Counts the unused bytes, which are taken from the end of the pool; one fill serves 256 UUIDs.
  // It starts at 0, so a thread's first call fills the pool.
  thread_local size_t left = 0;
  unsigned char id[16];
  if (left < sizeof id) {
    if (RAND_bytes(pool, sizeof pool) != 1) throw std::runtime_error("no random bytes for a UUID");
    left = sizeof pool;
  }
  left -= sizeof id;
  std::memcpy(id, pool + left, sizeof id);
  OPENSSL_cleanse(pool + left, sizeof id);
  // These two lines make the version digit 4 and the variant digit 8, 9, a or b.
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[id[i] >> 4]);
    text.push_back(kHex[id[i] & 0x0f]);
  }
  return text;
}

std::string WildcardMasker::mask(std::string text) const {
  // Without a placeholder the replacement would delete the escaped wildcards.
  if (placeHolder.empty()) return text;
  return ReplaceAll(std::move(text), "\\" + wildcard, placeHolder);
}

std::string WildcardMasker::transfer(std::string text) const {
  return ReplaceAll(std::move(text), wildcard, target);
}

std::string WildcardMasker::unmask(std::string text) const {
  if (placeHolder.empty()) return text;
  return ReplaceAll(std::move(text), placeHolder, "\\" + wildcard);
}

WildcardMasker newWildcardMasker(std::string wildcard, std::string target) {
  // A UUID consists of hex digits and hyphens, which neither SanitizeInput nor transfer changes.
  return WildcardMasker{std::move(wildcard), std::move(target), NewUuid()};
}

std::string SanitizeInput(std::string_view text) {
  // The backslash comes first; any later, it would double the backslashes already put before other
  // characters.
  static const char kSpecial[] = {'\\', '^', '$', '.', '+', '{', '}', '(', ')', '[', ']', '|'};
  std::string out(text);
  for (const char c : kSpecial) {
    const std::string one(1, c);
    out = ReplaceAll(std::move(out), one, "\\" + one);
  }
  return out;
}

std::string AdaptWildcards(std::string_view pattern) {
  // "?" comes before "*", whose expression itself holds a "?": in the other order ".*?" would turn
  // into ".*.". The pattern a\*b? ends as ^a\*b.$.
  const WildcardMasker maskers[] = {newWildcardMasker("?", "."), newWildcardMasker("*", ".*?")};
  std::string text(pattern);
  for (const auto& m : maskers) text = m.mask(std::move(text));
  text = SanitizeInput(text);
  for (const auto& m : maskers) text = m.transfer(std::move(text));
  for (const auto& m : maskers) text = m.unmask(std::move(text));
  return "^" + text + "$";
}

Result<std::shared_ptr<const RE2>> CompileRegexp(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  // RE2 reports a bad expression through ok(), not by an exception.
  if (!re->ok()) return Error::New(re->error());
  return std::shared_ptr<const RE2>(re);
}

Result<std::shared_ptr<const RE2>> CompileWildcardInput(std::string_view pattern) {
  return CompileRegexp(AdaptWildcards(pattern));
}

}  // namespace assist
