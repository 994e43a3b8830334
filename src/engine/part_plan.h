// The one table of part sizes and the one planner: how an object of a given
// size is cut into parts for an upload or copy in parts (multipart) and for
// a ranged download, within the limits of each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "assist/error.h"
#include "engine/checkpoint.h"

namespace engine {

struct TransferSettings;

// The row set of the table: multipart uploads and copies, or downloads.
enum class PartTable { Multipart, Download };

struct PartLimits {
  int64_t maxParts;
  int64_t maxPartSize;
  PartTable table;
  int64_t maxWholeSize;  // the largest object one request moves; larger ones go in parts
};
inline constexpr PartLimits kMultipartLimits{kMaxUploadParts, kMaxPartSize, PartTable::Multipart,
                                             kMaxSinglePutSize};
inline constexpr PartLimits kDownloadLimits{kMaxDownloadParts, std::numeric_limits<int64_t>::max(),
                                            PartTable::Download, std::numeric_limits<int64_t>::max()};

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

// One part of a plan: bytes RangeStart..RangeEnd (included) of the object.
struct PartRange {
  int PartNumber = 0;  // from 1
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
};

// What decides how an object goes: whole or in parts, and which parts. It is
// all a planner reads, taken from the run's settings; a knob that changes
// the plan is one more field here, read in whole() or partSizeFor().
//
// A resumed transfer keeps the plan its checkpoint recorded: the parts are
// read back with their numbers, offsets and lengths and run as they are, so
// a part size changed between runs applies to new plans only. planOrResume
// (engine/parts.h) calls a job's plan() only when takeUp found no record to
// resume, and the records' isValid (checkpoint_records.cpp) compare the
// source and destination, never the plan. A record is planned anew only
// when it is dropped: of another state of the source (TakeUp::Drop), of a
// multipart upload never initiated (TakeUp::SettleInitiation), or of an
// upload the service no longer knows (runAgainOnStaleUpload). whole() is
// asked before any checkpoint is read: an object it sends in one request
// leaves a record alone.
struct PartPlanInput {
  int64_t partSize = 0;   // -ps; 0 or below: the table's
  int64_t threshold = 0;  // objects below it go in one request (within limits.maxWholeSize)
  PartLimits limits = kMultipartLimits;

  // The input of uploads and copies (PartTable::Multipart) or of downloads.
  static PartPlanInput Of(const TransferSettings& settings, PartTable table);

  // Whether an object of `size` bytes goes in one request by size alone (a
  // caller may send an empty object whole as well).
  bool whole(int64_t size) const { return size < threshold && size < limits.maxWholeSize; }
  // The part size of an object of `size` bytes (see settlePartSize).
  std::optional<int64_t> partSizeFor(int64_t size) const { return settlePartSize(size, partSize, limits); }
};

struct PartPlan {
  bool tooLarge = false;          // a part would exceed limits.maxPartSize; no ranges
  std::vector<PartRange> ranges;  // contiguous from byte 0, covering the object; none when empty
};

// The parts of an object of `objectSize` bytes. A too large plan is worded
// by its caller, which names the source.
PartPlan planParts(const PartPlanInput& input, int64_t objectSize);

// The part records of each kind from planParts. An upload or copy that is
// too large is the error "The source file [%s] is too large" or "The source
// key [%s] in bucket [%s] is too large"; a download has no part size cap.
assist::Result<std::vector<UploadPart>> planUploadParts(const PartPlanInput& input, int64_t size,
                                                        const std::string& fileUrl);
assist::Result<std::vector<CopyPart>> planCopyParts(const PartPlanInput& input, int64_t size,
                                                    const std::string& srcBucket, const std::string& srcKey);
std::vector<DownloadPart> planDownloadParts(const PartPlanInput& input, int64_t size);

}  // namespace engine
