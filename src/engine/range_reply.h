// The check of a ranged GET reply. A server may ignore the Range header, answer
// another range, or cut the body short; none of that may ever fill a part of a
// download or a copy with the wrong bytes, so every ranged read is checked
// before its body is used and again after it was read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "assist/error.h"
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

// Why a reply was found to be of another object than the one held.
struct SourceMismatch {
  enum class Kind { None, ETag, LastModified, Size };
  Kind kind = Kind::None;
  std::string replied;  // what the reply carried, as it carried it
  std::string held;     // what it was held to
  std::string text;     // "the source answered with ... in place of ..."

  explicit operator bool() const { return kind != Kind::None; }
};

// The object every reply of one read in parts must come from. It is fixed by
// the first thing that names it: the plan (a HEAD or a listing entry) and,
// where the plan carries no ETag, the first reply that does; later requests
// send that tag as If-Match. A reply that carries a tag is held to the tag.
// One that carries none is held to what it does carry: its Last-Modified,
// compared in whole seconds (a listing gives milliseconds, a reply's HTTP
// date whole seconds), and the object size in its Content-Range. What
// neither side knows is not compared, so a read where nothing carries a tag
// and nothing changed goes through. Safe to use from the parts' threads.
class SourcePin {
 public:
  // Holds the replies to the planned object: its ETag (may be empty), its
  // Last-Modified in Unix seconds (0: unknown) and its size.
  void hold(const std::string& etag, int64_t lastModified, int64_t size);
  // The tag a request sends as If-Match: the planned one, else the one a
  // reply fixed (unless weak: a weak tag guards no bytes); empty while no
  // tag is known.
  std::string ifMatch() const;
  // Whether `reply` is of the held object; fixes the tag (and the
  // Last-Modified) that a first reply with a tag carries where none was held.
  SourceMismatch admit(const zek::GetObjectOutput& reply);

 private:
  mutable std::mutex mu_;
  std::string etag_;
  bool etagFromReply_ = false;
  int64_t lastModified_ = 0;
  // The Last-Modified held is a reply's (a plan's may be a listing's, whose
  // second a server may round otherwise than in its replies).
  bool lastModifiedFromReply_ = false;
  int64_t size_ = 0;
};

}  // namespace engine
