#include "assist/owner.h"

#include <unistd.h>

namespace assist {

const ProcessOwner& GetProcessOwner() {
  static const ProcessOwner owner{::getuid(), ::getgid()};
  return owner;
}

namespace {
// Reads the owner while the program starts, before any code can change the
// process's identity.
[[maybe_unused]] const ProcessOwner& gOwnerAtStart = GetProcessOwner();
}  // namespace

}  // namespace assist
