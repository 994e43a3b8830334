#include "engine/console.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

namespace engine {

using assist::Error;

using assist::ServiceErrorDetail;

std::string escapeConsoleText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080-U+009F: the 8-bit controls (U+009B opens a sequence as ESC [
      // does on some terminals).
      escape(c);
      escape(next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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
