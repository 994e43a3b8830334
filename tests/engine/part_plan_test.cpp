// Part plans: the table's rows at their edges, the widening to the most
// parts allowed, the size cap, and ranges over the whole range of sizes with
// no arithmetic past the largest int64 and every byte in exactly one part.
#include "engine/part_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "engine/checkpoint.h"

namespace engine {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(PartPlanTest, Table) {
  struct Case {
    int64_t size;
    int64_t configured;
    const PartLimits& limits;
    std::optional<int64_t> partSize;  // nothing: too large
  };
  const Case cases[] = {
      // Multipart rows, each edge from both sides.
      {0, 0, kMultipartLimits, 9 * kMiB},
      {104857599, 0, kMultipartLimits, 9 * kMiB},
      {104857600, 0, kMultipartLimits, 20 * kMiB},
      {524287999, 0, kMultipartLimits, 20 * kMiB},
      {524288000, 0, kMultipartLimits, 30 * kMiB},
      {1073741823, 0, kMultipartLimits, 30 * kMiB},
      {1073741824, 0, kMultipartLimits, 40 * kMiB},
      {5368709119, 0, kMultipartLimits, 40 * kMiB},
      {5368709120, 0, kMultipartLimits, 50 * kMiB},
      // 10000 parts of 50 MiB, then one byte more widens the parts.
      {10000 * 50 * kMiB, 0, kMultipartLimits, 50 * kMiB},
      {10000 * 50 * kMiB - 1, 0, kMultipartLimits, 50 * kMiB},
      {10000 * 50 * kMiB + 1, 0, kMultipartLimits, 50 * kMiB + 1},
      // A configured size wins, and is widened the same way.
      {1073741824, 5 * kMiB, kMultipartLimits, 5 * kMiB},
      {100000, 10, kMultipartLimits, 10},
      {100001, 10, kMultipartLimits, 11},
      // Parts above 5 GiB are refused.
      {10000 * 5368709120, 0, kMultipartLimits, 5368709120},
      {10000 * 5368709120 + 1, 0, kMultipartLimits, std::nullopt},
      {1, 5368709121, kMultipartLimits, std::nullopt},
      // Download rows and widening; no cap.
      {0, 0, kDownloadLimits, 50 * kMiB},
      {1073741823, 0, kDownloadLimits, 50 * kMiB},
      {1073741824, 0, kDownloadLimits, 100 * kMiB},
      {50000 * 100 * kMiB, 0, kDownloadLimits, 100 * kMiB},
      {50000 * 100 * kMiB + 1, 0, kDownloadLimits, 100 * kMiB + 1},
      {500000, 10, kDownloadLimits, 10},
      {500001, 10, kDownloadLimits, 11},
      {kMax, 0, kDownloadLimits, kMax / 50000 + 1},
      {1, 5368709121, kDownloadLimits, 5368709121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " configured " << c.configured << " table "
                                    << (c.limits.table == PartTable::Multipart ? "multipart" : "download"));
    const std::optional<int64_t> got = settlePartSize(c.size, c.configured, c.limits);
    EXPECT_EQ(got, c.partSize);
    if (!got) continue;
    const int64_t count = partCount(c.size, *got);
    EXPECT_LE(count, c.limits.maxParts);
    if (c.size < 64 * 1024 * kMiB) {
      EXPECT_EQ(static_cast<size_t>(count), rangeParts<CopyPart>(c.size, *got).size());
    }
  }
}

TEST(PartPlanTest, RangesCoverHugeSizesWithoutOverflow) {
  const int64_t sizes[] = {kMax, kMax - 1, int64_t{1} << 62, (int64_t{5} << 40) + 1, 1, 104857600};
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    const int64_t ps = *settlePartSize(size, 104857600, kDownloadLimits);
    const auto parts = rangeParts<DownloadPart>(size, ps);
    ASSERT_FALSE(parts.empty());
    EXPECT_LE(static_cast<int64_t>(parts.size()), kMaxDownloadParts);
    EXPECT_EQ(static_cast<int64_t>(parts.size()), partCount(size, ps));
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
  EXPECT_EQ(partCount(-1, 10), 0);
}

}  // namespace
}  // namespace engine
