#include "assist/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "assist/shutdown.h"

namespace assist {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Read by the signal handler: set before the handlers are installed and left
// alone until they are removed.
int gFd = -1;
termios gSaved{};
struct sigaction gPrevious[std::size(kSignals)];
bool gInstalled[std::size(kSignals)] = {};

// Async-signal-safe: restores the terminal and the signal's previous (default)
// action, then raises the signal again, which ends the process once this
// handler returns.
void restoreAndRaise(int sig) {
  const int saved = errno;
  ::tcsetattr(gFd, TCSANOW, &gSaved);
  for (size_t i = 0; i < std::size(kSignals); i++) {
    if (kSignals[i] == sig) ::sigaction(sig, &gPrevious[i], nullptr);
  }
  ::raise(sig);
  errno = saved;
}

}  // namespace

HiddenInput::HiddenInput(int fd) : fd_(fd) {
  if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
  gFd = fd_;
  gSaved = saved_;
  // Only signals that would end the process untouched get the restoring
  // handler; a handler of the program's own (the interrupt watcher) is left
  // in place and restores through the interrupt step below.
  for (size_t i = 0; i < std::size(kSignals); i++) {
    gInstalled[i] = false;
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = restoreAndRaise;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    if (::sigaction(kSignals[i], &action, &gPrevious[i]) == 0) gInstalled[i] = true;
  }
  const termios saved = saved_;
  const int target = fd_;
  interruptStep_ = AddInterruptStep([target, saved] { ::tcsetattr(target, TCSANOW, &saved); });
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  active_ = true;
}

HiddenInput::~HiddenInput() {
  if (!active_) return;
  ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  for (size_t i = 0; i < std::size(kSignals); i++) {
    if (gInstalled[i]) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    gInstalled[i] = false;
  }
  RemoveInterruptStep(interruptStep_);
}

}  // namespace assist
