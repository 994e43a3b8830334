// Reading reply bodies and headers, the same for both client lines.
#pragma once

#include <cstdint>
#include <string>

#include "assist/error.h"
#include "wire/types.h"

namespace wire {

// Reply documents (XML, JSON, error bodies) are read whole into memory to be
// parsed, so their size is bounded: a listing page of 1000 keys of 1024 bytes
// is well under 4 MiB. Object bodies stream and have no such bound.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;

// The whole of a reply body (not closed). A body longer than the bound is
// an error ("the reply body of <what> exceeds ..."), and nothing is kept.
assist::Result<std::string> ReadAll(ResponseBody& body, const std::string& what = "the request");

// The whole body of a reply to be decoded (not closed), as ReadAll; empty
// when the reply has none.
assist::Result<std::string> ReadReplyBody(HttpResponse& resp);

// Lowers the bound of ReadAll for a test; 0 restores kMaxReplyBody.
void SetReplyBodyCapForTesting(size_t bytes);

// An object size from a reply (Content-Length, a listed Size): the decimal
// number, or -1 when the text is not one in [0, kMaxObjectSize].
int64_t ParseObjectSize(const std::string& text);

// The first value of the header `name` (exact name), or null.
const std::string* FirstHeader(const HeaderMap& headers, const std::string& name);
// `out` becomes the first value of `name` when there is one.
void CopyHeader(const HeaderMap& headers, const std::string& name, std::string& out);

// Closes and drops the reply's body, if any.
void closeResponse(HttpResponse& resp);

}  // namespace wire
