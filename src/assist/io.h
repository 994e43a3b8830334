// Byte sources and sinks shared by the readers, writers and digests of the
// program, and the errors of the operating system.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"

namespace assist {

// The end of a byte source, as ReadLine reports it.
inline const Error EOFError = Error::New("EOF");

// A source of bytes. Read fills at most `size` bytes of `buffer` and returns
// their count; 0 with no error means the source has ended.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// A source that can start over: Reset makes it deliver the same bytes again
// from its beginning (an error means it cannot). Request bodies that are sent
// again after a failed attempt implement it.
class Rewindable {
 public:
  virtual ~Rewindable() = default;
  virtual Error Reset() = 0;
};

// The refusal of a reader that cannot start over; one object for every
// reader of the program, compared by identity.
inline const Error UnsupportResetError = Error::New("UnsupportResetError");

// A sink of bytes. Write takes all `size` bytes or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Error Write(const char* data, size_t size) = 0;
  Error Write(std::string_view data) { return Write(data.data(), data.size()); }
};

// A sink that accepts every byte, discards it and never fails: the output of
// the option sets (so that option parsing never prints on its own) and the
// sink of downloads whose bytes are only verified.
class NilWriter : public ByteWriter {
 public:
  using ByteWriter::Write;
  Error Write(const char*, size_t) override { return {}; }
};

// An error of a system call: "<op> <path>: <system text>", or the system
// text alone when op and path are empty.
class OsError : public ErrorDetail {
 public:
  OsError(std::string op, std::string path, int code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int code_;
};

Error MakeOsError(const std::string& op, const std::string& path, int code);
// The system error number of an OsError, 0 for any other error.
int ErrnoOf(const Error& err);
// Whether the error says that a file or folder does not exist.
bool IsNotExist(const Error& err);

// Reads from a file descriptor that it does not own (retries on EINTR).
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  int fd_;
  std::string name_;
};

// Writes to a file descriptor that it does not own; every byte or an error.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  using ByteWriter::Write;
  Error Write(const char* data, size_t size) override;

 private:
  int fd_;
  std::string name_;
};

// Writes all bytes to `fd`, retrying short writes and EINTR.
Error WriteAll(int fd, const char* data, size_t size, const std::string& name);

// Reads from an in-memory text.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Collects everything written into a text.
class StringWriter : public ByteWriter {
 public:
  using ByteWriter::Write;
  Error Write(const char* data, size_t size) override {
    text_.append(data, size);
    return Error();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A source that copies whatever it reads into further sinks, in order.
class MultiWritersReader : public ByteReader {
 public:
  MultiWritersReader(std::shared_ptr<ByteReader> source, std::vector<ByteWriter*> sinks)
      : reader(std::move(source)), writers(std::move(sinks)) {}
  // One read of the inner source; the bytes read go to every present sink
  // (their results are not looked at); the inner count and error come back
  // unchanged.
  Result<size_t> Read(char* buffer, size_t size) override;

  std::shared_ptr<ByteReader> reader;
  std::vector<ByteWriter*> writers;  // not owned; null entries are skipped
};

// The reader itself when `writers` is empty, else a MultiWritersReader over
// the reader and a copy of the list (null entries included).
std::shared_ptr<ByteReader> Wrap(std::shared_ptr<ByteReader> reader, const std::vector<ByteWriter*>& writers);

}  // namespace assist
