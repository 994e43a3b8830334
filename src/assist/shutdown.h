// The ordered steps that run when an interrupt ends the process.
//
// Modules that hold something that must reach the disk before the process
// exits (report files, for one) register a step while it is open and remove
// it when they close it themselves. The signal watcher runs the steps in the
// order of registration, then the run's clean-up, then exits.
#pragma once

#include <functional>

namespace assist {

using InterruptStep = std::function<void()>;

// Registers a step; returns its handle for RemoveInterruptStep.
int AddInterruptStep(InterruptStep step);
void RemoveInterruptStep(int handle);
// Runs (and forgets) the registered steps in order of registration.
void RunInterruptSteps();

}  // namespace assist
