/*
 * Runs the common part of a command, from its arguments to its action. parse defines the options,
 * takes those in front and searches the leftovers for the configuration path and the keys, which
 * are needed before the command parses the rest through checkArgs. It then loads the
 * configuration, lays the key options over it, checks the keys and builds clients and logs. Later
 * steps read the run configuration that earlier ones set, so the order matters.
 */
#include "command/command.h"

#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/client.h"
#include "command/command_set.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"

namespace command {

using assist::Error;
using assist::InitializingError;
using assist::InvalidArgsError;

std::string DefaultCommand::getDescription(const PrinterWrapper* printer) const {
  return printer ? printer->Sprintf(description) : description;
}

// The member `usage` hides the function of that name, hence the full qualification.
void DefaultCommand::help() const {
  ::command::usage();
}

assist::TimePoint DefaultCommand::printStart() const {
  if (!configTrue("showStartTime")) return assist::TimePoint();
  const assist::TimePoint now = assist::GetUtcNow();
  printf("Start at %s\n", now);
  return now;
}

// Needs the option set made by parse. Parsing replaces the set's leftovers even though this method
// is const, so a caller that still needs the earlier ones must copy them first.
Error DefaultCommand::checkArgs(const std::vector<std::string>& args) const {
  if (Error err = flagSet->Parse(args)) {
    showHelp();
    return err;
  }
  if (!flagSet->Args().empty()) {
    showHelp();
    return Error::New(assist::Sprintf("Invalid args \"%v\", please refer to help doc", flagSet->Args()));
  }
  return Error();
}

// "sign" and "restore" each take a longer name for one option; getCommonConfigValue looks for the
// same names, so the two must be changed together.
void DefaultCommand::setCommonFlagSet() {
  if (!keyOptions || !globalFeatureEnabled("refreshAKSK") || key == "config") return;
  flagSet->String("i", &configAk, "");
  flagSet->String("k", &configSk, "");
  flagSet->String(key == "sign" ? "endpoint" : "e", &configEndpoint, "");
  flagSet->String(key == "restore" ? "token" : "t", &configToken, "");
}

namespace {

// Finds "-name value" or "-name=value" among the leftover arguments; false
// when the option is there without a usable value.
bool getFlagValue(const std::vector<std::string>& args, const std::string& option, std::string* target) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string arg = assist::TrimSpace(args[i]);
    if (arg == option) {
      // The next argument is the value unless it starts with "-": "-config -r" fails, while an
      // empty argument is accepted. A value that begins with "-" can be given as "-config=-x".
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        *target = args[i + 1];
        return true;
      }
      return false;
    }
    if (assist::HasPrefix(arg, option + "=")) {
      *target = arg.substr(option.size() + 1);
      return true;
    }
  }
  // An absent option is no error: the target keeps what it had.
  return true;
}

}  // namespace

Error DefaultCommand::getConfigURL(const std::vector<std::string>& args) {
  if (!configUrl.empty()) return Error();
  if (!getFlagValue(args, "-config", &configUrl)) {
    printf("Error: The config url is not set correctly!");
    return InvalidArgsError;
  }
  return Error();
}

Error DefaultCommand::getCommonConfigValue(const std::vector<std::string>& args) {
  // Left to the command's own parse, which refuses them as unknown options.
  if (!keyOptions) return Error();
  struct Option {
    std::string* field;
    std::string option;
    const char* name;
  };
  const Option options[] = {
      {&configAk, "-i", "Access key"},
      {&configSk, "-k", "Secrete key"},
      {&configToken, key == "restore" ? "-token" : "-t", "Secrete token"},
      {&configEndpoint, key == "sign" ? "-endpoint" : "-e", "Endpoint"},
  };
  for (const auto& o : options) {
    // A value found by the first parse wins over one among the leftovers.
    if (!o.field->empty()) continue;
    if (!getFlagValue(args, o.option, o.field)) {
      printf("Error: The config %s is not set correctly!", o.name);
      return InvalidArgsError;
    }
  }
  return Error();
}

void DefaultCommand::applyKeyOptions() {
  if (!keyOptions || key == "config" || !globalFeatureEnabled("refreshAKSK")) return;
  ConfigMap values = config();
  // Keys and token are replaced together: with only -i and -k given, the loaded token becomes
  // empty instead of being combined with keys it does not belong to.
  if (!configAk.empty() || !configSk.empty() || !configToken.empty()) {
    values["ak"] = configAk;
    values["sk"] = configSk;
    values["token"] = configToken;
  }
  if (!configEndpoint.empty()) values["endpoint"] = configEndpoint;
  setRunConfig(std::move(values));
}

bool DefaultCommand::getConfigFile() {
  if (isNewConfigFile()) return false;
  const std::string ak = configGet("ak");
  const std::string sk = configGet("sk");
  const std::string endpoint = configGet("endpoint");
  return !ak.empty() && ak != kAkPlaceholder && !sk.empty() && sk != kSkPlaceholder && !endpoint.empty() &&
         endpoint != kEndpointPlaceholder;
}

Error DefaultCommand::parse(const std::vector<std::string>& args) {
  flagSet = std::make_shared<assist::FlagSet>();
  define();
  flagSet->String("config", &configUrl, "");
  setCommonFlagSet();

  if (Error err = flagSet->Parse(args)) {
    showHelp();
    printError(err);
    return InvalidArgsError;
  }
  if (Error err = getConfigURL(flagSet->Args())) return err;
  if (Error err = getCommonConfigValue(flagSet->Args())) return err;

  setCurrentConfigPath(configUrl.empty() ? defaultConfigPath() : configUrl);
  // Clients and logs that are still open are closed before the configuration is read; empty slots
  // are left alone.
  doClean();
  auto loaded = readConfigFile();
  if (!loaded.ok()) {
    printError(loaded.error());
    return InitializingError;
  }
  setRunConfig(std::move(*loaded));
  SetCurrentLanguage(assist::ToLower(configGet("helpLanguage")));

  const bool autoChoose = configTrue("autoChooseSecurityProvider");
  // The key options serve every request of the run made with keys, also of
  // the commands that run without the check (archive, clear).
  if (!autoChoose) applyKeyOptions();
  // The check comes after applyKeyOptions, so keys given only on the command line count. It is
  // skipped when security providers may supply the keys.
  if (!autoChoose && !additional && !skipCheckAkSk && !getConfigFile()) {
    printf("Warn: Please set ak, sk and endpoint in the configuration file!");
    return InvalidArgsError;
  }
  if (!initClientAndLog(autoChoose)) return InitializingError;
  // Warnings are held until now because the log they go to is opened by initClientAndLog.
  for (const auto& warning : takeConfigWarnings()) assist::DoLog(assist::Level::WARN, "%s", warning);

  auto threshold = assist::ParseInt64(configGet("fastFailThreshold"));
  failedCount = threshold.ok() ? threshold.value : -1;
  return action();
}

}  // namespace command
