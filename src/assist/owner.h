// The process owner: the real user and group of the process, read once when
// the program starts and kept for the run. The transfer engine gives the files
// it creates this owner; nothing here changes any ownership.
#pragma once

#include <sys/types.h>

namespace assist {

struct ProcessOwner {
  uid_t uid;
  gid_t gid;
};

// The owner as read at start; the same record for the whole run.
const ProcessOwner& GetProcessOwner();

}  // namespace assist
