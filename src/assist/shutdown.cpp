#include "assist/shutdown.h"

#include <map>
#include <mutex>
#include <vector>

namespace assist {

namespace {
std::mutex gMutex;
std::map<int, InterruptStep> gSteps;  // ordered by handle, i.e. registration
int gNext = 1;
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

void RunInterruptSteps() {
  std::vector<InterruptStep> steps;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto& [handle, step] : gSteps) steps.push_back(std::move(step));
    gSteps.clear();
  }
  for (auto& step : steps) {
    if (step) step();
  }
}

}  // namespace assist
