// The `help` and `version` commands.
#pragma once

#include <memory>

#include "command/command.h"

namespace command {

std::shared_ptr<command> initHelp();
std::shared_ptr<command> initVersion();

}  // namespace command
