// The program's own path and text files on a POSIX host.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace platform {

void moduleFileName(char* out, size_t outSize) {
    if (outSize == 0) return;
    char hostPath[4096];
    ssize_t length = ::readlink("/proc/self/exe", hostPath, sizeof hostPath - 1);
    if (length < 0) length = 0;
    hostPath[length] = '\0';
    hostPathToWindows(hostPath, out, outSize);
}

void hostPathToWindows(const char* hostPath, char* out, size_t outSize) {
    if (outSize == 0) return;
    size_t used = 0;
    for (const char* source = hostPath; *source != '\0' && used + 1 < outSize; ++source)
        out[used++] = *source == '/' ? '\\' : *source;
    out[used] = '\0';
}

bool toHostPath(const char* windowsPath, char* out, size_t outSize) {
    const char* source = windowsPath;
    size_t used = 0;
    // "X:" names the host's root directory; the share form keeps its leading pair as "//".
    if (source[0] != '\0' && source[1] == ':' &&
        ((source[0] >= 'A' && source[0] <= 'Z') || (source[0] >= 'a' && source[0] <= 'z'))) {
        source += 2;
        if (*source == '\0') {
            if (outSize < 2) return false;
            std::strcpy(out, "/");
            return true;
        }
    }
    for (; *source != '\0'; ++source) {
        if (used + 1 >= outSize) return false;
        out[used++] = *source == '\\' ? '/' : *source;
    }
    if (used >= outSize) return false;
    out[used] = '\0';
    return true;
}

std::FILE* openTextFile(const char* path, const char* mode) {
    char hostPath[4096];
    if (!toHostPath(path, hostPath, sizeof hostPath)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return std::fopen(hostPath, mode);
}

}  // namespace platform
