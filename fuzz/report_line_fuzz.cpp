// The lines of a failed report that `cp -recover` reads back: the split into
// source and destination, the item it names, and the report-name match.
#include "command/recover.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string line = in.rest();
  const command::RecoverLine parsed = command::parseFailedReportLine(line);
  if (parsed.shape == command::RecoverLine::Shape::kItem) {
    // Both sides come out of the line itself.
    if (line.find(parsed.src) == std::string::npos || line.find(parsed.dst) == std::string::npos) {
      fuzz::fail("item side not found in its line");
    }
    (void)command::analyseTask(parsed.src, parsed.dst);
  } else if (!parsed.src.empty() || !parsed.dst.empty()) {
    fuzz::fail("a line that is no item names a source or destination");
  }
  // The line as two halves of an item, and as a report name.
  const size_t cut = line.find(" --> ");
  if (cut != std::string::npos) (void)command::analyseTask(line.substr(0, cut), line.substr(cut + 5));
  (void)command::isFailedReportName(line, "task-1");
  return 0;
}
