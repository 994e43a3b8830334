// The published set of commands and the usage screen that lists it. The
// frame builds the set from its registry (init.h); everything else reads it
// through the command interface alone.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command/interface.h"

namespace command {

// The published command map and the two sorted lists of the usage screen.
struct CommandSet {
  std::map<std::string, std::shared_ptr<Command>> commands;
  std::vector<std::shared_ptr<Command>> basic;  // listed under "Basic commands:"
  std::vector<std::shared_ptr<Command>> other;  // listed under "Other commands:"
};

// Publishes `set`, replacing the previous one in one step.
void publishCommandSet(std::shared_ptr<const CommandSet> set);
// One snapshot of the published map and lists (empty before initCommands).
std::shared_ptr<const CommandSet> commandSet();

// Prints the usage screen in the current help language.
void usage();
void printCommands(const std::vector<std::shared_ptr<Command>>& list, const PrinterWrapper& printer);

}  // namespace command
