#include "command/console.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>

namespace command {

void writeStdout(std::string_view text) {
  static std::mutex writeMutex;
  std::lock_guard<std::mutex> lock(writeMutex);
  std::cout.flush();
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(1, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // console write errors are ignored
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void printError(const Error& err) {
  const std::string text = engine::errorLineText(err);
  if (!text.empty()) writeStdout(text + "\n");
}

void printWarn(const Error& err) {
  printf("Warn: %s", err.Text());
}

std::string logError(const Error& err, assist::Level level, const std::string& message) {
  auto [requestId, text] = engine::doLogError(err, level, message);
  printf(std::string_view(engine::consoleLineText(text)));
  return requestId;
}

}  // namespace command
