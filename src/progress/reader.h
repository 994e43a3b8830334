// Readers that count the bytes they deliver: a byte cap, an optional MD5 of
// what passed, and the booking of every read into the global counters and a
// bar. One read costs the inner read, the MD5 update when asked for, two
// atomic adds and one bar send: no lock, no allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assist/digest.h"
#include "assist/error.h"
#include "assist/io.h"
#include "progress/bar_handle.h"

namespace progress {

// Delivers at most TotalCount bytes of the inner reader (a negative total
// means no limit; 0 delivers nothing).
class ReaderWrapper : public assist::ByteReader {
 public:
  ReaderWrapper(std::shared_ptr<assist::ByteReader> reader, int64_t totalCount)
      : Reader(std::move(reader)), TotalCount(totalCount) {}
  assist::Result<size_t> Read(char* buffer, size_t size) override;

  std::shared_ptr<assist::ByteReader> Reader;
  int64_t TotalCount;
  int64_t ReadedCount = 0;  // kept only while TotalCount is above 0
};

// A ReaderWrapper that feeds what it delivers into an MD5 when asked to.
class CheckSumReader : public ReaderWrapper {
 public:
  CheckSumReader(std::shared_ptr<assist::ByteReader> reader, int64_t totalCount, bool md5);
  assist::Result<size_t> Read(char* buffer, size_t size) override;
  // The MD5 of the bytes delivered so far, as lower-case hex or standard
  // Base64 (computed once, then kept until a rewind); empty without an MD5.
  std::string HexMd5();
  std::string Base64Md5();

 protected:
  assist::Result<size_t> readAndHash(char* buffer, size_t size);
  void restartChecksum();

 private:
  std::string sum();
  std::string checksum_;  // raw digest once computed
  std::unique_ptr<assist::Md5Hasher> md5Hash_;
};

// A CheckSumReader that books every delivered byte into effectiveStream and
// finishedStream and sends it to the bar (when there is one).
class SingleProgressReader : public CheckSumReader {
 public:
  SingleProgressReader(std::shared_ptr<assist::ByteReader> reader, int64_t totalCount, bool md5,
                       std::shared_ptr<SingleBarChan> bar)
      : CheckSumReader(std::move(reader), totalCount, md5), BarCh(std::move(bar)) {}
  assist::Result<size_t> Read(char* buffer, size_t size) override;

  std::shared_ptr<SingleBarChan> BarCh;

 protected:
  int64_t counted_ = 0;  // bytes booked since the last rewind
};

// A SingleProgressReader that can rewind when its inner reader can. Reset
// rewinds the inner reader first; then it takes the bytes booked by this body
// back out of the counters and the bar, and starts the count and the MD5 over.
class SingleProgressReaderV2 : public SingleProgressReader, public assist::Rewindable {
 public:
  using SingleProgressReader::SingleProgressReader;
  assist::Error Reset() override;
};

std::shared_ptr<SingleProgressReader> NewSingleProgressReader(std::shared_ptr<assist::ByteReader> reader,
                                                              int64_t totalCount, bool md5,
                                                              std::shared_ptr<SingleBarChan> bar);
std::shared_ptr<SingleProgressReaderV2> NewSingleProgressReaderV2(std::shared_ptr<assist::ByteReader> reader,
                                                                  int64_t totalCount, bool md5,
                                                                  std::shared_ptr<SingleBarChan> bar);

}  // namespace progress
