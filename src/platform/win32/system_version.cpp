// The Windows version test: GetVersion's top bit marks the Windows 95 family, its low byte is
// the major version.
#include "platform/platform.h"
#include "platform/win32/windows_headers.h"

namespace platform {

bool isWindows95Family() {
    // GetVersion is deprecated (and reports the version of the manifest on newer systems), but
    // its top bit, the only thing asked here, is clear on every NT-family system.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const DWORD version = GetVersion();
#pragma GCC diagnostic pop
    return (version & 0x80000000u) != 0 && (version & 0xFFu) >= 4;
}

}  // namespace platform
