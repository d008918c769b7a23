// The service database of a POSIX host: names, paths, the configuration and status files, the
// liveness lock and the control socket address (layout in service_database.h).
#include "platform/posix/service_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::servicedb {

namespace {

// Checks an snprintf result: a negative result is an error, and a result of size or more means the
// text was cut. Writing 10 characters into size 10 fails, because the terminator needs an eleventh
// byte.
bool fits(int written, size_t size) {
    return written >= 0 && static_cast<size_t>(written) < size;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower case, with every byte other than a-z, 0-9, '_' and '-' written as %XX; false when the
// key does not fit in outSize or in one path component.
bool encodeKey(const char* name, char* out, size_t outSize) {
    static const char hex[] = "0123456789ABCDEF";
    size_t length = 0;
    // The name is folded to lower case, so names that differ only in case get the same key, as
    // sameServiceName expects. Example: "Srv A" becomes "srv%20a"; the space is written as %20
    // from its original byte.
    for (const char* p = name; *p != '\0'; ++p) {
        char c = lowerAscii(*p);
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        size_t need = plain ? 1 : 3;
        // The first test leaves room for the terminator. The second test caps the key at 240 bytes
        // even when out is larger.
        if (length + need >= outSize || length + need > 240) return false;
        if (plain) {
            out[length++] = c;
        } else {
            auto byte = static_cast<unsigned char>(*p);
            out[length++] = '%';
            out[length++] = hex[byte >> 4];
            out[length++] = hex[byte & 15];
        }
    }
    out[length] = '\0';
    // An empty name encodes to nothing and is refused.
    return length > 0;
}

// Copies a value into a fixed field; false when it does not fit.
bool copyField(char* field, size_t size, const char* value) {
    size_t length = std::strlen(value);
    // A value exactly size bytes long fails, since the terminator needs a byte of its own.
    if (length >= size) return false;
    std::memcpy(field, value, length + 1);
    return true;
}

bool parseNumber(const char* text, uint32_t* value) {
    char* end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 10);
    // The whole text must be a decimal number that fits in 32 bits. Empty text, trailing
    // characters such as "12x", and out-of-range values are refused.
    if (errno != 0 || end == text || *end != '\0' || parsed > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// Writes the text to <directory>/<leaf> through a temporary file and a rename, so that a reader
// sees the old or the new content, never a part.
bool replaceFile(const char* directory, const char* leaf, const char* text, mode_t mode) {
    // The temporary name carries the process id, so two processes that replace the same file never
    // write into one temporary. The rename to the final name swaps content in one step.
    char path[kPathSize];
    char temporary[kPathSize];
    if (!servicePath(directory, leaf, path, sizeof path) ||
        !fits(std::snprintf(temporary, sizeof temporary, "%s.%d.new", path,
                            static_cast<int>(getpid())),
              sizeof temporary)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int descriptor = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (descriptor < 0) return false;
    size_t length = std::strlen(text);
    size_t written = 0;
    // Keeps writing until every byte is written, because write may store only part of the text or
    // be interrupted. Any other error removes the temporary.
    while (written < length) {
        ssize_t count = write(descriptor, text + written, length - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            close(descriptor);
            unlink(temporary);
            errno = saved;
            return false;
        }
        written += static_cast<size_t>(count);
    }
    // The close result is checked because a delayed write error can appear there. On any failure
    // the temporary is removed, and the errno of the failing call is kept.
    if (close(descriptor) != 0 || rename(temporary, path) != 0) {
        int saved = errno;
        unlink(temporary);
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace

// An unset or empty variable falls back to the default directory. The result is cut to fit
// outSize.
void databaseDirectory(char* out, size_t outSize) {
    const char* configured = std::getenv(kDatabaseVariable);
    std::snprintf(out, outSize, "%s",
                  configured != nullptr && configured[0] != '\0' ? configured : kDefaultDatabase);
}

// Refuses path separators, control bytes and DEL, then requires the encoded key to fit. For
// example, 100 bytes that each need %XX would encode to 300 bytes, which is over the 240-byte cap,
// so the name is refused.
bool validServiceName(const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 256) return false;
    for (const char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    char key[256];
    return encodeKey(name, key, sizeof key);
}

bool serviceDirectory(const char* database, const char* name, char* out, size_t outSize) {
    char key[256];
    if (!validServiceName(name) || !encodeKey(name, key, sizeof key)) return false;
    // For example, database "db" and name "Srv A" give "db/srv%20a".
    return fits(std::snprintf(out, outSize, "%s/%s", database, key), outSize);
}

bool servicePath(const char* serviceDirectory, const char* leaf, char* out, size_t outSize) {
    return fits(std::snprintf(out, outSize, "%s/%s", serviceDirectory, leaf), outSize);
}

// Reads key=value lines, splitting at the first '='. Lines without '=' and unknown keys are
// skipped, and a repeated key overwrites the earlier value. Each dependency line appends one
// entry, up to kMaxDependencies. A value that is too long, a bad number or one dependency too many
// stops the reading with failure. Success also needs a name line.
bool readServiceConfig(const char* serviceDirectory, ServiceConfig* config) {
    char path[kPathSize];
    if (!servicePath(serviceDirectory, "config", path, sizeof path)) return false;
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    *config = ServiceConfig{};
    bool good = true;
    bool haveName = false;
    char line[kPathSize + 32];
    while (good && std::fgets(line, sizeof line, file) != nullptr) {
        size_t length = std::strlen(line);
        // Only the '\n' is removed; a '\r' stays part of the value.
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        char* equals = std::strchr(line, '=');
        if (equals == nullptr) continue;
        *equals = '\0';
        const char* key = line;
        const char* value = equals + 1;
        if (std::strcmp(key, "name") == 0) {
            good = copyField(config->name, sizeof config->name, value);
            haveName = good;
        } else if (std::strcmp(key, "display") == 0) {
            good = copyField(config->displayName, sizeof config->displayName, value);
        } else if (std::strcmp(key, "type") == 0) {
            good = parseNumber(value, &config->serviceType);
        } else if (std::strcmp(key, "start") == 0) {
            good = parseNumber(value, &config->startType);
        } else if (std::strcmp(key, "errorcontrol") == 0) {
            good = parseNumber(value, &config->errorControl);
        } else if (std::strcmp(key, "program") == 0) {
            good = copyField(config->programPath, sizeof config->programPath, value);
        } else if (std::strcmp(key, "account") == 0) {
            good = copyField(config->account, sizeof config->account, value);
        } else if (std::strcmp(key, "dependency") == 0) {
            good = config->dependencyCount < kMaxDependencies &&
                   copyField(config->dependencies[config->dependencyCount],
                             sizeof config->dependencies[0], value);
            if (good) ++config->dependencyCount;
        }
    }
    std::fclose(file);
    return good && haveName;
}

bool writeServiceConfig(const char* serviceDirectory, const ServiceConfig& config) {
    // Writes the same key=value layout that readServiceConfig parses, with one dependency line per
    // entry. Text that does not fit the buffer fails before any file is touched.
    char text[kPathSize + (kMaxDependencies + 6) * (kNameSize + 16)];
    int length =
        std::snprintf(text, sizeof text,
                      "name=%s\ndisplay=%s\ntype=%u\nstart=%u\nerrorcontrol=%u\n"
                      "program=%s\naccount=%s\n",
                      config.name, config.displayName, config.serviceType, config.startType,
                      config.errorControl, config.programPath, config.account);
    if (!fits(length, sizeof text)) return false;
    for (uint32_t i = 0; i < config.dependencyCount; ++i) {
        int more = std::snprintf(text + length, sizeof text - length, "dependency=%s\n",
                                 config.dependencies[i]);
        if (!fits(more, sizeof text - length)) return false;
        length += more;
    }
    return replaceFile(serviceDirectory, "config", text, 0644);
}

// A missing lock file, a granted shared lock, or any other flock error all count as not alive;
// only EWOULDBLOCK counts as alive.
bool serviceProcessAlive(const char* serviceDirectory) {
    char path[kPathSize];
    if (!servicePath(serviceDirectory, "running", path, sizeof path)) return false;
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    // The service process holds an exclusive lock; a shared one is refused while it lives.
    bool alive = flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(descriptor);  // drops the shared lock when it was granted
    return alive;
}

bool readStatusFile(const char* serviceDirectory, ServiceStatus* status, uint32_t* processId) {
    char path[kPathSize];
    if (!servicePath(serviceDirectory, "run/status", path, sizeof path)) return false;
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    unsigned values[8];
    // The layout is the one writeStatusFile produces: the process id, then the seven status fields
    // in its order. With fewer than eight numbers the call fails and leaves the outputs unchanged.
    int count = std::fscanf(file, "%u %u %u %u %u %u %u %u", &values[0], &values[1], &values[2],
                            &values[3], &values[4], &values[5], &values[6], &values[7]);
    std::fclose(file);
    if (count != 8) return false;
    if (processId != nullptr) *processId = values[0];
    *status =
        ServiceStatus{values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
    return true;
}

// The run directory is not created here, so replaceFile fails when it is missing.
bool writeStatusFile(const char* serviceDirectory, const ServiceStatus& status,
                     uint32_t processId) {
    char runDirectory[kPathSize];
    if (!servicePath(serviceDirectory, "run", runDirectory, sizeof runDirectory)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Eight 32-bit numbers need at most 8 × 10 digits plus 8 separators, which is 88 bytes, so 128
    // is enough.
    char text[128];
    std::snprintf(text, sizeof text, "%u %u %u %u %u %u %u %u\n", processId, status.serviceType,
                  status.currentState, status.controlsAccepted, status.win32ExitCode,
                  status.serviceSpecificExitCode, status.checkPoint, status.waitHint);
    return replaceFile(runDirectory, "status", text, 0644);
}

int controlSocketAt(const char* serviceDirectory, int socket, bool bindIt) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int directory = -1;
    // When "<dir>/run/control" is too long for sun_path, the code opens the run directory and
    // names the socket through /proc/self/fd/<n>/control. The kernel then resolves that short path
    // through the open descriptor.
    if (!fits(std::snprintf(address.sun_path, sizeof address.sun_path, "%s/run/control",
                            serviceDirectory),
              sizeof address.sun_path)) {
        char runDirectory[kPathSize];
        if (!servicePath(serviceDirectory, "run", runDirectory, sizeof runDirectory)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        directory = open(runDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) return -1;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/control",
                      directory);
    }
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    int result =
        bindIt ? bind(socket, generic, sizeof address) : connect(socket, generic, sizeof address);
    // Saved because closing the directory descriptor could overwrite the errno from bind or
    // connect.
    int saved = errno;
    if (directory >= 0) close(directory);
    errno = saved;
    return result;
}

uint32_t win32ErrorOf(int errnoValue) {
    // EACCES, EPERM and EROFS all map to access denied, and any errno not listed maps to the
    // internal-error code.
    switch (errnoValue) {
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrorAccessDenied;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case ENAMETOOLONG:
            return 206;  // file name too long
        case ENOSPC:
            return 112;  // disk full
        case ENOMEM:
            return 8;  // not enough memory
        default:
            return 1359;  // internal error
    }
}

// Compares ASCII case-insensitively with the same folding as encodeKey. It is true only when both
// names end together: "Srv" and "SRV" match, but "Srv" and "Srvx" do not, because 'x' is still
// left.
bool sameServiceName(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (lowerAscii(*a) != lowerAscii(*b)) return false;
    return *a == *b;
}

}  // namespace platform::servicedb
