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

namespace i18n {
class PrinterWrapper;
}

namespace command {

// The engine's text builders are the commands' too; the printing is
// command/console.h.
using engine::consoleSprintf;
using engine::doLogError;
using engine::ErrorInfo;
using engine::ErrorInfoFunc;
using engine::getErrorInfo;

// Prints the prompt as one line and reads one line from standard input,
// without its line end. The end of the input is an error. Prompts of all
// threads are serialised: a question and its answer always belong together.
assist::Result<std::string> getUserInput(const std::string& prompt);
// Like getUserInput, with the terminal's echo off while the answer is typed.
assist::Result<std::string> getSecretInput(const std::string& prompt);
// A yes/no question: an empty line or y/Y (blanks around allowed) confirms;
// anything else, and the end of the input, declines.
bool confirm(const std::string& prompt);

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
