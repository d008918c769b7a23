// The service manager on a POSIX host: OpenSCManager, CreateService, OpenService,
// DeleteService, StartService, ControlService, QueryServiceStatus and CloseServiceHandle over
// the service database directory (layout in service_database.h).
//
// Accounts: no account (or "LocalSystem") runs the service as whoever starts it. ".\user" or
// "<this host's name>\user" names a local user: a manager running as root starts the service
// process as that user; any other starter may only start services of its own account. No
// password is needed, and none is ever stored: CreateService drops it.
//
// Dependencies: a dependency names another service of the database (started first when it is
// not running) or a service the host itself provides. The one host service is the port mapper,
// "ZarvoNFS Portmapper", present when a PMAP NULL call to 127.0.0.1:111 is answered.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/host_path.h"
#include "platform/posix/service_database.h"
#include "platform/service_control.h"

// The process environment, walked in launchServiceProcess to build the service process's
// environment before fork.
extern char** environ;

namespace platform {

namespace {

using namespace servicedb;

// Stamped into every handle record once it is fully made; handleOf accepts a pointer only when
// this value matches, and closeServiceHandle zeroes it before freeing the record.
constexpr uint32_t kHandleMagic = 0x53434D48;  // "SCMH"
// How long startLocked waits after a launch for the dispatcher's first status file before
// reporting a request timeout.
constexpr uint64_t kStartWaitMillis = 30000;
// How long controlService waits for the reply after sending the control code.
constexpr int kControlWaitMillis = 30000;
// Bounds the recursion of startDependencies; a dependency cycle such as A on B on A also ends
// here, with a dependency failure once depth reaches 8.
constexpr int kMaxDependencyDepth = 8;
// Access bits used only in openService's mask of changing rights and as the right that
// user-defined controls need in controlService.
constexpr uint32_t kServiceChangeConfig = 0x2;
constexpr uint32_t kServiceUserDefinedControl = 0x100;
constexpr uint32_t kWriteDac = 0x40000;
constexpr uint32_t kWriteOwner = 0x80000;

// One calloc'd record per handle, manager or service; calloc leaves directory empty for manager
// handles, and a service handle copies database from the manager it came from.
struct HandleRecord {
    uint32_t magic;
    // handleOf requires this to match the kind a call expects, so a service handle passed as a
    // manager handle (or the reverse) is refused as invalid.
    bool isManager;
    // The access asked for when the handle was made; each call tests its own right bit here, and
    // only openService checks it against the host's permissions.
    uint32_t access;
    char database[kPathSize];
    char directory[kPathSize];  // the service's directory (service handles only)
};

// Sets the last error and yields false, so callers can write "return ok || fail(code)".
bool fail(uint32_t code) {
    setLastError(code);
    return false;
}

ServiceHandle failHandle(uint32_t code) {
    setLastError(code);
    return nullptr;
}

// Null, a wrong magic or the wrong kind all give nullptr, which callers report as an invalid
// handle.
HandleRecord* handleOf(ServiceHandle handle, bool manager) {
    auto* record = static_cast<HandleRecord*>(handle);
    if (record == nullptr || record->magic != kHandleMagic || record->isManager != manager)
        return nullptr;
    return record;
}

// Splits milliseconds into seconds and nanoseconds: 10 gives {0, 10000000}; a signal may end the
// pause early, since the remainder is not kept.
void pauseMillis(long millis) {
    timespec pause{millis / 1000, (millis % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// mkdir -p with mode 0755.
bool makeDirectories(const char* path) {
    // The path is copied so each component can be cut off in place with a temporary NUL.
    char partial[kPathSize];
    size_t length = std::strlen(path);
    // An empty path is refused with the same error as one too long for the buffer.
    if (length == 0 || length >= sizeof partial) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(partial, path, length + 1);
    // Starting at 1 skips a leading '/', so "/a/b" makes "/a" and then "/a/b"; the terminating NUL
    // makes the last component.
    for (size_t i = 1; i <= length; ++i) {
        if (partial[i] != '/' && partial[i] != '\0') continue;
        char saved = partial[i];
        partial[i] = '\0';
        // EEXIST is accepted for every component, which also covers a file of that name; the stat
        // below catches that case.
        if (mkdir(partial, 0755) != 0 && errno != EEXIST) return false;
        partial[i] = saved;
    }
    struct stat info;
    if (stat(path, &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// lstat keeps symbolic links from being followed: a link is unlinked, never descended; a missing
// path counts as removed.
bool removeTree(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return unlink(path) == 0;
    DIR* directory = opendir(path);
    if (directory == nullptr) return false;
    bool good = true;
    while (dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        char child[kPathSize];
        // A child that cannot be removed marks the result false but the walk goes on, removing
        // what it can.
        if (!servicePath(path, entry->d_name, child, sizeof child) || !removeTree(child))
            good = false;
    }
    closedir(directory);
    // rmdir fails while any child remains, so a partial removal reports false.
    return rmdir(path) == 0 && good;
}

// The database lock, held around every change of the database. -1 when it cannot be taken.
int lockDatabase(const char* database) {
    // A fresh descriptor per call, because flock belongs to the open file: two opens in one
    // process still exclude each other.
    char path[kPathSize];
    if (!servicePath(database, ".lock", path, sizeof path)) return -1;
    int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return -1;
    // Blocks until the exclusive lock is granted; only an interruption is retried.
    while (flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(descriptor);
            return -1;
        }
    }
    return descriptor;
}

// Closing the descriptor releases the flock.
void unlockDatabase(int descriptor) {
    if (descriptor >= 0) close(descriptor);
}

// True only when the marker path fits and the marker exists.
bool markedForDelete(const char* directory) {
    char path[kPathSize];
    return servicePath(directory, "delete-pending", path, sizeof path) && access(path, F_OK) == 0;
}

// True when the directory holds a service entry; an entry marked for delete whose process has
// ended, and a half-made directory without configuration, are removed on the way. Call with
// the database lock held.
bool serviceEntryExists(const char* directory) {
    // A missing directory is not an entry; an unreadable configuration or a delete-pending entry
    // with no live process is treated as gone and removed while the lock is held.
    struct stat info;
    if (stat(directory, &info) != 0) return false;
    ServiceConfig config;
    if (!readServiceConfig(directory, &config) ||
        (markedForDelete(directory) && !serviceProcessAlive(directory))) {
        removeTree(directory);
        return false;
    }
    return true;
}

// The configuration is stored as key=value lines, so a CR or LF inside a value would split it;
// callers refuse such values.
bool hasLineBreak(const char* text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Accounts

struct AccountUser {
    // True for no account and for the LocalSystem forms; uid, gid and name then stay zero and
    // empty.
    bool localSystem;
    uid_t uid;
    gid_t gid;
    char name[kNameSize];
};

// No account, "LocalSystem", or "<domain>\user" where the domain is "." or this host's name and
// the user is known to the host.
bool resolveAccount(const char* account, AccountUser* user) {
    *user = AccountUser{};
    // Case-insensitive, so "localsystem" counts too.
    if (account == nullptr || account[0] == '\0' || sameServiceName(account, "LocalSystem") ||
        sameServiceName(account, ".\\LocalSystem")) {
        user->localSystem = true;
        return true;
    }
    // The domain ends at the first backslash: ".\\alice" gives domain "." and user "alice"; a
    // missing or trailing backslash is refused.
    const char* backslash = std::strchr(account, '\\');
    if (backslash == nullptr || backslash[1] == '\0') return false;
    char domain[kNameSize];
    size_t domainLength = static_cast<size_t>(backslash - account);
    if (domainLength == 0 || domainLength >= sizeof domain) return false;
    std::memcpy(domain, account, domainLength);
    domain[domainLength] = '\0';
    // host starts all zero and gethostname is given one byte less, so the name stays terminated
    // even when cut short.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    if (std::strcmp(domain, ".") != 0 && !sameServiceName(domain, host)) return false;
    // A user name that does not fit is refused rather than cut short.
    if (std::strlen(backslash + 1) >= sizeof user->name) return false;
    std::snprintf(user->name, sizeof user->name, "%s", backslash + 1);
    passwd entry;
    passwd* found = nullptr;
    // getpwnam_r returns an error when the entry needs more than this buffer, which is reported as
    // an unknown account.
    std::vector<char> buffer(16384);
    if (getpwnam_r(user->name, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    user->uid = entry.pw_uid;
    user->gid = entry.pw_gid;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Services the host provides

// PMAP NULL (program 100000, version 2, procedure 0) to 127.0.0.1:111.
bool portMapperAnswers() {
    // A probe over the platform's UDP helpers; any failure to set up or send counts as no port
    // mapper.
    Socket socket = openUdpSocket();
    if (socket == kNoSocket) return false;
    // A transaction id from pid and time, matched against the first four bytes of each reply.
    uint32_t xid = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(monotonicMillis());
    const uint32_t words[] = {xid, 0, 2, 100000, 2, 0, 0, 0, 0, 0};
    uint8_t call[sizeof words];
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        for (int byte = 0; byte < 4; ++byte)
            call[i * 4 + byte] = static_cast<uint8_t>(words[i] >> (24 - 8 * byte));
    const SocketAddress portMapper{{127, 0, 0, 1}, 111};
    bool answered = false;
    // Up to three sends, each followed by up to one second of waiting; a failed send ends the
    // probe.
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        if (sendTo(socket, call, sizeof call, portMapper) < 0) break;
        uint64_t deadline = monotonicMillis() + 1000;
        for (uint64_t now = monotonicMillis(); now < deadline && !answered;
             now = monotonicMillis()) {
            PollEntry entry{socket, true, false, false, false};
            // A poll timeout or error leaves the inner loop and moves on to the next attempt.
            if (pollSockets(&entry, 1, static_cast<int>(deadline - now)) <= 0) break;
            uint8_t reply[64];
            SocketAddress from{};
            // Only the low byte of the message type and reply status words is checked, and the
            // accept status is read at offset 20, which holds only for a zero-length verifier.
            int received = receiveFrom(socket, reply, sizeof reply, &from);
            // xid, REPLY (1), MSG_ACCEPTED (0), verifier, SUCCESS (0).
            if (received >= 24 && std::memcmp(reply, call, 4) == 0 && reply[7] == 1 &&
                reply[11] == 0 && reply[23] == 0 && reply[20] == 0 && reply[21] == 0 &&
                reply[22] == 0)
                answered = true;
        }
    }
    closeSocket(socket);
    return answered;
}

// A dependency with one of these names is only probed for availability, never started or looked up
// in the database.
struct HostService {
    const char* name;
    bool (*available)();
};

const HostService hostServices[] = {
    {"ZarvoNFS Portmapper", portMapperAnswers},
};

// Names compare case-insensitively; nullptr when the name is not a host service.
const HostService* hostServiceNamed(const char* name) {
    for (const HostService& service : hostServices)
        if (sameServiceName(service.name, name)) return &service;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Starting a service process

// Takes the service's running lock for a new process; -1 with the error set when a service
// process holds it.
int takeRunningLock(const char* directory) {
    // The descriptor is opened close-on-exec; launchServiceProcess clears that flag so only the
    // launched process inherits it.
    char path[kPathSize];
    if (!servicePath(directory, "running", path, sizeof path)) {
        // The running-lock path did not fit.
        setLastError(206);
        return -1;
    }
    int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        setLastError(win32ErrorOf(errno));
        return -1;
    }
    // A manager testing liveness holds a shared lock for an instant: try again then.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return descriptor;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (serviceProcessAlive(directory)) {
            close(descriptor);
            setLastError(kErrorServiceAlreadyRunning);
            return -1;
        }
    }
    close(descriptor);
    setLastError(kErrorServiceDatabaseLocked);
    return -1;
}

// Launches the program with the connection variable, detached (a new session, reparented to
// the host's init), as the account when switchUser is set. The launched process inherits
// runningLock, which this call closes in every case. False with the error set when no process
// was made.
bool launchServiceProcess(const char* directory, const char* hostProgram, int runningLock,
                          const AccountUser& user, bool switchUser) {
    // The messages path and the connection string are both made before fork; e.g. descriptor 7
    // gives "ZARVO_SERVICE_CONNECTION=7:<service directory>".
    char messagesPath[kPathSize];
    char connection[kPathSize + 32];
    if (!servicePath(directory, "run/messages.log", messagesPath, sizeof messagesPath) ||
        std::snprintf(connection, sizeof connection, "%s=%d:%s", kConnectionVariable, runningLock,
                      directory) >= static_cast<int>(sizeof connection)) {
        close(runningLock);
        return fail(206);
    }

    // Everything the child needs is made before fork: between fork and exec it only makes
    // system calls.
    std::vector<char*> environment;
    // The prefix length includes '=', so any existing connection variable is dropped and the new
    // one appended last; the entries point into environ and into connection, which live until
    // execve.
    size_t prefixLength = std::strlen(kConnectionVariable) + 1;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        if (std::strncmp(*variable, connection, prefixLength) != 0)
            environment.push_back(*variable);
    environment.push_back(connection);
    environment.push_back(nullptr);
    char* arguments[] = {const_cast<char*>(hostProgram), nullptr};
    // getgrouplist fails when 64 slots are too few and sets groupCount to the number needed, so a
    // second call with that many plus one is tried.
    std::vector<gid_t> groups(64);
    int groupCount = 0;
    if (switchUser) {
        groupCount = static_cast<int>(groups.size());
        if (getgrouplist(user.name, user.gid, groups.data(), &groupCount) < 0) {
            groups.resize(static_cast<size_t>(groupCount) + 1);
            groupCount = static_cast<int>(groups.size());
            if (getgrouplist(user.name, user.gid, groups.data(), &groupCount) < 0) {
                close(runningLock);
                return fail(kErrorServiceLogonFailed);
            }
        }
    }
    // The cap bounds the descriptor-closing loop in the child.
    long maxDescriptor = sysconf(_SC_OPEN_MAX);
    if (maxDescriptor < 0 || maxDescriptor > 65536) maxDescriptor = 65536;

    // Clearing close-on-exec lets the running lock survive execve; fork is tried only if that
    // worked.
    pid_t intermediate = fcntl(runningLock, F_SETFD, 0) == 0 ? fork() : -1;
    if (intermediate < 0) {
        int saved = errno;
        close(runningLock);
        return fail(win32ErrorOf(saved));
    }
    // The first child starts a new session and forks again, then exits 0 when that fork worked and
    // 1 when not; that exit status is all this process learns of the launch.
    if (intermediate == 0) {
        setsid();
        pid_t service = fork();
        if (service != 0) _exit(service < 0 ? 1 : 0);
        // Standard input and output go to /dev/null, standard error is appended to messages.log,
        // falling back to /dev/null.
        int null = open("/dev/null", O_RDWR);
        int messages = open(messagesPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        if (messages >= 0)
            dup2(messages, 2);
        else if (null >= 0)
            dup2(null, 2);
        // Every other inherited descriptor is closed so only the running lock and the standard
        // three reach the service.
        for (int descriptor = 3; descriptor < maxDescriptor; ++descriptor)
            if (descriptor != runningLock) close(descriptor);
        if (chdir("/") != 0) _exit(126);
        // Groups and group id are set before the user id, since a process that has left root can
        // no longer change them; any failure exits 126.
        if (switchUser && (setgroups(static_cast<size_t>(groupCount), groups.data()) != 0 ||
                           setgid(user.gid) != 0 || setuid(user.uid) != 0))
            _exit(126);
        // A failed exec exits 127, which drops the lock, so startLocked sees no live process and
        // reports a timeout.
        execve(hostProgram, arguments, environment.data());
        _exit(127);
    }
    // Reaps only the first child, which exits at once; the service process is never waited for
    // here.
    int status = 0;
    while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    bool launched = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Closing this copy leaves the lock held only through the service process's inherited
    // descriptor.
    close(runningLock);  // the service process keeps the lock from here on
    if (!launched) return fail(kErrorServiceNoThread);
    return true;
}

// Declared ahead because startDependencies and startLocked call each other.
bool startLocked(const char* database, const char* directory, int depth);

// Works through dependencies in order and stops at the first failure; ones already started stay
// running. A missing or stale entry fails as deleted, a running one is skipped, and any other is
// started one level deeper.
bool startDependencies(const char* database, const ServiceConfig& config, int depth) {
    for (uint32_t i = 0; i < config.dependencyCount; ++i) {
        const char* name = config.dependencies[i];
        if (const HostService* host = hostServiceNamed(name)) {
            if (!host->available()) return fail(kErrorServiceDependencyFail);
            continue;
        }
        char dependency[kPathSize];
        if (!serviceDirectory(database, name, dependency, sizeof dependency) ||
            !serviceEntryExists(dependency))
            return fail(kErrorServiceDependencyDeleted);
        if (serviceProcessAlive(dependency)) continue;
        if (depth >= kMaxDependencyDepth || !startLocked(database, dependency, depth + 1))
            return fail(kErrorServiceDependencyFail);
    }
    return true;
}

// StartService with the database lock held.
bool startLocked(const char* database, const char* directory, int depth) {
    // A missing configuration is reported the same as a delete mark, since a half-deleted entry
    // has none.
    ServiceConfig config;
    if (!readServiceConfig(directory, &config) || markedForDelete(directory))
        return fail(kErrorServiceMarkedForDelete);
    if (config.startType == kStartDisabled) return fail(kErrorServiceDisabled);
    if (serviceProcessAlive(directory)) return fail(kErrorServiceAlreadyRunning);

    char hostProgram[kPathSize];
    struct stat program;
    // The Windows-form program path must map to an existing regular file the caller may execute.
    if (!windowsPathToHost(config.programPath, hostProgram, sizeof hostProgram) ||
        stat(hostProgram, &program) != 0 || !S_ISREG(program.st_mode) ||
        access(hostProgram, X_OK) != 0)
        return fail(kErrorPathNotFound);

    // Dependencies are started before the account is checked, so they may be running even when
    // this start then fails.
    if (!startDependencies(database, config, depth)) return false;

    AccountUser user;
    if (!resolveAccount(config.account, &user)) return fail(kErrorServiceLogonFailed);
    // A user switch is needed only when the account's uid differs from the effective uid; a
    // manager that is not root may not switch.
    bool switchUser = !user.localSystem && user.uid != geteuid();
    if (switchUser && geteuid() != 0) return fail(kErrorServiceLogonFailed);

    char runDirectory[kPathSize];
    char statusPath[kPathSize];
    char controlPath[kPathSize];
    if (!servicePath(directory, "run", runDirectory, sizeof runDirectory) ||
        !servicePath(runDirectory, "status", statusPath, sizeof statusPath) ||
        !servicePath(runDirectory, "control", controlPath, sizeof controlPath))
        return fail(206);
    if (mkdir(runDirectory, 0755) != 0 && errno != EEXIST) return fail(win32ErrorOf(errno));
    // Old status and control files go first, so a stale status cannot be taken as the new
    // process's connection signal.
    unlink(statusPath);
    unlink(controlPath);
    // Gives the account ownership of run so the service process can write its status and bind its
    // control socket there.
    if (switchUser && chown(runDirectory, user.uid, user.gid) != 0)
        return fail(win32ErrorOf(errno));

    int runningLock = takeRunningLock(directory);
    if (runningLock < 0) return false;
    if (!launchServiceProcess(directory, hostProgram, runningLock, user, switchUser)) return false;

    // The start is done when the process has connected (its dispatcher publishes a status).
    uint64_t deadline = monotonicMillis() + kStartWaitMillis;
    ServiceStatus status;
    // Checks every 10 ms: a status file means connected; a gone process gets one more read in case
    // it reported just before exiting; otherwise the deadline ends the wait.
    for (;;) {
        if (readStatusFile(directory, &status, nullptr)) return true;
        if (!serviceProcessAlive(directory))
            return readStatusFile(directory, &status, nullptr) || fail(kErrorServiceRequestTimeout);
        if (monotonicMillis() >= deadline) return fail(kErrorServiceRequestTimeout);
        pauseMillis(10);
    }
}

// Reads everything that is ready up to size bytes within the deadline; false on timeout or
// when the peer closes first (errno 0 then).
bool receiveAll(int socket, void* buffer, size_t size, uint64_t deadline) {
    // A poll timeout or interruption loops back to the deadline check, which sets ETIMEDOUT.
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t received = 0;
    while (received < size) {
        uint64_t now = monotonicMillis();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{socket, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        ssize_t count = recv(socket, bytes + received, size - received, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // errno 0 on a peer close lets controlService report not-active rather than timeout.
            if (count == 0) errno = 0;
            return false;
        }
        received += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

// Only the local machine and the default database (null or "ServicesActive", any case) are
// accepted; the database directory is created when missing.
ServiceHandle openServiceManager(const char* machine, const char* database, uint32_t access) {
    if (machine != nullptr && machine[0] != '\0') return failHandle(kErrorInvalidParameter);
    if (database != nullptr && !sameServiceName(database, "ServicesActive"))
        return failHandle(kErrorDatabaseDoesNotExist);
    auto* record = static_cast<HandleRecord*>(std::calloc(1, sizeof(HandleRecord)));
    if (record == nullptr) return failHandle(8);
    databaseDirectory(record->database, sizeof record->database);
    int needed = R_OK | X_OK;
    // Any right beyond connect needs write access to the database directory.
    if ((access & ~kManagerConnect) != 0) needed |= W_OK;
    if (!makeDirectories(record->database) || ::access(record->database, needed) != 0) {
        // Errors other than access denied are reported as a missing database.
        uint32_t code = win32ErrorOf(errno) == kErrorAccessDenied ? kErrorAccessDenied
                                                                  : kErrorDatabaseDoesNotExist;
        std::free(record);
        return failHandle(code);
    }
    record->magic = kHandleMagic;
    record->isManager = true;
    record->access = access;
    return record;
}

ServiceHandle createService(ServiceHandle manager, const char* serviceName, const char* displayName,
                            uint32_t desiredAccess, uint32_t serviceType, uint32_t startType,
                            uint32_t errorControl, const char* programPath,
                            const char* loadOrderGroup, uint32_t* tagId, const char* dependencies,
                            const char* account, const char* /*password: never stored*/) {
    // Needs the create right on the manager handle; the name, display name, type, start type,
    // error control and program are validated before the lock is taken.
    HandleRecord* owner = handleOf(manager, true);
    if (owner == nullptr) return failHandle(kErrorInvalidHandle);
    if ((owner->access & kManagerCreateService) == 0) return failHandle(kErrorAccessDenied);
    if (!validServiceName(serviceName)) return failHandle(kErrorInvalidName);
    if (displayName == nullptr) displayName = serviceName;
    // The interactive bit is ignored for the type check but kept in the stored type.
    uint32_t baseType = serviceType & ~0x100u;  // 0x100: interactive
    if (std::strlen(displayName) > 256 || hasLineBreak(displayName) ||
        (baseType != kServiceOwnProcess && baseType != kServiceShareProcess) || startType < 2 ||
        startType > kStartDisabled || errorControl > 3 || programPath == nullptr ||
        programPath[0] == '\0' || hasLineBreak(programPath) ||
        std::strlen(programPath) >= kPathSize || tagId != nullptr ||
        (loadOrderGroup != nullptr && loadOrderGroup[0] != '\0'))
        return failHandle(kErrorInvalidParameter);

    ServiceConfig config{};
    std::snprintf(config.name, sizeof config.name, "%s", serviceName);
    std::snprintf(config.displayName, sizeof config.displayName, "%s", displayName);
    config.serviceType = serviceType;
    config.startType = startType;
    config.errorControl = errorControl;
    std::snprintf(config.programPath, sizeof config.programPath, "%s", programPath);
    // The dependencies form a list of NUL-terminated names ended by an empty name: "A\0B\0\0"
    // gives A and B; more than 16, a group or an invalid name fails.
    for (const char* name = dependencies; name != nullptr && *name != '\0';
         name += std::strlen(name) + 1) {
        // Group dependencies ('+' prefix) are not kept by this manager.
        if (name[0] == '+' || config.dependencyCount == kMaxDependencies || !validServiceName(name))
            return failHandle(kErrorInvalidParameter);
        std::snprintf(config.dependencies[config.dependencyCount++], kNameSize, "%s", name);
    }
    AccountUser user;
    // The account is resolved now so a bad one fails at create; the LocalSystem forms are stored
    // as an empty account.
    if ((account != nullptr && (std::strlen(account) > 256 || hasLineBreak(account))) ||
        !resolveAccount(account, &user))
        return failHandle(kErrorInvalidServiceAccount);
    if (!user.localSystem) std::snprintf(config.account, sizeof config.account, "%s", account);

    auto* record = static_cast<HandleRecord*>(std::calloc(1, sizeof(HandleRecord)));
    if (record == nullptr) return failHandle(8);
    std::memcpy(record->database, owner->database, sizeof record->database);
    if (!serviceDirectory(owner->database, serviceName, record->directory,
                          sizeof record->directory)) {
        std::free(record);
        return failHandle(kErrorInvalidName);
    }

    int lock = lockDatabase(owner->database);
    if (lock < 0) {
        uint32_t code = win32ErrorOf(errno);
        std::free(record);
        return failHandle(code);
    }
    uint32_t error = 0;
    // An entry marked for delete whose process has ended was just removed by serviceEntryExists,
    // so its name is free again.
    if (serviceEntryExists(record->directory)) {
        error =
            markedForDelete(record->directory) ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    } else {
        // Made under a temporary name and renamed, so that no reader sees half an entry.
        char fresh[kPathSize];
        // The temporary name is per process; a leftover from an earlier attempt is removed first.
        if (std::snprintf(fresh, sizeof fresh, "%s/.new-%d", owner->database,
                          static_cast<int>(getpid())) >= static_cast<int>(sizeof fresh)) {
            error = 206;
        } else {
            removeTree(fresh);
            if (mkdir(fresh, 0755) != 0 || !writeServiceConfig(fresh, config) ||
                rename(fresh, record->directory) != 0) {
                error = errno == EEXIST || errno == ENOTEMPTY ? kErrorServiceExists
                                                              : win32ErrorOf(errno);
                removeTree(fresh);
            }
        }
    }
    unlockDatabase(lock);
    if (error != 0) {
        std::free(record);
        return failHandle(error);
    }
    // The record is stamped valid only after the entry exists.
    record->magic = kHandleMagic;
    record->isManager = false;
    record->access = desiredAccess;
    return record;
}

// Existence is checked under the lock because serviceEntryExists may remove a stale entry.
ServiceHandle openService(ServiceHandle manager, const char* serviceName, uint32_t desiredAccess) {
    HandleRecord* owner = handleOf(manager, true);
    if (owner == nullptr) return failHandle(kErrorInvalidHandle);
    if (!validServiceName(serviceName)) return failHandle(kErrorInvalidName);
    auto* record = static_cast<HandleRecord*>(std::calloc(1, sizeof(HandleRecord)));
    if (record == nullptr) return failHandle(8);
    std::memcpy(record->database, owner->database, sizeof record->database);
    if (!serviceDirectory(owner->database, serviceName, record->directory,
                          sizeof record->directory)) {
        std::free(record);
        return failHandle(kErrorInvalidName);
    }
    int lock = lockDatabase(owner->database);
    if (lock < 0) {
        uint32_t code = win32ErrorOf(errno);
        std::free(record);
        return failHandle(code);
    }
    bool exists = serviceEntryExists(record->directory);
    unlockDatabase(lock);
    if (!exists) {
        std::free(record);
        return failHandle(kErrorServiceDoesNotExist);
    }
    // Rights that change the service need write access to its entry.
    uint32_t changing =
        kServiceStart | kServiceDelete | kServiceChangeConfig | kWriteDac | kWriteOwner;
    if ((desiredAccess & changing) != 0 && access(record->directory, W_OK) != 0) {
        std::free(record);
        return failHandle(kErrorAccessDenied);
    }
    record->magic = kHandleMagic;
    record->isManager = false;
    record->access = desiredAccess;
    return record;
}

// Marks the entry and removes it at once when no process runs; otherwise a later lookup removes
// it. A second delete fails as already marked; the handle stays usable until closed.
bool deleteService(ServiceHandle service) {
    HandleRecord* record = handleOf(service, false);
    if (record == nullptr) return fail(kErrorInvalidHandle);
    if ((record->access & kServiceDelete) == 0) return fail(kErrorAccessDenied);
    int lock = lockDatabase(record->database);
    if (lock < 0) return fail(win32ErrorOf(errno));
    ServiceConfig config;
    uint32_t error = 0;
    if (!readServiceConfig(record->directory, &config) || markedForDelete(record->directory)) {
        error = kErrorServiceMarkedForDelete;
    } else {
        char marker[kPathSize];
        int descriptor = -1;
        if (servicePath(record->directory, "delete-pending", marker, sizeof marker))
            descriptor = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            error = win32ErrorOf(errno);
        } else {
            close(descriptor);
            // A running service keeps its entry until its process has gone.
            if (!serviceProcessAlive(record->directory)) removeTree(record->directory);
        }
    }
    unlockDatabase(lock);
    return error == 0 || fail(error);
}

// The arguments are not passed on; the dispatcher hands the service main function only its name.
bool startService(ServiceHandle service, uint32_t /*argumentCount*/, const char** /*arguments*/) {
    HandleRecord* record = handleOf(service, false);
    if (record == nullptr) return fail(kErrorInvalidHandle);
    if ((record->access & kServiceStart) == 0) return fail(kErrorAccessDenied);
    int lock = lockDatabase(record->database);
    if (lock < 0) return fail(win32ErrorOf(errno));
    bool started = startLocked(record->database, record->directory, 0);
    // Read before unlocking, so the returned code is the one startLocked set.
    uint32_t error = lastError();
    unlockDatabase(lock);
    return started || fail(error);
}

// Maps the control to the right it needs and the status bit that must accept it; interrogate and
// user-defined controls need no accept bit.
bool controlService(ServiceHandle service, uint32_t control, ServiceStatus* status) {
    HandleRecord* record = handleOf(service, false);
    if (record == nullptr) return fail(kErrorInvalidHandle);
    uint32_t right = 0;
    uint32_t acceptBit = 0;  // 0: always accepted
    switch (control) {
        case kControlStop:
            right = kServiceStop;
            acceptBit = kAcceptStop;
            break;
        // Shutdown is the host's stop; this host has no broadcast for it, so it is sent here.
        case kControlShutdown:
            right = kServiceStop;
            acceptBit = kAcceptShutdown;
            break;
        case kControlPause:
        case kControlContinue:
            right = kServicePauseContinue;
            acceptBit = kAcceptPauseContinue;
            break;
        case kControlInterrogate:
            right = kServiceInterrogate;
            break;
        default:
            // Codes 128 to 255 are user-defined controls; anything else outside the cases above is
            // refused.
            if (control < 128 || control > 255) return fail(kErrorInvalidServiceControl);
            right = kServiceUserDefinedControl;
            break;
    }
    if ((record->access & right) == 0) return fail(kErrorAccessDenied);
    if (!serviceProcessAlive(record->directory)) return fail(kErrorServiceNotActive);
    ServiceStatus current;
    // Without a status yet, the service counts as start-pending accepting nothing, so stop,
    // shutdown, pause and continue are refused until it reports them.
    if (!readStatusFile(record->directory, &current, nullptr))
        current = ServiceStatus{kServiceOwnProcess, kStateStartPending, 0, 0, 0, 0, 0};
    if (current.currentState == kStateStopped) return fail(kErrorServiceNotActive);
    if (acceptBit != 0 && (current.controlsAccepted & acceptBit) == 0)
        return fail(kErrorServiceCannotAcceptControl);

    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return fail(win32ErrorOf(errno));
    // The dispatcher binds the socket under umask 0077, so a caller of another account gets EACCES
    // or EPERM here, reported as access denied.
    if (controlSocketAt(record->directory, socket, false) != 0) {
        int saved = errno;
        close(socket);
        return fail(saved == EACCES || saved == EPERM ? kErrorAccessDenied
                                                      : kErrorServiceNotActive);
    }
    uint8_t reply[4 + sizeof(ServiceStatus)];
    // The code is sent in host order; the reply is a 4-byte result followed by the status record.
    bool answered = send(socket, &control, sizeof control, MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(sizeof control) &&
                    receiveAll(socket, reply, sizeof reply, monotonicMillis() + kControlWaitMillis);
    int saved = errno;
    close(socket);
    if (!answered)
        return fail(saved == ETIMEDOUT ? kErrorServiceRequestTimeout : kErrorServiceNotActive);
    uint32_t result;
    std::memcpy(&result, reply, sizeof result);
    // A nonzero result, such as 1061 before the service registered a handler, becomes the error
    // and the status is not copied.
    if (result != 0) return fail(result);
    if (status != nullptr) std::memcpy(status, reply + 4, sizeof *status);
    return true;
}

// Derived from the running lock first: no live process means stopped whatever the status file
// says; a live process without a file means start-pending.
bool queryServiceStatus(ServiceHandle service, ServiceStatus* status) {
    HandleRecord* record = handleOf(service, false);
    if (record == nullptr) return fail(kErrorInvalidHandle);
    if (status == nullptr) return fail(kErrorInvalidParameter);
    if ((record->access & kServiceQueryStatus) == 0) return fail(kErrorAccessDenied);
    ServiceConfig config;
    // The type comes from the configuration, or own-process when it cannot be read.
    uint32_t type =
        readServiceConfig(record->directory, &config) ? config.serviceType : kServiceOwnProcess;
    if (!serviceProcessAlive(record->directory)) {
        *status = ServiceStatus{type, kStateStopped, 0, 0, 0, 0, 0};
    } else if (!readStatusFile(record->directory, status, nullptr)) {
        *status = ServiceStatus{type, kStateStartPending, 0, 0, 0, 0, 0};
    }
    return true;
}

// Gives 0 when no process is alive or no status file can be read; the read's result is not
// checked.
bool queryServiceProcessId(ServiceHandle service, uint32_t* processId) {
    HandleRecord* record = handleOf(service, false);
    if (record == nullptr) return fail(kErrorInvalidHandle);
    if (processId == nullptr) return fail(kErrorInvalidParameter);
    if ((record->access & kServiceQueryStatus) == 0) return fail(kErrorAccessDenied);
    ServiceStatus status;
    *processId = 0;
    if (serviceProcessAlive(record->directory))
        readStatusFile(record->directory, &status, processId);
    return true;
}

// Takes either kind of handle; the magic is cleared before the record is freed.
bool closeServiceHandle(ServiceHandle handle) {
    auto* record = static_cast<HandleRecord*>(handle);
    if (record == nullptr || record->magic != kHandleMagic) return fail(kErrorInvalidHandle);
    record->magic = 0;
    std::free(record);
    return true;
}

}  // namespace platform
