// The texts of console lines of the engine and the commands: escaped values,
// the "Error:" line and the log line of a failed request. The engine builds
// them and hands them to its host (engine/host.h); printing them is the
// commands' (command/console.h).
//
// The terminal is a reader too: keys, paths and server texts may hold any
// byte, and a raw ESC, BEL, CR or line break could clear the screen, retitle
// the window or fake a line. So every value filled into a console line has
// its control bytes and the bytes that are no UTF-8 escaped in the form of
// the report and log lines (escapeConsoleText); printable text, valid UTF-8
// included, stays as it is.
// A text printed without values is taken as it is: help pages and texts
// that are several lines on purpose go that way, and a name in them must be
// escaped where it enters (consoleSprintf, consoleLineText).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/gofmt.h"
#include "assist/log.h"
#include "engine/error_info.h"
#include "engine/errors.h"

namespace engine {

// `text` with each control byte (0x00-0x1f, 0x7f), each UTF-8 encoded
// 8-bit control (U+0080-U+009F, both bytes) and each byte that is no part of
// a valid UTF-8 sequence (a lone 0x80-0xff, an overlong form, a surrogate, a
// sequence cut short) written as "\xHH" (two lower-case hex digits), as in
// the report and log lines. Unlike there, a backslash stays as it is: a
// console line is never read back, so a name without such bytes prints
// exactly as it is, and a text its producer has escaped already keeps its
// form.
std::string escapeConsoleText(std::string_view text);
// A JSON text as the console shows it, by the same walk: DEL and U+0080-
// U+009F as the JSON escapes "\u007f", "\u0080".."\u009f" (the value stays
// the same), a byte that is no part of a valid UTF-8 sequence as "\xHH"
// (JSON has no escape for a byte), every other byte as it is: the other
// controls cannot stand raw inside a valid text, so they are its layout.
std::string escapeConsoleJson(std::string_view json);
// The values of a console line with their texts escaped (errors become their
// escaped text, lists keep their form with escaped items).
std::vector<assist::FmtArg> escapeConsoleArgs(std::vector<assist::FmtArg> args);

// A printf-style format filled with values whose texts are escaped: for
// console text built beforehand, such as a prompt.
template <class... A>
std::string consoleSprintf(std::string_view format, const A&... args) {
  return assist::SprintfArgs(format, escapeConsoleArgs(std::vector<assist::FmtArg>{assist::FmtArg(args)...}));
}
// A question to the user (a yes/no prompt, an answer asked for): a
// printf-style format filled with escaped values, as every console line is.
// It has no other way in, so no question can carry a raw name: the format
// is a text of the program's own (a std::string does not convert to it),
// and without values only a literal is taken, printed as it stands. An
// empty question is never asked.
class Question {
 public:
  Question() = default;
  template <size_t N>
  explicit Question(const char (&text)[N]) : text_(text) {}
  template <class A0, class... A>
  Question(const char* format, const A0& a0, const A&... args) : text_(consoleSprintf(format, a0, args...)) {}

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A line built beforehand from names (it is logged as well, say) made fit
// for the console: the line ends it starts with are its layout and stay,
// the rest is escaped.
std::string consoleLineText(std::string_view text);

// The "Error: ..." line of an error (a service error with its status, code,
// cleaned message and request id), values escaped; "" for no error and for
// SkipError.
std::string errorLineText(const assist::Error& err);

ErrorInfo getErrorInfo(const assist::Error& err);
// How a client line reads its errors (getErrorInfo, getErrorInfoNew).
using ErrorInfoFunc = ErrorInfo (*)(const assist::Error& err);

// Removes the words aws, amz and amazon, in any case, from a service message.
std::string cleanServiceMessage(const std::string& message);

// Writes `message` with the error's details to the tool log at `level`;
// returns the request id of a service error and the text logged.
std::pair<std::string, std::string> doLogError(const assist::Error& err, assist::Level level,
                                               const std::string& message);

}  // namespace engine
