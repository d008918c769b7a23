// Wall-clock seconds and a monotonic millisecond counter.
#include <time.h>

#include "platform/platform.h"

namespace platform {

namespace {
ClockSource clockSource = nullptr;
}

uint32_t currentTime() {
    if (clockSource != nullptr) return clockSource();
    return static_cast<uint32_t>(::time(nullptr));
}

void setClockSource(ClockSource source) {
    clockSource = source;
}

uint64_t monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace platform
