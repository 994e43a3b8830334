/*
 * Splits byte sources into lines and builds the file and line searches on top of that. LineReader
 * serves lines from a buffer that Fill replaces once it is used up, so begin_ to end_ marks the
 * bytes not yet handed out. The two functions that read a file wrap it in an FdReader and a
 * LineReader and loop until ReadLine gives an error, which is also how they learn of the end.
 * FindFilesV2 reads no file content; it filters the paths that ScanTree reports.
 */
#include "assist/finders.h"

#include <fcntl.h>

#include <cstring>

#include "assist/files.h"
#include "assist/text.h"

namespace assist {

// A size of 0 becomes 4096, because an empty buffer could take in nothing, and ReadLine treats a
// read of 0 bytes as the end of the source.
LineReader::LineReader(ByteReader& source, size_t bufferSize)
    : source_(source), buffer_(bufferSize ? bufferSize : 4096) {}

Result<size_t> LineReader::Fill() {
  begin_ = end_ = 0;
  auto n = source_.Read(buffer_.data(), buffer_.size());
  if (!n.ok()) return n.error();
  end_ = *n;
  return *n;
}

Result<std::string> LineReader::ReadLine() {
  std::string line;
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      auto n = Fill();
      if (!n.ok()) return n.error();  // a part read so far is dropped
      if (*n == 0) {
        if (!any) return EOFError;
        return line;  // a last line without a line end
      }
    }
    const char* start = buffer_.data() + begin_;
    const size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl != nullptr) {
      const size_t len = static_cast<const char*>(nl) - start;
      line.append(start, len);
      begin_ += len + 1;
      // Checked on the joined line, not on the buffer, so a "\r" that ended one buffer is still
      // removed when the "\n" opens the next.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!any) line.reserve(4096);
    line.append(start, avail);
    begin_ = end_;
    any = true;
  }
}

Result<std::vector<std::string>> FindFilesV2(const std::string& root, const RE2& expression) {
  std::vector<std::string> files;
  Error err =
      ScanTree(root, [&](const std::string& path, const struct stat* info, const Error& scanErr) -> Error {
        if (scanErr) return scanErr;
        if (!S_ISDIR(info->st_mode) && RE2::PartialMatch(path, expression)) files.push_back(path);
        return Error();
      });
  if (err) return err;
  return files;
}

Error FindMatches(const std::string& path, const RE2& expression,
                  const std::function<void(const std::vector<std::string>&)>& callback,
                  const std::atomic<int32_t>& stop) {
  auto file = OpenFile(path, O_RDONLY, 0);
  if (!file.ok()) return file.error();
  FdReader source(file->fd(), path);
  LineReader reader(source);
  const int groups = expression.NumberOfCapturingGroups();
  // Slot 0 takes the whole match and the others one group each, so two groups need three slots.
  // RE2 reports -1 groups for a pattern that did not compile.
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups < 0 ? 1 : groups + 1));
  for (;;) {
    if (stop.load() == 1) break;
    auto line = reader.ReadLine();
    if (!line.ok()) break;
    const std::string text = TrimSpace(*line);
    if (text.empty()) continue;
    if (!expression.Match(text, 0, text.size(), RE2::UNANCHORED, pieces.data(),
                          static_cast<int>(pieces.size()))) {
      continue;
    }
    // The pieces point into text, which dies with this pass of the loop, so the callback gets
    // copies.
    std::vector<std::string> match;
    match.reserve(pieces.size());
    for (const auto& piece : pieces)
      match.emplace_back(piece.data() ? std::string(piece.data(), piece.size()) : "");
    callback(match);
  }
  return Error();
}

Result<std::vector<std::string>> ReadContentLineByFileUrl(const std::string& path) {
  auto file = OpenFile(path, O_RDONLY, 0);
  if (!file.ok()) return file.error();
  FdReader source(file->fd(), path);
  LineReader reader(source);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) break;
    std::string text = TrimSpace(*line);
    if (!text.empty()) lines.push_back(std::move(text));
  }
  return lines;
}

}  // namespace assist
