// The lines of a failed report as a re-run reads them back: which of them
// name an item, the item's source and destination (taken from the fixed
// tail of the item line formats, so that a "," or " --> " inside a name
// never cuts it), and the line that carries an item over into the new
// report when it is not re-run. Names come back unescaped as the writer
// escaped them (assist::EscapeRecordArg); a line that does not split in
// exactly one way is ambiguous, never an item of guessed names.
#pragma once

#include <string>

namespace command {

// What one line of a failed report holds.
struct RecoverLine {
  enum class Shape {
    kOther,      // start, header, summary lines: no item
    kItem,       // one item: src and dst are set
    kAmbiguous,  // an item line that does not split in exactly one way
  };
  Shape shape = Shape::kOther;
  std::string src;  // unescaped, a version suffix included
  std::string dst;
  // The same as the line writes them (escaped): analyseTask reads these, as
  // only there a "?" of a name differs from the one of a version suffix.
  std::string srcText;
  std::string dstText;
};

// Reads one line of a failed report (with its time stamp). The source and
// destination are taken from the fixed tail of the item line formats, so a
// "," or " --> " inside a name never cuts it. Time linear in the line's
// length.
RecoverLine parseFailedReportLine(const std::string& line);

// The line that carries over an item line (with its time stamp) that is not
// re-run: its size and names with `why` as its error message in place of the
// old tail. Where its names cannot be told from the old tail well enough for
// the new line to read as the old one does (never as an item of guessed
// names), the old line is kept as it is (without its time stamp).
std::string carriedOverText(const std::string& line, const std::string& why);

// Whether `name` is the file name of a failed report of the task.
bool isFailedReportName(const std::string& name, const std::string& taskId);

// `text` with every control byte escaped as a report line escapes it, the
// escapes it holds kept: a control byte that a line of an older report held
// as it was stays within one line.
std::string escapeControls(const std::string& text);

}  // namespace command
