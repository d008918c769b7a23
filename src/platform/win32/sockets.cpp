// IPv4 sockets over Winsock 2.
//
// A Winsock SOCKET is a handle whose significant bits fit in 32 bits, so it travels as the
// platform's int Socket; INVALID_SOCKET becomes kNoSocket. Winsock has no per-call
// "don't wait" flag: datagram sockets are made non-blocking when they are opened (the runtime
// drains them until nothing is pending), stream sockets when the runtime asks. No socket is
// inherited by a started process.
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/windows_headers.h"

// mswsock.h: report no "connection reset" on a datagram socket after an ICMP port-unreachable.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace platform {

namespace {

SOCKET nativeOf(Socket socket) {
    return static_cast<SOCKET>(static_cast<intptr_t>(socket));
}

Socket fromNative(SOCKET socket) {
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket);
}

sockaddr_in toSockaddr(const SocketAddress& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    std::memcpy(&result.sin_addr.s_addr, address.address, 4);
    result.sin_port = htons(address.port);
    return result;
}

SocketAddress fromSockaddr(const sockaddr_in& address) {
    SocketAddress result{};
    std::memcpy(result.address, &address.sin_addr.s_addr, 4);
    result.port = ntohs(address.sin_port);
    return result;
}

void keepFromChildren(SOCKET socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Winsock's SO_REUSEADDR would let another program bind the same port and take over its
// traffic; a server's ports are held for exclusive use.
void holdExclusively(SOCKET socket) {
    BOOL exclusive = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
}

bool makeNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

bool initSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Socket openUdpSocket() {
    SOCKET native = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (native == INVALID_SOCKET) return kNoSocket;
    keepFromChildren(native);
    holdExclusively(native);
    if (!makeNonBlocking(native)) {
        ::closesocket(native);
        return kNoSocket;
    }
    // A client that went away would otherwise make the next receive fail with a reset.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(native, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
    return fromNative(native);
}

Socket openTcpSocket() {
    SOCKET native = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (native == INVALID_SOCKET) return kNoSocket;
    keepFromChildren(native);
    holdExclusively(native);
    return fromNative(native);
}

int bindSocket(Socket socket, const SocketAddress& address) {
    sockaddr_in native = toSockaddr(address);
    return ::bind(nativeOf(socket), reinterpret_cast<sockaddr*>(&native), sizeof native) == 0 ? 0
                                                                                              : -1;
}

int boundAddress(Socket socket, SocketAddress* address) {
    sockaddr_in native{};
    int length = sizeof native;
    if (::getsockname(nativeOf(socket), reinterpret_cast<sockaddr*>(&native), &length) != 0)
        return -1;
    *address = fromSockaddr(native);
    return 0;
}

void closeSocket(Socket socket) {
    if (socket != kNoSocket) ::closesocket(nativeOf(socket));
}

bool setNonBlocking(Socket socket) {
    return makeNonBlocking(nativeOf(socket));
}

int listenSocket(Socket socket, int backlog) {
    return ::listen(nativeOf(socket), backlog) == 0 ? 0 : -1;
}

Socket acceptConnection(Socket listener, SocketAddress* peer) {
    sockaddr_in native{};
    int length = sizeof native;
    SOCKET connection = ::accept(nativeOf(listener), reinterpret_cast<sockaddr*>(&native), &length);
    if (connection == INVALID_SOCKET) return kNoSocket;
    keepFromChildren(connection);
    if (peer != nullptr) *peer = fromSockaddr(native);
    return fromNative(connection);
}

int connectSocket(Socket socket, const SocketAddress& address) {
    sockaddr_in native = toSockaddr(address);
    return ::connect(nativeOf(socket), reinterpret_cast<sockaddr*>(&native), sizeof native) == 0
               ? 0
               : -1;
}

int receiveFrom(Socket socket, void* buffer, uint32_t size, SocketAddress* from) {
    for (;;) {
        sockaddr_in native{};
        int length = sizeof native;
        int received =
            ::recvfrom(nativeOf(socket), static_cast<char*>(buffer), static_cast<int>(size), 0,
                       reinterpret_cast<sockaddr*>(&native), &length);
        if (received >= 0) {
            if (from != nullptr) *from = fromSockaddr(native);
            return received;
        }
        switch (WSAGetLastError()) {
            case WSAEWOULDBLOCK:
            case WSAEINTR:
                return kWouldBlock;
            case WSAEMSGSIZE:
                // The datagram did not fit and was cut: report more than the buffer holds, so
                // that the caller drops it.
                if (from != nullptr) *from = fromSockaddr(native);
                return static_cast<int>(size) + 1;
            case WSAECONNRESET:
                continue;  // an earlier send met a closed port; the next datagram may be there
            default:
                return -1;
        }
    }
}

int sendTo(Socket socket, const void* data, uint32_t size, const SocketAddress& to) {
    sockaddr_in native = toSockaddr(to);
    int sent = ::sendto(nativeOf(socket), static_cast<const char*>(data), static_cast<int>(size), 0,
                        reinterpret_cast<sockaddr*>(&native), sizeof native);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int receiveSome(Socket socket, void* buffer, uint32_t size) {
    int received = ::recv(nativeOf(socket), static_cast<char*>(buffer), static_cast<int>(size), 0);
    if (received != SOCKET_ERROR) return received;
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? kWouldBlock : -1;
}

int sendSome(Socket socket, const void* data, uint32_t size) {
    int sent = ::send(nativeOf(socket), static_cast<const char*>(data), static_cast<int>(size), 0);
    if (sent != SOCKET_ERROR) return sent;
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? kWouldBlock : -1;
}

int pollSockets(PollEntry* entries, size_t count, int timeoutMillis) {
    // WSAPoll refuses an empty set and reports absent sockets as invalid: only the present
    // sockets are passed, and with none the call only waits.
    thread_local std::vector<WSAPOLLFD> fds;
    thread_local std::vector<size_t> entryOf;
    fds.clear();
    entryOf.clear();
    for (size_t i = 0; i < count; ++i) {
        entries[i].readable = false;
        entries[i].writable = false;
        if (entries[i].socket == kNoSocket) continue;
        WSAPOLLFD fd{};
        fd.fd = nativeOf(entries[i].socket);
        fd.events = static_cast<SHORT>((entries[i].wantRead ? POLLRDNORM : 0) |
                                       (entries[i].wantWrite ? POLLWRNORM : 0));
        fds.push_back(fd);
        entryOf.push_back(i);
    }
    if (fds.empty()) {
        Sleep(timeoutMillis < 0 ? INFINITE : static_cast<DWORD>(timeoutMillis));
        return 0;
    }
    int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMillis);
    if (ready == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    for (size_t k = 0; k < fds.size(); ++k) {
        PollEntry& entry = entries[entryOf[k]];
        SHORT revents = fds[k].revents;
        entry.readable = (revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
        entry.writable = (revents & POLLWRNORM) != 0;
    }
    return ready;
}

}  // namespace platform
