// The service process side on a POSIX host: StartServiceCtrlDispatcher,
// RegisterServiceCtrlHandler and SetServiceStatus (database layout in service_database.h).
//
// The dispatcher finds its service through the connection variable the manager set, listens on
// the service's control socket, publishes a first start-pending status (which tells the
// starting manager that the process has connected), runs the service main function on a new
// thread and serves controls on the calling thread until that function returns. Each control
// runs the registered handler and is answered with the status published last.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/service_database.h"
#include "platform/service_control.h"

namespace platform {

namespace {

using namespace servicedb;

constexpr int kRequestWaitMillis = 5000;  // a controlling process must send its code by then

// The one service this process runs. Plain values without destructors: the worker thread may
// still run while the process ends.
struct Dispatcher {
    bool active;
    char directory[kPathSize];
    char serviceName[kNameSize];
    int listener;
    int wakePipe[2];  // written when the service main function has returned
    ServiceMainFunction serviceMain;
    ServiceControlHandler handler;
    pthread_mutex_t statusLock;
    ServiceStatus published;
};

Dispatcher dispatcher{
    false, "", "", -1, {-1, -1}, nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER, ServiceStatus{}};

bool fail(uint32_t code) {
    setLastError(code);
    return false;
}

// Parses "<descriptor>:<service directory>".
bool parseConnection(const char* text, int* lockDescriptor, char* directory, size_t size) {
    char* end = nullptr;
    long descriptor = std::strtol(text, &end, 10);
    if (end == text || *end != ':' || descriptor < 0 || descriptor > 1 << 20) return false;
    if (std::snprintf(directory, size, "%s", end + 1) >= static_cast<int>(size)) return false;
    *lockDescriptor = static_cast<int>(descriptor);
    return directory[0] != '\0';
}

bool publishStatus(const ServiceStatus& status) {
    pthread_mutex_lock(&dispatcher.statusLock);
    bool written = writeStatusFile(dispatcher.directory, status, static_cast<uint32_t>(getpid()));
    int saved = errno;
    if (written) dispatcher.published = status;
    pthread_mutex_unlock(&dispatcher.statusLock);
    errno = saved;
    return written;
}

void* runServiceMain(void*) {
    char* arguments[] = {dispatcher.serviceName, nullptr};
    dispatcher.serviceMain(1, arguments);
    char done = 1;
    while (write(dispatcher.wakePipe[1], &done, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// One control request: read its code, run the handler, answer with the published status.
void serveControl(int connection) {
    uint32_t control = 0;
    size_t received = 0;
    uint64_t deadline = monotonicMillis() + kRequestWaitMillis;
    while (received < sizeof control) {
        uint64_t now = monotonicMillis();
        if (now >= deadline) return;
        pollfd entry{connection, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(deadline - now)) <= 0) continue;
        ssize_t count = recv(connection, reinterpret_cast<char*>(&control) + received,
                             sizeof control - received, 0);
        if (count == 0 || (count < 0 && errno != EINTR)) return;
        if (count > 0) received += static_cast<size_t>(count);
    }
    ServiceControlHandler handler = __atomic_load_n(&dispatcher.handler, __ATOMIC_ACQUIRE);
    uint32_t result = 0;
    if (handler == nullptr)
        result = kErrorServiceCannotAcceptControl;
    else
        handler(control);
    uint8_t reply[4 + sizeof(ServiceStatus)];
    std::memcpy(reply, &result, sizeof result);
    pthread_mutex_lock(&dispatcher.statusLock);
    std::memcpy(reply + 4, &dispatcher.published, sizeof dispatcher.published);
    pthread_mutex_unlock(&dispatcher.statusLock);
    send(connection, reply, sizeof reply, MSG_NOSIGNAL);
}

void closeConnection() {
    if (dispatcher.listener >= 0) close(dispatcher.listener);
    for (int& end : dispatcher.wakePipe) {
        if (end >= 0) close(end);
        end = -1;
    }
    dispatcher.listener = -1;
    char control[kPathSize];
    if (servicePath(dispatcher.directory, "run/control", control, sizeof control)) unlink(control);
}

}  // namespace

bool startServiceCtrlDispatcher(const ServiceTableEntry* table) {
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr)
        return fail(kErrorInvalidParameter);
    if (dispatcher.active) return fail(kErrorInvalidParameter);
    const char* connection = std::getenv(kConnectionVariable);
    if (connection == nullptr) return fail(kErrorFailedServiceControllerConnect);
    int lockDescriptor = -1;
    bool parsed = parseConnection(connection, &lockDescriptor, dispatcher.directory,
                                  sizeof dispatcher.directory);
    // Whatever this process starts is not the service.
    unsetenv(kConnectionVariable);
    if (!parsed) return fail(kErrorFailedServiceControllerConnect);
    // The inherited running lock stays open for the life of the process, but not in children.
    if (fcntl(lockDescriptor, F_SETFD, FD_CLOEXEC) != 0)
        return fail(kErrorFailedServiceControllerConnect);
    ServiceConfig config;
    if (!readServiceConfig(dispatcher.directory, &config))
        return fail(kErrorFailedServiceControllerConnect);
    std::snprintf(dispatcher.serviceName, sizeof dispatcher.serviceName, "%s", config.name);

    dispatcher.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (dispatcher.listener < 0) return fail(win32ErrorOf(errno));
    char controlPath[kPathSize];
    if (servicePath(dispatcher.directory, "run/control", controlPath, sizeof controlPath))
        unlink(controlPath);
    mode_t previousMask = umask(0077);  // only the service's account (and root) may control it
    bool listening = controlSocketAt(dispatcher.directory, dispatcher.listener, true) == 0 &&
                     listen(dispatcher.listener, 8) == 0;
    int saved = errno;
    umask(previousMask);
    if (!listening || pipe2(dispatcher.wakePipe, O_CLOEXEC) != 0) {
        if (listening) saved = errno;
        closeConnection();
        return fail(win32ErrorOf(saved));
    }
    dispatcher.serviceMain = table[0].serviceMain;
    dispatcher.handler = nullptr;
    dispatcher.active = true;
    if (!publishStatus(ServiceStatus{config.serviceType, kStateStartPending, 0, 0, 0, 0, 0})) {
        saved = errno;
        dispatcher.active = false;
        closeConnection();
        return fail(win32ErrorOf(saved));
    }

    pthread_t mainThread;
    if (pthread_create(&mainThread, nullptr, runServiceMain, nullptr) != 0) {
        dispatcher.active = false;
        closeConnection();
        return fail(kErrorServiceNoThread);
    }
    for (;;) {
        pollfd entries[2] = {{dispatcher.listener, POLLIN, 0}, {dispatcher.wakePipe[0], POLLIN, 0}};
        int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || entries[1].revents != 0) break;
        if (entries[0].revents == 0) continue;
        int connection = accept4(dispatcher.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        serveControl(connection);
        close(connection);
    }
    pthread_join(mainThread, nullptr);
    closeConnection();
    __atomic_store_n(&dispatcher.handler, nullptr, __ATOMIC_RELEASE);
    dispatcher.active = false;
    return true;
}

ServiceStatusHandle registerServiceCtrlHandler(const char* serviceName,
                                               ServiceControlHandler handler) {
    if (!dispatcher.active || serviceName == nullptr ||
        !sameServiceName(serviceName, dispatcher.serviceName)) {
        setLastError(kErrorServiceNotInExe);
        return nullptr;
    }
    if (handler == nullptr) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    __atomic_store_n(&dispatcher.handler, handler, __ATOMIC_RELEASE);
    return &dispatcher;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus* status) {
    if (handle != &dispatcher || !dispatcher.active) return fail(kErrorInvalidHandle);
    if (status == nullptr || status->currentState < kStateStopped ||
        status->currentState > kStatePaused)
        return fail(kErrorInvalidParameter);
    if (!publishStatus(*status)) return fail(win32ErrorOf(errno));
    return true;
}

}  // namespace platform
