// The command interface and the base record that every command embeds.
//
// A command object is made by its constructor when the command map is built
// and lives for the whole run. The frame dispatches the first argument to the
// command's `parse`, which parses the options, loads the configuration,
// checks the access keys, builds the clients and logs and runs the action.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "assist/error.h"
#include "assist/flagset.h"
#include "assist/timeutil.h"

namespace i18n {
class PrinterWrapper;
}

namespace command {

using assist::CheckBucketStatusError;
using assist::Error;
using assist::ExecutedError;
using assist::FileNotFoundError;
using assist::InitializingError;
using assist::InterruptedError;
using assist::InvalidArgsError;
using assist::TaskNotFoundError;
using assist::UncompeletedError;
using assist::UnsupportedError;

// The usage after a command key: none, one text, or one text per line.
using Usage = std::variant<std::monostate, std::string, std::vector<std::string>>;

class command {
 public:
  virtual ~command() = default;
  virtual std::function<Error()> getAction() const = 0;
  virtual bool getAdditional() const = 0;
  virtual std::function<void()> getDefine() const = 0;
  // The description, translated by `printer` when one is given.
  virtual std::string getDescription(const i18n::PrinterWrapper* printer) const = 0;
  virtual std::function<void()> getHelp() const = 0;
  virtual std::string getKey() const = 0;
  virtual Usage getUsage() const = 0;
  virtual bool isSkipCheckAkSk() const = 0;
  // Runs the command with the arguments after its key.
  virtual Error parse(const std::vector<std::string>& args) = 0;
  virtual void setFlagSet(std::shared_ptr<assist::FlagSet> flagSet) = 0;
};

// Commands that keep report files print their task id when interrupted.
class taskRecorder {
 public:
  virtual ~taskRecorder() = default;
  virtual std::string getTaskId() const = 0;
  virtual void printTaskId() const = 0;
};

// A constraint map (option name -> false for options the feature table
// switches off) or a map of global switches (name -> enabled).
using FeatureMap = std::map<std::string, bool>;

class defaultCommand : public command {
 public:
  std::string key;
  Usage usage;
  std::string description;
  bool additional = false;
  std::function<void()> define;
  std::function<Error()> action;
  std::function<void()> help;
  std::shared_ptr<assist::FlagSet> flagSet;
  std::string configAk;
  std::string configSk;
  std::string configToken;
  std::string configEndpoint;
  std::string configUrl;
  int64_t failedCount = 0;
  bool skipCheckAkSk = false;

  std::function<Error()> getAction() const override { return action; }
  bool getAdditional() const override { return additional; }
  std::function<void()> getDefine() const override { return define; }
  std::string getDescription(const i18n::PrinterWrapper* printer) const override;
  std::function<void()> getHelp() const override { return help; }
  std::string getKey() const override { return key; }
  Usage getUsage() const override { return usage; }
  bool isSkipCheckAkSk() const override { return skipCheckAkSk; }
  Error parse(const std::vector<std::string>& args) override;
  void setFlagSet(std::shared_ptr<assist::FlagSet> fs) override { flagSet = std::move(fs); }

  // Runs the command's help, or prints the usage screen when it has none.
  void showHelp() const;
  // Prints "Start at ..." when `showStartTime` is "true"; returns that time
  // (the zero time otherwise).
  assist::TimePoint printStart() const;
  // Parses the options that follow the positional arguments.
  Error checkArgs(const std::vector<std::string>& args) const;

 private:
  void setCommonFlagSet();
  Error getConfigURL(const std::vector<std::string>& args);
  Error getCommonConfigValue(const std::vector<std::string>& args);
  bool getConfigFile();
};

// An error together with the request id of the failed call.
class errorWrapper : public assist::ErrorDetail {
 public:
  errorWrapper(Error err, std::string requestId) : err(std::move(err)), requestId(std::move(requestId)) {}
  std::string Text() const override { return err ? err.Text() : "Unknown error"; }
  Error err;
  std::string requestId;
};

// Integrity failures of transfers.
class verifyLengthError : public assist::ErrorDetail {
 public:
  explicit verifyLengthError(std::string msg) : msg(std::move(msg)) {}
  std::string Text() const override { return "VerifyLengthError, detail:" + msg; }
  std::string msg;
};
class verifyMd5Error : public assist::ErrorDetail {
 public:
  explicit verifyMd5Error(std::string msg) : msg(std::move(msg)) {}
  std::string Text() const override { return "VerifyMd5Error, detail:" + msg; }
  std::string msg;
};
class verifyEtagError : public assist::ErrorDetail {
 public:
  explicit verifyEtagError(std::string msg) : msg(std::move(msg)) {}
  std::string Text() const override { return "VerifyEtagError, detail:" + msg; }
  std::string msg;
};

// Sentinels that steer control flow inside a run.
inline const Error AbortError = Error::New("AbortError");
inline const Error EmptyArgsError = Error::New("EmptyArgsError");
inline const Error SkipError = Error::New("SkipError");

}  // namespace command
