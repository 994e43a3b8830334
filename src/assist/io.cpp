/*
 * Puts the read and write system calls and in-memory text behind the byte source and sink
 * interfaces. Failed calls carry the operation, name and errno value in an OsError, from which
 * ErrnoOf and IsNotExist recover the number. A MultiWritersReader sits on another reader and
 * passes on what each read delivers.
 */
#include "assist/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace assist {

std::string OsError::Text() const {
  std::string text = std::strerror(code_);
  if (op_.empty() && path_.empty()) return text;
  if (path_.empty()) return op_ + ": " + text;
  return op_ + " " + path_ + ": " + text;
}

Error MakeOsError(const std::string& op, const std::string& path, int code) {
  return Error(std::make_shared<OsError>(op, path, code));
}

int ErrnoOf(const Error& err) {
  const auto* os = err.As<OsError>();
  return os ? os->code() : 0;
}

bool IsNotExist(const Error& err) {
  return ErrnoOf(err) == ENOENT;
}

Result<size_t> FdReader::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return MakeOsError("read", name_, errno);
  }
}

Error WriteAll(int fd, const char* data, size_t size, const std::string& name) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeOsError("write", name, errno);
    }
    // A zero count brings neither progress nor an errno value, so it is reported as EIO instead of
    // looping forever.
    if (n == 0) return MakeOsError("write", name, EIO);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

Error FdWriter::Write(const char* data, size_t size) {
  return WriteAll(fd_, data, size, name_);
}

Result<size_t> StringReader::Read(char* buffer, size_t size) {
  // At the end the difference is 0, which signals the end of the source: 10 bytes read through a
  // 4-byte buffer come as 4, 4, 2, then 0.
  const size_t n = std::min(size, text_.size() - pos_);
  std::memcpy(buffer, text_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> MultiWritersReader::Read(char* buffer, size_t size) {
  auto r = reader->Read(buffer, size);
  if (r.ok() && *r > 0) {
    for (ByteWriter* w : writers) {
      if (w != nullptr) (void)w->Write(buffer, *r);
    }
  }
  return r;
}

std::shared_ptr<ByteReader> Wrap(std::shared_ptr<ByteReader> reader,
                                 const std::vector<ByteWriter*>& writers) {
  if (writers.empty()) return reader;
  return std::make_shared<MultiWritersReader>(std::move(reader), writers);
}

}  // namespace assist
