// Text files and processes on a POSIX host.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/host_path.h"

namespace platform {

// Converts the Windows-form path and hands it to the C run-time fopen with the caller's mode
// unchanged; when the conversion fails the result is null with errno set to ENAMETOOLONG.
std::FILE* openTextFile(const char* path, const char* mode) {
    char hostPath[4096];
    if (!windowsPathToHost(path, hostPath, sizeof hostPath)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return std::fopen(hostPath, mode);
}

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Processes

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <vector>

namespace platform {

// Converts both paths before forking, so a path that does not convert gives -1 and no child. The
// child starts a new session when detached, reads and writes /dev/null on standard input and
// output, and appends standard error to errorPath when one is given. It ends with status 127 when
// execv fails. The parent gets the child's process id.
ProcessId startProcess(const char* program, const char* const* arguments, const char* errorPath,
                       bool detached) {
    char hostProgram[4096];
    char hostError[4096];
    if (!windowsPathToHost(program, hostProgram, sizeof hostProgram)) return -1;
    if (errorPath != nullptr && !windowsPathToHost(errorPath, hostError, sizeof hostError)) return -1;
    // The converted program path is argv[0] and the caller's arguments follow it; a null list adds
    // none. The array is built before fork, so the child only execs memory that already exists.
    std::vector<char*> argv;
    argv.push_back(hostProgram);
    for (const char* const* argument = arguments; argument != nullptr && *argument != nullptr;
         ++argument)
        argv.push_back(const_cast<char*>(*argument));
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (detached) ::setsid();
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
        }
        if (errorPath != nullptr) {
            int error = ::open(hostError, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (error >= 0) ::dup2(error, 2);
        }
        ::execv(hostProgram, argv.data());
        ::_exit(127);
    }
    return child;
}

// A negative timeout blocks in waitpid; any other value polls it with WNOHANG, sleeping 5 ms
// between tries, until the deadline. A timeout of 0 makes exactly one try. A killed process
// reports 128 plus its signal number, so SIGKILL (9) gives 137.
bool waitProcess(ProcessId process, int timeoutMillis, int* exitStatus) {
    uint64_t deadline =
        monotonicMillis() + static_cast<uint64_t>(timeoutMillis < 0 ? 0 : timeoutMillis);
    for (;;) {
        int status = 0;
        pid_t ended = ::waitpid(process, &status, timeoutMillis < 0 ? 0 : WNOHANG);
        if (ended == process) {
            if (exitStatus != nullptr)
                *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // A waitpid failure, such as an id that is not a child of this process, is reported as not
        // ended.
        if (ended < 0) return false;
        if (monotonicMillis() >= deadline) return false;
        timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

void killProcess(ProcessId process) {
    // Ids of zero or below are skipped, because kill with 0 or -1 would signal a whole process
    // group or every permitted process.
    if (process > 0) ::kill(process, SIGKILL);
}

}  // namespace platform
