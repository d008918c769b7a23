// The service "ZarvoNFS Server": its service main function, control handler and status reports.
//
// The service main function starts a worker thread that runs the server body and then waits
// for the stop event; a stop (or shutdown) control, the exit handler, or a failed status
// report signals it. Pause and continue hold and release the worker between requests: the
// worker finishes the request it is serving and waits in the RPC runtime's request gate before
// the next one, so it never stops while holding a lock the rest of the process needs.
//
// Status reports (state, controls accepted, checkpoint, wait hint; both exit codes 0):
//   start pending (hint)   2  0  counter, counter+1        hint
//   running                4  7  0, counter = 1            0
//   stop pending (hint)    3  0  counter, counter+1        hint
//   stopped                1  0  0, counter = 1            0
//   paused                 7  7  0, counter = 1            0
//   current status again   -  -  0, counter+1 if the checkpoint was nonzero   0
// The counter is 1 at process start. Reports do nothing while no handler is registered, and a
// report that SetServiceStatus refuses runs the stop signal with "SetServiceStatus failed".
// Reports from the handler's thread and the main function's thread are serialised.
#pragma once

#include <cstdint>

#include "platform/service_control.h"

constexpr uint32_t kServiceWaitHint = 3000;
constexpr uint32_t kControlsRunning = 7;  // stop, pause and continue, shutdown

// The service main function (its arguments are not used).
void serviceMain(uint32_t argumentCount, char** arguments);
// The control handler: stop, pause, continue, interrogate, shutdown; any other code reports the
// current status again.
void serviceControlHandler(uint32_t control);

// The RPC runtime's request gate in service mode: returns at once unless the service is
// paused, and then when it is continued.
void servicePauseGate();

// Signals the stop event if it exists (the stop signaller of the diagnostics).
void signalServiceStopEvent();

// The status record as last filled.
platform::ServiceStatus currentServiceStatus();
// Back to the state at process start, for tests (never while a worker thread runs): no handle,
// counter 1, no stop event, no pause gate.
void resetServiceState();
