// The command interface and the base class that every command derives from.
//
// A command object is made by its constructor when the command map is built
// and lives for the whole run. The frame dispatches the first argument to the
// command's `parse`, which makes the option set, runs `define`, parses the
// options, loads the configuration, checks the access keys, builds the
// clients and logs and runs `action`.
//
// A command is a class deriving from the richest base it needs
// (`defaultCommand`; `cloudUrlCommand` for a cloud URL; `reportCommand` for
// report files; `recursiveCommand` for -r over a prefix). It keeps its
// options as members and overrides the three hooks:
//
//   class hashCommand : public defaultCommand {
//    public:
//     hashCommand() {
//       key = "hash";
//       usage = std::string("file_or_folder_url [options...]");
//       description = "calculate the digest of a file";
//       additional = true;
//       std::tie(constraints_, globals_) = getFeatureConstrains(key);
//     }
//     void define() override {  // flagSet is fresh here
//       StringFlagSet(*flagSet, constraints_, &hashType_, "type", "md5");
//     }
//     Error action() override {
//       const auto& args = flagSet->Args();  // the positional arguments
//       ...
//     }
//     void help() const override { ... }
//
//    private:
//     FeatureMap constraints_;  // options the feature table switches off
//     FeatureMap globals_;
//     std::string hashType_;
//   };
//   std::shared_ptr<command> initHash() { return std::make_shared<hashCommand>(); }
//
// The class can stay inside its .cpp file; its constructor function goes
// into the registry (init.cpp). The richer bases add hooks of their own
// (`cloudUrlCommand::additionalValidate`, `emptyArgsAction`). Per-call
// behaviour (a job, a filter) is passed to the bases' helpers as a
// parameter; nothing stores a function that refers back to the command.
// Locals and parameters never reuse a base's field name (`key`, `usage`,
// `payer`, `force`, ...): the library builds with -Wshadow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "assist/error.h"
#include "assist/flagset.h"
#include "assist/timeutil.h"
#include "command/interface.h"
#include "engine/errors.h"

namespace command {

// The base of every command: what the frame lists and describes, the shared
// options and `parse`. It leaves `action` to the command.
class defaultCommand : public command {
 public:
  std::string key;
  Usage usage;
  std::string description;
  bool additional = false;
  std::shared_ptr<assist::FlagSet> flagSet;
  std::string configAk;
  std::string configSk;
  std::string configToken;
  std::string configEndpoint;
  std::string configUrl;
  int64_t failedCount = 0;
  bool skipCheckAkSk = false;
  // Whether the command takes -i, -k, -e and -t (with refreshAKSK): false
  // for the commands that send no request made with keys, which then refuse
  // them like any option they do not define.
  bool keyOptions = true;

  // No options of its own.
  void define() override {}
  // A command without a help screen of its own shows the usage screen.
  void help() const override;

  bool getAdditional() const override { return additional; }
  std::string getDescription(const i18n::PrinterWrapper* printer) const override;
  std::string getKey() const override { return key; }
  Usage getUsage() const override { return usage; }
  bool isSkipCheckAkSk() const override { return skipCheckAkSk; }
  Error parse(const std::vector<std::string>& args) override;
  void setFlagSet(std::shared_ptr<assist::FlagSet> fs) override { flagSet = std::move(fs); }

  // The command's help screen (the usage screen when it has none).
  void showHelp() const { help(); }
  // Prints "Start at ..." when `showStartTime` is "true"; returns that time
  // (the zero time otherwise).
  assist::TimePoint printStart() const;
  // Parses the options that follow the positional arguments.
  Error checkArgs(const std::vector<std::string>& args) const;

 private:
  void setCommonFlagSet();
  Error getConfigURL(const std::vector<std::string>& args);
  Error getCommonConfigValue(const std::vector<std::string>& args);
  // The key options replace the loaded keys and endpoint for this run.
  void applyKeyOptions();
  bool getConfigFile();
};

}  // namespace command
