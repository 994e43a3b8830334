// The `config` command: changes the endpoint and the credentials in the
// configuration file (see config_file.h for the file itself).
#pragma once

#include <memory>

#include "command/command.h"
#include "command/config_file.h"

namespace command {

std::shared_ptr<Command> initConfig();

}  // namespace command
