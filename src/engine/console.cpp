#include "engine/console.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "assist/utf8.h"

namespace engine {

using assist::Error;

using assist::ServiceErrorDetail;

namespace {

void appendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// The one walk of the console escapes. A byte that is no part of a valid
// UTF-8 sequence (a lone 0x9b opens a control sequence on 8-bit terminals)
// is always written "\xHH": no text form can stand for it. `controls`
// writes the controls, C0, DEL and U+0080-U+009F; a valid character beyond
// them is kept.
template <class Controls>
std::string escapeForConsole(std::string_view text, const Controls& controls) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    const int32_t rune = c < 0x80 ? c : assist::DecodeRune(text, i, len);
    if (rune < 0) {
      appendHexEscape(out, c);
    } else if (rune < 0x20 || (rune >= 0x7f && rune <= 0x9f)) {
      controls(out, text.substr(i, len), rune);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string escapeConsoleText(std::string_view text) {
  // U+0080-U+009F are the 8-bit controls (U+009B opens a sequence as ESC [
  // does on some terminals): both bytes are escaped.
  return escapeForConsole(text, [](std::string& out, std::string_view bytes, int32_t) {
    for (const char b : bytes) appendHexEscape(out, static_cast<unsigned char>(b));
  });
}

std::string escapeConsoleJson(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  return escapeForConsole(json, [](std::string& out, std::string_view bytes, int32_t rune) {
    if (rune < 0x20) {
      out.append(bytes);  // the layout between tokens; never raw inside a valid string
      return;
    }
    out += "\\u00";
    out += kHex[rune >> 4];
    out += kHex[rune & 0xf];
  });
}

std::vector<assist::FmtArg> escapeConsoleArgs(std::vector<assist::FmtArg> args) {
  return assist::MapTextArgs(std::move(args), escapeConsoleText);
}

std::string consoleLineText(std::string_view text) {
  const size_t layout = std::min(text.find_first_not_of('\n'), text.size());
  return std::string(text.substr(0, layout)) + escapeConsoleText(text.substr(layout));
}

std::string cleanServiceMessage(const std::string& message) {
  static const RE2 kWords("(?i:(aws|amz|amazon))");
  std::string cleaned = message;
  RE2::GlobalReplace(&cleaned, kWords, "");
  return cleaned;
}

ErrorInfo getErrorInfo(const Error& err) {
  ErrorInfo info;
  if (!err) return info;
  if (const auto* service = err.As<ServiceErrorDetail>()) {
    info.status = service->status();
    info.code = service->code();
    info.message = service->message();
    info.requestId = service->requestId();
  } else if (const auto* wrapped = err.As<ErrorWrapper>()) {
    info.message = wrapped->Text();
    info.requestId = wrapped->requestId;
  } else {
    info.message = err.Text();
  }
  return info;
}

std::string errorLineText(const Error& err) {
  if (!err || err.Is(SkipError)) return std::string();
  if (const auto* service = err.As<ServiceErrorDetail>()) {
    return consoleSprintf("Error: Status [%d], error code [%s], error message [%s], request id [%s]",
                          service->status(), service->code(), cleanServiceMessage(service->message()),
                          service->requestId());
  }
  return consoleSprintf("Error: %s", err.Text());
}

std::pair<std::string, std::string> doLogError(const Error& err, assist::Level level,
                                               const std::string& message) {
  std::string requestId;
  std::string text = message;
  if (err) {
    if (const auto* service = err.As<ServiceErrorDetail>()) {
      text += assist::Sprintf(", status [%d], error code [%s], error message [%s], request id [%s]",
                              service->status(), service->code(), cleanServiceMessage(service->message()),
                              service->requestId());
      requestId = service->requestId();
    } else {
      text += assist::Sprintf(", error [%s]", err.Text());
    }
  }
  assist::DoLog(level, "%s", text);
  return {requestId, text};
}

}  // namespace engine
