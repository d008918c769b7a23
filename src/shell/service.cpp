#include "shell/service.h"

#include <atomic>
#include <mutex>

#include "platform/rpc_runtime.h"
#include "shell/command_line.h"
#include "shell/diagnostics.h"
#include "shell/service_calls.h"

namespace {

constexpr char kStatusFailedText[] = "SetServiceStatus failed";

// The status record, its counter and the status handle; filled and sent under statusLock.
std::mutex statusLock;
platform::ServiceStatusHandle statusHandle = nullptr;
platform::ServiceStatus statusRecord{platform::kServiceOwnProcess, 0, 0, 0, 0, 0, 0};
uint32_t checkpointCounter = 1;

// The stop event; signalled and closed under stopEventLock, so that a signal from another
// thread never reaches a closed event.
std::mutex stopEventLock;
platform::EventHandle stopEvent = nullptr;

platform::ThreadHandle workerThread = nullptr;
uint32_t workerThreadId = 0;

// Signalled while requests may be served. Made once and never closed: the worker may be
// waiting on it when the process ends.
std::atomic<platform::EventHandle> servingAllowed{nullptr};

enum class Report { kStartPending, kRunning, kStopPending, kStopped, kPaused, kAgain };

// Fills the record for the report and sends it. Call with statusLock held; false when the
// report was refused. Nothing happens without a status handle.
bool reportLocked(Report report, uint32_t waitHint) {
    if (statusHandle == nullptr) return true;
    platform::ServiceStatus& record = statusRecord;
    record.serviceType = platform::kServiceOwnProcess;
    record.win32ExitCode = 0;
    record.serviceSpecificExitCode = 0;
    switch (report) {
        case Report::kStartPending:
        case Report::kStopPending:
            record.currentState = report == Report::kStartPending ? platform::kStateStartPending
                                                                  : platform::kStateStopPending;
            record.controlsAccepted = 0;
            record.checkPoint = checkpointCounter++;
            record.waitHint = waitHint;
            break;
        case Report::kRunning:
        case Report::kStopped:
        case Report::kPaused:
            record.currentState = report == Report::kRunning   ? platform::kStateRunning
                                  : report == Report::kStopped ? platform::kStateStopped
                                                               : platform::kStatePaused;
            record.controlsAccepted = report == Report::kStopped ? 0 : kControlsRunning;
            record.checkPoint = 0;
            record.waitHint = 0;
            checkpointCounter = 1;
            break;
        case Report::kAgain:
            if (record.checkPoint != 0) ++checkpointCounter;
            record.checkPoint = 0;
            record.waitHint = 0;
            break;
    }
    return serviceCalls.setServiceStatus(statusHandle, &record);
}

// A refused report ends the service. Runs without statusLock held.
void afterReport(bool sent) {
    if (!sent) stopSignal(kStatusFailedText);
}

void sendReport(Report report, uint32_t waitHint = 0) {
    bool sent;
    {
        std::lock_guard<std::mutex> lock(statusLock);
        sent = reportLocked(report, waitHint);
    }
    afterReport(sent);
}

// The last report of the service: stopped, and no report after it (a handler still running on
// the dispatcher's thread must not send stop pending after stopped).
void reportStoppedAndForgetHandle() {
    bool sent;
    {
        std::lock_guard<std::mutex> lock(statusLock);
        sent = reportLocked(Report::kStopped, 0);
        statusHandle = nullptr;
    }
    afterReport(sent);
}

void closeStopEvent() {
    platform::EventHandle event;
    {
        std::lock_guard<std::mutex> lock(stopEventLock);
        event = stopEvent;
        stopEvent = nullptr;
    }
    if (event != nullptr) serviceCalls.closeEvent(event);
}

// Pause and continue: act only from the state they leave, otherwise report the status again.
void pauseOrContinue(bool pause) {
    bool sent;
    {
        std::lock_guard<std::mutex> lock(statusLock);
        uint32_t from = pause ? platform::kStateRunning : platform::kStatePaused;
        platform::EventHandle gate = servingAllowed.load();
        if (statusHandle != nullptr && gate != nullptr && statusRecord.currentState == from) {
            if (pause)
                serviceCalls.resetEvent(gate);
            else
                serviceCalls.setEvent(gate);
            sent = reportLocked(pause ? Report::kPaused : Report::kRunning, 0);
        } else {
            sent = reportLocked(Report::kAgain, 0);
        }
    }
    afterReport(sent);
}

}  // namespace

void signalServiceStopEvent() {
    std::lock_guard<std::mutex> lock(stopEventLock);
    if (stopEvent != nullptr) serviceCalls.setEvent(stopEvent);
}

void servicePauseGate() {
    platform::EventHandle gate = servingAllowed.load();
    if (gate != nullptr) serviceCalls.waitForEvent(gate, platform::kInfinite);
}

void serviceControlHandler(uint32_t control) {
    switch (control) {
        case platform::kControlStop:
            sendReport(Report::kStopPending, kServiceWaitHint);
            signalServiceStopEvent();
            break;
        case platform::kControlPause:
            pauseOrContinue(true);
            break;
        case platform::kControlContinue:
            pauseOrContinue(false);
            break;
        case platform::kControlShutdown:
            signalServiceStopEvent();
            sendReport(Report::kStopPending, kServiceWaitHint);
            break;
        case platform::kControlInterrogate:
        default:
            sendReport(Report::kAgain);
            break;
    }
}

void serviceMain(uint32_t, char**) {
    logLine("NFS Service starting");
    platform::ServiceStatusHandle handle =
        serviceCalls.registerServiceCtrlHandler(kServiceName, serviceControlHandler);
    if (handle == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(statusLock);
        statusHandle = handle;
    }
    sendReport(Report::kStartPending, kServiceWaitHint);

    setStopEventSignaller(signalServiceStopEvent);
    platform::EventHandle event = serviceCalls.createEvent(true, false);
    if (event == nullptr) {
        reportStoppedAndForgetHandle();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stopEventLock);
        stopEvent = event;
    }

    if (servingAllowed.load() == nullptr)
        servingAllowed.store(serviceCalls.createEvent(true, true));
    if (servingAllowed.load() != nullptr) {
        svc_set_request_gate(servicePauseGate);
        workerThread = serviceCalls.createThread(workerThreadBody, nullptr, &workerThreadId);
    }
    if (workerThread == nullptr) {
        closeStopEvent();
        reportStoppedAndForgetHandle();
        return;
    }

    sendReport(Report::kRunning);
    serviceCalls.waitForEvent(event, platform::kInfinite);
    sendReport(Report::kStopPending, kServiceWaitHint);
    closeStopEvent();
    logLine("NFS Service stopped");
    reportStoppedAndForgetHandle();
}

platform::ServiceStatus currentServiceStatus() {
    std::lock_guard<std::mutex> lock(statusLock);
    return statusRecord;
}

void resetServiceState() {
    {
        std::lock_guard<std::mutex> lock(statusLock);
        statusHandle = nullptr;
        statusRecord = platform::ServiceStatus{platform::kServiceOwnProcess, 0, 0, 0, 0, 0, 0};
        checkpointCounter = 1;
    }
    closeStopEvent();
    workerThread = nullptr;
    workerThreadId = 0;
    svc_set_request_gate(nullptr);
    platform::EventHandle gate = servingAllowed.exchange(nullptr);
    if (gate != nullptr) serviceCalls.closeEvent(gate);
}
