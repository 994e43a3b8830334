// The terminal's echo, turned off while a secret is typed.
//
//   {
//     assist::HiddenInput hidden(STDIN_FILENO);
//     ... read the answer ...
//   }  // the echo is back
//
// However the process ends meanwhile the terminal gets its echo back: when the
// object ends, in the interrupt sequence (the signal watcher's SIGINT), and
// when SIGINT, SIGTERM, SIGQUIT or SIGHUP arrives with no handler of the
// program's own: then the terminal is restored and the signal takes its
// default course (the process ends with it, as it would have).
#pragma once

#include <termios.h>

namespace assist {

class HiddenInput {
 public:
  // Does nothing when `fd` is not a terminal. One object at a time per
  // process (prompts are serialised by their callers).
  explicit HiddenInput(int fd);
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // Whether the echo was turned off.
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
  int interruptStep_ = 0;
};

}  // namespace assist
