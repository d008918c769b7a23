// The RPC runtime: one loop over plain tables of transports, registrations and connections.
// It is the same code on every host; only the socket calls underneath differ.
#include "platform/rpc_runtime.h"

#include "platform/reply_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using platform::PollEntry;
using platform::Socket;
using platform::SocketAddress;

namespace {

constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kMsgCall = 0;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kAcceptSuccess = 0;
constexpr uint32_t kAcceptProgUnavail = 1;
constexpr uint32_t kAcceptProgMismatch = 2;
constexpr uint32_t kAcceptProcUnavail = 3;
constexpr uint32_t kAcceptGarbageArgs = 4;
constexpr uint32_t kAcceptSystemErr = 5;
constexpr uint32_t kRejectRpcMismatch = 0;
constexpr uint32_t kRejectAuthError = 1;
constexpr uint32_t kAuthBadCred = 1;
constexpr uint32_t kMaxAuthBody = 400;
constexpr uint32_t kMaxAuthUnixGids = 16;
constexpr uint32_t kRecordMarkLast = 0x80000000u;

constexpr uint32_t kMaxTransports = 8;
constexpr uint32_t kMaxRegistrations = 16;
// Raw input of one connection: a whole record plus room for its fragment headers.
constexpr uint32_t kTcpInputCapacity = kMaxTcpRecord + 4096;
// A client that does not read its replies is cut off once this much output is queued.
constexpr uint32_t kTcpOutputLimit = 1 << 20;
constexpr uint32_t kMaxDatagramsPerWake = 64;

struct Registration {
    uint32_t program;
    uint32_t version;
    RpcDispatch dispatch;
};

}  // namespace

// One accepted TCP client. input holds the raw bytes read so far and record receives the payload
// reassembled from fragments. output is a growable queue whose bytes from outputSent up to
// outputLength still wait to be sent. transport is a copy of the listener's with this connection's
// own socket, peer and back pointer, so dispatchers reply through it just as they would through a
// UDP transport.
struct TcpConnection {
    RpcTransport transport;
    bool inUse;
    uint8_t* input;
    uint32_t inputLength;
    uint8_t* record;  // reassembled payload of the record being served
    uint8_t* output;
    uint32_t outputLength;
    uint32_t outputCapacity;
    uint32_t outputSent;
    // Set on accept and on each successful read. It decides which connection is evicted when the
    // table is full and which ones closeIdleConnections closes.
    uint64_t lastActivityMillis;
};

namespace {

RpcTransport transports[kMaxTransports];
bool transportInUse[kMaxTransports];
Registration registrations[kMaxRegistrations];
uint32_t registrationCount = 0;
TcpConnection connections[kMaxTcpConnections];

void (*idleHook)() = nullptr;
uint64_t idlePeriodMillis = 0;
uint64_t nextIdleMillis = 0;
// Called before each call is served, for TCP records and for UDP datagrams alike, including
// datagrams that are then answered from the reply cache.
void (*requestGate)() = nullptr;

uint8_t datagramBuffer[kMaxDatagram];
// The datagram being served, so that its reply can be cached when it is sent.
const uint8_t* servedDatagram = nullptr;
uint32_t servedDatagramLength = 0;
// Replies are encoded after a 4-byte gap that holds the record mark on TCP.
uint8_t replyBuffer[4 + kMaxDatagram];
XdrArena* argumentArena = nullptr;

// Created on first use and reused for every call. svc_freeargs resets it, so argument memory
// decoded by svc_getargs lives until then.
XdrArena& arena() {
    if (argumentArena == nullptr) argumentArena = new XdrArena(32768, 1 << 20);
    return *argumentArena;
}

// ---------------------------------------------------------------------------------------------
// Sending

bool queueTcpOutput(TcpConnection* connection, const uint8_t* data, uint32_t length) {
    // Refuses the data when the unsent backlog plus it would pass kTcpOutputLimit. Otherwise the
    // already-sent prefix is moved out first, so the buffer grows only for unsent bytes. Example:
    // 1000 bytes queued with 600 sent, plus a 500-byte reply, leaves 400 pending moved to the
    // front and then 900 bytes in use.
    uint32_t pending = connection->outputLength - connection->outputSent;
    if (pending + length > kTcpOutputLimit) return false;
    if (connection->outputSent > 0) {
        std::memmove(connection->output, connection->output + connection->outputSent, pending);
        connection->outputLength = pending;
        connection->outputSent = 0;
    }
    if (connection->outputLength + length > connection->outputCapacity) {
        // Growth starts at 16384 bytes and doubles until the data fits. With an empty buffer and a
        // 40000-byte reply, capacity goes 16384, 32768, 65536.
        uint32_t capacity = connection->outputCapacity == 0 ? 16384 : connection->outputCapacity;
        while (capacity < connection->outputLength + length) capacity *= 2;
        auto* grown = static_cast<uint8_t*>(std::realloc(connection->output, capacity));
        if (grown == nullptr) return false;
        connection->output = grown;
        connection->outputCapacity = capacity;
    }
    std::memcpy(connection->output + connection->outputLength, data, length);
    connection->outputLength += length;
    return true;
}

void flushTcpOutput(TcpConnection* connection);
void closeConnection(TcpConnection* connection);

// Sends the reply encoded at replyBuffer + 4 with the given length.
bool transmitReply(RpcTransport* transport, uint32_t length) {
    // replied is set before any send, including one that fails, so it records that an answer was
    // attempted for this call.
    transport->replied = true;
    if (transport->connection == nullptr) {
        // Only a UDP reply sent while serveDatagrams is serving a datagram gets cached.
        // servedDatagram is null at every other time.
        if (servedDatagram != nullptr)
            rememberReply(transport->caller, servedDatagram, servedDatagramLength, replyBuffer + 4,
                          length, platform::monotonicMillis());
        return platform::sendTo(transport->socket, replyBuffer + 4, length, transport->caller) ==
               static_cast<int>(length);
    }
    // A connection closed while its call was being answered leaves the transport pointing at the
    // freed slot, and this check turns the late reply into a failure.
    if (!transport->connection->inUse) return false;
    // The 4-byte gap before the encoded reply gets a single-fragment record mark: the top bit
    // flags the last fragment and the low 31 bits hold the length. A 120-byte reply is therefore
    // framed as 0x80000078.
    uint32_t mark = kRecordMarkLast | length;
    replyBuffer[0] = static_cast<uint8_t>(mark >> 24);
    replyBuffer[1] = static_cast<uint8_t>(mark >> 16);
    replyBuffer[2] = static_cast<uint8_t>(mark >> 8);
    replyBuffer[3] = static_cast<uint8_t>(mark);
    // An overflowing or unallocatable queue cuts the client off rather than silently dropping one
    // reply from the stream.
    if (!queueTcpOutput(transport->connection, replyBuffer, length + 4)) {
        closeConnection(transport->connection);
        return false;
    }
    // Tries to send at once. Whatever the socket will not take now is sent later, when poll
    // reports the socket writable.
    flushTcpOutput(transport->connection);
    return true;
}

void beginReply(XDR* xdrs, RpcTransport* transport) {
    // Encoding is bounded by kMaxDatagram for both transports, so a larger reply fails to encode
    // instead of running past replyBuffer.
    xdrEncodeStream(xdrs, replyBuffer + 4, kMaxDatagram);
    xdrPutWord(xdrs, transport->xid);
    xdrPutWord(xdrs, kMsgReply);
}

void beginAcceptedReply(XDR* xdrs, RpcTransport* transport, uint32_t acceptStatus) {
    beginReply(xdrs, transport);
    xdrPutWord(xdrs, kMsgAccepted);
    xdrPutWord(xdrs, AUTH_NULL);  // verifier: AUTH_NULL, empty body
    xdrPutWord(xdrs, 0);
    xdrPutWord(xdrs, acceptStatus);
}

void sendAcceptError(RpcTransport* transport, uint32_t acceptStatus, uint32_t low = 0,
                     uint32_t high = 0) {
    XDR xdrs;
    beginAcceptedReply(&xdrs, transport, acceptStatus);
    // Only PROG_MISMATCH carries extra data: the lowest and highest registered versions of the
    // program.
    if (acceptStatus == kAcceptProgMismatch) {
        xdrPutWord(&xdrs, low);
        xdrPutWord(&xdrs, high);
    }
    if (!xdrs.failed) transmitReply(transport, xdrs.pos);
}

void sendDenied(RpcTransport* transport, uint32_t rejectStatus, uint32_t detail) {
    XDR xdrs;
    beginReply(&xdrs, transport);
    xdrPutWord(&xdrs, kMsgDenied);
    xdrPutWord(&xdrs, rejectStatus);
    // An RPC version mismatch reports the single supported version as both low and high. An auth
    // error carries only its reason.
    if (rejectStatus == kRejectRpcMismatch) {
        xdrPutWord(&xdrs, kRpcVersion);
        xdrPutWord(&xdrs, kRpcVersion);
    } else {
        xdrPutWord(&xdrs, detail);
    }
    if (!xdrs.failed) transmitReply(transport, xdrs.pos);
}

// ---------------------------------------------------------------------------------------------
// Call header

bool decodeAuthUnix(const uint8_t* body, uint32_t length, AuthUnixCredential* credential) {
    XDR xdrs;
    xdrDecodeStream(&xdrs, body, length, nullptr);
    uint32_t nameLength = 0;
    // Decodes the AUTH_UNIX body in order: stamp, machine name, uid, gid and the group list. Any
    // short read fails the whole credential.
    if (!xdrGetWord(&xdrs, &credential->stamp) || !xdrGetWord(&xdrs, &nameLength)) return false;
    // Names longer than 255 bytes are refused before any byte is copied.
    if (nameLength > 255) return false;
    if (!xdr_opaque(&xdrs, reinterpret_cast<uint8_t*>(credential->machineName), nameLength))
        return false;
    credential->machineName[nameLength] = '\0';
    if (!xdrGetWord(&xdrs, &credential->uid) || !xdrGetWord(&xdrs, &credential->gid) ||
        !xdrGetWord(&xdrs, &credential->gidCount))
        return false;
    // More groups than kMaxAuthUnixGids fails the credential instead of truncating it, so gids is
    // never indexed past that count.
    if (credential->gidCount > kMaxAuthUnixGids) return false;
    for (uint32_t i = 0; i < credential->gidCount; ++i) {
        if (!xdrGetWord(&xdrs, &credential->gids[i])) return false;
    }
    return true;
}

// Leaves body pointing into the message itself, with no copy, and advances past the opaque. Bodies
// over kMaxAuthBody bytes fail the call header.
bool skipOpaqueAuth(XDR* xdrs, uint32_t* flavor, const uint8_t** body, uint32_t* length) {
    if (!xdrGetWord(xdrs, flavor) || !xdrGetWord(xdrs, length)) return false;
    if (*length > kMaxAuthBody) return false;
    *body = xdrs->data + xdrs->pos;
    return xdr_opaque(xdrs, nullptr, *length);
}

// Serves one call message. False when the message is not an RPC call at all (the caller drops
// the datagram or closes the connection).
bool processCall(RpcTransport* transport, const uint8_t* message, uint32_t length) {
    XDR xdrs;
    xdrDecodeStream(&xdrs, message, length, nullptr);
    uint32_t xid = 0, messageType = 0, rpcVersion = 0, program = 0, version = 0, procedure = 0;
    // A message that ends inside the header, or whose second word is not CALL, is not served and
    // gets no reply.
    if (!xdrGetWord(&xdrs, &xid) || !xdrGetWord(&xdrs, &messageType) || messageType != kMsgCall)
        return false;
    if (!xdrGetWord(&xdrs, &rpcVersion) || !xdrGetWord(&xdrs, &program) ||
        !xdrGetWord(&xdrs, &version) || !xdrGetWord(&xdrs, &procedure))
        return false;
    uint32_t credentialFlavor = 0, credentialLength = 0, verifierFlavor = 0, verifierLength = 0;
    const uint8_t* credentialBody = nullptr;
    const uint8_t* verifierBody = nullptr;
    if (!skipOpaqueAuth(&xdrs, &credentialFlavor, &credentialBody, &credentialLength) ||
        !skipOpaqueAuth(&xdrs, &verifierFlavor, &verifierBody, &verifierLength))
        return false;

    // The xid and argument range are stored before any check. Every reply path, denials included,
    // reads the xid from the transport, and svc_getargs later reads the arguments from it.
    transport->xid = xid;
    transport->replied = false;
    transport->arguments = message + xdrs.pos;
    transport->argumentsLength = length - xdrs.pos;

    if (rpcVersion != kRpcVersion) {
        sendDenied(transport, kRejectRpcMismatch, 0);
        return true;
    }
    // One credential object is reused for every call, so request.credential is valid only while
    // this call is dispatched. It is zeroed before each decode.
    static AuthUnixCredential credential;
    RpcRequest request{program, version, procedure, credentialFlavor, nullptr, transport};
    if (credentialFlavor == AUTH_UNIX) {
        std::memset(&credential, 0, sizeof credential);
        if (!decodeAuthUnix(credentialBody, credentialLength, &credential)) {
            sendDenied(transport, kRejectAuthError, kAuthBadCred);
            return true;
        }
        request.credential = &credential;
    }

    RpcDispatch dispatch = nullptr;
    bool programKnown = false;
    uint32_t lowVersion = UINT32_MAX, highVersion = 0;
    // A single pass finds both the dispatcher for the exact version and the program's version
    // range. Example: with versions 2 and 3 registered, a call for version 4 yields PROG_MISMATCH
    // with low 2 and high 3.
    for (uint32_t i = 0; i < registrationCount; ++i) {
        const Registration& registration = registrations[i];
        if (registration.program != program) continue;
        programKnown = true;
        if (registration.version < lowVersion) lowVersion = registration.version;
        if (registration.version > highVersion) highVersion = registration.version;
        if (registration.version == version) dispatch = registration.dispatch;
    }
    if (!programKnown) {
        sendAcceptError(transport, kAcceptProgUnavail);
        return true;
    }
    if (dispatch == nullptr) {
        sendAcceptError(transport, kAcceptProgMismatch, lowVersion, highVersion);
        return true;
    }
    // Nothing is sent here after dispatch. The dispatcher answers through svc_sendreply or an
    // svcerr function.
    dispatch(&request, transport);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Transports and connections

RpcTransport* newTransport(Socket socket, uint32_t protocol) {
    // Takes the first free slot and zeroes it, so connection starts null. It also records the
    // bound local address, whose port svc_register announces to the port mapper.
    for (uint32_t i = 0; i < kMaxTransports; ++i) {
        if (transportInUse[i]) continue;
        transportInUse[i] = true;
        RpcTransport* transport = &transports[i];
        std::memset(transport, 0, sizeof *transport);
        transport->socket = socket;
        transport->protocol = protocol;
        platform::boundAddress(socket, &transport->localAddress);
        return transport;
    }
    return nullptr;
}

// A caller-supplied socket is used as is. Otherwise a new socket is bound to the wildcard address
// with port 0, so the system picks the port that newTransport then reads back.
Socket socketOnFreePort(Socket socket, bool stream) {
    if (socket != platform::kNoSocket) return socket;
    socket = stream ? platform::openTcpSocket() : platform::openUdpSocket();
    if (socket == platform::kNoSocket) return socket;
    SocketAddress any{{0, 0, 0, 0}, 0};
    if (platform::bindSocket(socket, any) < 0) {
        platform::closeSocket(socket);
        return platform::kNoSocket;
    }
    return socket;
}

// The record being served stays readable until the next connection takes the slot, and the
// transport keeps pointing at its connection, so a dispatcher that is still answering a call
// on a connection that has just closed fails cleanly instead of writing elsewhere.
void closeConnection(TcpConnection* connection) {
    if (!connection->inUse) return;
    platform::closeSocket(connection->transport.socket);
    connection->transport.socket = platform::kNoSocket;
    connection->inUse = false;
    std::free(connection->input);
    std::free(connection->output);
    connection->input = nullptr;
    connection->output = nullptr;
    connection->inputLength = 0;
    connection->outputLength = connection->outputCapacity = connection->outputSent = 0;
}

void flushTcpOutput(TcpConnection* connection) {
    // Sends until the queue is empty or the socket would block. Any other failure, or a zero-byte
    // send, closes the connection, which is why the loop rechecks inUse.
    while (connection->inUse && connection->outputSent < connection->outputLength) {
        int sent = platform::sendSome(connection->transport.socket,
                                      connection->output + connection->outputSent,
                                      connection->outputLength - connection->outputSent);
        if (sent == platform::kWouldBlock) return;
        if (sent <= 0) {
            closeConnection(connection);
            return;
        }
        connection->outputSent += static_cast<uint32_t>(sent);
    }
    // A fully drained queue is rewound, so later replies are appended from the start without a
    // memmove.
    if (connection->inUse && connection->outputSent == connection->outputLength) {
        connection->outputSent = 0;
        connection->outputLength = 0;
    }
}

void acceptOn(RpcTransport* listener) {
    SocketAddress peer{};
    Socket socket = platform::acceptConnection(listener->socket, &peer);
    if (socket == platform::kNoSocket) return;
    TcpConnection* slot = nullptr;
    TcpConnection* leastActive = nullptr;
    // One scan finds the first free slot and also the in-use connection with the oldest activity.
    // That connection is used only when no slot is free.
    for (TcpConnection& connection : connections) {
        if (!connection.inUse) {
            slot = &connection;
            break;
        }
        if (leastActive == nullptr ||
            connection.lastActivityMillis < leastActive->lastActivityMillis)
            leastActive = &connection;
    }
    if (slot == nullptr) {
        // The table is full: the connection that has been quiet longest makes room, so that
        // silent clients cannot lock everyone else out.
        closeConnection(leastActive);
        slot = leastActive;
    }
    std::free(slot->record);
    slot->input = static_cast<uint8_t*>(std::malloc(kTcpInputCapacity));
    slot->record = static_cast<uint8_t*>(std::malloc(kMaxTcpRecord));
    // Any allocation or non-blocking failure drops the new client and leaves the slot unused with
    // no buffers.
    if (slot->input == nullptr || slot->record == nullptr || !platform::setNonBlocking(socket)) {
        std::free(slot->input);
        std::free(slot->record);
        slot->input = slot->record = nullptr;
        platform::closeSocket(socket);
        return;
    }
    slot->inUse = true;
    slot->transport = *listener;
    slot->transport.socket = socket;
    slot->transport.caller = peer;
    slot->transport.connection = slot;
    slot->lastActivityMillis = platform::monotonicMillis();
}

// Serves every complete record in the connection's input. False when the framing is broken.
bool serveRecords(TcpConnection* connection) {
    // Loops because one read can deliver several records. It stops when the input holds only part
    // of a record, or when serving a call has closed the connection.
    while (connection->inUse) {
        uint32_t offset = 0, recordLength = 0;
        bool complete = false;
        // Walk the fragment headers to see whether a whole record is present.
        while (offset + 4 <= connection->inputLength) {
            const uint8_t* header = connection->input + offset;
            uint32_t mark = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                            (uint32_t{header[2]} << 8) | header[3];
            uint32_t fragmentLength = mark & ~kRecordMarkLast;
            // Rejects a record longer than kMaxTcpRecord. The limit is written as a subtraction so
            // the sum cannot overflow.
            if (fragmentLength > kMaxTcpRecord - recordLength) return false;
            if (connection->inputLength - offset - 4 < fragmentLength) break;
            std::memcpy(connection->record + recordLength, header + 4, fragmentLength);
            recordLength += fragmentLength;
            offset += 4 + fragmentLength;
            if (mark & kRecordMarkLast) {
                complete = true;
                break;
            }
        }
        // An incomplete record waits for more bytes. If the buffer is already full without a
        // complete record, that record can never fit, so false closes the connection.
        if (!complete) {
            // The input must be able to hold the rest of the record.
            return connection->inputLength < kTcpInputCapacity;
        }
        // Consumed bytes are shifted out before the call is served, so the next pass starts with
        // the following record at offset zero.
        std::memmove(connection->input, connection->input + offset,
                     connection->inputLength - offset);
        connection->inputLength -= offset;
        if (requestGate != nullptr) requestGate();
        if (!processCall(&connection->transport, connection->record, recordLength)) return false;
    }
    return true;
}

// Reads only into the free tail of input. A zero-byte read or an error closes the connection.
void readConnection(TcpConnection* connection) {
    int received = platform::receiveSome(connection->transport.socket,
                                         connection->input + connection->inputLength,
                                         kTcpInputCapacity - connection->inputLength);
    if (received == platform::kWouldBlock) return;
    if (received <= 0) {
        closeConnection(connection);
        return;
    }
    connection->inputLength += static_cast<uint32_t>(received);
    connection->lastActivityMillis = platform::monotonicMillis();
    if (!serveRecords(connection)) closeConnection(connection);
}

// Drains at most kMaxDatagramsPerWake datagrams per wake, so one busy UDP socket cannot hold up
// the other sockets in the poll set.
void serveDatagrams(RpcTransport* transport) {
    for (uint32_t i = 0; i < kMaxDatagramsPerWake; ++i) {
        SocketAddress from{};
        int received =
            platform::receiveFrom(transport->socket, datagramBuffer, sizeof datagramBuffer, &from);
        if (received == platform::kWouldBlock || received < 0) return;
        if (static_cast<uint32_t>(received) > sizeof datagramBuffer) continue;  // cut: drop it
        // caller is set for each datagram because every reply, processed or not, goes back through
        // this shared transport.
        transport->caller = from;
        if (requestGate != nullptr) requestGate();
        uint32_t length = static_cast<uint32_t>(received);
        uint32_t replyLength = 0;
        // A retransmission is recognized before processCall, so it is answered without decoding or
        // dispatching, and its cache age is not renewed.
        const uint8_t* cached = findCachedReply(from, datagramBuffer, length,
                                                platform::monotonicMillis(), &replyLength);
        if (cached != nullptr) {
            // A retransmission: answer it again without running the procedure twice.
            platform::sendTo(transport->socket, cached, replyLength, from);
            continue;
        }
        // servedDatagram is set only for the duration of processCall, so transmitReply caches
        // replies to this datagram and no other.
        servedDatagram = datagramBuffer;
        servedDatagramLength = length;
        processCall(transport, datagramBuffer, length);
        servedDatagram = nullptr;
    }
}

// The now > lastActivityMillis test keeps the unsigned difference from wrapping when a clock
// reading is behind the stored one.
void closeIdleConnections(uint64_t now) {
    for (TcpConnection& connection : connections) {
        if (connection.inUse && now > connection.lastActivityMillis &&
            now - connection.lastActivityMillis > kTcpIdleSeconds * 1000ull)
            closeConnection(&connection);
    }
}

// ---------------------------------------------------------------------------------------------
// Port-mapper client

constexpr uint32_t kPmapProgram = 100000;
constexpr uint32_t kPmapVersion = 2;
constexpr uint32_t kPmapSet = 1;
constexpr uint32_t kPmapUnset = 2;
constexpr uint16_t kPmapPort = 111;

// Sends one port-mapper SET or UNSET to the local port mapper over a fresh UDP socket. It returns
// true only for an accepted, successful reply with a nonzero result.
bool pmapCall(uint32_t procedure, uint32_t program, uint32_t version, uint32_t protocol,
              uint32_t port) {
    Socket socket = platform::openUdpSocket();
    if (socket == platform::kNoSocket) return false;
    static uint32_t nextXid = 0x5a4e0000u;
    // Replies whose xid differs from this one are ignored.
    uint32_t xid = ++nextXid ^ static_cast<uint32_t>(platform::monotonicMillis());
    uint8_t message[64];
    XDR xdrs;
    xdrEncodeStream(&xdrs, message, sizeof message);
    // The call header uses AUTH_NULL for both credential and verifier, each with an empty body,
    // and is followed by the program, version, protocol and port being mapped.
    const uint32_t words[] = {xid,       kMsgCall,  kRpcVersion, kPmapProgram, kPmapVersion,
                              procedure, AUTH_NULL, 0,           AUTH_NULL,    0,
                              program,   version,   protocol,    port};
    for (uint32_t word : words) xdrPutWord(&xdrs, word);
    SocketAddress portMapper{{127, 0, 0, 1}, kPmapPort};
    bool accepted = false;
    // Up to three sends, each waiting at most one second for an answer. A send error ends the
    // attempts.
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
        if (platform::sendTo(socket, message, xdrs.pos, portMapper) < 0) break;
        uint64_t deadline = platform::monotonicMillis() + 1000;
        for (;;) {
            uint64_t now = platform::monotonicMillis();
            if (now >= deadline) break;
            PollEntry entry{socket, true, false, false, false};
            if (platform::pollSockets(&entry, 1, static_cast<int>(deadline - now)) <= 0) break;
            uint8_t reply[64];
            SocketAddress from{};
            int received = platform::receiveFrom(socket, reply, sizeof reply, &from);
            if (received < 0) continue;
            XDR in;
            xdrDecodeStream(&in, reply, static_cast<uint32_t>(received), nullptr);
            uint32_t replyXid = 0, type = 0, replyStatus = 0, verifierFlavor = 0;
            uint32_t verifierLength = 0, acceptStatus = 0, result = 0;
            if (!xdrGetWord(&in, &replyXid) || replyXid != xid) continue;
            if (xdrGetWord(&in, &type) && type == kMsgReply && xdrGetWord(&in, &replyStatus) &&
                replyStatus == kMsgAccepted && xdrGetWord(&in, &verifierFlavor) &&
                xdrGetWord(&in, &verifierLength) && xdr_opaque(&in, nullptr, verifierLength) &&
                xdrGetWord(&in, &acceptStatus) && acceptStatus == kAcceptSuccess &&
                xdrGetWord(&in, &result)) {
                accepted = result != 0;
            }
            attempt = 3;  // an answer came: do not ask again
            break;
        }
    }
    platform::closeSocket(socket);
    return accepted;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Public operations

bool initRPC() {
    return platform::initSockets();
}

// Only the one family, type and protocol triple checked here is accepted, and it yields a UDP
// socket. Anything else fails with errno EINVAL.
Socket opensock(int family, int type, int protocol) {
    if (family != 2 || type != 2 || protocol != 0) {
        errno = EINVAL;
        return platform::kNoSocket;
    }
    return platform::openUdpSocket();
}

void closesock(Socket socket) {
    platform::closeSocket(socket);
}

bool pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port) {
    return pmapCall(kPmapSet, program, version, protocol, port);
}

bool pmap_unset(uint32_t program, uint32_t version) {
    return pmapCall(kPmapUnset, program, version, 0, 0);
}

RpcTransport* svcudp_create(Socket socket) {
    socket = socketOnFreePort(socket, false);
    if (socket == platform::kNoSocket) return nullptr;
    RpcTransport* transport = newTransport(socket, IPPROTO_UDP_NUMBER);
    if (transport == nullptr) platform::closeSocket(socket);
    return transport;
}

// The two size arguments are ignored. The socket is made listening and non-blocking, so accepting
// does not block the loop.
RpcTransport* svctcp_create(Socket socket, uint32_t, uint32_t) {
    socket = socketOnFreePort(socket, true);
    if (socket == platform::kNoSocket) return nullptr;
    if (platform::listenSocket(socket, 64) < 0 || !platform::setNonBlocking(socket)) {
        platform::closeSocket(socket);
        return nullptr;
    }
    RpcTransport* transport = newTransport(socket, IPPROTO_TCP_NUMBER);
    if (transport == nullptr) platform::closeSocket(socket);
    return transport;
}

bool svc_register(RpcTransport* transport, uint32_t program, uint32_t version, RpcDispatch dispatch,
                  uint32_t protocol) {
    // Registering the same program and version again with the same dispatcher succeeds and only
    // re-announces it, while a different dispatcher for that pair is refused. Protocol 0 skips the
    // port mapper; otherwise the transport's bound port is announced.
    if (transport == nullptr || dispatch == nullptr) return false;
    bool known = false;
    for (uint32_t i = 0; i < registrationCount; ++i) {
        if (registrations[i].program == program && registrations[i].version == version) {
            if (registrations[i].dispatch != dispatch) return false;
            known = true;
        }
    }
    if (!known) {
        if (registrationCount == kMaxRegistrations) return false;
        registrations[registrationCount++] = Registration{program, version, dispatch};
    }
    if (protocol == 0) return true;
    return pmap_set(program, version, protocol, transport->localAddress.port);
}

// The hook runs from svc_run_once when a poll finds nothing ready and the period has elapsed. Each
// served request pushes the deadline back, so the hook fires only after a quiet period.
void svc_timeout(void (*hook)(), uint32_t seconds) {
    idleHook = hook;
    idlePeriodMillis = uint64_t{seconds} * 1000;
    nextIdleMillis = platform::monotonicMillis() + idlePeriodMillis;
}

void svc_set_request_gate(void (*gate)()) {
    requestGate = gate;
}

bool svc_run_once(int timeoutMillis) {
    // Static arrays sized for every transport and connection, rebuilt on each pass. For each poll
    // entry, entryTransport or entryConnection tells whether it is a transport socket or a
    // connection.
    static PollEntry entries[kMaxTransports + kMaxTcpConnections];
    static RpcTransport* entryTransport[kMaxTransports + kMaxTcpConnections];
    static TcpConnection* entryConnection[kMaxTransports + kMaxTcpConnections];
    size_t count = 0;
    for (uint32_t i = 0; i < kMaxTransports; ++i) {
        if (!transportInUse[i]) continue;
        entries[count] = PollEntry{transports[i].socket, true, false, false, false};
        entryTransport[count] = &transports[i];
        entryConnection[count] = nullptr;
        ++count;
    }
    for (TcpConnection& connection : connections) {
        if (!connection.inUse) continue;
        // A connection with more than a quarter of kTcpOutputLimit unsent stops being read until
        // its client drains replies. Write interest is requested only while output is pending.
        bool backlogged = connection.outputLength - connection.outputSent > kTcpOutputLimit / 4;
        entries[count] = PollEntry{connection.transport.socket, !backlogged,
                                   connection.outputSent < connection.outputLength, false, false};
        entryTransport[count] = nullptr;
        entryConnection[count] = &connection;
        ++count;
    }

    uint64_t now = platform::monotonicMillis();
    int wait = timeoutMillis;
    if (idleHook != nullptr) {
        uint64_t untilIdle = nextIdleMillis > now ? nextIdleMillis - now : 0;
        // A negative timeout is replaced by the time left until the idle hook; otherwise the
        // smaller of the two is used. Example: a timeout of -1 with the hook due in 3000 ms polls
        // for 3000 ms.
        if (wait < 0 || untilIdle < static_cast<uint64_t>(wait)) wait = static_cast<int>(untilIdle);
    }
    int ready = platform::pollSockets(entries, count, wait);
    if (ready < 0) return false;
    now = platform::monotonicMillis();
    if (ready == 0) {
        if (idleHook != nullptr && now >= nextIdleMillis) {
            idleHook();
            nextIdleMillis = now + idlePeriodMillis;
        }
        closeIdleConnections(now);
        return true;
    }
    bool served = false;
    for (size_t i = 0; i < count; ++i) {
        if (entryTransport[i] != nullptr) {
            if (!entries[i].readable) continue;
            served = true;
            if (entryTransport[i]->protocol == IPPROTO_UDP_NUMBER)
                serveDatagrams(entryTransport[i]);
            else
                acceptOn(entryTransport[i]);
        } else {
            TcpConnection* connection = entryConnection[i];
            // Skips an entry whose connection has closed, or whose slot now holds another socket,
            // because accepts and evictions earlier in this pass can change a slot after the poll
            // set was built.
            if (!connection->inUse || connection->transport.socket != entries[i].socket) continue;
            // Pending output is flushed before reading. Reading is skipped if flushing closed the
            // connection or read interest was off.
            if (entries[i].writable) flushTcpOutput(connection);
            if (connection->inUse && entries[i].readable && entries[i].wantRead) {
                served = true;
                readConnection(connection);
            }
        }
    }
    // The idle deadline moves only when a datagram, accept or read was handled, not when output
    // alone was flushed.
    if (served && idleHook != nullptr) nextIdleMillis = now + idlePeriodMillis;
    closeIdleConnections(now);
    return true;
}

void svc_run() {
    while (svc_run_once(-1)) {
    }
}

// Decodes the arguments stored by processCall for the current call, allocating from the shared
// arena. It fails if either the codec or the stream reports failure.
bool svc_getargs(RpcTransport* transport, xdrproc_t codec, void* area) {
    XDR xdrs;
    xdrDecodeStream(&xdrs, transport->arguments, transport->argumentsLength, &arena());
    return codec(&xdrs, area) && !xdrs.failed;
}

// Runs the codec in free mode, then resets the whole arena, releasing every argument decoded since
// the last reset and not only those in area.
bool svc_freeargs(RpcTransport*, xdrproc_t codec, void* area) {
    XDR xdrs;
    xdrFreeStream(&xdrs);
    bool freed = codec(&xdrs, area);
    arena().reset();
    return freed;
}

// Encodes the result right after a SUCCESS header. If encoding fails, nothing is sent and replied
// stays unset.
bool svc_sendreply(RpcTransport* transport, xdrproc_t codec, void* result) {
    XDR xdrs;
    beginAcceptedReply(&xdrs, transport, kAcceptSuccess);
    if (!codec(&xdrs, result) || xdrs.failed) return false;
    return transmitReply(transport, xdrs.pos);
}

void svcerr_noproc(RpcTransport* transport) {
    sendAcceptError(transport, kAcceptProcUnavail);
}
void svcerr_decode(RpcTransport* transport) {
    sendAcceptError(transport, kAcceptGarbageArgs);
}
void svcerr_systemerr(RpcTransport* transport) {
    sendAcceptError(transport, kAcceptSystemErr);
}

// Closes every connection and frees its record, closes all transports, and forgets registrations,
// cached replies and both hooks. Port-mapper entries are left as they are.
void svc_shutdown_all() {
    for (TcpConnection& connection : connections) {
        closeConnection(&connection);
        std::free(connection.record);
        connection.record = nullptr;
    }
    for (uint32_t i = 0; i < kMaxTransports; ++i) {
        if (!transportInUse[i]) continue;
        platform::closeSocket(transports[i].socket);
        transportInUse[i] = false;
    }
    registrationCount = 0;
    clearReplyCache();
    idleHook = nullptr;
    requestGate = nullptr;
}
