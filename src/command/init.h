// Start-up, the command registry, dispatch and the ending of a run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "command/build_values.h"
#include "command/command.h"
#include "command/command_set.h"

namespace command {

using CommandConstructor = std::function<std::shared_ptr<Command>()>;

// The registry: command key -> [older constructor, v3-line constructor], made
// from the command list (features/command_list.h), the one place a command is
// registered.
const std::map<std::string, std::pair<CommandConstructor, CommandConstructor>>& registry();

// Builds the command map from the registry and the feature table in force and
// publishes it, replacing the previous one in one step.
void initCommands();
// Dispatches `args` (the arguments after the program path, not empty): the
// hook gets the found command, then its `parse` runs on the rest.
assist::Error runCommand(const std::vector<std::string>& args, const std::function<void(Command&)>& hook);

// The command line as the tool log receives it, with the values of the key
// options masked.
std::string maskCommandLine(const std::vector<std::string>& args);

// The run routine: prepares the process, dispatches and ends it. Never returns.
[[noreturn]] void Run(int argc, char** argv);

}  // namespace command
