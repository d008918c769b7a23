// IPv4 sockets over the POSIX socket calls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Builds an IPv4 socket address from the four address bytes, which are copied into s_addr exactly
// as stored, and the port, which is converted from host to network byte order. Zero-initialising
// the struct also clears sin_zero.
sockaddr_in toSockaddr(const SocketAddress& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    std::memcpy(&result.sin_addr.s_addr, address.address, 4);
    result.sin_port = htons(address.port);
    return result;
}

// Inverse of toSockaddr: the four address bytes are copied as stored, and only the port is
// converted back to host byte order.
SocketAddress fromSockaddr(const sockaddr_in& address) {
    SocketAddress result{};
    std::memcpy(result.address, &address.sin_addr.s_addr, 4);
    result.port = ntohs(address.sin_port);
    return result;
}

// Must be called straight after the failed call, before anything else can change errno. EINTR is
// grouped with EAGAIN and EWOULDBLOCK, so an interrupted call reads as kWouldBlock ("try again")
// rather than a hard failure; any other errno yields fallback.
int wouldBlockOr(int fallback) {
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? kWouldBlock : fallback;
}

}  // namespace

// POSIX sockets need no start-up step, so this always succeeds.
bool initSockets() {
    return true;
}

Socket openUdpSocket() {
    // SOCK_CLOEXEC closes the descriptor on exec, so it is not inherited by programs the process
    // starts.
    int socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return socketFd < 0 ? kNoSocket : socketFd;
}

Socket openTcpSocket() {
    int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return kNoSocket;
    // SO_REUSEADDR lets a listener bind a port still held by old connections in TIME_WAIT. A
    // failure to set it is ignored and the socket is still returned.
    int yes = 1;
    ::setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    return socketFd;
}

int bindSocket(Socket socket, const SocketAddress& address) {
    sockaddr_in native = toSockaddr(address);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&native), sizeof native);
}

// Reads back the address actually bound, for example the port the system chose when bindSocket was
// given port 0; address is written only on success.
int boundAddress(Socket socket, SocketAddress* address) {
    sockaddr_in native{};
    socklen_t length = sizeof native;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&native), &length) < 0) return -1;
    *address = fromSockaddr(native);
    return 0;
}

void closeSocket(Socket socket) {
    // Closing kNoSocket does nothing, so callers may close a socket that never opened.
    if (socket != kNoSocket) ::close(socket);
}

bool setNonBlocking(Socket socket) {
    // Reads the current flags first so that O_NONBLOCK is added without clearing the others;
    // returns false if either fcntl call fails.
    int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int listenSocket(Socket socket, int backlog) {
    return ::listen(socket, backlog);
}

Socket acceptConnection(Socket listener, SocketAddress* peer) {
    sockaddr_in native{};
    socklen_t length = sizeof native;
    int connection =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&native), &length, SOCK_CLOEXEC);
    // Any failure, including no pending connection on a non-blocking listener, gives kNoSocket;
    // peer is written only on success and may be null.
    if (connection < 0) return kNoSocket;
    if (peer != nullptr) *peer = fromSockaddr(native);
    return connection;
}

int connectSocket(Socket socket, const SocketAddress& address) {
    sockaddr_in native = toSockaddr(address);
    return ::connect(socket, reinterpret_cast<sockaddr*>(&native), sizeof native);
}

int receiveFrom(Socket socket, void* buffer, uint32_t size, SocketAddress* from) {
    sockaddr_in native{};
    socklen_t length = sizeof native;
    // MSG_DONTWAIT makes this call non-blocking whatever the socket's mode. The result is
    // kWouldBlock when nothing is queued, -1 on other errors, or the byte count; from is untouched
    // on failure.
    ssize_t received = ::recvfrom(socket, buffer, size, MSG_DONTWAIT | MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&native), &length);
    if (received < 0) return wouldBlockOr(-1);
    if (from != nullptr) *from = fromSockaddr(native);
    // A datagram larger than the buffer was cut: report its real size so the caller drops it.
    return static_cast<int>(received);
}

int sendTo(Socket socket, const void* data, uint32_t size, const SocketAddress& to) {
    sockaddr_in native = toSockaddr(to);
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. Unlike sendSome, every failure here,
    // including a full buffer, returns -1.
    ssize_t sent = ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&native),
                            sizeof native);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int receiveSome(Socket socket, void* buffer, uint32_t size) {
    // For a stream socket, 0 means the peer closed the connection, which is distinct from
    // kWouldBlock when no data is waiting yet.
    ssize_t received = ::recv(socket, buffer, size, MSG_DONTWAIT);
    if (received < 0) return wouldBlockOr(-1);
    return static_cast<int>(received);
}

int sendSome(Socket socket, const void* data, uint32_t size) {
    // The send may accept fewer than size bytes; the caller must resend the remainder starting at
    // the returned count.
    ssize_t sent = ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) return wouldBlockOr(-1);
    return static_cast<int>(sent);
}

int pollSockets(PollEntry* entries, size_t count, int timeoutMillis) {
    // A per-thread buffer is reused across calls, so polling does not allocate each time and
    // concurrent callers never share it.
    thread_local std::vector<pollfd> fds;
    fds.resize(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].socket;
        fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) |
                                           (entries[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int ready = ::poll(fds.data(), count, timeoutMillis);
    // An interrupted poll returns 0, the same as a timeout, and leaves every entry's readable and
    // writable flags as they were before the call.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    for (size_t i = 0; i < count; ++i) {
        short revents = fds[i].revents;
        // Hang-up, error and invalid-descriptor conditions count as readable, so the caller's next
        // receive reports the closed connection or error instead of the socket being skipped.
        entries[i].readable = (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        entries[i].writable = (revents & POLLOUT) != 0;
    }
    return ready;
}

}  // namespace platform
