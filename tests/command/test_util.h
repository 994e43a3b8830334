// Helpers shared by the command tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "command/config.h"

namespace command {

// Keeps the configuration map of the test and puts the old one back.
class ConfigGuard {
 public:
  ConfigGuard() : saved_(config()) {}
  ~ConfigGuard() { config() = saved_; }
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;

 private:
  ConfigMap saved_;
};

// What `f` printed on standard output.
template <class F>
std::string Captured(F&& f) {
  testing::internal::CaptureStdout();
  std::forward<F>(f)();
  return testing::internal::GetCapturedStdout();
}

}  // namespace command
