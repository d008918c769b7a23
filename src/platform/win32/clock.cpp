// Time for the server on Windows: the C run-time's seconds since the Unix epoch (replaceable
// by tests) and the system's millisecond tick count.
#include <ctime>

#include "platform/platform.h"
#include "platform/win32/windows_headers.h"

namespace platform {

namespace {

uint32_t realClock() {
    return static_cast<uint32_t>(std::time(nullptr));
}

ClockSource clockSource = realClock;

}  // namespace

uint32_t currentTime() {
    return clockSource();
}

void setClockSource(ClockSource source) {
    clockSource = source != nullptr ? source : realClock;
}

uint64_t monotonicMillis() {
    return GetTickCount64();
}

}  // namespace platform
