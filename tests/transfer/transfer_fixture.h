// Shared pieces of the transfer engine's tests: a report sink that keeps its
// lines, a transfer command that talks through a given client, and the file
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/log.h"
#include "command/transfer/transfer.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace command {

using testsupport::ReadFile;
using testsupport::WriteFile;

// A report sink that keeps its lines.
class memoryRecorder : public assist::recorder {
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

// A transfer command whose main client the test sets.
class clientTransferCommand : public transferCommand {
 public:
  Error action() override { return Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace command
