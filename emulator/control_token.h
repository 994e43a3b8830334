// The control path's token: a secret made at start and written where only
// the emulator's own account can read it, so that a request carrying it
// proves its sender can read that file. Any local account can reach a
// loopback port; not every one can read a file of mode 0600.
#pragma once

#include <string>
#include <string_view>

namespace zekemu {

// The request header that carries the token.
inline constexpr const char* kControlTokenHeader = "x-zekemu-control-token";

// 32 bytes from the OpenSSL generator, in hex; empty when it has none.
std::string MakeControlToken();

// Writes `token` and a line feed to `path`, mode 0600: a new file opened
// with O_EXCL|O_NOFOLLOW beside it, synced, then renamed over `path`, so
// that a link or a file someone else placed there is replaced, never
// written through. False with a message on failure (nothing left behind).
bool WriteControlToken(const std::string& path, const std::string& token, std::string* error);

// Whether `sent` is the token, in time that does not depend on where they
// differ.
bool ControlTokenMatches(std::string_view sent, std::string_view token);

}  // namespace zekemu
