#include "engine/values.h"

#include <fcntl.h>

#include <chrono>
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

assist::Result<std::string> md5File(LocalFiles& files, const std::string& path) {
  assist::DoLog(assist::Level::INFO, "Start to calculate md5 for [%s]", path);
  const auto start = std::chrono::steady_clock::now();
  auto digest = [&]() -> assist::Result<std::string> {
    auto file = openFile(files, path, O_RDONLY, 0);
    if (!file.ok()) return file.error();
    assist::Md5Hasher hasher;
    auto buffer = assist::ByteArrayPool::Get();
    for (;;) {
      auto n = readSome(files, file->fd(), buffer.data(), buffer.size(), path);
      if (!n.ok()) return n.error();
      if (*n == 0) return hasher.Sum();
      (void)hasher.Write(buffer.data(), *n);
    }
  }();
  const int64_t cost =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  assist::DoLog(assist::Level::INFO, "End to calculate md5 for [%s], cost [%d] ms", path, cost);
  return digest;
}

}  // namespace engine
