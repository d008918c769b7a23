// File-system calls on a POSIX host.
#include <sys/stat.h>

#include "platform/platform.h"

namespace platform {

int setCreationMask(int mask) {
    return static_cast<int>(::umask(static_cast<mode_t>(mask)));
}

}  // namespace platform
