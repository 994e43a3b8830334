// Fixed tables and small encoding, digest and time helpers of the v2 line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "assist/timeutil.h"

namespace wire {

// Lower-case request headers that the header filter keeps unchanged.
bool IsAllowedRequestHeader(std::string_view lowerName);
// Lower-case query parameter names that belong to the canonical resource.
bool IsSignedSubResource(std::string_view lowerName);
// The part of that table the v3 line signs too.
bool IsCommonSignedSubResource(std::string_view lowerName);
size_t AllowedRequestHeaderCount();
size_t SignedSubResourceCount();

// Content type by the key's extension (the text after its last ".", or the
// whole key); found is false when the table has no row.
std::pair<std::string, bool> GetContentType(std::string_view key);
size_t ContentTypeCount();

// Query escaping: unreserved characters stay, a space becomes "+", every
// other byte %XX. With `cjkOnly`, only the characters U+4E00..U+9FA5 are
// escaped (invalid UTF-8 is read as U+FFFD) and everything else stays.
std::string UrlEncode(std::string_view text, bool cjkOnly);
// A header value as printable ASCII: every byte outside 0x20..0x7E becomes
// %XX (so UTF-8 text goes out as its percent-encoded bytes); the rest stays.
std::string EncodeHeaderValue(std::string_view text);
// The dotted-quad IPv4 form.
bool IsIP(std::string_view text);
// Text for an XML request document: markup characters, CR, LF and TAB as
// references.
std::string XmlTranscoding(std::string_view text);

std::string FormatUtcToRfc1123(assist::TimePoint t);
std::string FormatUtcNow(std::string_view layout);
int64_t GetCurrentTimestamp();  // milliseconds since the epoch
// Reads an IMF-fixdate text ("Sun, 06 Nov 1994 08:49:37 GMT").
bool ParseRfc1123(std::string_view text, int64_t* unixSeconds);

std::string Md5(std::string_view bytes);
std::string Base64Md5(std::string_view bytes);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Sha256Hash(std::string_view bytes);
std::string Hex(std::string_view bytes);
std::string HexSha256(std::string_view bytes);

}  // namespace wire
