// The rooted Windows form of a host path, shared by every platform: exports files and tests
// may name local directories the POSIX way ("/srv/data"), and the namespace only knows
// Windows-form paths.
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

void hostPathToWindows(const char* hostPath, char* out, size_t outSize) {
    if (outSize == 0) return;
    out[0] = '\0';
    if (hostPath == nullptr) return;
    const bool windowsForm = std::strchr(hostPath, '\\') != nullptr ||
                             (isDriveLetter(hostPath[0]) && hostPath[1] == ':');
    size_t used = 0;
    for (const char* p = hostPath; *p != '\0' && used + 1 < outSize; ++p) {
        if (!windowsForm && *p == '/') {
            // A run of slashes is one separator: "//srv" is "/srv" on POSIX, not a share.
            if (used > 0 && out[used - 1] == '\\') continue;
            out[used++] = '\\';
        } else {
            out[used++] = *p;
        }
    }
    out[used] = '\0';
}

}  // namespace platform
