// The check of a ranged GET reply. A server may ignore the Range header, answer
// another range, or cut the body short; none of that may ever fill a part of a
// download or a copy with the wrong bytes, so every ranged read is checked
// before its body is used and again after it was read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "zek/model.h"

namespace engine {

// Why a ranged reply was refused. `retryable` is false when another attempt
// cannot do better (the server answered the whole object to a partial range,
// or a range other than the one asked for); a short body is worth a retry.
class RangeReplyError : public assist::ErrorDetail {
 public:
  RangeReplyError(std::string text, bool retryable) : text_(std::move(text)), retryable_(retryable) {}
  std::string Text() const override { return text_; }
  bool retryable() const { return retryable_; }

 private:
  std::string text_;
  bool retryable_;
};

// The inclusive byte range [start, end] of an object of `objectSize` bytes.
struct ByteRange {
  int64_t start = 0;
  int64_t end = -1;
  int64_t objectSize = 0;
  int64_t length() const { return end - start + 1; }
  // True when the range covers the object from its first to its last byte.
  bool whole() const { return start == 0 && end == objectSize - 1; }
};

// Checks status, Content-Range and Content-Length of a reply to a GET of
// `range`, before its body is read: 206 with "bytes start-end/objectSize"
// exactly, or 200 only when the range is the whole object. A failure is a
// RangeReplyError; the caller closes the body.
assist::Error CheckRangedReply(const zek::GetObjectOutput& reply, const ByteRange& range);

// Checks the number of body bytes read for `range` (a retryable failure when
// it differs).
assist::Error CheckRangedBodyLength(int64_t bytesRead, const ByteRange& range);

// True when `err` is a RangeReplyError that another attempt cannot mend.
bool IsFinalRangeError(const assist::Error& err);

// Whether a reply's ETag names the object that was planned. A server that
// ignores If-Match answers a replaced object with its new tag, and only this
// comparison keeps its bytes out of a download of the old one. Quotes, a weak
// prefix, surrounding blanks and the case of hex digits do not count; when
// either side has no tag there is nothing to compare and the answer is true.
bool SameObjectETag(const std::string& planned, const std::string& replied);

// The tag a request may send as If-Match (or its copy-source twin): `tag`
// itself, or empty when it is weak. A weak tag never matches in If-Match (a
// server comparing as HTTP asks answers 412), yet it still names the object
// a reply may be compared with.
std::string StrongTagOrNone(const std::string& tag);

// Why a reply was found to be of another object than the one held.
struct SourceMismatch {
  // Untagged: the reply carries no tag where earlier replies of the read
  // did; it proves nothing, and asking once more may mend it. Unproven: the
  // reply carries a tag while earlier replies carried none, so the bytes
  // those brought are not known to be of this object.
  enum class Kind { None, ETag, LastModified, Size, Untagged, Unproven };
  Kind kind = Kind::None;
  std::string replied;  // what the reply carried, as it carried it
  std::string held;     // what it was held to
  std::string text;     // "the source answered with ... in place of ..."

  explicit operator bool() const { return kind != Kind::None; }
};

// What replies fixed of the object a read is held to: the first tag a reply
// carried and the Last-Modified second the replies were held to. A resumed
// read is held to them as to its plan.
struct RepliedObject {
  std::string etag;
  int64_t lastModified = 0;  // Unix seconds; 0: none
};

// The milliseconds by which `time` (a plan's, maybe a listing's) lies past
// the Unix second `second`; 0 when it lies in another second.
int MillisPast(assist::TimePoint time, int64_t second);

// The Last-Modified a plan knew of an object: its Unix second and the
// milliseconds past it (a listing's time has them, an HTTP date none).
struct PlannedTime {
  int64_t second = 0;
  int millis = 0;  // [0, 1000)
  static PlannedTime Of(assist::TimePoint time);
};

// Whether a reply's Last-Modified second (an HTTP date) may name the object
// planned at `planned`: the one rule wherever a plan's time meets a reply's.
// Servers round a stored time with milliseconds their own way in HTTP dates,
// so a plan with milliseconds past its second admits that second or the
// next; a whole-second plan admits its second only.
bool ReplyTimeMatches(const PlannedTime& planned, int64_t repliedSecond);

// The object every reply of one read in parts must come from. It is fixed by
// the first thing that names it: the plan (a HEAD or a listing entry) and,
// where the plan carries no ETag, the first reply that does; later requests
// send that tag as If-Match (a strong one only). A reply that carries a tag
// is held to the tag. One that carries none is held to what it does carry:
// its Last-Modified, compared in whole seconds, and the object size in its
// Content-Range. A plan's time may have milliseconds (a listing's) that a
// server rounds either way in its replies' HTTP dates: the first reply may
// carry either second; later ones are held to the second the first carried.
// Once a reply of the read carried a tag, one without it proves nothing
// (Untagged), and a tag after replies that carried none leaves their bytes
// unproven (Unproven). What neither side knows is not compared, so a read
// where nothing carries a tag and nothing changed goes through. Safe to use
// from the parts' threads.
class SourcePin {
 public:
  // Holds the replies to the planned object: its ETag (may be empty), its
  // Last-Modified in Unix seconds (0: unknown) with the milliseconds past
  // that second the plan knew (a listing's), and its size.
  void hold(const std::string& etag, int64_t lastModified, int64_t size, int lastModifiedMillis = 0);
  // Holds the replies also to what replies of the same read fixed before
  // (a resumed read's); call after hold.
  void holdReplied(const RepliedObject& replied);
  // The tag a request sends as If-Match: the planned one, else the one a
  // reply fixed, never a weak one; empty while no such tag is known.
  std::string ifMatch() const;
  // Whether `reply` is of the held object; fixes the tag (and the
  // Last-Modified) that a first reply with a tag carries where none was held.
  SourceMismatch admit(const zek::GetObjectOutput& reply);
  // What replies fixed so far.
  RepliedObject replied() const;
  // The Last-Modified the plan knew, as held.
  PlannedTime plannedTime() const;

 private:
  mutable std::mutex mu_;
  std::string etag_;
  bool etagFromReply_ = false;
  int64_t lastModified_ = 0;
  int lastModifiedMillis_ = 0;  // of a plan's time, while no reply fixed the second
  PlannedTime planned_;
  // The Last-Modified held is a reply's (a plan's may be a listing's, whose
  // second a server may round otherwise than in its replies).
  bool lastModifiedFromReply_ = false;
  int64_t size_ = 0;
  std::string repliedTag_;         // the first tag a reply of the read carried
  bool untaggedAdmitted_ = false;  // a reply without a tag went through
};

}  // namespace engine
