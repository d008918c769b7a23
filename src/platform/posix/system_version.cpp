// The Windows version test on a POSIX host: never the Windows 95 family.
#include "platform/platform.h"

namespace platform {

bool isWindows95Family() {
    return false;
}

}  // namespace platform
