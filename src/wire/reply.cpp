// Reading reply bodies and headers, the same for both client lines.
#include "wire/reply.h"

#include <atomic>
#include <vector>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/text.h"

namespace wire {

using assist::Error;
using assist::Result;

namespace {

// The bound of ReadAll; 0 for kMaxReplyBody.
std::atomic<size_t> replyBodyCap{0};

size_t currentReplyBodyCap() {
  const size_t cap = replyBodyCap.load(std::memory_order_relaxed);
  return cap > 0 ? cap : kMaxReplyBody;
}

Error replyTooLarge(const std::string& what, size_t cap) {
  return Error::New(assist::Sprintf("the reply body of %s exceeds %d bytes", what, cap));
}

}  // namespace

void SetReplyBodyCapForTesting(size_t bytes) {
  replyBodyCap.store(bytes, std::memory_order_relaxed);
}

Result<std::string> ReadAll(ResponseBody& body, const std::string& what) {
  const size_t cap = currentReplyBodyCap();
  std::string out;
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    auto n = body.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (*n > cap - out.size()) return replyTooLarge(what, cap);
    out.append(buffer.data(), *n);
  }
  return out;
}

Result<std::string> ReadReplyBody(HttpResponse& resp) {
  // The declared length is not looked at: a HEAD reply declares the
  // object's length and has no body.
  if (!resp.Body) return std::string();
  return ReadAll(*resp.Body, assist::Sprintf("a \"%s\" reply", resp.Status));
}

int64_t ParseObjectSize(const std::string& text) {
  const assist::ParsedInt64 parsed = assist::ParseInt64InRange(assist::TrimSpace(text), 0, kMaxObjectSize);
  return parsed.ok() ? parsed.value : -1;
}

const std::string* FirstHeader(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

void CopyHeader(const HeaderMap& headers, const std::string& name, std::string& out) {
  if (const std::string* v = FirstHeader(headers, name)) out = *v;
}

}  // namespace wire
