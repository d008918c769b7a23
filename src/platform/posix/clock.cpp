// Time for the server on POSIX hosts: wall-clock seconds (replaceable by tests) and a
// monotonic millisecond counter.
#include <time.h>

#include <cstdint>

#include "platform/platform.h"

namespace platform {

namespace {

uint32_t realClock() {
    return static_cast<uint32_t>(time(nullptr));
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
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace platform
