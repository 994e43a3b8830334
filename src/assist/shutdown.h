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
// Whether the steps have been taken to run: a step added since never runs,
// so its caller undoes what it registered it for itself.
bool InterruptStepsRan();

// Steps that must also run when SIGTERM or SIGHUP end the process: the
// removal of a file of this run that no later run would remove. While one
// is registered, each of the two signals whose action is the default one is
// caught; a thread of its own then runs the steps (the removal of a step
// waits for a run of it) and ends the process by that signal with the
// default action, so a caller sees the status the signal gives. An ignored
// signal stays ignored. When the last step goes the actions are restored.
int AddEndingStep(InterruptStep step);
void RemoveEndingStep(int handle);

}  // namespace assist
