// The stat command: the properties of one bucket or one object, and with
// -acl its access control list, condensed to a canned ACL word when the
// grants allow it. It always runs on the v2 client line.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"
#include "zek/model.h"

namespace command {

std::shared_ptr<Command> initStat();

// The ACL as stat shows it: "private", "public-read" or "public-read-write"
// when the grants are exactly those of the canned ACL, else the policy as a
// one-line document.
std::string aclText(const zek::AccessControlPolicy& policy);

}  // namespace command
