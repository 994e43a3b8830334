#include "encrypt/base64.h"

#include <array>
#include <cstdint>

#include "assist/gofmt.h"

namespace encrypt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 64; i++) map[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

assist::Error Corrupt(size_t index) {
  return assist::Error::New(assist::Sprintf("illegal base64 data at input byte %d", index));
}

bool IsNewline(char c) {
  return c == '\n' || c == '\r';
}

// Decodes one quantum of up to four characters starting at `si`, appending
// its bytes to `out`. Returns the index after the quantum; sets `done` once
// padding (or the end of the input) has been reached.
assist::Error DecodeQuantum(std::string_view src, size_t& si, std::string& out, bool& done) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  for (size_t j = 0; j < 4;) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return {};
      }
      // Padding is required: a quantum cut short is an error at its start.
      return Corrupt(si - j);
    }
    char in = src[si];
    si++;
    uint8_t v = kDecodeMap[static_cast<uint8_t>(in)];
    if (v != kInvalid) {
      dbuf[j++] = v;
      continue;
    }
    if (IsNewline(in)) continue;
    if (in != kPad) return Corrupt(si - 1);
    // Padding: only after two or three characters of the quantum.
    if (j < 2) return Corrupt(si - 1);
    if (j == 2) {
      // A second "=" must follow.
      while (si < src.size() && IsNewline(src[si])) si++;
      if (si == src.size()) return Corrupt(src.size());
      if (src[si] != kPad) return Corrupt(si - 1);
      si++;
    }
    while (si < src.size() && IsNewline(src[si])) si++;
    if (si < src.size()) return Corrupt(si);  // data after the padding
    dlen = j;
    done = true;
    break;
  }
  uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  out.push_back(static_cast<char>(val >> 16));
  if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
  if (dlen == 4) out.push_back(static_cast<char>(val));
  return {};
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : kPad);
    out.push_back(kPad);
  }
  return out;
}

assist::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  bool done = false;
  while (!done && si <= text.size()) {
    if (auto err = DecodeQuantum(text, si, out, done)) return err;
  }
  return out;
}

}  // namespace encrypt
