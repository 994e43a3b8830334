/*
 * Turns an object's size into the part records that uploads, copies and downloads run. A part size
 * comes from the settings or else from a size table, is widened to respect the part count limit,
 * and is then cut into contiguous ranges by planParts. The three public planners only convert
 * those ranges into their own record type and word the error. Nothing here keeps state, so equal
 * inputs give equal plans.
 */
#include "engine/part_plan.h"

#include <iterator>

#include "assist/gofmt.h"
#include "engine/settings.h"

namespace engine {
namespace {

struct Row {
  int64_t below;  // sizes under this take the row
  int64_t partSize;
};

constexpr int64_t kMiB = 1048576;
constexpr int64_t kLast = std::numeric_limits<int64_t>::max();

// Rows must stay in ascending order of their bound, because pick takes the first match. Bounds are
// exclusive: exactly 100 MiB gets 20 MiB parts, one byte less gets 9 MiB.
constexpr Row kMultipartRows[] = {{100 * kMiB, 9 * kMiB},
                                  {500 * kMiB, 20 * kMiB},
                                  {1024 * kMiB, 30 * kMiB},
                                  {5120 * kMiB, 40 * kMiB},
                                  {kLast, 50 * kMiB}};
constexpr Row kDownloadRows[] = {{1024 * kMiB, 50 * kMiB}, {kLast, 100 * kMiB}};

template <size_t N>
int64_t pick(const Row (&rows)[N], int64_t size) {
  for (const Row& row : rows) {
    if (size < row.below) return row.partSize;
  }
  // Reached only by a size equal to the largest int64, which is not below kLast.
  return rows[N - 1].partSize;
}

// The records of a copy or a download: a part's byte range as planned.
template <class Part>
std::vector<Part> rangedParts(const PartPlan& plan) {
  std::vector<Part> parts(plan.ranges.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i].PartNumber = plan.ranges[i].PartNumber;
    parts[i].RangeStart = plan.ranges[i].RangeStart;
    parts[i].RangeEnd = plan.ranges[i].RangeEnd;
  }
  return parts;
}

}  // namespace

int64_t autoPartSize(int64_t size, PartTable table) {
  return table == PartTable::Multipart ? pick(kMultipartRows, size) : pick(kDownloadRows, size);
}

std::optional<int64_t> settlePartSize(int64_t size, int64_t configured, const PartLimits& limits) {
  int64_t ps = configured > 0 ? configured : autoPartSize(size, limits.table);
  // A quotient equal to maxParts may hide a remainder that needs one more part. With a limit of 10
  // and parts of 5, size 50 keeps 5, while 51 gives 6 and so 9 parts. This step never shrinks the
  // part size.
  if (size / ps >= limits.maxParts) ps = ceilDiv(size, limits.maxParts);
  if (ps > limits.maxPartSize) return std::nullopt;
  return ps;
}

PartPlanInput PartPlanInput::Of(const TransferSettings& settings, PartTable table) {
  PartPlanInput input;
  input.partSize = settings.partSize;
  input.threshold = settings.bigfileThreshold;
  input.limits = table == PartTable::Multipart ? kMultipartLimits : kDownloadLimits;
  return input;
}

PartPlan planParts(const PartPlanInput& input, int64_t objectSize) {
  PartPlan plan;
  const std::optional<int64_t> ps = input.partSizeFor(objectSize);
  if (!ps) {
    plan.tooLarge = true;
    return plan;
  }
  plan.ranges = rangeParts<PartRange>(objectSize, *ps);
  return plan;
}

assist::Result<std::vector<UploadPart>> planUploadParts(const PartPlanInput& input, int64_t size,
                                                        const std::string& fileUrl) {
  const PartPlan plan = planParts(input, size);
  if (plan.tooLarge) return assist::Error::New(assist::Sprintf("The source file [%s] is too large", fileUrl));
  std::vector<UploadPart> parts(plan.ranges.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartRange& range = plan.ranges[i];
    parts[i].PartNumber = range.PartNumber;
    parts[i].Offset = range.RangeStart;
    // RangeEnd is inclusive, hence the added one: bytes 0 to 9 make a part of 10.
    parts[i].PartSize = range.RangeEnd - range.RangeStart + 1;
  }
  return parts;
}

assist::Result<std::vector<CopyPart>> planCopyParts(const PartPlanInput& input, int64_t size,
                                                    const std::string& srcBucket, const std::string& srcKey) {
  const PartPlan plan = planParts(input, size);
  if (plan.tooLarge) {
    return assist::Error::New(
        assist::Sprintf("The source key [%s] in bucket [%s] is too large", srcKey, srcBucket));
  }
  return rangedParts<CopyPart>(plan);
}

std::vector<DownloadPart> planDownloadParts(const PartPlanInput& input, int64_t size) {
  // With kDownloadLimits the part size cap is the largest int64, so tooLarge cannot be set; an
  // empty object yields no parts.
  const PartPlan plan = planParts(input, size);
  return rangedParts<DownloadPart>(plan);
}

}  // namespace engine
