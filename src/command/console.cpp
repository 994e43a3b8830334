/*
 * Puts finished console text on standard output through one function that holds a lock for the
 * whole write, so lines printed by concurrent threads do not mix.
 */
#include "command/console.h"

#include <unistd.h>

#include <iostream>
#include <mutex>

#include "assist/io.h"

namespace command {

using assist::Error;

void writeStdout(std::string_view text) {
  static std::mutex writeMutex;
  std::lock_guard<std::mutex> lock(writeMutex);
  // Text still buffered in std::cout goes out first; the write below bypasses that buffer and
  // would overtake it.
  std::cout.flush();
  // Console write errors are ignored.
  (void)assist::WriteAll(STDOUT_FILENO, text.data(), text.size(), "stdout");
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
