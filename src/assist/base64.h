// Standard Base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "assist/error.h"

namespace assist {

std::string Base64Encode(std::string_view bytes);
// Strict decoding: padding is required; line feeds and carriage returns are
// skipped. A bad input gives "illegal base64 data at input byte N" with N the
// offset of the fault in `text`.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace assist
