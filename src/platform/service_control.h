// The service manager, the service dispatcher, threads and events, in the shapes of the Win32
// calls the process shell uses (OpenSCManager, CreateService, StartServiceCtrlDispatcher,
// SetServiceStatus, CreateThread, SetEvent, WaitForSingleObject, GetLastError, ...).
//
// Every call that can fail returns null or false and leaves a Win32 error code for lastError()
// (per thread, like GetLastError). Codes used: 2 file not found, 3 program missing, 5 access
// denied, 6 invalid handle, 87 invalid parameter, 123 invalid name, 1053 request timeout,
// 1056 already running, 1057 invalid account, 1058 disabled, 1060 no such service,
// 1061 control not accepted now, 1062 not active, 1063 not started by the manager,
// 1065 no such database, 1068 dependency failed, 1069 logon failed, 1072 marked for delete,
// 1073 service exists, 1075 dependency missing, 1083 handler name not in this process.
//
// On POSIX hosts the manager is a directory (the service database) shared by every process
// that runs a command word; see src/platform/posix/service_manager.cpp for its layout and for
// how a started service connects back to receive its controls.
#pragma once

#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Error codes (GetLastError)

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorDuplicateName = 52;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDependentServicesRunning = 1051;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceNoThread = 1054;
constexpr uint32_t kErrorServiceDatabaseLocked = 1055;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorInvalidServiceAccount = 1057;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorDatabaseDoesNotExist = 1065;
constexpr uint32_t kErrorServiceDependencyFail = 1068;
constexpr uint32_t kErrorServiceLogonFailed = 1069;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceDependencyDeleted = 1075;
constexpr uint32_t kErrorServiceNotInExe = 1083;

// The error code of the last failed call on this thread.
uint32_t lastError();
void setLastError(uint32_t code);

// ---------------------------------------------------------------------------------------------
// The service manager (the controlling side)

// Access rights.
constexpr uint32_t kManagerConnect = 0x1;
constexpr uint32_t kManagerCreateService = 0x2;
constexpr uint32_t kServiceQueryConfig = 0x1;
constexpr uint32_t kServiceQueryStatus = 0x4;
constexpr uint32_t kServiceStart = 0x10;
constexpr uint32_t kServiceStop = 0x20;
constexpr uint32_t kServicePauseContinue = 0x40;
constexpr uint32_t kServiceInterrogate = 0x80;
constexpr uint32_t kServiceDelete = 0x10000;
constexpr uint32_t kStandardRights = 0xF0000;  // includes delete

// Service types, start types, error control.
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceShareProcess = 0x20;
constexpr uint32_t kStartAutomatic = 2;
constexpr uint32_t kStartOnDemand = 3;
constexpr uint32_t kStartDisabled = 4;
constexpr uint32_t kErrorControlNormal = 1;

// Controls.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;

// Controls a service accepts (bits of ServiceStatus::controlsAccepted).
constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptPauseContinue = 0x2;
constexpr uint32_t kAcceptShutdown = 0x4;

// Service states.
constexpr uint32_t kStateStopped = 1;
constexpr uint32_t kStateStartPending = 2;
constexpr uint32_t kStateStopPending = 3;
constexpr uint32_t kStateRunning = 4;
constexpr uint32_t kStateContinuePending = 5;
constexpr uint32_t kStatePausePending = 6;
constexpr uint32_t kStatePaused = 7;

// SERVICE_STATUS, fields in their Win32 order.
struct ServiceStatus {
    uint32_t serviceType;
    uint32_t currentState;
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
};

using ServiceHandle = void*;  // SC_HANDLE; null is failure

// OpenSCManager: machine must be null or empty (only the local manager), database null or
// "ServicesActive".
ServiceHandle openServiceManager(const char* machine, const char* database, uint32_t access);
// CreateService. `dependencies` is a list of names each ended by NUL, the list ended by a second
// NUL (or null). `account` null means the local system account; `password` null means none. The
// password is never stored or shown.
ServiceHandle createService(ServiceHandle manager, const char* serviceName, const char* displayName,
                            uint32_t desiredAccess, uint32_t serviceType, uint32_t startType,
                            uint32_t errorControl, const char* programPath,
                            const char* loadOrderGroup, uint32_t* tagId, const char* dependencies,
                            const char* account, const char* password);
ServiceHandle openService(ServiceHandle manager, const char* serviceName, uint32_t desiredAccess);
bool deleteService(ServiceHandle service);
// StartService: the service program runs as a detached process; returns once it has connected
// to the manager (its service main function is then starting).
bool startService(ServiceHandle service, uint32_t argumentCount, const char** arguments);
// ControlService: returns once the service's handler has taken the control; *status (may be
// null) receives the service's latest status.
bool controlService(ServiceHandle service, uint32_t control, ServiceStatus* status);
bool queryServiceStatus(ServiceHandle service, ServiceStatus* status);
// The process id of the running service (QueryServiceStatusEx's dwProcessId); 0 when stopped.
bool queryServiceProcessId(ServiceHandle service, uint32_t* processId);
bool closeServiceHandle(ServiceHandle handle);

// ---------------------------------------------------------------------------------------------
// The service process (the controlled side)

using ServiceMainFunction = void (*)(uint32_t argumentCount, char** arguments);
using ServiceControlHandler = void (*)(uint32_t control);
using ServiceStatusHandle = void*;  // SERVICE_STATUS_HANDLE; null is failure

struct ServiceTableEntry {
    const char* serviceName;
    ServiceMainFunction serviceMain;
};

// StartServiceCtrlDispatcher: connects the process to the manager that started it, runs the
// service main function of the first entry on a new thread, runs control handlers on the
// calling thread, and returns (true) when the service main function has returned. A process
// not started by the manager fails at once with 1063. `table` ends with a null entry.
bool startServiceCtrlDispatcher(const ServiceTableEntry* table);
// RegisterServiceCtrlHandler: only while the dispatcher runs, for the name it started.
ServiceStatusHandle registerServiceCtrlHandler(const char* serviceName,
                                               ServiceControlHandler handler);
// SetServiceStatus: publishes the status where the manager reads it.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus* status);

// ---------------------------------------------------------------------------------------------
// Threads and events

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

using ThreadHandle = void*;
using EventHandle = void*;
using ThreadBody = uint32_t (*)(void* argument);

// CreateThread: the thread runs at once; it is never joined (it ends with its body or the
// process). *threadId (may be null) receives a number naming the thread.
ThreadHandle createThread(ThreadBody body, void* argument, uint32_t* threadId);
bool closeThreadHandle(ThreadHandle thread);

// CreateEvent without name or security attributes.
EventHandle createEvent(bool manualReset, bool initiallySignalled);
bool setEvent(EventHandle event);
bool resetEvent(EventHandle event);
// WaitForSingleObject: kWaitObject0, kWaitTimeout or kWaitFailed.
uint32_t waitForEvent(EventHandle event, uint32_t timeoutMillis);
bool closeEvent(EventHandle event);

}  // namespace platform
