// What a piece of test code printed on standard output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace testsupport {

// What `f` printed on standard output.
template <class F>
std::string Captured(F&& f) {
  testing::internal::CaptureStdout();
  std::forward<F>(f)();
  return testing::internal::GetCapturedStdout();
}

}  // namespace testsupport
