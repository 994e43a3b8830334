// The console lines and error texts of the engine and the commands: one
// write per line, the "Error:" and "Warn:" lines and the log line of a
// failed request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "assist/error.h"
#include "assist/gofmt.h"
#include "assist/log.h"
#include "engine/error_info.h"
#include "engine/errors.h"

namespace command {

// Writes `text` to standard output in one piece (retrying short writes).
void writeStdout(std::string_view text);

// One console line. With no values the format is printed unchanged (a "%"
// stays); with values it is a printf-style format.
template <size_t N>
void printf(const char (&format)[N]) {
  writeStdout(std::string(format) + "\n");
}
inline void printf(std::string_view format) {
  writeStdout(std::string(format) + "\n");
}
template <size_t N, class A0, class... A>
void printf(const char (&format)[N], const A0& a0, const A&... args) {
  writeStdout(assist::Sprintf(std::string(format) + "\n", a0, args...));
}
template <class A0, class... A>
void printf(std::string_view format, const A0& a0, const A&... args) {
  writeStdout(assist::Sprintf(std::string(format) + "\n", a0, args...));
}

// "Error: ..." for an error (a service error with its status, code, cleaned
// message and request id); nothing for no error and for SkipError.
void printError(const Error& err);
// "Warn: ..." with the error's text.
void printWarn(const Error& err);

ErrorInfo getErrorInfo(const Error& err);
// How a client line reads its errors (getErrorInfo, getErrorInfoNew).
using ErrorInfoFunc = ErrorInfo (*)(const Error& err);

// Removes the words aws, amz and amazon, in any case, from a service message.
std::string cleanServiceMessage(const std::string& message);

// Writes `message` with the error's details to the tool log at `level`;
// returns the request id of a service error and the text logged.
std::pair<std::string, std::string> doLogError(const Error& err, assist::Level level,
                                               const std::string& message);
// doLogError, then the text on the console; returns the request id.
std::string logError(const Error& err, assist::Level level, const std::string& message);

}  // namespace command
