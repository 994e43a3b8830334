// The mb command: creates one bucket with an optional canned ACL, default
// storage class, location, availability-zone redundancy and file-system
// interface. initMb talks to the v2 client; initMbNew to the v3 client,
// which adds the holvet id and a default KMS encryption of the new bucket.
#pragma once

#include <memory>

#include "command/command.h"

namespace command {

std::shared_ptr<Command> initMb();
std::shared_ptr<Command> initMbNew();

}  // namespace command
