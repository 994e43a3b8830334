#include "assist/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace assist {

namespace {
std::mutex gMutex;
std::map<int, InterruptStep> gSteps;  // ordered by handle, i.e. registration
int gNext = 1;
bool gRan = false;
}  // namespace

int AddInterruptStep(InterruptStep step) {
  std::lock_guard<std::mutex> lock(gMutex);
  const int handle = gNext++;
  gSteps.emplace(handle, std::move(step));
  return handle;
}

void RemoveInterruptStep(int handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  gSteps.erase(handle);
}

bool InterruptStepsRan() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gRan;
}

void RunInterruptSteps() {
  std::vector<InterruptStep> steps;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto& [handle, step] : gSteps) steps.push_back(std::move(step));
    gSteps.clear();
    gRan = true;
  }
  for (auto& step : steps) {
    if (step) step();
  }
}

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};

// Guards the ending steps and the signal actions; held while the steps run,
// so a step is never removed (and what it works on released) half-way.
std::mutex gEndingMutex;
std::map<int, InterruptStep> gEndingSteps;
int gEndingNext = 1;
bool gCaught[std::size(kEndingSignals)] = {};
int gEndingPipe[2] = {-1, -1};
// The signal that came, for a caller that removes the last step after it.
std::atomic<int> gEndingSignal{0};

void onEndingSignal(int sig) {
  const int saved = errno;
  gEndingSignal.store(sig);
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gEndingPipe[1], &byte, 1);
  errno = saved;
}

// Ends the process by `sig` with its default action.
[[noreturn]] void endBySignal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // A signal another thread blocks may reach this one only now.
  for (;;) ::pause();
}

void runEndingSteps(int sig) {
  std::lock_guard<std::mutex> lock(gEndingMutex);
  for (auto& [handle, step] : gEndingSteps) {
    if (step) step();
  }
  gEndingSteps.clear();
  endBySignal(sig);
}

// Called with gEndingMutex held: the pipe and its reader, once a process.
bool startEndingWatcher() {
  if (gEndingPipe[0] >= 0) return true;
  if (::pipe2(gEndingPipe, O_CLOEXEC) != 0) return false;
  std::thread([] {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(gEndingPipe[0], &byte, 1);
      if (n == 1) runEndingSteps(static_cast<unsigned char>(byte));
      if (n < 0 && errno != EINTR) return;
    }
  }).detach();
  return true;
}

}  // namespace

int AddEndingStep(InterruptStep step) {
  std::lock_guard<std::mutex> lock(gEndingMutex);
  const int handle = gEndingNext++;
  gEndingSteps.emplace(handle, std::move(step));
  if (gEndingSteps.size() == 1 && startEndingWatcher()) {
    for (size_t i = 0; i < std::size(kEndingSignals); i++) {
      struct sigaction current {};
      gCaught[i] = false;
      if (::sigaction(kEndingSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = onEndingSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      gCaught[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
  }
  return handle;
}

void RemoveEndingStep(int handle) {
  int came = 0;
  {
    std::lock_guard<std::mutex> lock(gEndingMutex);
    gEndingSteps.erase(handle);
    if (!gEndingSteps.empty()) return;
    for (size_t i = 0; i < std::size(kEndingSignals); i++) {
      if (!gCaught[i]) continue;
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      ::sigaction(kEndingSignals[i], &action, nullptr);
      gCaught[i] = false;
    }
    came = gEndingSignal.load();
  }
  // A signal that came while it was caught still ends the process, whether
  // or not its thread has got to it.
  if (came != 0) endBySignal(came);
}

}  // namespace assist
