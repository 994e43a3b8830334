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
#include "command/console.h"
#include "command/interface.h"
#include "engine/console.h"
#include "engine/error_info.h"
#include "engine/errors.h"

namespace command {

class PrinterWrapper;

// Prints the question as one line and reads one line from standard input,
// without its line end. The end of the input is an error. Questions of all
// threads are serialised: a question and its answer always belong together.
// A question is built as every console line is (engine::Question): its
// values are escaped, so a name never reaches the terminal raw.
assist::Result<std::string> getUserInput(const engine::Question& question);
// Like getUserInput, with the terminal's echo off while the answer is typed.
assist::Result<std::string> getSecretInput(const engine::Question& question);
// A yes/no question: an empty line or y/Y (blanks around allowed) confirms;
// anything else, and the end of the input, declines.
bool confirm(const engine::Question& question);
// confirm(Question(format, values...)): a literal, or a printf-style format
// whose values are escaped.
template <size_t N>
bool confirm(const char (&text)[N]) {
  return confirm(engine::Question(text));
}
template <class A0, class... A>
bool confirm(const char* format, const A0& a0, const A&... args) {
  return confirm(engine::Question(format, a0, args...));
}

// "ERROR", "WARN", "INFO", "DEBUG" (trimmed, exact case); anything else is OFF.
assist::Level transLogLevel(const std::string& name);

// One entry of a help page's option list: the option, then its translated
// text on the next line, then an empty line.
void printOptionEntry(const PrinterWrapper& printer, const std::string& option, const std::string& text);

// Whether the switch `name` of a feature map is on (a missing one is off).
bool switchOn(const FeatureMap& globals, const std::string& name);
// The syntax-line options of the shared switches that are on: the key
// options with refreshAKSK, -payer with payer.
std::string commonSyntaxTail(const FeatureMap& globals);

// Help entries of the shared options, shown only when their switch is on.
void commandCommonHelp(const PrinterWrapper& printer, const FeatureMap& globals);
void commandRequestPayerHelp(const PrinterWrapper& printer, const FeatureMap& globals);

}  // namespace command
