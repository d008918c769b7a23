// The service manager and the service dispatcher on Windows: the Service Control Manager's own
// calls. The system's records have the Win32 layouts field for field; the service main
// functions and the control handler are reached through WINAPI trampolines, as the system's
// function types are its own. Error codes are the Win32 ones (GetLastError).
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/service_control.h"
#include "platform/win32/windows_headers.h"

namespace platform {

namespace {

SC_HANDLE scHandleOf(ServiceHandle handle) {
    return static_cast<SC_HANDLE>(handle);
}

void copyStatus(const SERVICE_STATUS& from, ServiceStatus* to) {
    to->serviceType = from.dwServiceType;
    to->currentState = from.dwCurrentState;
    to->controlsAccepted = from.dwControlsAccepted;
    to->win32ExitCode = from.dwWin32ExitCode;
    to->serviceSpecificExitCode = from.dwServiceSpecificExitCode;
    to->checkPoint = from.dwCheckPoint;
    to->waitHint = from.dwWaitHint;
}

// The program path as the manager must get it: quoted when it holds a blank, so that
// "C:\Program Files\ZarvoNFS\nfs.exe" can never start "C:\Program.exe".
std::string commandOfProgram(const char* programPath) {
    std::string path = programPath != nullptr ? programPath : "";
    if (path.find(' ') == std::string::npos || path.front() == '"') return path;
    return '"' + path + '"';
}

// The dispatcher's entries. A service process of this system runs one service; a few more
// entries are offered so that the table keeps the Win32 shape.
constexpr int kMaxServices = 4;
ServiceMainFunction serviceMains[kMaxServices];

template <int index>
VOID WINAPI serviceMainTrampoline(DWORD argumentCount, LPSTR* arguments) {
    serviceMains[index](static_cast<uint32_t>(argumentCount), arguments);
}

constexpr LPSERVICE_MAIN_FUNCTIONA kTrampolines[kMaxServices] = {
    serviceMainTrampoline<0>, serviceMainTrampoline<1>, serviceMainTrampoline<2>,
    serviceMainTrampoline<3>};

// The control handler of the process's service, registered once by its service main function.
ServiceControlHandler controlHandler = nullptr;

VOID WINAPI controlHandlerTrampoline(DWORD control) {
    ServiceControlHandler handler = controlHandler;
    if (handler != nullptr) handler(static_cast<uint32_t>(control));
}

}  // namespace

uint32_t lastError() {
    return static_cast<uint32_t>(GetLastError());
}

void setLastError(uint32_t code) {
    SetLastError(code);
}

ServiceHandle openServiceManager(const char* machine, const char* database, uint32_t access) {
    return OpenSCManagerA(machine, database, access);
}

ServiceHandle createService(ServiceHandle manager, const char* serviceName, const char* displayName,
                            uint32_t desiredAccess, uint32_t serviceType, uint32_t startType,
                            uint32_t errorControl, const char* programPath,
                            const char* loadOrderGroup, uint32_t* tagId, const char* dependencies,
                            const char* account, const char* password) {
    const std::string command = commandOfProgram(programPath);
    DWORD tag = 0;
    SC_HANDLE service =
        CreateServiceA(scHandleOf(manager), serviceName, displayName, desiredAccess, serviceType,
                       startType, errorControl, command.c_str(), loadOrderGroup,
                       tagId != nullptr ? &tag : nullptr, dependencies, account, password);
    if (service != nullptr && tagId != nullptr) *tagId = static_cast<uint32_t>(tag);
    return service;
}

ServiceHandle openService(ServiceHandle manager, const char* serviceName, uint32_t desiredAccess) {
    return OpenServiceA(scHandleOf(manager), serviceName, desiredAccess);
}

bool deleteService(ServiceHandle service) {
    return DeleteService(scHandleOf(service)) != FALSE;
}

bool startService(ServiceHandle service, uint32_t argumentCount, const char** arguments) {
    return StartServiceA(scHandleOf(service), argumentCount, arguments) != FALSE;
}

bool controlService(ServiceHandle service, uint32_t control, ServiceStatus* status) {
    SERVICE_STATUS native{};
    BOOL done = ControlService(scHandleOf(service), control, &native);
    if (status != nullptr) copyStatus(native, status);
    return done != FALSE;
}

bool queryServiceStatus(ServiceHandle service, ServiceStatus* status) {
    SERVICE_STATUS native{};
    if (!QueryServiceStatus(scHandleOf(service), &native)) return false;
    copyStatus(native, status);
    return true;
}

bool queryServiceProcessId(ServiceHandle service, uint32_t* processId) {
    SERVICE_STATUS_PROCESS native{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(scHandleOf(service), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&native), sizeof native, &needed))
        return false;
    *processId = static_cast<uint32_t>(native.dwProcessId);
    return true;
}

bool closeServiceHandle(ServiceHandle handle) {
    return CloseServiceHandle(scHandleOf(handle)) != FALSE;
}

bool startServiceCtrlDispatcher(const ServiceTableEntry* table) {
    SERVICE_TABLE_ENTRYA entries[kMaxServices + 1] = {};
    int count = 0;
    for (; table != nullptr && table[count].serviceName != nullptr; ++count) {
        if (count == kMaxServices || table[count].serviceMain == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        serviceMains[count] = table[count].serviceMain;
        entries[count].lpServiceName = const_cast<LPSTR>(table[count].serviceName);
        entries[count].lpServiceProc = kTrampolines[count];
    }
    return StartServiceCtrlDispatcherA(entries) != FALSE;
}

ServiceStatusHandle registerServiceCtrlHandler(const char* serviceName,
                                               ServiceControlHandler handler) {
    controlHandler = handler;
    return RegisterServiceCtrlHandlerA(serviceName, controlHandlerTrampoline);
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus* status) {
    SERVICE_STATUS native{};
    native.dwServiceType = status->serviceType;
    native.dwCurrentState = status->currentState;
    native.dwControlsAccepted = status->controlsAccepted;
    native.dwWin32ExitCode = status->win32ExitCode;
    native.dwServiceSpecificExitCode = status->serviceSpecificExitCode;
    native.dwCheckPoint = status->checkPoint;
    native.dwWaitHint = status->waitHint;
    return SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &native) != FALSE;
}

}  // namespace platform
