// Small helpers of the emulator: digests, encodings, dates, XML text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zekemu {

std::string Md5Raw(std::string_view data);                          // 16 bytes
std::string HmacSha1(std::string_view key, std::string_view data);  // 20 bytes
std::string Base64(std::string_view bytes);
// Decodes standard Base64; returns false on malformed input.
bool Base64Decode(std::string_view text, std::string* out);
std::string Hex(std::string_view bytes);  // lower case

// Percent-decoding. With `plusIsSpace` a "+" becomes a blank (form encoding).
// Returns false on a malformed escape (the text is then decoded as far as possible).
bool UrlDecode(std::string_view in, std::string* out, bool plusIsSpace);
std::string UrlDecodeLoose(std::string_view in, bool plusIsSpace);
// Query-component escaping: everything but A-Z a-z 0-9 - _ . ~ as %XX.
std::string UrlEncode(std::string_view in);

std::string XmlEscape(std::string_view in);

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s);
// The text with every byte that is not part of well-formed UTF-8, and every
// NUL, replaced by U+FFFD: what an XML document may hold.
std::string Utf8Text(std::string_view s);

std::string ToLower(std::string_view s);
std::string Trim(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool IEquals(std::string_view a, std::string_view b);

// Times are seconds since the epoch, UTC. The server's clock is the system
// clock shifted by the clock skew (zero unless a test asks otherwise), so a
// test can put the server ahead of or behind its clients.
int64_t NowSeconds();
void SetClockSkew(int64_t seconds);
int64_t ClockSkew();
std::string HttpDate(int64_t t);  // Sun, 06 Nov 1994 08:49:37 GMT
std::string IsoDate(int64_t t);   // 1994-11-06T08:49:37.000Z
// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime);
// the first may also carry "UTC" or a numeric zone ("+0000") as RFC 2822
// dates do. The whole text must parse.
bool ParseHttpDate(std::string_view text, int64_t* t);
bool ParseIsoDate(std::string_view text, int64_t* t);  // RFC 3339 / ISO 8601, Z or offset

std::string RandomHex(size_t bytes);

// Parses a decimal non-negative integer; false when not a number.
bool ParseInt(std::string_view s, int64_t* v);

}  // namespace zekemu
