// The service main function and control handler against a recording SetServiceStatus: the
// report sequences of start, pause, continue, interrogate, stop and shutdown with their
// checkpoints, and the failure paths. The service main function runs on its own thread with
// the platform's events; no worker thread is made (the double of CreateThread runs nothing).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_control.h"
#include "shell/command_line.h"
#include "shell/service.h"
#include "shell/service_calls.h"

namespace {

// Bounds every wait of the test so that a fault fails the test instead of hanging it; passing
// never depends on it.
constexpr auto kFailureBound = std::chrono::seconds(20);

// The Recorder holds the state shared by the test thread, the service main thread and the call
// doubles. Its lock guards it, and `changed` is notified on every report and every latch change so
// that waiters can re-check their conditions.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<platform::ServiceStatus> reports;
    // The value -1 matches no index, so no report is refused.
    int failReportNumber = -1;  // 0-based index of a report SetServiceStatus refuses
    platform::ServiceControlHandler handler = nullptr;
    bool registrationFails = false;
    bool eventCreationFails = false;
    bool threadCreationFails = false;
    platform::ThreadBody threadBody = nullptr;
    // This field counts the events created minus those closed through the doubles, so a test can
    // see how many the service left open.
    int eventsOpen = 0;
    // Latches: CreateThread, and the service main function's return from its stop-event wait,
    // hold until the test opens them.
    bool holdThreadCreation = false;
    bool threadCreationWaiting = false;
    bool holdAfterStopWait = false;
    bool stopWaitReturned = false;
    // The ID of the thread running serviceMain lets the waitForEvent double latch only that
    // thread's waits.
    std::thread::id mainThread;
};

// The doubles are plain function pointers with no context argument, so they reach their state
// through these globals. The addresses of the two tokens serve as distinct non-null handles.
Recorder recorder;
int statusHandleToken;
int threadToken;

// Every report is stored, even the refused one, so a refusal still shows in the sequence. Only the
// report whose index equals failReportNumber returns false.
bool recordStatus(platform::ServiceStatusHandle handle, const platform::ServiceStatus* status) {
    EXPECT_EQ(handle, &statusHandleToken);
    std::lock_guard<std::mutex> lock(recorder.lock);
    bool refused = static_cast<int>(recorder.reports.size()) == recorder.failReportNumber;
    recorder.reports.push_back(*status);
    recorder.changed.notify_all();
    return !refused;
}

// The double keeps the control handler so that the test can send controls itself. Returning null
// when registrationFails is set makes registration fail.
platform::ServiceStatusHandle registerHandler(const char* name,
                                              platform::ServiceControlHandler handler) {
    EXPECT_STREQ(name, "ZarvoNFS Server");
    if (recorder.registrationFails) return nullptr;
    recorder.handler = handler;
    return &statusHandleToken;
}

// Real platform events are used so that waits and signals behave normally; only successful
// creations are counted.
platform::EventHandle createEvent(bool manualReset, bool initiallySignalled) {
    if (recorder.eventCreationFails) return nullptr;
    platform::EventHandle event = platform::createEvent(manualReset, initiallySignalled);
    if (event != nullptr) ++recorder.eventsOpen;
    return event;
}

bool closeEvent(platform::EventHandle event) {
    --recorder.eventsOpen;
    return platform::closeEvent(event);
}

// The body is stored but never run. The double announces that it is waiting, then blocks while
// holdThreadCreation is set, which keeps the service in start pending for as long as the test
// needs.
platform::ThreadHandle createThread(platform::ThreadBody body, void*, uint32_t* id) {
    std::unique_lock<std::mutex> lock(recorder.lock);
    recorder.threadBody = body;
    recorder.threadCreationWaiting = true;
    recorder.changed.notify_all();
    recorder.changed.wait_for(lock, kFailureBound, [] { return !recorder.holdThreadCreation; });
    recorder.threadCreationWaiting = false;
    if (recorder.threadCreationFails) return nullptr;
    if (id != nullptr) *id = 7;
    return &threadToken;
}

// The real wait runs first. On the service main thread, the double then announces its return and
// holds while holdAfterStopWait is set, so the test can act between the stop wait and
// serviceMain's next report.
uint32_t waitForEvent(platform::EventHandle event, uint32_t timeout) {
    uint32_t result = platform::waitForEvent(event, timeout);
    if (std::this_thread::get_id() == recorder.mainThread) {
        std::unique_lock<std::mutex> lock(recorder.lock);
        recorder.stopWaitReturned = true;
        recorder.changed.notify_all();
        recorder.changed.wait_for(lock, kFailureBound, [] { return !recorder.holdAfterStopWait; });
    }
    return result;
}

platform::ServiceStatus status(uint32_t state, uint32_t controls, uint32_t checkpoint,
                               uint32_t hint) {
    // The service type and the zero exit codes are the same in every expected report, so only
    // state, controls, checkpoint and hint vary.
    return platform::ServiceStatus{0x10, state, controls, 0, 0, checkpoint, hint};
}

// Reports are rendered as text so that a mismatch shows the whole sequence field by field instead
// of an opaque struct comparison.
std::string describe(const platform::ServiceStatus& s) {
    return "{type " + std::to_string(s.serviceType) + ", state " + std::to_string(s.currentState) +
           ", controls " + std::to_string(s.controlsAccepted) + ", exit " +
           std::to_string(s.win32ExitCode) + "/" + std::to_string(s.serviceSpecificExitCode) +
           ", checkpoint " + std::to_string(s.checkPoint) + ", hint " + std::to_string(s.waitHint) +
           "}";
}

std::string describe(const std::vector<platform::ServiceStatus>& reports) {
    std::string out;
    for (const platform::ServiceStatus& s : reports) out += describe(s) + "\n";
    return out;
}

class ServiceReports : public ::testing::Test {
protected:
    // The recorder's fields and the service's state are reset before the doubles are installed, so
    // no test inherits reports, latches or a handler from another.
    void SetUp() override {
        recorder.reports.clear();
        recorder.failReportNumber = -1;
        recorder.handler = nullptr;
        recorder.registrationFails = recorder.eventCreationFails = false;
        recorder.threadCreationFails = false;
        recorder.threadBody = nullptr;
        recorder.eventsOpen = 0;
        recorder.holdThreadCreation = recorder.threadCreationWaiting = false;
        recorder.holdAfterStopWait = recorder.stopWaitReturned = false;
        resetServiceState();
        serviceCalls.registerServiceCtrlHandler = registerHandler;
        serviceCalls.setServiceStatus = recordStatus;
        serviceCalls.createEvent = createEvent;
        serviceCalls.closeEvent = closeEvent;
        serviceCalls.createThread = createThread;
        serviceCalls.waitForEvent = waitForEvent;
    }
    // If a test leaves serviceMain running, a stop control is sent before the join, so teardown
    // cannot hang. The real calls are then restored.
    void TearDown() override {
        if (main_.joinable()) {
            if (recorder.handler != nullptr) recorder.handler(platform::kControlStop);
            main_.join();
        }
        resetServiceState();
        serviceCalls = platformServiceCalls();
    }

    void startMain() {
        // The thread ID is recorded under the lock before serviceMain starts, so the waitForEvent
        // double sees it on that thread's first wait.
        main_ = std::thread([] {
            {
                std::lock_guard<std::mutex> lock(recorder.lock);
                recorder.mainThread = std::this_thread::get_id();
            }
            serviceMain(0, nullptr);
        });
    }
    // Waits until `count` reports have been made.
    void awaitReports(size_t count) {
        std::unique_lock<std::mutex> lock(recorder.lock);
        // On timeout, the assertion prints the reports made so far.
        ASSERT_TRUE(recorder.changed.wait_for(lock, kFailureBound, [count] {
            return recorder.reports.size() >= count;
        })) << describe(recorder.reports);
    }
    void awaitMainReturn() { main_.join(); }
    std::vector<platform::ServiceStatus> reports() {
        std::lock_guard<std::mutex> lock(recorder.lock);
        return recorder.reports;
    }
    // The handler runs on the test thread, so any report it makes is already recorded when control
    // returns.
    void control(uint32_t code) {
        ASSERT_NE(recorder.handler, nullptr);
        recorder.handler(code);
    }
    void expectReports(const std::vector<platform::ServiceStatus>& expected) {
        std::vector<platform::ServiceStatus> actual = reports();
        EXPECT_EQ(describe(actual), describe(expected));
    }

    std::thread main_;
};

// Start pending carries checkpoint 1 and a hint of 3000. Running and paused accept the same
// controls, 7.
const platform::ServiceStatus kStartPending1 = status(2, 0, 1, 3000);
const platform::ServiceStatus kRunning = status(4, 7, 0, 0);
const platform::ServiceStatus kPaused = status(7, 7, 0, 0);
const platform::ServiceStatus kStopped = status(1, 0, 0, 0);

TEST_F(ServiceReports, StartPauseContinueInterrogateAndStop) {
    startMain();
    // The two reports are start pending and running; the worker body is recorded but never
    // executed.
    awaitReports(2);
    EXPECT_EQ(recorder.threadBody, workerThreadBody);

    control(platform::kControlPause);
    control(platform::kControlPause);  // already paused: the status again
    control(platform::kControlContinue);
    control(platform::kControlContinue);  // already running: the status again
    control(platform::kControlInterrogate);
    control(200);  // unknown: the status again
    control(platform::kControlStop);
    awaitMainReturn();

    expectReports({kStartPending1, kRunning, kPaused, kPaused, kRunning, kRunning, kRunning,
                   kRunning,
                   // The handler's stop pending, then the main function's with the next
                   // checkpoint, then stopped.
                   status(3, 0, 1, 3000), status(3, 0, 2, 3000), kStopped});
    EXPECT_EQ(recorder.eventsOpen, 1) << "only the pause gate's event stays; the stop event goes";
}

TEST_F(ServiceReports, PauseHoldsRequestsUntilContinue) {
    startMain();
    awaitReports(2);
    control(platform::kControlPause);
    // This request blocks in the gate while the service is paused and returns only after the
    // continue.
    std::thread request([] { servicePauseGate(); });
    control(platform::kControlContinue);
    request.join();      // released by continue
    servicePauseGate();  // and requests pass while running
    control(platform::kControlStop);
    awaitMainReturn();
}

TEST_F(ServiceReports, StopWhilePausedEndsTheService) {
    startMain();
    awaitReports(2);
    control(platform::kControlPause);
    control(platform::kControlStop);
    awaitMainReturn();
    expectReports({kStartPending1, kRunning, kPaused, status(3, 0, 1, 3000), status(3, 0, 2, 3000),
                   kStopped});
}

TEST_F(ServiceReports, ReportingAgainCountsOnlyAfterANonzeroCheckpoint) {
    // Holding thread creation keeps serviceMain in start pending, so the interrogates below report
    // start-pending states.
    recorder.holdThreadCreation = true;
    startMain();
    {
        std::unique_lock<std::mutex> lock(recorder.lock);
        ASSERT_TRUE(recorder.changed.wait_for(lock, kFailureBound,
                                              [] { return recorder.threadCreationWaiting; }));
    }
    // Start pending carried checkpoint 1 (counter now 2); the first interrogate clears the
    // checkpoint and counts (3), the second finds it 0 and does not.
    control(platform::kControlInterrogate);
    control(platform::kControlInterrogate);
    {
        std::lock_guard<std::mutex> lock(recorder.lock);
        recorder.holdThreadCreation = false;
        // Releasing thread creation lets running be reported. Setting the stop-wait latch in the
        // same step makes serviceMain pause after the stop wait, before its own stop-pending
        // report.
        recorder.holdAfterStopWait = true;
        recorder.changed.notify_all();
    }
    awaitReports(4);
    control(platform::kControlStop);  // stop pending 1 (counter 2)
    {
        std::unique_lock<std::mutex> lock(recorder.lock);
        ASSERT_TRUE(recorder.changed.wait_for(lock, kFailureBound,
                                              [] { return recorder.stopWaitReturned; }));
    }
    control(platform::kControlInterrogate);  // checkpoint 1 cleared: counter 3
    control(platform::kControlInterrogate);  // already 0: counter stays 3
    {
        std::lock_guard<std::mutex> lock(recorder.lock);
        recorder.holdAfterStopWait = false;
        recorder.changed.notify_all();
    }
    awaitMainReturn();
    // The final stop pending carries checkpoint 3, not 4, which shows that the second interrogate
    // did not count.
    expectReports({kStartPending1, status(2, 0, 0, 0), status(2, 0, 0, 0), kRunning,
                   status(3, 0, 1, 3000), status(3, 0, 0, 0), status(3, 0, 0, 0),
                   status(3, 0, 3, 3000), kStopped});
}

// The number of stop-pending reports is not fixed here. Only the end state and the checkpoint
// order are checked.
TEST_F(ServiceReports, ShutdownEndsWithStoppedAndNothingAfterIt) {
    startMain();
    awaitReports(2);
    control(platform::kControlShutdown);
    awaitMainReturn();
    control(platform::kControlInterrogate);  // the service has ended: no report
    std::vector<platform::ServiceStatus> actual = reports();
    ASSERT_GE(actual.size(), 4u) << describe(actual);
    EXPECT_EQ(describe(actual.back()), describe(kStopped)) << describe(actual);
    // Between running and stopped only stop-pending reports, with rising checkpoints.
    for (size_t i = 2; i + 1 < actual.size(); ++i) {
        EXPECT_EQ(actual[i].currentState, 3u) << describe(actual);
        EXPECT_EQ(actual[i].waitHint, 3000u);
        // The first stop-pending report is at index 2 and carries checkpoint 1, so each one's
        // checkpoint is its index minus 1.
        EXPECT_EQ(actual[i].checkPoint, i - 1) << describe(actual);
    }
}

TEST_F(ServiceReports, RefusedReportSignalsTheStopEvent) {
    // When the running report is refused, serviceMain logs the failure and signals the stop event
    // itself. Stop pending with checkpoint 1 follows, without any handler report.
    recorder.failReportNumber = 1;  // the running report
    ::testing::internal::CaptureStderr();
    startMain();
    awaitMainReturn();  // no stop control: the refused report ended the service
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("NFS Server Message: SetServiceStatus failed"), std::string::npos)
        << errors;
    expectReports({kStartPending1, kRunning, status(3, 0, 1, 3000), kStopped});
}

TEST_F(ServiceReports, FailedRegistrationReportsNothing) {
    // Without a status handle nothing can be reported, not even start pending.
    recorder.registrationFails = true;
    startMain();
    awaitMainReturn();
    expectReports({});
}

TEST_F(ServiceReports, FailedStopEventReportsStopped) {
    // Start pending was already reported, so the failed stop event goes straight to stopped, never
    // reaching running.
    recorder.eventCreationFails = true;
    startMain();
    awaitMainReturn();
    control(platform::kControlInterrogate);  // the handle is forgotten: no report
    expectReports({kStartPending1, kStopped});
}

TEST_F(ServiceReports, FailedWorkerThreadClosesTheStopEventAndReportsStopped) {
    // The stop event was created before the thread failed, so it is closed again, while the pause
    // gate's event stays open.
    recorder.threadCreationFails = true;
    startMain();
    awaitMainReturn();
    control(platform::kControlInterrogate);
    expectReports({kStartPending1, kStopped});
    EXPECT_EQ(recorder.eventsOpen, 1) << "the stop event is closed; the gate's event stays";
}

}  // namespace
