// Console, prompt and error helpers shared by the commands.
//
// Console output goes to standard output, one write per call, each call
// ending with a line end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "assist/error.h"
#include "assist/gofmt.h"
#include "assist/log.h"
#include "command/errors.h"
#include "command/interface.h"
#include "engine/error_info.h"

namespace i18n {
class PrinterWrapper;
}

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

// Prints the prompt as one line and reads one line from standard input,
// without its line end. The end of the input is an error. Prompts of all
// threads are serialised: a question and its answer always belong together.
assist::Result<std::string> getUserInput(const std::string& prompt);
// Like getUserInput, with the terminal's echo off while the answer is typed.
assist::Result<std::string> getSecretInput(const std::string& prompt);
// A yes/no question: an empty line or y/Y (blanks around allowed) confirms;
// anything else, and the end of the input, declines.
bool confirm(const std::string& prompt);

// Writes `message` with the error's details to the tool log at `level`;
// returns the request id of a service error and the text logged.
std::pair<std::string, std::string> doLogError(const Error& err, assist::Level level,
                                               const std::string& message);
// doLogError, then the text on the console; returns the request id.
std::string logError(const Error& err, assist::Level level, const std::string& message);

// "ERROR", "WARN", "INFO", "DEBUG" (trimmed, exact case); anything else is OFF.
assist::Level transLogLevel(const std::string& name);

// One entry of a help page's option list: the option, then its translated
// text on the next line, then an empty line.
void printOptionEntry(const i18n::PrinterWrapper& printer, const std::string& option,
                      const std::string& text);

// Whether the switch `name` of a feature map is on (a missing one is off).
bool switchOn(const FeatureMap& globals, const std::string& name);
// The syntax-line options of the shared switches that are on: the key
// options with refreshAKSK, -payer with payer.
std::string commonSyntaxTail(const FeatureMap& globals);

// Help entries of the shared options, shown only when their switch is on.
void commandCommonHelp(const i18n::PrinterWrapper& printer, const FeatureMap& globals);
void commandRequestPayerHelp(const i18n::PrinterWrapper& printer, const FeatureMap& globals);

}  // namespace command
