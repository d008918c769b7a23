// Host names to IPv4 addresses through the Winsock getaddrinfo (the hosts file, then DNS or
// whatever else Windows is set up to ask).
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/windows_headers.h"

namespace platform {

uint32_t resolveHostIPv4(const char* name, uint8_t (*addresses)[4], uint32_t max) {
    if (name == nullptr || name[0] == '\0' || max == 0) return 0;
    static const bool socketsReady = initSockets();  // getaddrinfo needs Winsock started
    if (!socketsReady) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one answer per address rather than one per socket type
    addrinfo* results = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &results) != 0) return 0;
    uint32_t count = 0;
    for (const addrinfo* item = results; item != nullptr && count < max; item = item->ai_next) {
        if (item->ai_family != AF_INET || item->ai_addr == nullptr) continue;
        uint8_t address[4];
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr, 4);
        bool seen = false;
        for (uint32_t i = 0; i < count && !seen; ++i)
            seen = std::memcmp(addresses[i], address, 4) == 0;
        if (!seen) std::memcpy(addresses[count++], address, 4);
    }
    freeaddrinfo(results);
    return count;
}

}  // namespace platform
