// A report sink that keeps its lines in memory, for tests that read what a
// run booked. Header only: the tests that use it link the report classes.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "assist/log.h"

namespace testsupport {

class MemoryRecorder : public assist::Recorder {
 public:
  void doClose() override {}
  void doRecordText(std::string text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(text));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The last line, or "" when none.
  std::string last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.empty() ? std::string() : lines_.back();
  }
  bool contains(const std::string& part) const {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
