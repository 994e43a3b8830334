/*
 * Passes each read down a chain: the cap trims the request, the inner reader fills the buffer, the
 * MD5 takes in what arrived, and the booking adds its size to the global counters and the bar.
 * Hash and booking use the count the inner reader returned, so a short read is booked at its real
 * size. The state of a reader has no lock, so calls on one reader must not overlap.
 */
#include "progress/reader.h"

#include <algorithm>

#include "assist/base64.h"
#include "progress/context.h"

namespace progress {

using assist::Error;
using assist::Result;
using assist::UnsupportResetError;

Result<size_t> ReaderWrapper::Read(char* buffer, size_t size) {
  if (TotalCount == 0) return size_t{0};
  if (TotalCount < 0) return Reader->Read(buffer, size);
  int64_t left = TotalCount - ReadedCount;
  // With a cap of 10 and 8 bytes delivered, left is 2 and a request for 4096 shrinks to 2. Once
  // those arrive, the next call ends here without touching the inner reader.
  if (left <= 0) return size_t{0};
  // Never pull more than the cap from the inner reader: a stream keeps the
  // bytes after the cap for whoever reads it next.
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), left));
  auto n = Reader->Read(buffer, size);
  if (n.ok()) ReadedCount += static_cast<int64_t>(*n);
  return n;
}

CheckSumReader::CheckSumReader(std::shared_ptr<assist::ByteReader> reader, int64_t totalCount, bool md5)
    : ReaderWrapper(std::move(reader), totalCount) {
  if (md5) md5Hash_ = std::make_unique<assist::Md5Hasher>();
}

Result<size_t> CheckSumReader::readAndHash(char* buffer, size_t size) {
  auto n = ReaderWrapper::Read(buffer, size);
  if (md5Hash_ && n.ok() && *n > 0) md5Hash_->Write(buffer, *n);
  return n;
}

Result<size_t> CheckSumReader::Read(char* buffer, size_t size) {
  return readAndHash(buffer, size);
}

std::string CheckSumReader::sum() {
  if (!md5Hash_) return "";
  // A raw MD5 digest is 16 bytes, so an empty checksum_ can stand for "not computed yet".
  if (checksum_.empty()) checksum_ = md5Hash_->Sum();
  return checksum_;
}

std::string CheckSumReader::HexMd5() {
  return md5Hash_ ? assist::Hex(sum()) : "";
}

std::string CheckSumReader::Base64Md5() {
  return md5Hash_ ? assist::Base64Encode(sum()) : "";
}

void CheckSumReader::restartChecksum() {
  if (md5Hash_) md5Hash_->Reset();
  checksum_.clear();
}

Result<size_t> SingleProgressReader::Read(char* buffer, size_t size) {
  auto n = readAndHash(buffer, size);
  if (n.ok() && *n > 0) {
    auto count = static_cast<int64_t>(*n);
    AddEffectiveStream(count);
    AddFinishedStream(count);
    counted_ += count;
    if (BarCh) BarCh->Send64(count);
  }
  return n;
}

Error SingleProgressReaderV2::Reset() {
  auto* inner = dynamic_cast<assist::Rewindable*>(Reader.get());
  if (!inner) return UnsupportResetError;
  // A failed inner rewind returns before anything is undone, so the hash, the counters and the bar
  // still match the bytes delivered.
  if (Error err = inner->Reset()) return err;
  restartChecksum();
  // Takes back exactly what Read booked: after 300 bytes the bar gets -300 and both counters drop
  // by 300, so a second pass is not counted twice.
  if (counted_ > 0) {
    if (BarCh) BarCh->Send64(-counted_);
    AddEffectiveStream(-counted_);
    AddFinishedStream(-counted_);
  }
  counted_ = 0;
  // Otherwise the second pass would find the cap already used up and end early.
  ReadedCount = 0;
  return Error();
}

std::shared_ptr<SingleProgressReader> NewSingleProgressReader(std::shared_ptr<assist::ByteReader> reader,
                                                              int64_t totalCount, bool md5,
                                                              std::shared_ptr<SingleBarChan> bar) {
  return std::make_shared<SingleProgressReader>(std::move(reader), totalCount, md5, std::move(bar));
}

std::shared_ptr<SingleProgressReaderV2> NewSingleProgressReaderV2(std::shared_ptr<assist::ByteReader> reader,
                                                                  int64_t totalCount, bool md5,
                                                                  std::shared_ptr<SingleBarChan> bar) {
  return std::make_shared<SingleProgressReaderV2>(std::move(reader), totalCount, md5, std::move(bar));
}

}  // namespace progress
