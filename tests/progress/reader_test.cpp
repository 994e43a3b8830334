/*
 * Checks the readers that wrap another reader to cap, count and digest the bytes passing through.
 * Each delivered byte has to show up in the context's finished and effective streams, in the bar
 * and in the digest. A successful Reset takes exactly those bytes back everywhere, so a retried
 * body is counted once; a failed one leaves the counts alone.
 */
#include "progress/reader.h"

#include <gtest/gtest.h>

#include "assist/base64.h"
#include "progress/context.h"
#include "support/text_reader.h"

namespace progress {

using assist::Error;
using assist::UnsupportResetError;
namespace {

// An in-memory body that can rewind, and can be told to refuse.
using Body = testsupport::RewindableTextReader;

// A read of 0 bytes means the end. An error ends the loop too, after being reported, so a failing
// reader cannot hang the test.
std::string drain(assist::ByteReader& r, size_t chunk = 1000) {
  std::string out(chunk, '\0'), all;
  while (true) {
    auto n = r.Read(out.data(), chunk);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return all;
    all.append(out.data(), *n);
  }
}

// The bytes repeat only every 251 positions, and the read sizes used here are not multiples of
// that, so a piece that is lost, repeated or shifted changes the text and its digest.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}

// Records what a bar was sent.
class CountingBar : public NilSingleBarChan {
 public:
  // Negative amounts are added as they come, which is how a Reset brings `sent` back to 0.
  void Send(int n) override { sent += n; }
  void Send64(int64_t n) override { sent += n; }
  int64_t sent = 0;
};

// A cap of 0 delivers nothing, a negative one means no cap, and one beyond the body ends with the
// body.
TEST(ReaderWrapperTest, CapsTheBytesDelivered) {
  struct Case {
    int64_t total;
    size_t delivered;
  } cases[] = {{10, 10}, {0, 0}, {-1, 25}, {25, 25}, {100, 25}};
  for (const auto& c : cases) {
    auto inner = std::make_shared<assist::StringReader>(std::string(25, 'z'));
    ReaderWrapper r(inner, c.total);
    // Reads of 4 do not divide the cap of 10, so the cap falls inside a read.
    EXPECT_EQ(drain(r, 4).size(), c.delivered) << c.total;
    if (c.total == 10) {
      // The bytes after the cap stay in the inner reader.
      char rest[32];
      EXPECT_EQ(*inner->Read(rest, sizeof(rest)), 15u);
    }
  }
}

class ProgressReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetContext(); }
  void TearDown() override { ResetContext(); }
};

TEST_F(ProgressReaderTest, CountsEveryDeliveredByteAndDigestsThem) {
  std::string text = pattern(10000);
  auto bar = std::make_shared<CountingBar>();
  SingleProgressReader r(std::make_shared<assist::StringReader>(text), 8000, true, bar);
  EXPECT_EQ(drain(r, 3000), text.substr(0, 8000));
  EXPECT_EQ(GetEffectiveStream(), 8000);
  EXPECT_EQ(GetFinishedStream(), 8000);
  EXPECT_EQ(bar->sent, 8000);
  EXPECT_EQ(r.HexMd5(), assist::HexMd5(text.substr(0, 8000)));
  EXPECT_EQ(r.Base64Md5(), assist::Base64Encode(assist::Md5(text.substr(0, 8000))));

  // With the third argument false no digest is kept, and HexMd5 returns an empty string.
  CheckSumReader plain(std::make_shared<assist::StringReader>(text), -1, false);
  EXPECT_EQ(drain(plain).size(), text.size());
  EXPECT_EQ(plain.HexMd5(), "");
}

TEST_F(ProgressReaderTest, ResetTakesTheCountedBytesBackAndStartsOver) {
  for (int64_t total : {int64_t{10000}, int64_t{-1}}) {
    SCOPED_TRACE(total);
    ResetContext();
    AddFinishedStream(500);  // booked by someone else: stays
    std::string text = pattern(10000);
    auto bar = std::make_shared<CountingBar>();
    SingleProgressReaderV2 r(std::make_shared<Body>(text), total, true, bar);
    char buffer[4096];
    ASSERT_EQ(*r.Read(buffer, sizeof(buffer)), 4096u);
    // Asking for the digest must not spoil the later one: after the Reset it has to cover the
    // whole body, not the first 4096 bytes plus the body.
    EXPECT_EQ(r.HexMd5(), assist::HexMd5(text.substr(0, 4096)));  // a digest taken mid-way

    ASSERT_TRUE(r.Reset().ok());
    // The 4096 bytes are subtracted from 4596, not the count set to zero, so the 500 booked
    // elsewhere survive.
    EXPECT_EQ(GetFinishedStream(), 500);
    EXPECT_EQ(GetEffectiveStream(), 0);
    EXPECT_EQ(bar->sent, 0);
    EXPECT_EQ(r.ReadedCount, 0);

    // The retry delivers the whole body, counted once, digested afresh.
    EXPECT_EQ(drain(r), text);
    EXPECT_EQ(GetFinishedStream(), 10500);
    EXPECT_EQ(GetEffectiveStream(), 10000);
    EXPECT_EQ(bar->sent, 10000);
    EXPECT_EQ(r.HexMd5(), assist::HexMd5(text));
  }
}

TEST_F(ProgressReaderTest, FailedResetChangesNothing) {
  auto body = std::make_shared<Body>("abcdef");
  SingleProgressReaderV2 r(body, -1, false, nullptr);
  char buffer[4];
  ASSERT_EQ(*r.Read(buffer, 4), 4u);
  body->refuse = Error::New("cannot rewind");
  EXPECT_EQ(r.Reset().Text(), "cannot rewind");
  // The 4 bytes were delivered and the body did not rewind, so they stay counted.
  EXPECT_EQ(GetFinishedStream(), 4);

  SingleProgressReaderV2 stream(std::make_shared<assist::StringReader>("abc"), -1, false, nullptr);
  ASSERT_EQ(*stream.Read(buffer, 4), 3u);
  // A StringReader cannot rewind, which gives a distinct error; its 3 bytes stay booked too,
  // making 4 + 3 = 7.
  EXPECT_TRUE(stream.Reset().Is(UnsupportResetError));
  EXPECT_EQ(GetFinishedStream(), 7);
  EXPECT_EQ(GetEffectiveStream(), 7);
}

}  // namespace
}  // namespace progress
