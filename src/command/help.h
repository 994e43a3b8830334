// The `help` and `version` commands.
#pragma once

#include <memory>

#include "command/command.h"

namespace command {

std::shared_ptr<Command> initHelp();
std::shared_ptr<Command> initVersion();

}  // namespace command
