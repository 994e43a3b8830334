// Helpers shared by the command tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "command/command.h"
#include "command/config_file.h"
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
// of the bases' helpers (the bases leave the action to the command).
template <class Base>
class testCommand : public Base {
 public:
  Error action() override { return Error(); }
};

using testsupport::Captured;

}  // namespace command
