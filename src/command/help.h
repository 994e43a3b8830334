// The `help` and `version` commands.
#pragma once

#include <memory>

#include "command/command.h"

namespace command {

inline constexpr char kToolVersion[] = "5.4.11";
inline constexpr char kSdkVersion[] = "2.2.12";
inline constexpr char kUserAgent[] = "zektool/5.4.11";

std::shared_ptr<command> initHelp();
std::shared_ptr<command> initVersion();

}  // namespace command
