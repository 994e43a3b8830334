// Part plans: the table's rows at their edges, the widening to the most
// parts allowed, the size cap, and ranges over the whole range of sizes with
// no arithmetic past the largest int64 and every byte in exactly one part;
// the records of uploads, copies and downloads at the edges, and the
// threshold that sends an object whole.
#include "engine/part_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/checkpoint.h"
#include "engine/settings.h"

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

// The three kinds of plan at the edges of sizes, part sizes and limits, each
// from the run's settings through its own records: the parts are
// contiguous, cover the object exactly, and are the ones (and the errors
// the ones) that the planners of each kind have always made. A resumed
// checkpoint holds these parts, so any change here breaks resuming across
// versions.
TEST(PartPlanTest, EveryKindAtTheEdges) {
  enum Kind { Upload, Copy, Download };
  struct Case {
    Kind kind;
    int64_t size;
    int64_t partSize;   // the setting: 0 or -1 is the table's
    int64_t count;      // -1: too large
    int64_t firstSize;  // the length of every part but the last
    int64_t lastStart;
    int64_t lastSize;
  };
  constexpr int64_t kTooLarge = -1;
  const Case cases[] = {
      // A configured size: empty, one byte, part size -1/exact/+1, the most
      // parts, then one byte more, which widens every part.
      {Upload, 0, 10, 0, 0, 0, 0},
      {Upload, 1, 10, 1, 1, 0, 1},
      {Upload, 9, 10, 1, 9, 0, 9},
      {Upload, 10, 10, 1, 10, 0, 10},
      {Upload, 11, 10, 2, 10, 10, 1},
      {Upload, 100000, 10, 10000, 10, 99990, 10},
      {Upload, 100001, 10, 9091, 11, 99990, 11},
      // The table's sizes, the same edges.
      {Upload, 0, 0, 0, 0, 0, 0},
      {Upload, 1, 0, 1, 1, 0, 1},
      {Upload, 9437183, 0, 1, 9437183, 0, 9437183},
      {Upload, 9437184, 0, 1, 9437184, 0, 9437184},
      {Upload, 9437185, 0, 2, 9437184, 9437184, 1},
      {Upload, 9437185, -1, 2, 9437184, 9437184, 1},
      {Upload, 524288000000, 0, 10000, 52428800, 524235571200, 52428800},
      {Upload, 524288000001, 0, 10000, 52428801, 524235581199, 52418802},
      // The largest object, then one byte more; the largest part, then one
      // byte more.
      {Upload, 53687091200000, 0, 10000, 5368709120, 53681722490880, 5368709120},
      {Upload, 53687091200001, 0, kTooLarge, 0, 0, 0},
      {Upload, 1, 5368709120, 1, 1, 0, 1},
      {Upload, 1, 5368709121, kTooLarge, 0, 0, 0},

      {Copy, 0, 10, 0, 0, 0, 0},
      {Copy, 1, 10, 1, 1, 0, 1},
      {Copy, 9, 10, 1, 9, 0, 9},
      {Copy, 10, 10, 1, 10, 0, 10},
      {Copy, 11, 10, 2, 10, 10, 1},
      {Copy, 100000, 10, 10000, 10, 99990, 10},
      {Copy, 100001, 10, 9091, 11, 99990, 11},
      {Copy, 0, 0, 0, 0, 0, 0},
      {Copy, 1, 0, 1, 1, 0, 1},
      {Copy, 9437183, 0, 1, 9437183, 0, 9437183},
      {Copy, 9437184, 0, 1, 9437184, 0, 9437184},
      {Copy, 9437185, 0, 2, 9437184, 9437184, 1},
      {Copy, 9437185, -1, 2, 9437184, 9437184, 1},
      {Copy, 524288000000, 0, 10000, 52428800, 524235571200, 52428800},
      {Copy, 524288000001, 0, 10000, 52428801, 524235581199, 52418802},
      {Copy, 53687091200000, 0, 10000, 5368709120, 53681722490880, 5368709120},
      {Copy, 53687091200001, 0, kTooLarge, 0, 0, 0},
      {Copy, 1, 5368709120, 1, 1, 0, 1},
      {Copy, 1, 5368709121, kTooLarge, 0, 0, 0},

      {Download, 0, 10, 0, 0, 0, 0},
      {Download, 1, 10, 1, 1, 0, 1},
      {Download, 9, 10, 1, 9, 0, 9},
      {Download, 10, 10, 1, 10, 0, 10},
      {Download, 11, 10, 2, 10, 10, 1},
      {Download, 500000, 10, 50000, 10, 499990, 10},
      {Download, 500001, 10, 45455, 11, 499994, 7},
      {Download, 0, 0, 0, 0, 0, 0},
      {Download, 1, 0, 1, 1, 0, 1},
      {Download, 52428799, 0, 1, 52428799, 0, 52428799},
      {Download, 52428800, 0, 1, 52428800, 0, 52428800},
      {Download, 52428801, 0, 2, 52428800, 52428800, 1},
      {Download, 52428801, -1, 2, 52428800, 52428800, 1},
      {Download, 5242880000000, 0, 50000, 104857600, 5242775142400, 104857600},
      {Download, 5242880000001, 0, 50000, 104857601, 5242775192399, 104807602},
      // No largest part: the largest size widens the parts instead.
      {Download, kMax, 0, 50000, 184467440737096, 9223187569414062904, 184467440712903},
      {Download, kMax, 10, 50000, 184467440737096, 9223187569414062904, 184467440712903},
      {Download, 1, 5368709121, 1, 1, 0, 1},
  };
  const char* const names[] = {"upload", "copy", "download"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << names[c.kind] << " size " << c.size << " part size " << c.partSize);
    TransferSettings settings;
    settings.partSize = c.partSize;
    const PartPlanInput input =
        PartPlanInput::Of(settings, c.kind == Download ? PartTable::Download : PartTable::Multipart);
    // Each kind's records as (number, start, length).
    struct Got {
      int number;
      int64_t start;
      int64_t length;
    };
    std::vector<Got> got;
    std::optional<std::string> error;
    if (c.kind == Upload) {
      auto parts = planUploadParts(input, c.size, "dir/f");
      if (!parts.ok()) error = parts.error().Text();
      if (parts.ok()) {
        for (const UploadPart& p : *parts) got.push_back({p.PartNumber, p.Offset, p.PartSize});
      }
    } else if (c.kind == Copy) {
      auto parts = planCopyParts(input, c.size, "b", "k");
      if (!parts.ok()) error = parts.error().Text();
      if (parts.ok()) {
        for (const CopyPart& p : *parts)
          got.push_back({p.PartNumber, p.RangeStart, p.RangeEnd - p.RangeStart + 1});
      }
    } else {
      for (const DownloadPart& p : planDownloadParts(input, c.size)) {
        got.push_back({p.PartNumber, p.RangeStart, p.RangeEnd - p.RangeStart + 1});
      }
    }
    EXPECT_EQ(planParts(input, c.size).tooLarge, c.count == kTooLarge);
    if (c.count == kTooLarge) {
      EXPECT_EQ(error, c.kind == Upload ? "The source file [dir/f] is too large"
                                        : "The source key [k] in bucket [b] is too large");
      continue;
    }
    ASSERT_EQ(error, std::nullopt);
    ASSERT_EQ(static_cast<int64_t>(got.size()), c.count);
    if (got.empty()) continue;
    int64_t next = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].number, static_cast<int>(i + 1));
      ASSERT_EQ(got[i].start, next);
      if (i + 1 < got.size()) {
        ASSERT_EQ(got[i].length, c.firstSize);
      }
      next = got[i].start + got[i].length;  // at most the size: no overflow
    }
    EXPECT_EQ(next, c.size);
    EXPECT_EQ(got.front().length, c.firstSize);
    EXPECT_EQ(got.back().start, c.lastStart);
    EXPECT_EQ(got.back().length, c.lastSize);
  }
}

// Whether an object goes in one request: below the threshold and, for
// uploads and copies, below the largest single request.
TEST(PartPlanTest, WholeBelowTheThreshold) {
  TransferSettings settings;
  settings.bigfileThreshold = 100;
  const PartPlanInput multipart = PartPlanInput::Of(settings, PartTable::Multipart);
  const PartPlanInput download = PartPlanInput::Of(settings, PartTable::Download);
  EXPECT_TRUE(multipart.whole(99));
  EXPECT_FALSE(multipart.whole(100));
  EXPECT_TRUE(download.whole(0));
  EXPECT_FALSE(download.whole(100));
  settings.bigfileThreshold = kMax;
  EXPECT_TRUE(PartPlanInput::Of(settings, PartTable::Multipart).whole(kMaxSinglePutSize - 1));
  EXPECT_FALSE(PartPlanInput::Of(settings, PartTable::Multipart).whole(kMaxSinglePutSize));
  EXPECT_TRUE(PartPlanInput::Of(settings, PartTable::Download).whole(kMaxSinglePutSize));
  EXPECT_TRUE(PartPlanInput::Of(settings, PartTable::Download).whole(kMax - 1));
  // Nothing is whole below a threshold of 0 or less, not even an empty
  // object (callers that send it whole say so themselves).
  settings.bigfileThreshold = 0;
  EXPECT_FALSE(PartPlanInput::Of(settings, PartTable::Multipart).whole(0));
  EXPECT_FALSE(PartPlanInput::Of(settings, PartTable::Download).whole(0));
}

}  // namespace
}  // namespace engine
