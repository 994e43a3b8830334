// The console of the commands: one write per line on standard output, the
// "Error:" and "Warn:" lines and the log line of a failed request. The texts
// are built by the engine's builders (engine/console.h); this is where they
// are printed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "assist/log.h"
#include "engine/console.h"

namespace command {

// Writes `text` to standard output in one piece (retrying short writes).
void writeStdout(std::string_view text);

// One console line. With no values the format is printed unchanged (a "%"
// stays); with values it is a printf-style format whose values are escaped
// (consoleSprintf).
template <size_t N>
void printf(const char (&format)[N]) {
  writeStdout(std::string(format) + "\n");
}
inline void printf(std::string_view format) {
  writeStdout(std::string(format) + "\n");
}
template <size_t N, class A0, class... A>
void printf(const char (&format)[N], const A0& a0, const A&... args) {
  writeStdout(engine::consoleSprintf(std::string(format) + "\n", a0, args...));
}
template <class A0, class... A>
void printf(std::string_view format, const A0& a0, const A&... args) {
  writeStdout(engine::consoleSprintf(std::string(format) + "\n", a0, args...));
}

// "Error: ..." for an error (engine::errorLineText); nothing for no error
// and for SkipError.
void printError(const assist::Error& err);
// "Warn: ..." with the error's text.
void printWarn(const assist::Error& err);

// doLogError, then the text on the console (consoleLineText); returns the
// request id.
std::string logError(const assist::Error& err, assist::Level level, const std::string& message);

}  // namespace command
