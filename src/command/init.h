// Start-up, the command registry, dispatch and the ending of a run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "command/command.h"

namespace i18n {
class PrinterWrapper;
}

namespace command {

using CommandConstructor = std::function<std::shared_ptr<command>()>;

// The published command map and the two sorted lists of the usage screen.
struct CommandSet {
  std::map<std::string, std::shared_ptr<command>> commands;
  std::vector<std::shared_ptr<command>> basic;  // listed under "Basic commands:"
  std::vector<std::shared_ptr<command>> other;  // listed under "Other commands:"
};

// The registry: command key -> [older constructor, v3-line constructor]. It
// holds the commands that this build has.
const std::map<std::string, std::pair<CommandConstructor, CommandConstructor>>& registry();

// Builds the command map from the registry and the feature table in force and
// publishes it, replacing the previous one in one step.
void initCommands();
// One snapshot of the published map and lists (empty before initCommands).
std::shared_ptr<const CommandSet> commandSet();

// Prints the usage screen in the current help language.
void usage();
void printCommands(const std::vector<std::shared_ptr<command>>& list, const i18n::PrinterWrapper& printer);

// Dispatches `args` (the arguments after the program path, not empty): the
// hook gets the found command, then its `parse` runs on the rest.
Error runCommand(const std::vector<std::string>& args, const std::function<void(command&)>& hook);

// The command line as the tool log receives it, with the values of the key
// options masked.
std::string maskCommandLine(const std::vector<std::string>& args);

// Build settings of the frame.
void SetCloudType(const std::string& edition);
bool IsZav();
void SetAesKeyAndIv(const std::string& key, const std::string& iv);
void SetAesShareIv(const std::string& iv, const std::string& keyPrefix);
void SetShareConsoleUrl(const std::string& address);
const std::string& shareIv();
const std::string& shareKeyPrefix();
const std::string& shareConsoleUrl();

// The run routine: prepares the process, dispatches and ends it. Never returns.
[[noreturn]] void Run(int argc, char** argv);

}  // namespace command
