/*
 * Checks that a body reader delivers the right bytes, and delivers them again after a Reset, first
 * alone and then behind the progress and rate limit readers. Tests write a patterned file or use
 * an in-memory source, read through readN or drain, rewind, and compare with the matching slice of
 * the content. The chain tests also compare the progress counters and the MD5 digest, which must
 * describe one delivery even when bytes were read twice. Those counters are shared through the
 * progress context, so the fixture resets it around each test.
 */
#include "repeatable/reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "assist/digest.h"
#include "progress/context.h"
#include "progress/reader.h"
#include "ratelimit/ratelimit.h"
#include "support/sandbox.h"

namespace repeatable {

using assist::Error;
using assist::Result;
using assist::UnsupportResetError;
namespace {

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, while byte
// 256 is (1792 + 1) % 256 = 1. Data served from a wrong offset is therefore more likely to show.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// The temporary stream is destroyed at the end of its statement, so the content is flushed before
// the path is returned. A second call with the same directory overwrites the file.
std::string writeFile(const testsupport::TempDir& dir, const std::string& content) {
  std::string path = dir / "body.bin";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Returns fewer than count bytes when the reader ends or fails first, and a failure also fails the
// test. The last request is cut to what is still wanted: 25 bytes in chunks of 10 ask for 10, 10
// and 5 if each read is filled.
std::string readN(assist::ByteReader& r, size_t count, size_t chunk = 10) {
  std::string out;
  std::string buffer(chunk, '\0');
  while (out.size() < count) {
    auto n = r.Read(buffer.data(), std::min(chunk, count - out.size()));
    EXPECT_TRUE(n.ok()) << n.error().Text();
    if (!n.ok() || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

// No string can reach SIZE_MAX bytes, so the loop ends only on a zero-byte read or an error.
std::string drain(assist::ByteReader& r, size_t chunk = 8192) {
  return readN(r, SIZE_MAX, chunk);
}

TEST(ReaderTest, ResetReturnsToTheMarkWithAnEmptyBuffer) {
  testsupport::TempDir dir;
  std::string content = pattern((1 << 20) + 4096);
  auto file = File::Open(writeFile(dir, content), 1 << 20);
  ASSERT_TRUE(file.ok());
  auto r = NewReaderSize(*file, 1024, 1 << 20, false);
  EXPECT_EQ(readN(*r, 100), content.substr(1 << 20, 100));  // 1024 bytes now buffered
  ASSERT_TRUE(r->Reset().ok());
  auto* buffer = dynamic_cast<BufferedReader*>(r->buffered().get());
  ASSERT_NE(buffer, nullptr);
  // Of the 1024 bytes buffered, 924 were still unread. Left in place, they would be served before
  // the bytes at the mark.
  EXPECT_EQ(buffer->buffered(), 0u);
  EXPECT_EQ(drain(*r, 333), content.substr(1 << 20));
}

TEST(ReaderTest, BufferSizeAndMarkDefaults) {
  testsupport::TempDir dir;
  std::string content = pattern(100);
  auto file = *File::Open(writeFile(dir, content), 40);
  // A size of 4 is raised to 16 and a mark of -5 becomes 0. The file was opened at 40, and reading
  // starts there: building the reader does not move it to the mark, only Reset does.
  auto r = NewReaderSize(file, 4, -5, false);
  EXPECT_EQ(dynamic_cast<BufferedReader*>(r->buffered().get())->size(), 16u);
  EXPECT_EQ(r->markOffset(), 0);
  EXPECT_EQ(readN(*r, 5), content.substr(40, 5));
  ASSERT_TRUE(r->Reset().ok());
  EXPECT_EQ(drain(*r), content);  // back to the start of the file

  // A source that already is a large enough buffer is used as it is.
  auto buffered = std::make_shared<BufferedReader>(std::make_shared<assist::StringReader>("x"), 4096);
  // Pointer equality shows whether a new buffer was put around the source: 4096 bytes satisfy a
  // request for 1024 but not one for 8192.
  EXPECT_EQ(NewReaderSize(buffered, 1024, 0, false)->buffered(), buffered);
  EXPECT_NE(NewReaderSize(buffered, 8192, 0, false)->buffered(), buffered);
}

TEST(ReaderTest, SourceThatCanNeitherSeekNorRewindKeepsItsBuffer) {
  auto r = NewReaderSize(std::make_shared<assist::StringReader>("abcdefghijklmnopqrstuvwxyz"), 16, 0, true);
  EXPECT_EQ(readN(*r, 3), "abc");
  EXPECT_TRUE(r->Reset().Is(UnsupportResetError));
  // The refused Reset must leave the buffer alone. The source cannot give the letters again, so a
  // dropped buffer would lose some of those after "abc".
  EXPECT_EQ(drain(*r), "defghijklmnopqrstuvwxyz");
}

// Every reader of a body chain refuses with the one error object, so a caller
// that tests for it by identity recognises whichever reader refused.
TEST(ReaderTest, OneResetRefusalForEveryReader) {
  EXPECT_TRUE(UnsupportResetError.Is(assist::UnsupportResetError));
  EXPECT_TRUE(assist::UnsupportResetError.Is(assist::UnsupportResetError));
  EXPECT_TRUE(assist::UnsupportResetError.Is(assist::UnsupportResetError));
}

// A source in memory that counts its rewinds and can be told to throw from Read, either a string
// or an Error. At the end of the text n is 0, which readers take as the end of the body.
class Rewinding : public assist::ByteReader, public assist::Rewindable {
 public:
  Result<size_t> Read(char* buffer, size_t size) override {
    if (throwText) throw std::string(throwText);
    if (throwError) throw throwError;
    size_t n = std::min(size, text.size() - pos);
    text.copy(buffer, n, pos);
    pos += n;
    return n;
  }
  Error Reset() override {
    ++resets;
    pos = 0;
    return Error();
  }
  std::string text = "0123456789abcdefghij";
  size_t pos = 0;
  int resets = 0;
  // Both settings last until the test clears them, and throwText is looked at first.
  const char* throwText = nullptr;
  Error throwError;
};

TEST(ReaderTest, RewindableSourceIsRewound) {
  auto source = std::make_shared<Rewinding>();
  auto r = NewReaderSize(source, 16, 0, false);
  EXPECT_EQ(readN(*r, 4), "0123");
  ASSERT_TRUE(r->Reset().ok());
  // The counter proves that the rewind reached the source itself and was not met from the buffer
  // alone.
  EXPECT_EQ(source->resets, 1);
  EXPECT_EQ(drain(*r), source->text);
}

TEST(ReaderTest, FaultTolerantReaderTurnsExceptionsIntoErrors) {
  auto source = std::make_shared<Rewinding>();
  source->throwText = "disk gone";
  char buffer[64];
  auto r = NewReaderSize(source, 16, 0, true);
  EXPECT_EQ(r->Read(buffer, sizeof(buffer)).error().Text(),
            "Unexpect error, please collect the logs and contact our support, disk gone");
  // Must be cleared, since Read would otherwise throw the text again before it looked at
  // throwError.
  source->throwText = nullptr;
  source->throwError = assist::ExecutedError;
  EXPECT_TRUE(r->Read(buffer, sizeof(buffer)).error().Is(assist::ExecutedError));

  // With the last argument false the exception passes through to the caller instead of becoming a
  // result.
  auto plain = NewReaderSize(source, 16, 0, false);
  EXPECT_THROW(plain->Read(buffer, sizeof(buffer)), Error);
}

TEST(FileTest, MissingFile) {
  auto file = File::Open("/nonexistent/zektool/body.bin");
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(assist::IsNotExist(file.error()));
}

// The body of an upload: a file range behind a rewindable buffer, a progress
// and MD5 counter and a rate limit, rewound as the client does before a retry.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override { progress::ResetContext(); }
  void TearDown() override { progress::ResetContext(); }

  // Keeps the progress reader within reach next to the body that wraps it, because the digest is
  // asked of it.
  struct Chain {
    std::shared_ptr<progress::SingleProgressReaderV2> progress;
    std::shared_ptr<ratelimit::RateLimitReaderV2> body;
  };

  // The offset is given twice: it is where the file starts and the mark that Reset goes back to.
  // The sleeper captures this, so a chain must not outlive its fixture.
  Chain build(const std::string& path, int64_t offset, int64_t length) {
    auto file = File::Open(path, offset);
    EXPECT_TRUE(file.ok());
    auto rewindable = NewReaderSize(*file, 64 * 1024, offset, true);
    Chain c;
    c.progress = progress::NewSingleProgressReaderV2(rewindable, length, true, bar);
    c.body = std::make_shared<ratelimit::RateLimitReaderV2>(c.progress, limiter,
                                                            [this](int64_t ms) { ms_ += ms; });
    return c;
  }

  class CountingBar : public progress::NilSingleBarChan {
   public:
    void Send64(int64_t n) override { sent += n; }
    int64_t sent = 0;
  };

  // Milliseconds, read by the limiter as whole seconds. A sleep only adds to this value, so
  // throttled tests take no real waiting time.
  int64_t ms_ = 1'700'000'000'000;
  std::shared_ptr<CountingBar> bar = std::make_shared<CountingBar>();
  // 1 MiB a second, 10 MiB of burst; the fake sleeper moves the clock.
  std::shared_ptr<ratelimit::RateLimiter> limiter =
      std::make_shared<ratelimit::RateLimiter>(10 << 20, 1 << 20, [this] { return ms_ / 1000; });
};

TEST_F(ChainTest, DeliversRewindsAndCountsOnce) {
  testsupport::TempDir dir;
  std::string content = pattern(3 << 20);
  std::string path = writeFile(dir, content);
  Chain c = build(path, 0, static_cast<int64_t>(content.size()));

  // A first attempt that fails half-way.
  EXPECT_EQ(readN(*c.body, content.size() / 2, 100000), content.substr(0, content.size() / 2));
  ASSERT_TRUE(c.body->Reset().ok());
  EXPECT_EQ(progress::GetFinishedStream(), 0);

  // The retry sends the same bytes, counted and digested once.
  EXPECT_EQ(drain(*c.body, 100000), content);
  EXPECT_EQ(progress::GetFinishedStream(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(progress::GetEffectiveStream(), static_cast<int64_t>(content.size()));
  // The first attempt read 1.5 MiB and the retry 3 MiB, yet the bar's sum must come to 3 MiB, not
  // 4.5.
  EXPECT_EQ(bar->sent, static_cast<int64_t>(content.size()));
  EXPECT_EQ(c.progress->HexMd5(), assist::HexMd5(content));
}

TEST_F(ChainTest, PartialRangeOfTheFile) {
  testsupport::TempDir dir;
  std::string content = pattern(20000);
  std::string path = writeFile(dir, content);
  Chain c = build(path, 1000, 5000);
  EXPECT_EQ(drain(*c.body, 4096), content.substr(1000, 5000));
  ASSERT_TRUE(c.body->Reset().ok());
  // Another chunk size on the second pass, 777 after 4096, shows that the delivered range does not
  // depend on how reads are cut.
  EXPECT_EQ(drain(*c.body, 777), content.substr(1000, 5000));
  EXPECT_EQ(c.progress->HexMd5(), assist::HexMd5(content.substr(1000, 5000)));
  EXPECT_EQ(progress::GetFinishedStream(), 5000);
}

}  // namespace
}  // namespace repeatable
