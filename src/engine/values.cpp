#include "engine/values.h"

#include <chrono>
#include <string>

#include "assist/digest.h"
#include "assist/log.h"
#include "assist/text.h"

namespace engine {

std::string normalizeBytes(int64_t count, bool humanReadable) {
  if (humanReadable) return assist::normalizeBytes(count, "B");
  return count <= 0 ? "0B" : std::to_string(count) + "B";
}

assist::Result<std::string> md5File(const std::string& path) {
  assist::DoLog(assist::Level::INFO, "Start to calculate md5 for [%s]", path);
  const auto start = std::chrono::steady_clock::now();
  auto digest = assist::Md5File(path);
  const int64_t cost =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  assist::DoLog(assist::Level::INFO, "End to calculate md5 for [%s], cost [%d] ms", path, cost);
  return digest;
}

}  // namespace engine
