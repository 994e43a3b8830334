// Helpers shared by the command tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "command/command.h"
#include "command/config_file.h"
#include "command/recursive.h"
#include "command/report.h"
#include "command/transfer/parallel_context_command.h"
#include "support/capture.h"

namespace command {

// Keeps the configuration map of the test and puts the old one back.
class ConfigGuard {
 public:
  ConfigGuard() : saved_(config()) {}
  ~ConfigGuard() { setRunConfig(saved_); }
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;

 private:
  ConfigMap saved_;
};

// Sets or removes one setting of the run's configuration map.
inline void setConfigValue(const std::string& key, const std::string& value) {
  ConfigMap values = config();
  values[key] = value;
  setRunConfig(std::move(values));
}
inline void eraseConfigValue(const std::string& key) {
  ConfigMap values = config();
  values.erase(key);
  setRunConfig(std::move(values));
}

// Points the configuration store at a file that does not exist, forgetting
// the run's settings and flags.
inline void resetConfigStore() {
  ASSERT_FALSE(openConfigStore("/nonexistent/zektool-test/.zektoolconfig"));
}

// A command on the base `Base` with an action that does nothing, for tests
// of the frame's helpers (the base leaves the action to the command).
template <class Base>
class TestCommand : public Base {
 public:
  assist::Error action() override { return assist::Error(); }
};

// Commands that compose the parts a test exercises, with an action that
// does nothing: report files; report files and recursion; and the settings
// of a transfer in parts.
class ReportsTestCommand : public DefaultCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  ReportFiles reports_{*this};
};
class RecursionTestCommand : public DefaultCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
};
class ParallelTestCommand : public DefaultCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
};

using testsupport::Captured;

}  // namespace command
