// Rewindable buffered readers: a request body that the storage client can
// send again after a failed attempt.
//
// A Reader puts a buffer in front of a byte source and remembers where the
// body began (`markOffset`). Reset brings it back there: by seeking the
// source when it can seek, else by rewinding it when it is itself
// rewindable; the buffer is then replaced, so nothing read before the rewind
// is delivered again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/io.h"

namespace repeatable {

// A source that can move its read position to an absolute offset.
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual assist::Error Seek(int64_t offset) = 0;
};

// A local file read from a movable position: of a descriptor it owns, or of
// one it shares with others that read the same open file.
class File : public assist::ByteReader, public Seeker {
 public:
  // One positioned read of the descriptor, as pread(2): a count, or -1 with
  // errno set.
  using ReadAt = std::function<ssize_t(int fd, char* buffer, size_t size, int64_t offset)>;

  // Opens `path` for reading, positioned at `offset`; reads are pread(2).
  static assist::Result<std::shared_ptr<File>> Open(const std::string& path, int64_t offset = 0);
  // Takes `fd`, a descriptor of `path` open for reading, positioned at
  // `offset`; reads go through `readAt` (the caller's calls on its files),
  // and the descriptor is closed with the File.
  static std::shared_ptr<File> Adopt(int fd, std::string path, int64_t offset, ReadAt readAt);
  // Reads `fd`, which the File never closes, as Adopt does. The descriptor
  // stays open at least as long as `keeper` (when given), so that readers of
  // one open file need no descriptor each; without one, the caller keeps it
  // open as long as the File.
  static std::shared_ptr<File> Share(int fd, std::string path, int64_t offset, ReadAt readAt,
                                     std::shared_ptr<const void> keeper = nullptr);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  assist::Result<size_t> Read(char* buffer, size_t size) override;
  assist::Error Seek(int64_t offset) override;
  int64_t position() const { return position_; }

 private:
  File(int fd, std::string path, int64_t offset, ReadAt readAt, bool owned,
       std::shared_ptr<const void> keeper)
      : fd_(fd),
        owned_(owned),
        keeper_(std::move(keeper)),
        path_(std::move(path)),
        position_(offset),
        readAt_(std::move(readAt)) {}
  int fd_;
  bool owned_;
  std::shared_ptr<const void> keeper_;
  std::string path_;
  int64_t position_;
  ReadAt readAt_;
};

// A buffer in front of a source; one read of the source fills it, or a read
// at least as large as the buffer goes straight to the caller.
class BufferedReader : public assist::ByteReader {
 public:
  BufferedReader(std::shared_ptr<assist::ByteReader> source, size_t size);
  assist::Result<size_t> Read(char* buffer, size_t size) override;
  size_t size() const { return buffer_.size(); }
  size_t buffered() const { return end_ - begin_; }

 private:
  std::shared_ptr<assist::ByteReader> source_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The smallest buffer a Reader uses.
inline constexpr int kMinBufferSize = 16;

class Reader : public assist::ByteReader, public assist::Rewindable {
 public:
  Reader(std::shared_ptr<assist::ByteReader> fd, int bufferSize, int64_t markOffset);
  // One read through the buffer.
  assist::Result<size_t> Read(char* buffer, size_t size) override;
  // Seek to markOffset, or rewind the source; UnsupportResetError when it
  // can do neither. On success the buffer starts empty; on failure the old
  // one stays.
  assist::Error Reset() override;

  int64_t markOffset() const { return markOffset_; }
  int bufferSize() const { return bufferSize_; }
  // The buffer in use (the source itself when it was a large enough buffer).
  const std::shared_ptr<assist::ByteReader>& buffered() const { return reader_; }

 protected:
  std::shared_ptr<assist::ByteReader> fd_;
  std::shared_ptr<assist::ByteReader> reader_;
  int64_t markOffset_;
  int bufferSize_;
};

// A Reader whose reads turn an exception into an error: an assist::Error as
// itself, anything else as "Unexpect error, please collect the logs and
// contact our support, <value>".
class ReaderV2 : public Reader {
 public:
  using Reader::Reader;
  assist::Result<size_t> Read(char* buffer, size_t size) override;
};

// A Reader (or, with `faultTolerant`, a ReaderV2) over `reader`. A negative
// markOffset is taken as 0; the buffer holds max(bufferSize, 16) bytes, and a
// source that already is a buffer of at least bufferSize bytes is used as is.
std::shared_ptr<Reader> NewReaderSize(std::shared_ptr<assist::ByteReader> reader, int bufferSize,
                                      int64_t markOffset, bool faultTolerant);

}  // namespace repeatable
