/*
 * Fills the process-wide serviceCalls table when the program's globals are initialised, using the
 * platform's service, thread, event and message-box calls; every slot except reportError names a
 * platform function directly.
 */
#include "shell/service_calls.h"

#include "platform/platform.h"
#include "shell/diagnostics.h"

namespace {

void reportThroughDiagnostics(const char* text) {
    // Passes the text as an argument to a fixed format, so a percent sign in it is printed rather
    // than read as a directive.
    errorReport("%s", text);
}

}  // namespace

ServiceCalls platformServiceCalls() {
    return ServiceCalls{
        platform::openServiceManager,
        platform::createService,
        platform::openService,
        platform::deleteService,
        platform::startService,
        platform::controlService,
        platform::closeServiceHandle,
        platform::lastError,
        platform::startServiceCtrlDispatcher,
        platform::registerServiceCtrlHandler,
        platform::setServiceStatus,
        platform::createThread,
        platform::createEvent,
        platform::setEvent,
        platform::resetEvent,
        platform::waitForEvent,
        platform::closeEvent,
        reportThroughDiagnostics,
        platform::messageBox,
    };
}

ServiceCalls serviceCalls = platformServiceCalls();
