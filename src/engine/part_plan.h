// The one table of part sizes: how an object of a given size is cut into
// parts for an upload or copy in parts (multipart) and for a ranged
// download, within the limits of each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "engine/checkpoint.h"

namespace engine {

// The row set of the table: multipart uploads and copies, or downloads.
enum class PartTable { Multipart, Download };

struct PartLimits {
  int64_t maxParts;
  int64_t maxPartSize;
  PartTable table;
};
inline constexpr PartLimits kMultipartLimits{kMaxUploadParts, kMaxPartSize, PartTable::Multipart};
inline constexpr PartLimits kDownloadLimits{kMaxDownloadParts, std::numeric_limits<int64_t>::max(),
                                            PartTable::Download};

// The part size the table gives an object of `size` bytes.
int64_t autoPartSize(int64_t size, PartTable table);

// The part size of an object of `size` bytes: `configured` when above 0,
// else the table's; widened so that there are at most `limits.maxParts`
// parts. Nothing when a part would then exceed `limits.maxPartSize` (the
// caller words the error).
std::optional<int64_t> settlePartSize(int64_t size, int64_t configured, const PartLimits& limits);

// a / b rounded up for a >= 0 and b > 0, without the sum a + b - 1 that
// overflows near the largest int64.
inline int64_t ceilDiv(int64_t a, int64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// The number of parts of `size` bytes in parts of `partSize` bytes; 0 for a
// size or part size below 1.
inline int64_t partCount(int64_t size, int64_t partSize) {
  return size <= 0 || partSize <= 0 ? 0 : ceilDiv(size, partSize);
}

// The ranges of `size` bytes in parts of `ps` bytes (the last one shorter),
// numbered from 1: a part record with PartNumber, RangeStart and RangeEnd.
// Nothing for a size or part size below 1.
template <class Part>
std::vector<Part> rangeParts(int64_t size, int64_t ps) {
  const int64_t count = partCount(size, ps);
  std::vector<Part> parts;
  parts.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    Part part;
    part.PartNumber = static_cast<int>(i + 1);
    part.RangeStart = ps * i;
    // No sum past the size: it may be close to the largest int64.
    part.RangeEnd = part.RangeStart + std::min(ps, size - part.RangeStart) - 1;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace engine
