/*
 * Computes MD5 and CRC-64 digests, either in one call over a byte string or piece by piece through
 * hasher objects that act as byte sinks. The file functions stream a file through DigestFile into
 * a fresh hasher and take its result only when reading succeeded. OpenSSL does the MD5 work and
 * ISA-L the CRC. Failures inside MD5 setup or finishing are thrown, while file errors come back as
 * values.
 */
#include "assist/digest.h"

#include <fcntl.h>
#include <isa-l/crc64.h>

#include <stdexcept>

#include "assist/files.h"

namespace assist {

namespace {

// MD5 looked up once for the process: a lookup by every hasher costs more
// than hashing a small file.
const EVP_MD* md5Algorithm() {
  // The static is initialised once even when threads race here, and a failed lookup is remembered
  // as null, so later calls throw as well.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw std::runtime_error("MD5 is not available");
  return md;
}

}  // namespace

Md5Hasher::Md5Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Reset();
}

Md5Hasher::~Md5Hasher() {
  EVP_MD_CTX_free(ctx_);
}

void Md5Hasher::Reset() {
  if (EVP_DigestInit_ex(ctx_, md5Algorithm(), nullptr) != 1) throw std::runtime_error("MD5 is not available");
}

Error Md5Hasher::Write(const char* data, size_t size) {
  if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1) return Error::New("md5: update failed");
  return Error();
}

std::string Md5Hasher::Sum() const {
  // Finishing a digest ends its context, so a copy is finished and ctx_ can take further writes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, digest, &len) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::runtime_error("md5: digest failed");
  }
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

uint64_t Crc64Update(uint64_t crc, const void* data, size_t size) {
  // The library applies the inversions before and after the computation itself, so a result can be
  // passed back in as `crc` to continue.
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), size);
}

Error Crc64Hasher::Write(const char* data, size_t size) {
  crc_ = Crc64Update(crc_, data, size);
  return Error();
}

std::string Crc64Hasher::Sum() const {
  std::string out(8, '\0');
  // Byte 0 is shifted by 56 bits and byte 7 by 0, which puts the most significant byte first on
  // any machine.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((crc_ >> (56 - 8 * i)) & 0xff);
  return out;
}

namespace {

// Feeds the whole file to `sink`; bytes read are fed before a read error is
// looked at (the reader here gives either bytes or an error).
Error DigestFile(const std::string& path, HashWriter& sink) {
  auto file = OpenFile(path, O_RDONLY, 0);
  if (!file.ok()) return file.error();
  auto buffer = ByteArrayPool::Get();
  FdReader reader(file->fd(), path);
  for (;;) {
    auto n = reader.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return Error();
    (void)sink.Write(buffer.data(), *n);
  }
}

}  // namespace

Result<std::string> Md5File(const std::string& path) {
  Md5Hasher hasher;
  if (Error err = DigestFile(path, hasher)) return err;
  return hasher.Sum();
}

Result<uint64_t> Crc64File(const std::string& path) {
  Crc64Hasher hasher;
  if (Error err = DigestFile(path, hasher)) return err;
  return hasher.Value();
}

std::string Md5(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md5Algorithm(), nullptr) != 1) {
    throw std::runtime_error("md5: digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string HexMd5(std::string_view bytes) {
  return Hex(Md5(bytes));
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string GetHexMd5(const ByteWriter* sink) {
  // The cast gives null both for a null sink and for a sink that computes no hash, so both yield
  // the empty string.
  const auto* hash = dynamic_cast<const HashWriter*>(sink);
  return hash ? Hex(hash->Sum()) : std::string();
}

}  // namespace assist
