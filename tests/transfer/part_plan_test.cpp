// Part plans over the whole range of sizes: no arithmetic past the largest
// int64, every byte in exactly one part.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "command/transfer/checkpoint.h"
#include "command/transfer/engine_util.h"

namespace command {
namespace {

TEST(PartPlanTest, RangesCoverHugeSizesWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t sizes[] = {kMax, kMax - 1, int64_t{1} << 62, (int64_t{5} << 40) + 1, 1, 104857600};
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    // As the download planner sizes its parts: at most kMaxDownloadParts.
    int64_t ps = 104857600;
    if (size / ps >= kMaxDownloadParts) ps = ceilDiv(size, kMaxDownloadParts);
    const auto parts = rangeParts<DownloadPart>(size, ps);
    ASSERT_FALSE(parts.empty());
    EXPECT_LE(static_cast<int64_t>(parts.size()), kMaxDownloadParts);
    int64_t next = 0;
    for (const auto& part : parts) {
      ASSERT_EQ(part.RangeStart, next);
      ASSERT_GE(part.RangeEnd, part.RangeStart);
      ASSERT_LE(part.RangeEnd - part.RangeStart + 1, ps);
      next = part.RangeEnd == kMax ? kMax : part.RangeEnd + 1;
    }
    EXPECT_EQ(parts.back().RangeEnd, size - 1);
    EXPECT_EQ(parts.back().PartNumber, static_cast<int>(parts.size()));
  }
  EXPECT_EQ(ceilDiv(kMax, 2), int64_t{1} << 62);
  EXPECT_EQ(ceilDiv(kMax, 1), kMax);
  EXPECT_EQ(ceilDiv(0, 7), 0);
  // Nothing to plan for an empty or negative size.
  EXPECT_TRUE(rangeParts<DownloadPart>(0, 10).empty());
  EXPECT_TRUE(rangeParts<DownloadPart>(-1, 10).empty());
  EXPECT_TRUE(rangeParts<CopyPart>(kMax, 0).empty());
}

}  // namespace
}  // namespace command
