// Header text shared by the signers and the attempt loop of both client
// lines: the filter, encoding, checks, signing lines and masked log text.
#pragma once

#include <string>
#include <string_view>

#include "assist/error.h"
#include "wire/types.h"

namespace wire {

// Percent-encodes every header value outside printable ASCII (once, before
// the first attempt).
void encodeHeaders(HeaderMap& headers);
// An error when a header name or value holds CR, LF or NUL: such a request
// is never sent.
assist::Error checkHeaderText(const HeaderMap& headers);
// The header lines of a V2 string to sign: Content-MD5, Content-Type and Date
// by value, then every header under `prefix` as "name:values" (values under
// `metaPrefix` trimmed), all in byte order of the lower-case names. Headers
// with a blank name are passed over.
std::string canonicalHeaderLines(const HeaderMap& headers, std::string_view prefix,
                                 std::string_view metaPrefix, bool dateFromAmzDate);
// `text` with every occurrence of `secret` replaced by "******" (unchanged
// for an empty secret), for logs.
std::string maskSecret(std::string text, const std::string& secret);
// Header map text for the debug log with every secret masked.
std::string maskedHeaderText(const HeaderMap& headers);
// Takes the entries named `lowerName` in any case out of the map; the first
// value of the first one found.
bool takeHeader(HeaderMap& headers, const std::string& lowerName, std::string* value);
// Whether an entry is named `lowerName` in any case.
bool hasHeader(const HeaderMap& headers, const std::string& lowerName);
// The security-token headers of either prefix (lower-case names).
bool isSecurityTokenName(const std::string& lowerName);

}  // namespace wire
