/*
 * Carries reads from a positioned file or another byte source through a memory buffer to the
 * caller, and takes them back to a marked start on a rewind. A file keeps its own position and
 * hands it to each read, so with a positional readAt, handles sharing a descriptor do not move
 * each other. A rewind moves the source first and replaces the buffer only once that worked, since
 * the old buffer may hold bytes from another position.
 */
#include "repeatable/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace repeatable {

using assist::Error;
using assist::Result;
using assist::UnsupportResetError;

Result<std::shared_ptr<File>> File::Open(const std::string& path, int64_t offset) {
  int fd;
  do {
    // A signal can interrupt open before it yields a descriptor; only that failure is retried.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return assist::MakeOsError("open", path, errno);
  return Adopt(fd, path, offset,
               [](int f, char* buffer, size_t size, int64_t at) { return ::pread(f, buffer, size, at); });
}

std::shared_ptr<File> File::Adopt(int fd, std::string path, int64_t offset, ReadAt readAt) {
  return std::shared_ptr<File>(
      new File(fd, std::move(path), std::max<int64_t>(offset, 0), std::move(readAt), true, nullptr));
}

std::shared_ptr<File> File::Share(int fd, std::string path, int64_t offset, ReadAt readAt,
                                  std::shared_ptr<const void> keeper) {
  return std::shared_ptr<File>(new File(fd, std::move(path), std::max<int64_t>(offset, 0), std::move(readAt),
                                        false, std::move(keeper)));
}

File::~File() {
  if (owned_) ::close(fd_);
}

Result<size_t> File::Read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = readAt_(fd_, buffer, size, position_);
    if (n >= 0) {
      // Moves on by what was really read: 100 bytes out of a requested 4096 advance it by 100, and
      // at the end of the file it stays put.
      position_ += n;
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return assist::MakeOsError("read", path_, errno);
  }
}

Error File::Seek(int64_t offset) {
  if (offset < 0) return assist::MakeOsError("seek", path_, EINVAL);
  position_ = offset;
  return Error();
}

BufferedReader::BufferedReader(std::shared_ptr<assist::ByteReader> source, size_t size)
    : source_(std::move(source)), buffer_(size) {}

Result<size_t> BufferedReader::Read(char* buffer, size_t size) {
  if (size == 0) return size_t{0};
  if (begin_ == end_) {
    if (size >= buffer_.size()) return source_->Read(buffer, size);
    auto n = source_->Read(buffer_.data(), buffer_.size());
    begin_ = 0;
    // A failed fill leaves both ends at 0, so the buffer counts as empty and the next call asks
    // the source again.
    end_ = n.ok() ? *n : 0;
    if (!n.ok()) return n.error();
    if (end_ == 0) return size_t{0};
  }
  size_t n = std::min(size, end_ - begin_);
  std::memcpy(buffer, buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

namespace {

std::shared_ptr<assist::ByteReader> bufferFor(const std::shared_ptr<assist::ByteReader>& fd, int bufferSize) {
  // A negative bufferSize becomes a huge size_t here, so no existing buffer matches it and a new
  // one of 16 bytes is made.
  if (auto* b = dynamic_cast<BufferedReader*>(fd.get()); b && b->size() >= static_cast<size_t>(bufferSize)) {
    return fd;
  }
  return std::make_shared<BufferedReader>(fd, static_cast<size_t>(std::max(bufferSize, kMinBufferSize)));
}

}  // namespace

// Does not move the source: the first pass starts wherever it stands, and markOffset matters only
// to Reset.
Reader::Reader(std::shared_ptr<assist::ByteReader> fd, int bufferSize, int64_t markOffset)
    : fd_(std::move(fd)), markOffset_(std::max<int64_t>(markOffset, 0)), bufferSize_(bufferSize) {
  reader_ = bufferFor(fd_, bufferSize_);
}

Result<size_t> Reader::Read(char* buffer, size_t size) {
  return reader_->Read(buffer, size);
}

Error Reader::Reset() {
  Error err;
  // Seeking is tried first because it can reach markOffset; a Rewindable takes no offset and picks
  // its own starting point.
  if (auto* seeker = dynamic_cast<Seeker*>(fd_.get())) {
    err = seeker->Seek(markOffset_);
  } else if (auto* rewindable = dynamic_cast<assist::Rewindable*>(fd_.get())) {
    err = rewindable->Reset();
  } else {
    err = UnsupportResetError;
  }
  if (!err) reader_ = bufferFor(fd_, bufferSize_);
  return err;
}

Result<size_t> ReaderV2::Read(char* buffer, size_t size) {
  static const std::string kUnexpected = "Unexpect error, please collect the logs and contact our support, ";
  try {
    // Only exceptions are converted below; an error the source returns passes through unchanged.
    return Reader::Read(buffer, size);
  } catch (const Error& err) {
    return err;
  } catch (...) {
    return Error::New(kUnexpected + assist::ExceptionText(std::current_exception()));
  }
}

std::shared_ptr<Reader> NewReaderSize(std::shared_ptr<assist::ByteReader> reader, int bufferSize,
                                      int64_t markOffset, bool faultTolerant) {
  if (faultTolerant) return std::make_shared<ReaderV2>(std::move(reader), bufferSize, markOffset);
  return std::make_shared<Reader>(std::move(reader), bufferSize, markOffset);
}

}  // namespace repeatable
