// MD5 and CRC-64 digests of files and byte strings, hexadecimal text and the
// hash computations that serve as byte sinks.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "assist/error.h"
#include "assist/io.h"

namespace assist {

// A hash computation fed as a byte sink; Sum gives the digest of the bytes
// written so far without ending the computation.
class HashWriter : public ByteWriter {
 public:
  using ByteWriter::Write;
  virtual std::string Sum() const = 0;  // raw digest bytes
  virtual void Reset() = 0;
};

// Incremental MD5 (RFC 1321).
class Md5Hasher : public HashWriter {
 public:
  Md5Hasher();
  ~Md5Hasher() override;
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;
  using HashWriter::Write;
  Error Write(const char* data, size_t size) override;
  std::string Sum() const override;  // 16 bytes
  void Reset() override;

 private:
  EVP_MD_CTX* ctx_;
};

// Incremental CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones initial
// value and final exclusive-or).
class Crc64Hasher : public HashWriter {
 public:
  using HashWriter::Write;
  Error Write(const char* data, size_t size) override;
  std::string Sum() const override;  // 8 bytes, most significant first
  void Reset() override { crc_ = 0; }
  uint64_t Value() const { return crc_; }

 private:
  uint64_t crc_ = 0;
};

// CRC-64/XZ of `size` bytes continuing from `crc` (0 to start).
uint64_t Crc64Update(uint64_t crc, const void* data, size_t size);

// The MD5 (16 raw bytes) and CRC-64 of a whole file, read through the shared
// buffer pool; the open error or a read error comes back with no digest.
Result<std::string> Md5File(const std::string& path);
Result<uint64_t> Crc64File(const std::string& path);

std::string Md5(std::string_view bytes);     // 16 raw bytes
std::string HexMd5(std::string_view bytes);  // 32 lower-case hex characters
std::string Hex(std::string_view bytes);     // two lower-case hex characters a byte

// The hex digest of `sink` when it is a hash computation, else empty.
std::string GetHexMd5(const ByteWriter* sink);

}  // namespace assist
