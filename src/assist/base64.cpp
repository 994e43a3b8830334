/*
 * Converts bytes to padded Base64 text and back. Both directions share kAlphabet: the encoder
 * indexes it, and the decoder uses an inverse table built from it at compile time. Base64Decode
 * calls DecodeQuantum repeatedly, which advances a shared read position and appends up to three
 * bytes per call, until a call reports the end or an error. On an error the partly built output is
 * dropped.
 */
#include "assist/base64.h"

#include <array>
#include <cstdint>

#include "assist/gofmt.h"

namespace assist {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value 0xff marks characters outside the alphabet; it cannot clash with a real value, since
// those end at 63.
constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = 0xff;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error Corrupt(size_t offset) {
  return Error::New(Sprintf("illegal base64 data at input byte %d", static_cast<int64_t>(offset)));
}

bool IsNewline(char c) {
  return c == '\n' || c == '\r';
}

// Decodes one quantum of up to four characters starting at `si`, appending
// to `out`; `si` moves past what was read. Sets `done` at the end of input.
Error DecodeQuantum(std::string_view src, size_t& si, std::string& out, bool& done) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  Error trailing;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return Error();
      }
      // The offset is that of the unfinished group's first character: "TWF" stops at si 3 with j 3
      // and reports byte 0.
      return Corrupt(si - j);
    }
    const char in = src[si++];
    const uint8_t value = kDecodeMap[static_cast<unsigned char>(in)];
    if (value != 0xff) {
      dbuf[j] = value;
      continue;
    }
    if (IsNewline(in)) {
      // A newline takes no slot. At j 0 the unsigned index wraps, and the loop's ++j brings it
      // back to 0.
      --j;
      continue;
    }
    if (in != '=') return Corrupt(si - 1);
    // Padding: it ends the input.
    if (j < 2) return Corrupt(si - 1);
    // Two data characters need two "=" signs, with newlines allowed between them; three need just
    // one.
    if (j == 2) {
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Corrupt(src.size());
      if (src[si] != '=') return Corrupt(si - 1);
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) trailing = Corrupt(si);
    dlen = j;
    done = true;
    break;
  }
  const uint32_t val =
      (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
  // A group with dlen characters carries dlen - 1 bytes: "TQ==" leaves dlen at 2 and yields the
  // single byte "M".
  out.append(bytes, dlen - 1);
  return trailing;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One left-over byte gives two characters and "==", two give three and "=". For "M" (0x4d) the
  // indices are 19 and 16, so "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  bool done = false;
  while (!done && si < text.size()) {
    if (Error err = DecodeQuantum(text, si, out, done)) return err;
  }
  return out;
}

}  // namespace assist
