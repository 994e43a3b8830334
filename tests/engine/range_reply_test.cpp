/*
 * Checks how a reply to a ranged object read is accepted or refused, at three levels.
 * CheckRangedReply judges status and headers against the requested range, CheckRangedBodyLength
 * judges the number of bytes read, and SourcePin holds a series of replies to one object. A pin
 * carries state: hold sets the plan, holdReplied adds what an earlier run fixed, and each admit
 * may fix more, so the order of calls decides the outcome. The tests are mostly tables whose rows
 * give the replies and the verdict expected for each.
 */
#include "engine/range_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "assist/timeutil.h"

namespace engine {
namespace {

// One reply and its verdict. The final field is read just for rows with ok false, so accepted rows
// carry a plain false there.
struct ReplyCase {
  const char* name;
  int status;
  const char* contentRange;  // null: no header
  const char* contentLength;
  ByteRange range;
  bool ok;
  bool final;  // when refused: no retry can mend it
};

// A null header leaves its key out of the map, which is a different case from an empty value. The
// keys are set in lower case.
zek::GetObjectOutput makeReply(const ReplyCase& c) {
  zek::GetObjectOutput reply;
  reply.StatusCode = c.status;
  if (c.contentRange) reply.ResponseHeaders["content-range"] = {c.contentRange};
  if (c.contentLength) reply.ResponseHeaders["content-length"] = {c.contentLength};
  return reply;
}

TEST(RangeReply, StatusRangeAndLengthDecide) {
  // A ByteRange here is first byte, last byte and object size, with both ends included: {0, 9,
  // 100} is 10 bytes and {99, 99, 100} is one. A 200 passes when the range covers the whole
  // object, as {0, 99, 100} does, and is refused for {10, 19, 100}. The mismatches under 200 and
  // 206 are final, while the 204 leaves room for a retry.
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
    // Whether a retry can help has a meaning just for a refusal, so accepted rows skip this check.
    if (!c.ok) {
      EXPECT_EQ(IsFinalRangeError(err), c.final) << c.name;
    }
  }
}

TEST(RangeReply, BodyLengthMustMatchTheRange) {
  // Bytes 100 to 199 with both ends included make 100, so 99 and 101 below are the nearest wrong
  // lengths on either side, and 0 is an empty body.
  ByteRange range{100, 199, 1000};
  EXPECT_TRUE(CheckRangedBodyLength(100, range).ok());
  for (int64_t read : {0, 99, 101}) {
    assist::Error err = CheckRangedBodyLength(read, range);
    ASSERT_FALSE(err.ok()) << read;
    EXPECT_FALSE(IsFinalRangeError(err)) << "a short body is worth another attempt";
    // The error names the range with the object size after the slash, so a log line alone tells
    // which part failed.
    EXPECT_NE(err.Text().find("bytes=100-199/1000"), std::string::npos) << err.Text();
  }
  // An error that did not come from the range checks, and no error at all, both count as not
  // final, so a caller can ask about whatever error it holds.
  EXPECT_FALSE(IsFinalRangeError(assist::Error::New("plain")));
  EXPECT_FALSE(IsFinalRangeError(assist::Error()));
}

// The planned ETag (from HEAD or a listing) against a reply's: only another
// object's tag differs; a missing tag on either side is no evidence.
TEST(RangeReply, ReplyETagMustBeThePlannedOne) {
  // Tags compare equal across quotes, letter case, blanks around them and a W/ prefix, so a
  // listing's form may differ from a header's. Text after the closing quote is part of the value:
  // "abc"x is not "abc". A quoted empty tag counts as missing.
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

// The replies of one read in parts held to one object: by its tag where the
// reply carries one, else by what it carries (Last-Modified to the second,
// the object size of its Content-Range); a plan without a tag takes the
// first reply's.
TEST(RangeReply, RepliesAreHeldToTheObjectTheFirstNamingFixed) {
  using Kind = SourceMismatch::Kind;
  constexpr int64_t kT = 1700000000;  // a whole second
  // A listing names the time to the millisecond; the plan keeps its second.
  const int64_t listed =
      assist::ToUnixSeconds(assist::TimePoint(std::chrono::seconds(kT) + std::chrono::milliseconds(999)));
  // One reply of a series and the state expected after it. The sentinels "", 0 and -1 make the
  // loop below leave the header out altogether.
  struct Reply {
    const char* etag;  // "" : no ETag header
    int64_t modified;  // 0: no Last-Modified
    int64_t total;     // -1: no Content-Range
    Kind expected;
    const char* ifMatchAfter;  // what a later request sends as If-Match
  };
  // Each row is a plan and the replies met in order by one pin. Order matters: with "a" planned, a
  // reply without a tag passes on time and size, but a reply with "a" after it is Unproven, since
  // the earlier one was not shown to be that object. With 999 milliseconds planned, a first reply
  // at kT + 1 passes as rounding; from then on kT + 1 is the held second, and a reply at kT is
  // refused.
  const struct {
    const char* name;
    const char* etag;
    int64_t modified;
    int64_t size;
    std::vector<Reply> replies;
    int millis = 0;  // of the plan's time past its second (a listing's)
  } cases[] = {
      {"planned tag, replies without one of the planned second",
       "\"a\"",
       kT,
       100,
       {{"", kT, 100, Kind::None, "\"a\""}, {"", kT, 100, Kind::None, "\"a\""}}},
      {"planned tag, a reply without one of a later second",
       "\"a\"",
       kT,
       100,
       {{"", kT, 100, Kind::None, "\"a\""}, {"", kT + 1, 100, Kind::LastModified, "\"a\""}}},
      {"planned tag, a reply without one of another size",
       "\"a\"",
       kT,
       100,
       {{"", kT, 200, Kind::Size, "\"a\""}}},
      {"listed milliseconds against a reply's whole second",
       "",
       listed,
       100,
       {{"", kT, 100, Kind::None, ""}, {"", kT, 100, Kind::None, ""}},
       999},
      // A server that rounds: T.999 in its listing, T+1 in its replies;
      // later replies are held to the second the first one carried.
      {"listed milliseconds rounded up in the replies",
       "",
       listed,
       100,
       {{"", kT + 1, 100, Kind::None, ""},
        {"", kT + 1, 100, Kind::None, ""},
        {"", kT, 100, Kind::LastModified, ""}},
       999},
      {"listed milliseconds rounded up, with a listed tag",
       "\"a\"",
       listed,
       100,
       {{"", kT + 1, 100, Kind::None, "\"a\""}},
       999},
      {"listed time against a reply two seconds on",
       "",
       listed,
       100,
       {{"", kT + 2, 100, Kind::LastModified, ""}},
       999},
      {"listed time against a reply an hour on",
       "\"a\"",
       listed,
       100,
       {{"", kT + 3600 + 1, 100, Kind::LastModified, "\"a\""}},
       999},
      {"a whole planned second against a reply of the next",
       "",
       kT,
       100,
       {{"", kT + 1, 100, Kind::LastModified, ""}}},
      {"no tag and no time anywhere",
       "",
       0,
       100,
       {{"", 0, 100, Kind::None, ""}, {"", 0, -1, Kind::None, ""}}},
      {"no planned tag: the first reply's is held and sent",
       "",
       listed,
       100,
       {{"\"a\"", kT, 100, Kind::None, "\"a\""},
        {"\"A\"", kT, 100, Kind::None, "\"a\""},
        {"\"b\"", kT, 100, Kind::ETag, "\"a\""}}},
      {"no planned tag: a reply of another time still fixes its own",
       "",
       listed,
       100,
       {{"\"a\"", kT + 5, 100, Kind::None, "\"a\""},
        {"", kT + 5, 100, Kind::Untagged, "\"a\""},
        {"", kT, 100, Kind::LastModified, "\"a\""}}},
      // Once a reply carried the tag, one without it proves nothing, whether
      // it still carries the time or carries neither.
      {"planned tag, replies stop carrying it",
       "\"a\"",
       kT,
       100,
       {{"\"a\"", kT, 100, Kind::None, "\"a\""},
        {"", kT, 100, Kind::Untagged, "\"a\""},
        {"", 0, 100, Kind::Untagged, "\"a\""},
        {"\"a\"", kT, 100, Kind::None, "\"a\""}}},
      {"a tag after replies that carried none",
       "\"a\"",
       kT,
       100,
       {{"", kT, 100, Kind::None, "\"a\""}, {"\"a\"", kT, 100, Kind::Unproven, "\"a\""}}},
      {"a weak planned tag is compared but never sent",
       "W/\"a\"",
       kT,
       100,
       {{"W/\"a\"", kT, 100, Kind::None, ""}, {"\"b\"", kT, 100, Kind::ETag, ""}}},
      {"no planned tag: a tag of another second than earlier replies without one",
       "",
       0,
       100,
       {{"", kT, 100, Kind::None, ""}, {"\"a\"", kT + 1, 100, Kind::LastModified, ""}}},
      {"no planned tag: another size without a tag",
       "",
       kT,
       100,
       {{"\"a\"", kT, 100, Kind::None, "\"a\""}, {"", kT, 101, Kind::Size, "\"a\""}}},
      {"tags decide where both carry one, whatever the second",
       "\"a\"",
       kT,
       100,
       {{"\"a\"", kT + 1, 100, Kind::None, "\"a\""}}},
      {"a planned tag in another form",
       "\"9E107D9D\"",
       kT,
       100,
       {{"W/\"9e107d9d\"", kT, 100, Kind::None, "\"9E107D9D\""},
        {"9e107d9d", kT, 100, Kind::None, "\"9E107D9D\""}}},
      {"a weak tag fixed by a reply is held but never sent",
       "",
       kT,
       100,
       {{"W/\"a\"", kT, 100, Kind::None, ""},
        {"\"a\"", kT, 100, Kind::None, ""},
        {"W/\"b\"", kT, 100, Kind::ETag, ""}}},
      {"an empty quoted tag is none",
       "",
       kT,
       100,
       {{"\"\"", kT, 100, Kind::None, ""}, {"\"\"", kT + 1, 100, Kind::LastModified, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourcePin pin;
    pin.hold(c.etag, c.modified, c.size, c.millis);
    // Before any reply, If-Match comes from the plan alone, and a weak planned tag gives an empty
    // string.
    EXPECT_EQ(pin.ifMatch(), StrongTagOrNone(c.etag));
    // The same pin meets all the replies of a row, so each expectation depends on the replies
    // before it.
    for (size_t i = 0; i < c.replies.size(); ++i) {
      const Reply& r = c.replies[i];
      SCOPED_TRACE("reply " + std::to_string(i + 1));
      zek::GetObjectOutput reply;
      reply.StatusCode = 206;
      if (*r.etag) reply.ETag = r.etag;
      if (r.modified) reply.LastModified = assist::TimePoint(std::chrono::seconds(r.modified));
      // The byte positions stay 0-9 throughout; what varies between rows is the total after the
      // slash, which the pin compares with the planned size.
      if (r.total >= 0) reply.ResponseHeaders["content-range"] = {"bytes 0-9/" + std::to_string(r.total)};
      const SourceMismatch other = pin.admit(reply);
      EXPECT_EQ(other.kind, r.expected) << other.text;
      // A SourceMismatch is true when something differs, so a false result from admit means the
      // reply was accepted. The tests below rely on this.
      EXPECT_EQ(static_cast<bool>(other), r.expected != Kind::None);
      EXPECT_EQ(pin.ifMatch(), r.ifMatchAfter);
    }
  }
}

// What a refusal says: the value the reply carried and the one it was held to.
TEST(RangeReply, AMismatchNamesWhatDiffered) {
  SourcePin pin;
  // With no tag and no time planned, the first reply is what fixes "a", and the next one is
  // refused against it.
  pin.hold("", 0, 100);
  zek::GetObjectOutput first;
  first.ETag = "\"a\"";
  ASSERT_FALSE(pin.admit(first));
  zek::GetObjectOutput other;
  other.ETag = "\"b\"";
  EXPECT_EQ(pin.admit(other).text, "the source answered with the ETag [\"b\"] in place of [\"a\"]");

  // Holding again gives the pin a new plan. The second 1700000000 is 22:13:20 GMT, so the reply
  // one second on must be reported as 22:13:21.
  pin.hold("\"a\"", 1700000000, 100);
  zek::GetObjectOutput later;
  later.LastModified = assist::TimePoint(std::chrono::seconds(1700000001));
  EXPECT_EQ(pin.admit(later).text,
            "the source answered with the Last-Modified [Tue, 14 Nov 2023 22:13:21 GMT] in place of "
            "[Tue, 14 Nov 2023 22:13:20 GMT]");
  // With neither tag nor time in the reply, the size from Content-Range is the one thing left that
  // can differ.
  zek::GetObjectOutput bigger;
  bigger.ResponseHeaders["content-range"] = {"bytes 0-9/101"};
  EXPECT_EQ(pin.admit(bigger).text, "the source answered with an object of [101] bytes in place of [100]");
}

// A resumed read: what replies fixed before holds it as they held the first
// run, and what replies fix is what the checkpoint keeps.
TEST(RangeReply, AResumedReadIsHeldToWhatEarlierRepliesFixed) {
  using Kind = SourceMismatch::Kind;
  constexpr int64_t kT = 1700000000;
  // Builds a reply without Content-Range, so just the tag and the time can decide in this test.
  const auto reply = [](const char* etag, int64_t modified) {
    zek::GetObjectOutput out;
    out.StatusCode = 206;
    if (*etag) out.ETag = etag;
    if (modified) out.LastModified = assist::TimePoint(std::chrono::seconds(modified));
    return out;
  };
  SourcePin first;
  first.hold("", 0, 100);
  // Before the first reply nothing has been fixed, so there is no tag to keep in a checkpoint.
  EXPECT_EQ(first.replied().etag, "");
  ASSERT_FALSE(first.admit(reply("\"a\"", kT)));
  // Equal tags outweigh a time nine seconds on, so the reply passes. The second kept stays that of
  // the first reply, as the check on lastModified below shows.
  ASSERT_FALSE(first.admit(reply("\"a\"", kT + 9)));
  EXPECT_EQ(first.replied().etag, "\"a\"");
  EXPECT_EQ(first.replied().lastModified, kT);

  SourcePin resumed;
  resumed.hold("", 0, 100);
  // The plan goes in first and the earlier replies' values on top of it; from then on the pin
  // sends "a" although the plan had no tag.
  resumed.holdReplied(first.replied());
  EXPECT_EQ(resumed.ifMatch(), "\"a\"");
  // The two refusals must leave the pin unchanged, since the reply with "a" after them is still
  // accepted. The one without a tag is Untagged despite its matching time, because an earlier run
  // saw the tag.
  EXPECT_EQ(resumed.admit(reply("\"b\"", kT)).kind, Kind::ETag);
  EXPECT_EQ(resumed.admit(reply("", kT)).kind, Kind::Untagged);
  EXPECT_FALSE(resumed.admit(reply("\"a\"", kT)));

  // Only the time was fixed: replies without a tag are held to its second.
  SourcePin timeOnly;
  timeOnly.hold("", 0, 100);
  timeOnly.holdReplied({"", kT});
  EXPECT_EQ(timeOnly.ifMatch(), "");
  EXPECT_FALSE(timeOnly.admit(reply("", kT)));
  EXPECT_EQ(timeOnly.admit(reply("", kT + 3600)).kind, Kind::LastModified);
}

// If-Match compares strongly, and a weak tag can't match under that rule, so sending one would
// make the request fail even for the right object. A blank before W/ must not hide the prefix.
TEST(RangeReply, AWeakTagIsNeverSent) {
  EXPECT_EQ(StrongTagOrNone("\"a\""), "\"a\"");
  EXPECT_EQ(StrongTagOrNone("W/\"a\""), "");
  EXPECT_EQ(StrongTagOrNone(" W/\"a\""), "");
  EXPECT_EQ(StrongTagOrNone(""), "");
}

}  // namespace
}  // namespace engine
