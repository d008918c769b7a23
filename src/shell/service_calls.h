// The service-manager, dispatcher, thread and event calls of the command words and of the
// service, as one table of function pointers. It starts out naming the platform's calls; tests
// put doubles in their place (a manager that fails on demand, a recorder of status reports).
#pragma once

#include <cstdint>

#include "platform/service_control.h"

struct ServiceCalls {
    // The manager side (command words).
    platform::ServiceHandle (*openServiceManager)(const char* machine, const char* database,
                                                  uint32_t access);
    platform::ServiceHandle (*createService)(platform::ServiceHandle manager,
                                             const char* serviceName, const char* displayName,
                                             uint32_t desiredAccess, uint32_t serviceType,
                                             uint32_t startType, uint32_t errorControl,
                                             const char* programPath, const char* loadOrderGroup,
                                             uint32_t* tagId, const char* dependencies,
                                             const char* account, const char* password);
    platform::ServiceHandle (*openService)(platform::ServiceHandle manager, const char* serviceName,
                                           uint32_t desiredAccess);
    bool (*deleteService)(platform::ServiceHandle service);
    bool (*startService)(platform::ServiceHandle service, uint32_t argumentCount,
                         const char** arguments);
    bool (*controlService)(platform::ServiceHandle service, uint32_t control,
                           platform::ServiceStatus* status);
    bool (*closeServiceHandle)(platform::ServiceHandle handle);
    uint32_t (*lastError)();

    // The service side.
    bool (*startServiceCtrlDispatcher)(const platform::ServiceTableEntry* table);
    platform::ServiceStatusHandle (*registerServiceCtrlHandler)(
        const char* serviceName, platform::ServiceControlHandler handler);
    bool (*setServiceStatus)(platform::ServiceStatusHandle handle,
                             const platform::ServiceStatus* status);
    platform::ThreadHandle (*createThread)(platform::ThreadBody body, void* argument,
                                           uint32_t* threadId);
    platform::EventHandle (*createEvent)(bool manualReset, bool initiallySignalled);
    bool (*setEvent)(platform::EventHandle event);
    bool (*resetEvent)(platform::EventHandle event);
    uint32_t (*waitForEvent)(platform::EventHandle event, uint32_t timeoutMillis);
    bool (*closeEvent)(platform::EventHandle event);

    // The user's side: the error report of the diagnostics, and a plain message box.
    void (*reportError)(const char* text);
    void (*messageBox)(const char* text, const char* title, uint32_t style);
};

// The platform's calls.
ServiceCalls platformServiceCalls();

// The calls in use; process-wide.
extern ServiceCalls serviceCalls;
