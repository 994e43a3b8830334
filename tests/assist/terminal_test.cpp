#include "assist/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "assist/shutdown.h"

namespace assist {
namespace {

bool Echoes(int fd) {
  termios t{};
  EXPECT_EQ(0, tcgetattr(fd, &t));
  return (t.c_lflag & ECHO) != 0;
}

// A pseudo-terminal whose far end serves as a prompt's standard input.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(0, grantpt(master_));
    EXPECT_EQ(0, unlockpt(master_));
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
  }
  ~Pty() {
    close(slave_);
    close(master_);
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A signal that ends the process while the echo is off leaves the terminal
// echoing again, and the process still ends by that signal.
TEST(HiddenInput, EndingSignalsGiveTheEchoBack) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer takes over signal delivery and hands a signal to
  // the program later, at a call of its choosing; in a forked child that
  // waits in pause() it sometimes never does, and the test hangs. What is
  // tested here is signal handling, which the other builds run as is.
  GTEST_SKIP() << "signals in a forked child are not delivered dependably under the thread sanitizer";
#endif
  for (int sig : {SIGTERM, SIGQUIT, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Pty pty;
    ASSERT_TRUE(Echoes(pty.slave()));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      signal(sig, SIG_DFL);
      HiddenInput hidden(pty.slave());
      if (!hidden.active()) _exit(3);
      // Says that the echo is off and the handlers are in place, only then.
      if (write(ready[1], "r", 1) != 1) _exit(4);
      for (;;) pause();
    }
    ASSERT_GT(child, 0);
    close(ready[1]);
    char said = 0;
    const ssize_t n = read(ready[0], &said, 1);
    close(ready[0]);
    ASSERT_EQ(1, n) << "the child never turned the echo off";
    EXPECT_FALSE(Echoes(pty.slave())) << "the echo was turned off";
    ASSERT_EQ(0, kill(child, sig));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(Echoes(pty.slave()));
  }
}

TEST(HiddenInput, EndOfScopeAndInterruptStepsRestore) {
  Pty pty;
  {
    HiddenInput hidden(pty.slave());
    ASSERT_TRUE(hidden.active());
    EXPECT_FALSE(Echoes(pty.slave()));
  }
  EXPECT_TRUE(Echoes(pty.slave()));
  {
    HiddenInput hidden(pty.slave());
    EXPECT_FALSE(Echoes(pty.slave()));
    RunInterruptSteps();  // what the interrupt watcher does before it ends the process
    EXPECT_TRUE(Echoes(pty.slave()));
  }
  EXPECT_TRUE(Echoes(pty.slave()));
  // The handlers are gone with the object: a signal now takes its default course.
  struct sigaction current {};
  ASSERT_EQ(0, sigaction(SIGTERM, nullptr, &current));
  EXPECT_EQ(SIG_DFL, current.sa_handler);
}

TEST(HiddenInput, NoTerminalNoChange) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  HiddenInput hidden(fds[0]);
  EXPECT_FALSE(hidden.active());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace assist
