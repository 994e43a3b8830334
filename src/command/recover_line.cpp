// The lines of a failed report as a re-run reads them back.
#include "command/recover_line.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "assist/log.h"

namespace command {

namespace {

// The tail of an item line, the fixed form after its names:
//   (cost [-?\d+]|n/a), (status [-?\d+]|n/a), (error code [.*]|n/a),
//   error message [.*], (request id [.*]|n/a)
// found at every ", " of a line in one pass over it (a line may be a
// hostile key of megabytes: no test of one place may read to its end).
class TailScanner {
 public:
  explicit TailScanner(std::string_view text) : text_(text) {
    const size_t n = text.size();
    // No ".*" of the form spans a line break.
    const size_t nl = text.rfind('\n');
    from_ = nl == std::string_view::npos ? 0 : nl + 1;
    // The last place the final field may start: "], " before it.
    const auto closedBefore = [&](size_t at) { return at >= 3 && text.substr(at - 3, 3) == "], "; };
    if (n >= 3 && text.substr(n - 3) == "n/a" && closedBefore(n - 3)) lastEnd_ = n - 3;
    if (lastEnd_ == std::string_view::npos && n >= 13 && text.back() == ']') {
      for (size_t at = text.rfind("request id [", n - 13); at != std::string_view::npos;
           at = at == 0 ? std::string_view::npos : text.rfind("request id [", at - 1)) {
        if (closedBefore(at)) {
          lastEnd_ = at;
          break;
        }
      }
    }
    // Where "error message [" follows "], " (after an error code).
    for (size_t at = text.find("], error message ["); at != std::string_view::npos;
         at = text.find("], error message [", at + 1)) {
      messages_.push_back(at + 3);
    }
  }

  // Whether the text from `at` on is a whole tail.
  bool tailAt(size_t at) const {
    if (at < from_ || lastEnd_ == std::string_view::npos) return false;
    size_t pos = at;
    if (!number(&pos, "cost [") || !comma(&pos) || !number(&pos, "status [") || !comma(&pos)) return false;
    size_t message = std::string_view::npos;
    if (text_.substr(pos).starts_with("n/a, error message [")) {
      message = pos + 5;
    } else if (text_.substr(pos).starts_with("error code [")) {
      // The first message after the shortest error code leaves the most room.
      const auto it = std::lower_bound(messages_.begin(), messages_.end(), pos + 15);
      if (it != messages_.end()) message = *it;
    }
    // The message's "]" closes at the latest before the final field.
    return message != std::string_view::npos && message + 15 + 3 <= lastEnd_;
  }

 private:
  // "n/a" or "<label>-?\d+]" at *pos, moved past it.
  bool number(size_t* pos, std::string_view label) const {
    std::string_view rest = text_.substr(*pos);
    if (rest.starts_with("n/a")) {
      *pos += 3;
      return true;
    }
    if (!rest.starts_with(label)) return false;
    size_t i = *pos + label.size();
    if (i < text_.size() && text_[i] == '-') ++i;
    const size_t digits = i;
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
    if (i == digits || i >= text_.size() || text_[i] != ']') return false;
    *pos = i + 1;
    return true;
  }
  bool comma(size_t* pos) const {
    if (!text_.substr(*pos).starts_with(", ")) return false;
    *pos += 2;
    return true;
  }

  std::string_view text_;
  size_t from_ = 0;
  size_t lastEnd_ = std::string_view::npos;
  std::vector<size_t> messages_;
};

// The parts of an item line: its size text, the rest after it, and where
// the rest splits into "<src> --> <dst>, <tail>".
struct LineParts {
  RecoverLine::Shape shape = RecoverLine::Shape::kOther;
  bool sized = false;  // a ", " ends the size text
  std::string size;
  std::string rest;
  size_t lastTail = std::string::npos;  // the ", " before the last whole tail
  size_t srcEnd = 0, dstEnd = 0;
};

LineParts splitLine(const std::string& line) {
  LineParts out;
  // "<UTC stamp>Z <size>, <src> --> <dst>, <tail>"
  const size_t space = line.find(' ');
  if (space == std::string::npos || space == 0 || line[space - 1] != 'Z') return out;
  const std::string_view body = std::string_view(line).substr(space + 1);
  if (body.find(" --> ") == std::string_view::npos || body.starts_with("[")) return out;
  out.shape = RecoverLine::Shape::kAmbiguous;
  const size_t sizeEnd = body.find(", ");
  if (sizeEnd == std::string_view::npos) return out;
  out.sized = true;
  out.size = std::string(body.substr(0, sizeEnd));
  out.rest = std::string(body.substr(sizeEnd + 2));
  const std::string& rest = out.rest;
  // An item is a split "<src> --> <dst>, <tail>" of the rest; it must be the
  // only one. With the first arrow at a, a split exists for every tail
  // after a + 5; a second arrow before the one such tail is a second split.
  const size_t first = rest.find(" --> ");
  if (first == std::string::npos) return out;
  const TailScanner scanner(rest);
  size_t tailsAfter = 0, tail = 0;
  for (size_t comma = rest.find(", "); comma != std::string::npos; comma = rest.find(", ", comma + 1)) {
    if (!scanner.tailAt(comma + 2)) continue;
    out.lastTail = comma;
    if (comma >= first + 5) {
      ++tailsAfter;
      tail = comma;
    }
  }
  if (tailsAfter != 1) return out;
  const size_t second = rest.find(" --> ", first + 1);
  if (second != std::string::npos && second + 5 <= tail) return out;
  if (first == 0 || tail == first + 5) return out;
  out.shape = RecoverLine::Shape::kItem;
  out.srcEnd = first;
  out.dstEnd = tail;
  return out;
}

}  // namespace

std::string escapeControls(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += assist::EscapeRecordText(std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  return out;
}

bool isFailedReportName(const std::string& name, const std::string& taskId) {
  static const RE2 pattern(R"((?:cp|sync|mv)_failed_report_[0-9]{14}_(.+)\.txt)");
  re2::StringPiece id;
  return !taskId.empty() && RE2::FullMatch(name, pattern, &id) && id == taskId;
}

RecoverLine parseFailedReportLine(const std::string& line) {
  const LineParts parts = splitLine(line);
  RecoverLine out;
  out.shape = parts.shape;
  if (parts.shape != RecoverLine::Shape::kItem) return out;
  out.srcText = parts.rest.substr(0, parts.srcEnd);
  out.dstText = parts.rest.substr(parts.srcEnd + 5, parts.dstEnd - parts.srcEnd - 5);
  out.src = assist::UnescapeRecordText(out.srcText);
  out.dst = assist::UnescapeRecordText(out.dstText);
  return out;
}

std::string carriedOverText(const std::string& line, const std::string& why) {
  const LineParts parts = splitLine(line);
  const size_t space = line.find(' ');
  const std::string body = space == std::string::npos ? line : line.substr(space + 1);
  if (parts.shape == RecoverLine::Shape::kOther || !parts.sized) {
    return escapeControls(body);
  }
  const std::string names =
      parts.lastTail == std::string::npos ? parts.rest : parts.rest.substr(0, parts.lastTail);
  const std::string text =
      assist::Sprintf("%s, %s, n/a, n/a, n/a, error message [%s], n/a", escapeControls(parts.size),
                      escapeControls(names), assist::EscapeRecordText(why));
  // The new line must read as the old one did (never as an item with a
  // guessed name, never as no item); where it would not, the old one stays.
  const RecoverLine before = parseFailedReportLine(line);
  const RecoverLine after = parseFailedReportLine(line.substr(0, space + 1) + text);
  if (after.shape != before.shape || after.srcText != escapeControls(before.srcText) ||
      after.dstText != escapeControls(before.dstText)) {
    return escapeControls(body);
  }
  return text;
}

}  // namespace command
