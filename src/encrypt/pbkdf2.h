// PBKDF2 with HMAC-SHA256, its output blocks computed side by side.
//
// The stored credentials use a long derived key (many 32-byte blocks, each
// costing the full iteration count), and every run derives one per
// credential before it can talk to the service. The blocks of PBKDF2 are
// independent of each other, so they are spread over threads: the bytes are
// exactly those of the sequential function, the wall time is a fraction.
#pragma once

#include <string>

#include "assist/error.h"

namespace encrypt {

// PBKDF2-HMAC-SHA256 of `password` and `salt` with `iterations` rounds,
// `length` bytes long. Fails only when the crypto library does.
assist::Result<std::string> Pbkdf2HmacSha256(const std::string& password, const std::string& salt,
                                             int iterations, size_t length);

}  // namespace encrypt
