/*
 * Turns raw bytes, text and times into the forms HTTP and XML use, and parses them back. The
 * digest helpers return raw bytes that a caller can pass to Hex or Base64 for printing. Text bound
 * for XML passes one UTF-8 scanner, which also serves plain validation. Parsers report refusal by
 * returning false, and what the output pointer then holds differs: UrlDecode leaves partly decoded
 * text, ParseInt may leave a rejected number, the others leave it untouched. The only mutable
 * shared state is the clock skew, an atomic added to the system time.
 */
#include "util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

namespace zekemu {

std::string Md5Raw(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  // The length is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 8 + 1. The resize to n drops that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  // EVP_DecodeBlock tolerates white space around the text, so the alphabet is checked first.
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  std::string buf(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes and returns a multiple of three, so those bytes
  // are cut here: "TQ==" gives n = 3 and pad = 2, leaving one byte.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  buf.resize(n - pad);
  *out = std::move(buf);
  return true;
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char shifted right would index before the digit table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UrlDecode(std::string_view in, std::string* out, bool plusIsSpace) {
  // Cleared before the input is read, so `in` must not be a view of *out.
  out->clear();
  out->reserve(in.size());
  bool ok = true;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
      // A bad or cut-off escape keeps its "%" and decoding resumes at the very next character, so
      // "%4" comes out unchanged and "%%41" becomes "%A", both with a false result.
      if (hi < 0 || lo < 0) {
        ok = false;
        out->push_back(c);
        continue;
      }
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return ok;
}

// For callers that accept malformed escapes: the verdict of UrlDecode is dropped and the text kept
// as far as it decoded.
std::string UrlDecodeLoose(std::string_view in, bool plusIsSpace) {
  std::string out;
  UrlDecode(in, &out, plusIsSpace);
  return out;
}

std::string UrlEncode(std::string_view in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() * 3);
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t Utf8Sequence(std::string_view s, size_t i) {
  // `i` must be below s.size(), as the lead byte is read unchecked. The lead byte fixes the length
  // and, for some values, a narrower range for the second byte: E0 80 80 is refused because 80 is
  // below A0. C0 and C1 have no branch, since they could only start overlong forms.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, or a sequence cut off by the end of the text
  // would be read past it.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8Text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Sequence(s, i);
    // NUL is well-formed UTF-8, so it needs its own test. After a bad byte the scan moves on by
    // just one, so E2 82 41 yields two replacement characters and then "A".
    if (n == 0 || s[i] == '\0') {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string XmlEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Going byte by byte is enough: the bytes of a multi-byte sequence are all 0x80 or above and
  // cannot match a case. Text that is already escaped is escaped again, "&amp;" becoming
  // "&amp;amp;".
  for (char c : Utf8Text(in)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: the subtraction would otherwise wrap around and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

namespace {
// Atomic, so one thread can set the skew while others read the time.
std::atomic<int64_t> clockSkew{0};
}  // namespace

int64_t NowSeconds() {
  return static_cast<int64_t>(::time(nullptr)) + clockSkew.load();
}
void SetClockSkew(int64_t seconds) {
  clockSkew = seconds;
}
int64_t ClockSkew() {
  return clockSkew.load();
}

// Indexed by tm_wday and tm_mon, which count from Sunday and January as 0, so the order is fixed.
// The names do not depend on the locale.
static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string HttpDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string IsoDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  // Times are whole seconds, so the fraction is a constant.
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view text, int64_t* t) {
  std::string s = Trim(text);
  // Each form with what may follow it: a zone (IMF-fixdate, RFC 850) or nothing (asctime).
  static const struct {
    const char* format;
    bool zone;
  } forms[] = {
      {"%a, %d %b %Y %H:%M:%S", true}, {"%A, %d-%b-%y %H:%M:%S", true}, {"%a %b %e %H:%M:%S %Y", false}};
  for (const auto& form : forms) {
    struct tm tm;
    // Zeroed for each form, because a failed attempt may have filled some fields already.
    memset(&tm, 0, sizeof tm);
    const char* end = strptime(s.c_str(), form.format, &tm);
    if (end == nullptr) continue;
    int64_t offset = 0;
    if (form.zone) {
      if (*end != ' ') continue;
      std::string_view zone(end + 1);
      bool numeric = zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
                     std::all_of(zone.begin() + 1, zone.end(),
                                 [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (numeric) {
        int hh = (zone[1] - '0') * 10 + (zone[2] - '0'), mm = (zone[3] - '0') * 10 + (zone[4] - '0');
        if (hh > 23 || mm > 59) continue;
        // The offset is what the zone is ahead of UTC and is subtracted below: "+0130" gives 5400,
        // so 10:00:00 +0130 becomes 08:30:00 UTC.
        offset = (zone[0] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
      } else if (zone != "GMT" && zone != "UTC") {
        continue;
      }
    } else if (*end != '\0') {
      continue;
    }
    *t = static_cast<int64_t>(timegm(&tm)) - offset;
    return true;
  }
  return false;
}

bool ParseIsoDate(std::string_view text, int64_t* t) {
  std::string s(text);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return false;
  int64_t v = static_cast<int64_t>(timegm(&tm));
  // Fractional seconds are skipped, not rounded.
  if (*end == '.')
    for (++end; std::isdigit(static_cast<unsigned char>(*end));) ++end;
  if (*end == '+' || *end == '-') {
    int sign = *end == '+' ? 1 : -1;
    int hh = 0, mm = 0;
    // Minutes are optional: "+02" converts one field, leaves mm at 0 and subtracts 7200 seconds. A
    // time with no zone at all is taken as UTC.
    if (sscanf(end + 1, "%d:%d", &hh, &mm) < 1) return false;
    v -= sign * (hh * 3600 + mm * 60);
  } else if (*end != 'Z' && *end != '\0') {
    return false;
  }
  *t = v;
  return true;
}

// The result has two digits per random byte, so 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes));
  return Hex(buf);
}

bool ParseInt(std::string_view s, int64_t* v) {
  if (s.empty()) return false;
  // from_chars accepts no leading blank or "+", and reports overflow through ec. The pointer test
  // refuses trailing text, but "12x" and "-5" have by then stored 12 and -5, so *v counts only
  // when the result is true.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size() && *v >= 0;
}

}  // namespace zekemu
