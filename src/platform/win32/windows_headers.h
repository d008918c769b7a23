// The Windows headers of the Win32 platform layer, in the one order that works (Winsock 2
// before windows.h), with the lean set of declarations and without the min/max macros.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

namespace platform {

// The <cerrno> number for a Win32 error code, for the calls that report through GetLastError
// while the platform layer promises errno.
int errnoOfWin32Error(unsigned long error);

}  // namespace platform
