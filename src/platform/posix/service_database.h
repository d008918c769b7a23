// The service database of a POSIX host, shared by the manager side (service_manager.cpp) and
// the service process side (service_dispatcher.cpp).
//
// Layout, under the database directory ($ZARVO_SERVICE_DB, default /var/lib/zarvonfs/services):
//
//   .lock                     flock'ed by a manager around create, delete and start
//   <key>/                    one directory per service; <key> is the service name in lower
//                             case (names are case-insensitive) with every byte other than
//                             a-z, 0-9, '_' and '-' written as %XX
//   <key>/config              "key=value" lines: name, display, type, start, errorcontrol,
//                             program (Windows form), account, and one dependency line each.
//                             No password is ever written.
//   <key>/delete-pending      present once the service is marked for delete; the directory
//                             goes as soon as the service is not running
//   <key>/running             held with an exclusive flock by the service process for its
//                             whole life: the manager takes it before launching and the
//                             launched process inherits the lock. A shared flock that fails
//                             means "a service process is alive"; a crashed process frees it.
//   <key>/run/                written by the service process (owned by its account):
//   <key>/run/status          the last status report: "pid type state controls win32 specific
//                             checkpoint waithint", replaced atomically
//   <key>/run/control         UNIX-domain stream socket on which the service process takes
//                             controls: a request is the control code (4 bytes, host order);
//                             the reply is a result code (0, or 1061 before the service has a
//                             handler) followed by the status record (7 x 4 bytes)
//   <key>/run/messages.log    the service process's standard error (its message boxes)
//
// A started service process finds its way back through the environment variable
// ZARVO_SERVICE_CONNECTION = "<descriptor of the inherited running lock>:<service directory>";
// a process started any other way has no such variable and is not a service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/service_control.h"

namespace platform::servicedb {

constexpr size_t kPathSize = 4096;
constexpr size_t kNameSize = 257;  // service names and accounts: at most 256 characters
constexpr size_t kMaxDependencies = 16;
constexpr char kConnectionVariable[] = "ZARVO_SERVICE_CONNECTION";
constexpr char kDatabaseVariable[] = "ZARVO_SERVICE_DB";
constexpr char kDefaultDatabase[] = "/var/lib/zarvonfs/services";

struct ServiceConfig {
    char name[kNameSize];
    char displayName[kNameSize];
    uint32_t serviceType;
    uint32_t startType;
    uint32_t errorControl;
    char programPath[kPathSize];  // Windows form, as given to CreateService
    char account[kNameSize];      // empty: the local system account
    uint32_t dependencyCount;
    char dependencies[kMaxDependencies][kNameSize];
};

// The database directory (host form).
void databaseDirectory(char* out, size_t outSize);
// A usable service name: 1 to 256 characters, no '/', '\\', control characters; and an encoded
// key short enough for one path component.
bool validServiceName(const char* name);
// <database>/<key> for a valid name; false when it does not fit.
bool serviceDirectory(const char* database, const char* name, char* out, size_t outSize);
// <serviceDirectory>/<leaf>; false when it does not fit.
bool servicePath(const char* serviceDirectory, const char* leaf, char* out, size_t outSize);

bool readServiceConfig(const char* serviceDirectory, ServiceConfig* config);
bool writeServiceConfig(const char* serviceDirectory, const ServiceConfig& config);

// True while a service process holds the running lock of the service.
bool serviceProcessAlive(const char* serviceDirectory);

// The last status report and the reporting process; false when there is none.
bool readStatusFile(const char* serviceDirectory, ServiceStatus* status, uint32_t* processId);
bool writeStatusFile(const char* serviceDirectory, const ServiceStatus& status, uint32_t processId);

// Binds (bindIt) or connects the UNIX-domain socket to <serviceDirectory>/run/control. Paths too
// long for a socket address go through the process's descriptor of the directory
// (/proc/self/fd/N/control, Linux). Returns 0, or -1 with errno.
int controlSocketAt(const char* serviceDirectory, int socket, bool bindIt);

// The Win32 code for a failed host call's errno.
uint32_t win32ErrorOf(int errnoValue);

// Case-insensitive ASCII comparison of service names.
bool sameServiceName(const char* a, const char* b);

}  // namespace platform::servicedb
