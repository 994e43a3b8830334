// Turning replies into output records or service errors, and the small
// request-body helpers shared by the operations.
#pragma once

#include <memory>
#include <string>

#include "assist/error.h"
#include "assist/io.h"
#include "wire/reply.h"
#include "wire/types.h"

namespace zek {

// Fills `out` from a successful reply: status, request id and the cleaned
// headers, then the body. A record that takes the stream (GetObjectOutput)
// gets it unread; for every other record the whole body is read, decoded
// (as an XML document when `xmlResult`, else kept raw) and closed. A read or
// decode failure is a ZekError with status 0 and the failure's text.
assist::Error ParseResponseToBaseModel(wire::HttpResponse& resp, wire::IOutput& out, bool xmlResult);

// The error of a failed reply: a ZekError filled from the status, the
// headers and the XML error document (when there is one). Reads and closes
// the body. Always returns a failure.
assist::Error ParseResponseToZekError(wire::HttpResponse& resp);

// Lower-cases header names and strips one leading "x-amz-".
wire::HeaderMap cleanHeaderPrefix(const wire::HeaderMap& header);

}  // namespace zek

namespace zek {

// An in-memory request body holding an XML document (rewindable by the
// request loop); the V2 form also gives the Base64 MD5 of the document.
wire::Body ConvertRequestToIoReader(const std::string& document);
std::pair<wire::Body, std::string> ConvertRequestToIoReaderV2(const std::string& document);

}  // namespace zek
