// The fixture of the command tests that run a command in-process against
// the emulator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command/client.h"
#include "command/command.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "test_util.h"

namespace command {

// One emulator for the suite, taking anonymous requests too; every test
// starts on an emptied emulator with a configuration file of its own, and
// the run's logs (kept in the test's folder) are closed before it goes.
class EmulatorSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::EmulatorOptions options;
    options.allowAnonymous = true;
    emu_ = new testsupport::Emulator(options);
  }
  static void TearDownTestSuite() {
    doClean();
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    emu_->Reset(true);
    WriteConfig(extraSettings());
  }
  void TearDown() override { doClean(); }

  // Settings of the suite's configuration file besides the endpoint, the
  // keys, no retries, no start time and the log paths; each line ends in
  // "\n".
  virtual std::string extraSettings() const { return ""; }
  void WriteConfig(const std::string& extra) {
    testsupport::WriteFile(dir_ / "config", "endpoint=" + emu_->endpoint() +
                                                "\nak=AK\nsk=SK\nmaxRetryCount=0\nshowStartTime=false\n" +
                                                extra + "sdkLogPath=" + (dir_ / "sdk.log") +
                                                "\nutilLogPath=" + (dir_ / "tool.log") + "\n");
  }

  // Creates the bucket "bkt", with versioning and the file interface when
  // asked for.
  static void MakeBucket(bool versioned = false, bool fileInterface = false) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Length", "0"}};
    if (fileInterface) headers.emplace_back("x-zek-fs-file-interface", "Enabled");
    ASSERT_EQ(emu_->Raw("PUT", "/bkt", headers).status, 200);
    if (versioned) {
      ASSERT_EQ(emu_->Raw("PUT", "/bkt?versioning", {},
                          "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")
                    .status,
                200);
    }
  }

  // Runs `cmd` with `args` and the configuration file: its error and what
  // it printed.
  std::pair<assist::Error, std::string> Run(std::shared_ptr<Command> cmd, std::vector<std::string> args) {
    args.push_back("-config=" + (dir_ / "config"));
    assist::Error err;
    std::string out = Captured([&] { err = cmd->parse(args); });
    return {err, out};
  }

  inline static testsupport::Emulator* emu_ = nullptr;
  ConfigGuard guard_;
  testsupport::TempDir dir_;
};

}  // namespace command
