#include "engine/range_reply.h"

#include <memory>
#include <string_view>

#include "assist/strings.h"
#include "engine/engine_util.h"
#include "zek/convert.h"

namespace engine {
namespace {

assist::Error refuse(std::string text, bool retryable) {
  return assist::Error(std::make_shared<RangeReplyError>(std::move(text), retryable));
}

std::string rangeText(const ByteRange& range) {
  return std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
         std::to_string(range.objectSize);
}

// Reads a non-negative decimal number that spans the whole of `text`.
bool parseCount(const std::string& text, int64_t* out) {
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
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return assist::ToLower(unquote(std::string(tag)));
}

}  // namespace

assist::Error CheckRangedReply(const zek::GetObjectOutput& reply, const ByteRange& range) {
  const std::string* contentRange = wire::FirstHeader(reply.ResponseHeaders, "content-range");
  if (reply.StatusCode == 200) {
    if (!range.whole())
      return refuse("the server answered the whole object to the range request bytes=" + rangeText(range),
                    false);
  } else if (reply.StatusCode == 206) {
    std::string expected = "bytes " + rangeText(range);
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
  const auto* detail = err.As<RangeReplyError>();
  return detail && !detail->retryable();
}

bool SameObjectETag(const std::string& planned, const std::string& replied) {
  const std::string a = etagCore(planned);
  const std::string b = etagCore(replied);
  return a.empty() || b.empty() || a == b;
}

}  // namespace engine
