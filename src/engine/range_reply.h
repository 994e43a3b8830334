// The check of a ranged GET reply. A server may ignore the Range header, answer
// another range, or cut the body short; none of that may ever fill a part of a
// download or a copy with the wrong bytes, so every ranged read is checked
// before its body is used and again after it was read.
#pragma once

#include <cstdint>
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

}  // namespace engine
