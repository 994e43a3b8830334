/*
 * Decides whether the bytes of a ranged read may be used. CheckRangedReply compares status and
 * headers with the range asked for, CheckRangedBodyLength the count of bytes read; both fail with
 * a RangeReplyError, whose flag IsFinalRangeError reads to tell a final refusal from one worth a
 * retry. SourcePin settles whether the replies come from one object: hold sets the plan,
 * holdReplied adds what earlier replies fixed, and admit compares a reply and then narrows what
 * the next is held to. The parts' threads share that state, so each SourcePin method takes the
 * mutex.
 */
#include "engine/range_reply.h"

#include <chrono>
#include <memory>
#include <string_view>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/timeutil.h"
#include "engine/engine_util.h"
#include "zek/convert.h"

namespace engine {
namespace {

assist::Error refuse(std::string text, bool retryable) {
  return assist::Error(std::make_shared<RangeReplyError>(std::move(text), retryable));
}

// Also builds the Content-Range that CheckRangedReply expects, not just message text: bytes 0 to
// 99 of 1000 give "0-99/1000". A change of format here would refuse valid 206 replies.
std::string rangeText(const ByteRange& range) {
  return std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
         std::to_string(range.objectSize);
}

// Reads a non-negative decimal number that spans the whole of `text`.
bool parseCount(const std::string& text, int64_t* out) {
  // Eighteen digits stay below the int64_t maximum, so the sum below cannot overflow. A longer
  // number counts as unreadable, and a failure leaves `*out` untouched.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The opaque part of an ETag: without blanks around it, a weak prefix or
// quotes, in lower case.
std::string etagCore(std::string_view tag) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!tag.empty() && blank(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && blank(tag.back())) tag.remove_suffix(1);
  // The weak prefix stands outside the quotes, so it must go before unquote: W/"ABC" becomes
  // "ABC", then abc.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return assist::ToLower(unquote(std::string(tag)));
}

// The object size in the Content-Range of `reply` ("bytes a-b/size"), or -1
// when it names none.
int64_t contentRangeTotal(const zek::GetObjectOutput& reply) {
  const std::string* contentRange = wire::FirstHeader(reply.ResponseHeaders, "content-range");
  if (!contentRange) return -1;
  const size_t slash = contentRange->rfind('/');
  int64_t total = 0;
  if (slash == std::string::npos || !parseCount(contentRange->substr(slash + 1), &total)) return -1;
  return total;
}

std::string httpDate(int64_t seconds) {
  return assist::FormatTime(assist::TimePoint(std::chrono::seconds(seconds)), assist::kHttpDateLayout);
}

SourceMismatch mismatch(SourceMismatch::Kind kind, std::string replied, std::string held,
                        const char* format) {
  SourceMismatch m;
  m.kind = kind;
  // The text is built before the moves below, which may leave both strings empty. `format` takes
  // the replied value first, then the held one.
  m.text = assist::Sprintf(format, replied, held);
  m.replied = std::move(replied);
  m.held = std::move(held);
  return m;
}

}  // namespace

assist::Error CheckRangedReply(const zek::GetObjectOutput& reply, const ByteRange& range) {
  const std::string* contentRange = wire::FirstHeader(reply.ResponseHeaders, "content-range");
  if (reply.StatusCode == 200) {
    // A 200 brings the object from byte 0, so it fits 0-99 of a 100-byte object but not 0-99 of a
    // 1000-byte one.
    if (!range.whole())
      return refuse("the server answered the whole object to the range request bytes=" + rangeText(range),
                    false);
  } else if (reply.StatusCode == 206) {
    std::string expected = "bytes " + rangeText(range);
    // The comparison is by exact text: a missing header, another size or a "*" for the size is
    // refused for good.
    if (!contentRange || *contentRange != expected)
      return refuse("the server answered the range [" + (contentRange ? *contentRange : std::string("none")) +
                        "] to the request bytes=" + rangeText(range),
                    false);
  } else {
    return refuse("unexpected status [" + std::to_string(reply.StatusCode) +
                      "] to the request bytes=" + rangeText(range),
                  true);
  }
  const std::string* contentLength = wire::FirstHeader(reply.ResponseHeaders, "content-length");
  int64_t announced = 0;
  // A missing or unreadable Content-Length passes here; the count of bytes read is still there for
  // CheckRangedBodyLength to compare.
  if (contentLength && parseCount(*contentLength, &announced) && announced != range.length())
    return refuse("the server announced " + std::to_string(announced) +
                      " bytes for the request bytes=" + rangeText(range),
                  false);
  return {};
}

assist::Error CheckRangedBodyLength(int64_t bytesRead, const ByteRange& range) {
  if (bytesRead == range.length()) return {};
  return refuse("read " + std::to_string(bytesRead) + " bytes of the range bytes=" + rangeText(range) + " (" +
                    std::to_string(range.length()) + " expected)",
                true);
}

bool IsFinalRangeError(const assist::Error& err) {
  // An error of another type has no such detail and so is not final.
  const auto* detail = err.As<RangeReplyError>();
  return detail && !detail->retryable();
}

bool SameObjectETag(const std::string& planned, const std::string& replied) {
  const std::string a = etagCore(planned);
  const std::string b = etagCore(replied);
  return a.empty() || b.empty() || a == b;
}

std::string StrongTagOrNone(const std::string& tag) {
  std::string_view core = tag;
  while (!core.empty() && (core.front() == ' ' || core.front() == '\t')) core.remove_prefix(1);
  // Leading blanks are skipped for the test alone; a strong tag is returned as it came, quotes
  // included.
  return core.starts_with("W/") || core.starts_with("w/") ? std::string() : tag;
}

int MillisPast(assist::TimePoint time, int64_t second) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const int64_t past = ms - second * 1000;
  // For a time of 10.250 s, second 10 gives 250, while second 9 gives 1250, which is out of range
  // and becomes 0.
  return past > 0 && past < 1000 ? static_cast<int>(past) : 0;
}

PlannedTime PlannedTime::Of(assist::TimePoint time) {
  // The cast truncates toward zero, so a time before 1970 with a fraction gets a negative
  // remainder, which MillisPast turns into 0.
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return {second, MillisPast(time, second)};
}

bool ReplyTimeMatches(const PlannedTime& planned, int64_t repliedSecond) {
  // A plan of 10 s and 250 ms admits 10 and 11; one of 10 s and 0 ms admits 10 alone.
  return repliedSecond == planned.second || (planned.millis > 0 && repliedSecond == planned.second + 1);
}

void SourcePin::hold(const std::string& etag, int64_t lastModified, int64_t size, int lastModifiedMillis) {
  std::lock_guard<std::mutex> lock(mu_);
  etag_ = etag;
  etagFromReply_ = false;
  lastModified_ = lastModified;
  lastModifiedMillis_ = lastModifiedMillis;
  // Kept apart from lastModified_, which replies overwrite, so that plannedTime still returns the
  // plan's value afterwards.
  planned_ = {lastModified, lastModifiedMillis};
  lastModifiedFromReply_ = false;
  size_ = size;
  repliedTag_.clear();
  untaggedAdmitted_ = false;
}

void SourcePin::holdReplied(const RepliedObject& replied) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!etagCore(replied.etag).empty()) {
    // Set even where the plan has its own tag, so that a later reply without one is found
    // Untagged; etag_ keeps the plan's.
    repliedTag_ = replied.etag;
    if (etagCore(etag_).empty()) {
      etag_ = replied.etag;
      etagFromReply_ = true;
    }
  }
  if (replied.lastModified != 0) {
    lastModified_ = replied.lastModified;
    lastModifiedFromReply_ = true;
  }
}

std::string SourcePin::ifMatch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return StrongTagOrNone(etag_);
}

RepliedObject SourcePin::replied() const {
  std::lock_guard<std::mutex> lock(mu_);
  RepliedObject out;
  out.etag = repliedTag_;
  // A second known from the plan alone is left at 0, so a plan's time is not passed on as a
  // reply's.
  if (lastModifiedFromReply_) out.lastModified = lastModified_;
  return out;
}

PlannedTime SourcePin::plannedTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return planned_;
}

SourceMismatch SourcePin::admit(const zek::GetObjectOutput& reply) {
  using Kind = SourceMismatch::Kind;
  const int64_t modified = unixSeconds(reply.LastModified);
  // Held from the comparisons to the updates: otherwise two first replies arriving together could
  // each fix a different tag.
  std::lock_guard<std::mutex> lock(mu_);
  const bool heldTag = !etagCore(etag_).empty();
  if (!etagCore(reply.ETag).empty()) {
    if (heldTag && !SameObjectETag(etag_, reply.ETag)) {
      return mismatch(Kind::ETag, reply.ETag, etag_,
                      "the source answered with the ETag [%s] in place of [%s]");
    }
    // Replies without a tag went before: this one must be of their second.
    if (!heldTag && lastModifiedFromReply_ && modified != 0 && modified != lastModified_) {
      return mismatch(Kind::LastModified, httpDate(modified), httpDate(lastModified_),
                      "the source answered with the Last-Modified [%s] in place of [%s]");
    }
    // Nothing proves that their bytes are of the object this tag names.
    if (untaggedAdmitted_) {
      // This applies even if the tag equals the planned one. Once an untagged reply went through,
      // no tagged one is admitted until hold clears the flag.
      SourceMismatch m;
      m.kind = Kind::Unproven;
      m.replied = reply.ETag;
      m.text = assist::Sprintf("the source answered with the ETag [%s] where earlier replies carried none",
                               reply.ETag);
      return m;
    }
    if (repliedTag_.empty()) repliedTag_ = reply.ETag;
    if (!heldTag) {
      etag_ = reply.ETag;
      etagFromReply_ = true;
    }
    // The first reply's second replaces the plan's. With a plan of 10 s and 400 ms and a tagged
    // reply of 11, a later untagged reply of 10 is a LastModified mismatch.
    if (modified != 0 && !lastModifiedFromReply_) {
      lastModified_ = modified;
      lastModifiedFromReply_ = true;
    }
    return {};
  }
  const int64_t total = contentRangeTotal(reply);
  // Without a readable total, as in a 200 reply with no Content-Range, the size is not compared.
  if (total >= 0 && total != size_) {
    return mismatch(Kind::Size, std::to_string(total), std::to_string(size_),
                    "the source answered with an object of [%s] bytes in place of [%s]");
  }
  // A plan's time with milliseconds may come back as either whole second;
  // a reply's second stays as it came.
  const bool sameSecond = lastModifiedFromReply_
                              ? modified == lastModified_
                              : ReplyTimeMatches({lastModified_, lastModifiedMillis_}, modified);
  // Zero on either side means the time is unknown and skips the comparison.
  if (modified != 0 && lastModified_ != 0 && !sameSecond) {
    return mismatch(Kind::LastModified, httpDate(modified), httpDate(lastModified_),
                    "the source answered with the Last-Modified [%s] in place of [%s]");
  }
  // Comes after size and time, so that a reply shown to be of another object is reported as that,
  // not as Untagged, which asking again may mend.
  if (!repliedTag_.empty()) {
    SourceMismatch m;
    m.kind = Kind::Untagged;
    m.held = repliedTag_;
    m.text = assist::Sprintf("the source answered without an ETag where earlier replies carried [%s]",
                             repliedTag_);
    return m;
  }
  // Set once every comparison has passed, also where the plan has a tag but this reply has none.
  untaggedAdmitted_ = true;
  // A reply without a time leaves the plan's second and milliseconds in force for the next one.
  if (modified != 0) {
    lastModified_ = modified;
    lastModifiedFromReply_ = true;
  }
  return {};
}

}  // namespace engine
