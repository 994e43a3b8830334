// Turning replies into output records or service errors, and the small
// request-body helpers shared by the operations.
#pragma once

#include <memory>
#include <string>

#include "assist/error.h"
#include "assist/io.h"
#include "zek/types.h"

namespace zek {

// Fills `out` from a successful reply: status, request id and the cleaned
// headers, then the body. A record that takes the stream (GetObjectOutput)
// gets it unread; for every other record the whole body is read, decoded
// (as an XML document when `xmlResult`, else kept raw) and closed. A read or
// decode failure is a ZekError with status 0 and the failure's text.
Error ParseResponseToBaseModel(HttpResponse& resp, IOutput& out, bool xmlResult);

// The error of a failed reply: a ZekError filled from the status, the
// headers and the XML error document (when there is one). Reads and closes
// the body. Always returns a failure.
Error ParseResponseToZekError(HttpResponse& resp);

// Reply documents (XML, JSON, error bodies) are read whole into memory to be
// parsed, so their size is bounded: a listing page of 1000 keys of 1024 bytes
// is well under 4 MiB. Object bodies stream and have no such bound.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;

// The whole of a reply body (not closed). A body longer than the bound is
// an error ("the reply body of <what> exceeds ..."), and nothing is kept.
Result<std::string> ReadAll(ResponseBody& body, const std::string& what = "the request");

// The whole body of a reply to be decoded (not closed), as ReadAll; empty
// when the reply has none.
Result<std::string> ReadReplyBody(HttpResponse& resp);

// Lowers the bound of ReadAll for a test; 0 restores kMaxReplyBody.
void SetReplyBodyCapForTesting(size_t bytes);

// An object size from a reply (Content-Length, a listed Size): the decimal
// number, or -1 when the text is not one in [0, kMaxObjectSize].
int64_t ParseObjectSize(const std::string& text);

// The first value of the header `name` (exact name), or null.
const std::string* FirstHeader(const HeaderMap& headers, const std::string& name);
// `out` becomes the first value of `name` when there is one.
void CopyHeader(const HeaderMap& headers, const std::string& name, std::string& out);

// Lower-cases header names and strips one leading "x-amz-".
HeaderMap cleanHeaderPrefix(const HeaderMap& header);

}  // namespace zek

namespace zek {

// An in-memory request body holding an XML document (rewindable by the
// request loop); the V2 form also gives the Base64 MD5 of the document.
Body ConvertRequestToIoReader(const std::string& document);
std::pair<Body, std::string> ConvertRequestToIoReaderV2(const std::string& document);

}  // namespace zek
