// Line reading, file finders and the readers of report and list files.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/io.h"

namespace assist {

// A buffered reader over a byte source. One reader per source: it may hold
// bytes that the source already handed out (so a prompt keeps one reader
// for standard input for the whole run).
class LineReader {
 public:
  explicit LineReader(ByteReader& source, size_t bufferSize = 4096);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without "\n" or "\r\n", however long. A last line without
  // a line end is returned like any other; after it comes EOFError. Any
  // other read error is returned and a line of which only a part was read is
  // dropped.
  Result<std::string> ReadLine();

 private:
  // Refills the buffer; 0 at the end of the source.
  Result<size_t> Fill();

  ByteReader& source_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Free-function form of LineReader::ReadLine.
inline Result<std::string> ReadLine(LineReader& reader) {
  return reader.ReadLine();
}

// The files (every entry that is not a folder by its own status; links
// count as files) of the tree at `root` whose path matches `expression`
// somewhere, in scan order (see ScanTree in files.h). The first status or
// listing error, the root's included, is returned with no list.
Result<std::vector<std::string>> FindFilesV2(const std::string& root, const RE2& expression);

// Reads the file line by line, each trimmed; blank lines are skipped. For a
// line that `expression` matches, `callback` gets the whole match and the
// sub-matches (empty for a group that took no part). Stops before a line
// when `stop` holds 1. Only the open error is returned.
Error FindMatches(const std::string& path, const RE2& expression,
                  const std::function<void(const std::vector<std::string>&)>& callback,
                  const std::atomic<int32_t>& stop);

// The trimmed, non-empty lines of a file in file order; only the open error
// is returned (a later read error just ends the list).
Result<std::vector<std::string>> ReadContentLineByFileUrl(const std::string& path);

}  // namespace assist
