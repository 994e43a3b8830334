// UTF-8 decoding and encoding of single characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace assist {

// Decodes the character at `s[i]` and sets `len` to its length in bytes. A
// byte that does not start a valid sequence (overlong forms, surrogates and
// values above U+10FFFF included) gives -1 with `len` 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// The UTF-8 bytes of the character `r`.
std::string EncodeRune(int32_t r);

}  // namespace assist
