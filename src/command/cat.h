// The cat command prints one small object (at most 10 MiB) on standard
// output; initCat talks to the v2 client, initCatNew to the v3 client. The
// hash command prints the MD5 or the CRC-64 of one local file.
#pragma once

#include <memory>

#include "command/command.h"

namespace command {

std::shared_ptr<Command> initCat();
std::shared_ptr<Command> initCatNew();
std::shared_ptr<Command> initHash();

}  // namespace command
