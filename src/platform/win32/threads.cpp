// Threads and events on Windows: CreateThread and the event objects themselves. A thread body
// of the system's type is started through a small heap record that the new thread frees.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/service_control.h"
#include "platform/win32/windows_headers.h"

namespace platform {

namespace {

// Carries the body and argument through CreateThread's single LPVOID. createThread owns it until
// CreateThread succeeds; after that the new thread owns it.
struct ThreadStart {
    ThreadBody body;
    void* argument;
};

// Copies both fields out and frees the record before the body runs, so the record is released even
// if the body never returns. The body's return value becomes the thread's exit code.
DWORD WINAPI runThread(LPVOID record) {
    auto* start = static_cast<ThreadStart*>(record);
    ThreadBody body = start->body;
    void* argument = start->argument;
    std::free(start);
    return body(argument);
}

}  // namespace

ThreadHandle createThread(ThreadBody body, void* argument, uint32_t* threadId) {
    if (body == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The record must outlive this call, because the new thread may read it after createThread has
    // returned.
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    start->body = body;
    start->argument = argument;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, runThread, start, 0, &id);
    // The record was never handed over, so it is freed here. The error code is saved around free
    // so that the caller still reads CreateThread's code.
    if (thread == nullptr) {
        DWORD error = GetLastError();
        std::free(start);
        SetLastError(error);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = static_cast<uint32_t>(id);
    return thread;
}

bool closeThreadHandle(ThreadHandle thread) {
    return CloseHandle(thread) != FALSE;
}

EventHandle createEvent(bool manualReset, bool initiallySignalled) {
    return CreateEventA(nullptr, manualReset, initiallySignalled, nullptr);
}

bool setEvent(EventHandle event) {
    return SetEvent(event) != FALSE;
}

bool resetEvent(EventHandle event) {
    return ResetEvent(event) != FALSE;
}

// Returns WaitForSingleObject's result unchanged, such as WAIT_OBJECT_0 or WAIT_TIMEOUT. The
// timeout goes straight through, so INFINITE waits without end.
uint32_t waitForEvent(EventHandle event, uint32_t timeoutMillis) {
    return static_cast<uint32_t>(WaitForSingleObject(event, timeoutMillis));
}

bool closeEvent(EventHandle event) {
    return CloseHandle(event) != FALSE;
}

}  // namespace platform
