// Standard Base64 (RFC 4648 alphabet, "=" padding required) for the stored
// credential texts.
//
// The decoder is strict about the alphabet and the padding: a missing or
// misplaced "=", a character outside the alphabet or anything after the
// padding fails with "illegal base64 data at input byte N", N being the
// index of the offending input byte. Line breaks ("\r", "\n") are skipped,
// as the usual decoders of this format do.
#pragma once

#include <string>
#include <string_view>

#include "assist/error.h"

namespace encrypt {

std::string Base64Encode(std::string_view bytes);
assist::Result<std::string> Base64Decode(std::string_view text);

}  // namespace encrypt
