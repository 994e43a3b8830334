/*
 * Formats byte counts and computes MD5 digests of local files. Both digest functions hand their
 * read loop to one timing wrapper and read through a pooled buffer, so memory use does not grow
 * with the file. They differ in the source: one opens a path and reads it in sequence, the other
 * reads a descriptor the caller already holds, at explicit offsets.
 */
#include "engine/values.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/log.h"
#include "assist/text.h"

namespace engine {

std::string normalizeBytes(int64_t count, bool humanReadable) {
  if (humanReadable) return assist::normalizeBytes(count, "B");
  return count <= 0 ? "0B" : std::to_string(count) + "B";
}

namespace {

// `digest` timed in the tool log, as the MD5 of `name`.
assist::Result<std::string> timedMd5(const std::string& name,
                                     const std::function<assist::Result<std::string>()>& digest) {
  assist::DoLog(assist::Level::INFO, "Start to calculate md5 for [%s]", name);
  // A steady clock keeps the cost right when the system time is changed meanwhile. The end line is
  // logged for a failed digest too.
  const auto start = std::chrono::steady_clock::now();
  auto sum = digest();
  const int64_t cost =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  assist::DoLog(assist::Level::INFO, "End to calculate md5 for [%s], cost [%d] ms", name, cost);
  return sum;
}

}  // namespace

assist::Result<std::string> md5File(LocalFiles& files, const std::string& path) {
  return timedMd5(path, [&]() -> assist::Result<std::string> {
    auto file = openFile(files, path, O_RDONLY, 0);
    if (!file.ok()) return file.error();
    assist::Md5Hasher hasher;
    auto buffer = assist::ByteArrayPool::Get();
    for (;;) {
      auto n = readSome(files, file->fd(), buffer.data(), buffer.size(), path);
      if (!n.ok()) return n.error();
      // Zero bytes read is the end of the file; an empty file thus gives the MD5 of no bytes, not
      // an error.
      if (*n == 0) return hasher.Sum();
      (void)hasher.Write(buffer.data(), *n);
    }
  });
}

assist::Result<std::string> md5Descriptor(LocalFiles& files, int fd, const std::string& name) {
  return timedMd5(name, [&]() -> assist::Result<std::string> {
    assist::Md5Hasher hasher;
    auto buffer = assist::ByteArrayPool::Get();
    for (int64_t at = 0;;) {
      const ssize_t n = files.readAt(fd, buffer.data(), buffer.size(), at);
      // An interrupted read is repeated at the same offset, since `at` has not moved.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return assist::MakeOsError("read", name, errno);
      if (n == 0) return hasher.Sum();
      (void)hasher.Write(buffer.data(), static_cast<size_t>(n));
      // Advances by what was really read: after 4096 bytes at offset 0 the next read starts at
      // 4096, even if the buffer is larger.
      at += n;
    }
  });
}

}  // namespace engine
