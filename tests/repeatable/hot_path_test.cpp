// The body chain of an upload (rewindable file reader, progress and digest,
// rate limit) allocates nothing per read once it is running: every read of a
// transfer passes through it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "progress/bar.h"
#include "progress/context.h"
#include "progress/reader.h"
#include "ratelimit/ratelimit.h"
#include "repeatable/reader.h"
#include "support/sandbox.h"

namespace {

// Off except around the measured loop, so what gtest, the setup and the first read allocate stays
// out of the count.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

// Asks for at least one byte because malloc(0) may return null, which would be taken here for
// exhausted memory.
void* Allocate(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Replacing the global operators sends plain new expressions anywhere in this program through
// Allocate. The matching deletes call free because the memory comes from malloc.
void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

TEST(HotPathTest, ReadsThroughTheUploadChainAllocateNothing) {
  testsupport::TempDir dir;
  const std::string path = dir / "body.bin";
  std::string content(8 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  testsupport::WriteFile(path, content);

  progress::ResetContext();
  auto file = repeatable::File::Open(path, 0);
  ASSERT_TRUE(file.ok());
  auto rewindable = repeatable::NewReaderSize(*file, 64 * 1024, 0, false);
  auto bar = progress::NewSingleBarChan();  // not started: sends only count
  auto counted =
      progress::NewSingleProgressReaderV2(rewindable, static_cast<int64_t>(content.size()), true, bar);
  // Rate and burst of 2^40 bytes dwarf the 8 MiB body, so the limiter has no cause to hold a read
  // back.
  auto limiter = std::make_shared<ratelimit::RateLimiter>(int64_t{1} << 40, int64_t{1} << 40);
  auto body = std::make_shared<ratelimit::RateLimitReaderV2>(counted, limiter);

  std::string buffer(64 * 1024, '\0');
  auto first = body->Read(buffer.data(), buffer.size());  // warms up buffers and the digest
  ASSERT_TRUE(first.ok());
  size_t total = *first;

  // The count is cleared before the gate opens and the gate closes before the expectations, which
  // may allocate themselves.
  gAllocations = 0;
  gCounting = true;
  while (true) {
    auto n = body->Read(buffer.data(), buffer.size());
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  gCounting = false;

  // Guards the zero below: a loop that stopped early on an error would also count no allocations.
  // The total includes the warm-up read.
  EXPECT_EQ(total, content.size());
  EXPECT_EQ(gAllocations.load(), 0) << "allocations while reading the body";
  EXPECT_EQ(progress::GetFinishedStream(), static_cast<int64_t>(content.size()));
  progress::ResetContext();
}

}  // namespace
