// What a piece of test code printed on standard output, and what it reads
// on standard input.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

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

// Standard input replaced by a pipe holding `text` for the life of the object.
class StdinFeed {
 public:
  explicit StdinFeed(const std::string& text) {
    int fds[2];
    EXPECT_EQ(0, ::pipe(fds));
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fds[1], text.data(), text.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~StdinFeed() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  StdinFeed(const StdinFeed&) = delete;
  StdinFeed& operator=(const StdinFeed&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace testsupport
