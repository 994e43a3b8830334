#include "engine/part_plan.h"

#include <iterator>

namespace engine {
namespace {

struct Row {
  int64_t below;  // sizes under this take the row
  int64_t partSize;
};

constexpr int64_t kMiB = 1048576;
constexpr int64_t kLast = std::numeric_limits<int64_t>::max();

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
  return rows[N - 1].partSize;
}

}  // namespace

int64_t autoPartSize(int64_t size, PartTable table) {
  return table == PartTable::Multipart ? pick(kMultipartRows, size) : pick(kDownloadRows, size);
}

std::optional<int64_t> settlePartSize(int64_t size, int64_t configured, const PartLimits& limits) {
  int64_t ps = configured > 0 ? configured : autoPartSize(size, limits.table);
  if (size / ps >= limits.maxParts) ps = ceilDiv(size, limits.maxParts);
  if (ps > limits.maxPartSize) return std::nullopt;
  return ps;
}

}  // namespace engine
