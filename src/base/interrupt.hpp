#pragma once

#include <sys/types.h>

#include "base/error.hpp"

// How a run ends when it is asked to stop (SIGINT, SIGTERM, SIGHUP). The signal handlers only
// record the first signal and pass every one on to the child that is running; the program then
// starts nothing new but the release of what it holds (unmounts, detaches, container and
// temporary file removal), lets its guards run in reverse order, and exits with 128 + signal.
namespace vantrel {

// Installs the handlers. A signal that the process was started with ignored (nohup, a
// background job of a script) stays ignored.
void InstallInterruptHandlers();

// The first termination signal received, 0 while none has come.
int InterruptSignal();

// What a step that the interruption refused or cut short fails with: "interrupted by SIGINT".
Error InterruptedError();

// The exit status of a run that the pending signal ended: 128 + the signal, 0 without one.
int InterruptExitStatus();

// Forgets a recorded signal, for a process that has dealt with it and carries on (a test).
void ClearInterrupt();

// The child that the handlers pass a signal on to, 0 for none. Set by the program runner for
// the life of each child that is not a release step.
void SetInterruptTarget(pid_t child);

}  // namespace vantrel
