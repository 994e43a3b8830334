/*
 * Decides whether one dotted version is at least another by splitting both texts into numbers,
 * padding the shorter list with zeros and comparing the lists from the left.
 */
#include "engine/service.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "assist/strings.h"

namespace engine {
namespace {

// The parts of a dotted version of decimal numbers; false for anything else.
bool splitDottedVersion(const std::string& text, std::vector<uint64_t>* parts) {
  parts->clear();
  for (const std::string& part : assist::Split(text, ".")) {
    // Eighteen digits at most keep a part below 10^18, so the uint64_t arithmetic cannot overflow;
    // one empty part rejects the whole text.
    if (part.empty() || part.size() > 18) return false;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    parts->push_back(value);
  }
  return !parts->empty();
}

}  // namespace

bool bucketVersionAtLeast(const std::string& version, const std::string& minimum) {
  std::vector<uint64_t> have;
  std::vector<uint64_t> need;
  if (!splitDottedVersion(version, &have) || !splitDottedVersion(minimum, &need)) return false;
  const size_t n = std::max(have.size(), need.size());
  // Without the padding "3" would count as older than "3.0", because a vector that is a prefix of
  // another compares as less.
  have.resize(n, 0);
  need.resize(n, 0);
  return have >= need;
}

}  // namespace engine
