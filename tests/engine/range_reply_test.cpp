#include "engine/range_reply.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

struct ReplyCase {
  const char* name;
  int status;
  const char* contentRange;  // null: no header
  const char* contentLength;
  ByteRange range;
  bool ok;
  bool final;  // when refused: no retry can mend it
};

zek::GetObjectOutput makeReply(const ReplyCase& c) {
  zek::GetObjectOutput reply;
  reply.StatusCode = c.status;
  if (c.contentRange) reply.ResponseHeaders["content-range"] = {c.contentRange};
  if (c.contentLength) reply.ResponseHeaders["content-length"] = {c.contentLength};
  return reply;
}

TEST(RangeReply, StatusRangeAndLengthDecide) {
  const ReplyCase cases[] = {
      {"partial range answered", 206, "bytes 0-9/100", "10", {0, 9, 100}, true, false},
      {"one-byte last range", 206, "bytes 99-99/100", "1", {99, 99, 100}, true, false},
      {"whole object as 200", 200, nullptr, "100", {0, 99, 100}, true, false},
      {"whole object as 206", 206, "bytes 0-99/100", "100", {0, 99, 100}, true, false},
      {"range ignored", 200, nullptr, "100", {10, 19, 100}, false, true},
      {"other range answered", 206, "bytes 0-9/100", "10", {10, 19, 100}, false, true},
      {"other object size", 206, "bytes 10-19/200", "10", {10, 19, 100}, false, true},
      {"206 without Content-Range", 206, nullptr, "10", {10, 19, 100}, false, true},
      {"length disagrees", 206, "bytes 10-19/100", "11", {10, 19, 100}, false, true},
      {"whole object of another size", 200, nullptr, "101", {0, 99, 100}, false, true},
      {"odd status", 204, nullptr, "0", {0, 9, 100}, false, false},
  };
  for (const auto& c : cases) {
    assist::Error err = CheckRangedReply(makeReply(c), c.range);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Text();
    if (!c.ok) {
      EXPECT_EQ(IsFinalRangeError(err), c.final) << c.name;
    }
  }
}

TEST(RangeReply, BodyLengthMustMatchTheRange) {
  ByteRange range{100, 199, 1000};
  EXPECT_TRUE(CheckRangedBodyLength(100, range).ok());
  for (int64_t read : {0, 99, 101}) {
    assist::Error err = CheckRangedBodyLength(read, range);
    ASSERT_FALSE(err.ok()) << read;
    EXPECT_FALSE(IsFinalRangeError(err)) << "a short body is worth another attempt";
    EXPECT_NE(err.Text().find("bytes=100-199/1000"), std::string::npos) << err.Text();
  }
  EXPECT_FALSE(IsFinalRangeError(assist::Error::New("plain")));
  EXPECT_FALSE(IsFinalRangeError(assist::Error()));
}

// The planned ETag (from HEAD or a listing) against a reply's: only another
// object's tag differs; a missing tag on either side is no evidence.
TEST(RangeReply, ReplyETagMustBeThePlannedOne) {
  const struct {
    const char* planned;
    const char* replied;
    bool same;
  } cases[] = {
      {"\"9e107d9d372bb6826bd81d3542a419d6\"", "\"9e107d9d372bb6826bd81d3542a419d6\"", true},
      {"9e107d9d372bb6826bd81d3542a419d6", "\"9e107d9d372bb6826bd81d3542a419d6\"", true},
      {"\"9E107D9D372BB6826BD81D3542A419D6\"", " \"9e107d9d372bb6826bd81d3542a419d6\" ", true},
      {"\"abc-3\"", "W/\"abc-3\"", true},
      {"", "\"9e107d9d372bb6826bd81d3542a419d6\"", true},
      {"\"9e107d9d372bb6826bd81d3542a419d6\"", "", true},
      {"\"9e107d9d372bb6826bd81d3542a419d6\"", "\"e4d909c290d0fb1ca068ffaddf22cbd0\"", false},
      {"\"abc-3\"", "\"abc-4\"", false},
      {"\"abc\"", "\"abc\"x", false},
      {"\"abc\"", "\"\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameObjectETag(c.planned, c.replied), c.same) << c.planned << " / " << c.replied;
  }
}

}  // namespace
}  // namespace engine
