/*
 * Implements the command that writes a new endpoint and new credentials to the configuration file.
 * Each value starts as a "not set" marker, which flags and then prompts may overwrite; action()
 * checks the values, gathers the ones given into one map and stores them in a single call. With
 * -crr the same values go to the keys ending in "Crr", such as akCrr.
 */
#include "command/config.h"

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "command/feature_control.h"
#include "command/features/features.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"

namespace command {

using engine::Question;

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;

using assist::Sprintf;

namespace {

// Tells "not given" from "given but empty": `-t=` clears the stored token, while leaving out -t
// keeps it.
constexpr char kNotSet[] = "n/a";

class ConfigCommand : public DefaultCommand {
 public:
  std::string endpoint;
  std::string ak;
  std::string sk;
  std::string token;
  bool interactive = false;
  bool crr = false;
  FeatureMap globals;

  ConfigCommand() {
    key = "config";
    usage = std::string("[options...]");
    description = "update the configuration file";
    additional = true;
    globals = getFeatureConstrains(key).second;
  }

  void define() override;
  Error action() override;
  void help() const override;

 private:
  // A missing entry counts as off.
  bool refreshAkSk() const { return globals.count("refreshAKSK") && globals.at("refreshAKSK"); }
  void getInteractiveInput(const std::string& suffix);
};

void ConfigCommand::define() {
  // Set here even when the flags below are not registered: action() would take empty credentials
  // as given and blank them in the file.
  endpoint = ak = sk = token = kNotSet;
  if (refreshAkSk()) {
    flagSet->String("e", &endpoint, kNotSet);
    flagSet->String("i", &ak, kNotSet);
    flagSet->String("k", &sk, kNotSet);
    flagSet->String("t", &token, kNotSet);
  }
  flagSet->Bool("interactive", &interactive, false);
  flagSet->Bool("crr", &crr, false);
}

void ConfigCommand::getInteractiveInput(const std::string& suffix) {
  auto ask = [&](const char* what, bool secret, std::string& value) {
    const Question question("Please input your %s%s:", what, suffix);
    auto answer = secret ? getSecretInput(question) : getUserInput(question);
    // A failed read or an empty answer keeps the value from the flag, or the marker, so pressing
    // Enter leaves that setting alone.
    if (answer.ok() && !answer->empty()) value = *answer;
  };
  ask("ak", false, ak);
  ask("sk", true, sk);
  ask("endpoint", false, endpoint);
  ask("token", true, token);
}

Error ConfigCommand::action() {
  const auto& args = flagSet->Args();
  if (!args.empty()) {
    showHelp();
    printf("Error: Invalid args: %v", args);
    return InvalidArgsError;
  }
  const std::string suffix = crr ? "Crr" : "";
  if (interactive) getInteractiveInput(suffix);

  // A line break would end the line in the file and start another setting.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"endpoint", &endpoint},
                                    {"ak", &ak},
                                    {"sk", &sk},
                                    {"token", &token}}) {
    // Runs before anything is stored, so one bad value leaves the whole file unchanged. The
    // untrimmed text is tested: even a trailing line break that trimming would drop is refused.
    if (Error err = checkConfigValue(name + suffix, *value)) {
      printError(err);
      return InvalidArgsError;
    }
  }

  // Credentials go to the store in plain text; it encrypts them together
  // with the file's rewrite.
  ConfigMap changes;
  const std::string trimmedEndpoint = assist::TrimSpace(endpoint);
  // A blank endpoint is skipped, unlike the credentials below, where `-i=` stores an empty ak.
  if (trimmedEndpoint != kNotSet && !trimmedEndpoint.empty()) changes["endpoint" + suffix] = trimmedEndpoint;
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"ak", &ak}, {"sk", &sk}, {"token", &token}}) {
    if (*value != kNotSet) changes[name + suffix] = assist::TrimSpace(*value);
  }
  printf("Config file url:");
  printf("%2s%s", "", currentConfigPath());
  printf("");
  // With nothing to change, the path is still printed and the command succeeds without calling the
  // store.
  if (!changes.empty()) {
    if (Error err = storeConfigValues(changes)) {
      printError(err);
      return ExecutedError;
    }
    printf("Update config file successfully!");
  }
  return Error();
}

void ConfigCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  auto entry = [&](const char* heading, const std::string& text, bool translate) {
    printer.Printf(heading);
    printf("%2s%s", "", translate ? printer.Sprintf(text) : text);
    printf("");
  };
  const bool refresh = refreshAkSk();
  entry("Summary:", "update the configuration file", true);
  entry("Syntax 1:", "zektool config [-config=xxx]", false);
  entry("Syntax 2:", "zektool config -interactive [-crr] [-config=xxx]", false);
  // Shown under the same condition by which define() registers these flags, so the two must change
  // together.
  if (refresh)
    entry("Syntax 3:", "zektool config [-e=xxx] [-i=xxx] [-k=xxx] [-t=xxx] [-crr] [-config=xxx]", false);
  printer.Printf("Options:");
  printOptionEntry(printer, "-interactive", "update the configuration file through interactive mode");
  commandCommonHelp(printer, globals);
  printOptionEntry(printer, "-crr", "update the configuration file for crr");
  printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
}

}  // namespace

std::shared_ptr<Command> initConfig() {
  return std::make_shared<ConfigCommand>();
}

}  // namespace command
