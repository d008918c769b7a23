// The ONC RPC runtime (RFC 1057): transports, port-mapper registration, the receive loop and
// the reply operations that the server body and the dispatchers use.
//
// Everything runs on the one server thread: svc_run receives one call at a time, checks its
// header, hands it to the dispatch function registered for its program and version, and the
// dispatch function answers through svc_sendreply or one of the svcerr_ calls before the next
// call is read. Request records, credentials and decoded arguments are valid until the dispatch
// function returns.
//
// UDP: one datagram per call, replies go to the sender's address. TCP: record marking
// (RFC 1057 section 10), non-blocking sockets; a connection whose record exceeds
// kMaxTcpRecord, that stays idle for kTcpIdleSeconds, or that breaks the framing is closed
// without disturbing the others. Calls whose header does not parse are dropped (UDP) or close
// their connection (TCP).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/xdr.h"

constexpr uint32_t AUTH_NULL = 0;
constexpr uint32_t AUTH_UNIX = 1;

constexpr uint32_t IPPROTO_UDP_NUMBER = 17;
constexpr uint32_t IPPROTO_TCP_NUMBER = 6;

constexpr uint32_t kMaxDatagram = 16384;
constexpr uint32_t kMaxTcpRecord = 65536;
constexpr uint32_t kMaxTcpConnections = 64;
constexpr uint32_t kTcpIdleSeconds = 120;

// Decoded AUTH_UNIX credential (RFC 1057 section 9.2).
struct AuthUnixCredential {
    uint32_t stamp;
    char machineName[256];  // at most 255 bytes, NUL-terminated
    uint32_t uid;
    uint32_t gid;
    uint32_t gidCount;  // at most 16
    uint32_t gids[16];
};

struct RpcTransport;

struct RpcRequest {
    uint32_t program;
    uint32_t version;
    uint32_t procedure;
    uint32_t credentialFlavor;       // AUTH_UNIX (1) when `credential` is set
    AuthUnixCredential* credential;  // null unless the flavour is AUTH_UNIX
    RpcTransport* transport;
};

using RpcDispatch = void (*)(RpcRequest* request, RpcTransport* transport);

struct RpcTransport {
    platform::Socket socket;
    uint32_t protocol;                     // IPPROTO_UDP_NUMBER or IPPROTO_TCP_NUMBER
    platform::SocketAddress localAddress;  // port bound
    platform::SocketAddress caller;        // remote address of the call being served
    // Internal to the runtime: the call being served.
    uint32_t xid;
    const uint8_t* arguments;
    uint32_t argumentsLength;
    bool replied;
    struct TcpConnection* connection;  // TCP connections only
};

// Makes sockets usable; the result is informational.
bool initRPC();
// Only (2, 2, 0): an IPv4 datagram socket. -1 on failure.
platform::Socket opensock(int family, int type, int protocol);
void closesock(platform::Socket socket);

// Port-mapper client (PMAP version 2 over UDP to 127.0.0.1:111).
bool pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port);
bool pmap_unset(uint32_t program, uint32_t version);

// Datagram transport on the given bound socket, or on a new socket on a free port with -1.
RpcTransport* svcudp_create(platform::Socket socket);
// Stream (listening) transport on a free port with -1; buffer sizes are ignored.
RpcTransport* svctcp_create(platform::Socket socket, uint32_t sendSize, uint32_t receiveSize);

// Registers the dispatch function for (program, version) on the transport; with protocol 17 or
// 6 also registers the transport's port with the port mapper and fails when it does not accept.
// Protocol 0 registers locally only.
bool svc_register(RpcTransport* transport, uint32_t program, uint32_t version, RpcDispatch dispatch,
                  uint32_t protocol);

// The idle hook: called after `seconds` without a request, and again every `seconds` while idle.
void svc_timeout(void (*idleHook)(), uint32_t seconds);

// Serves requests one at a time; returns only on failure.
void svc_run();
// Serves whatever is ready within timeoutMillis; false when polling failed. For tests and for
// loops that interleave other work.
bool svc_run_once(int timeoutMillis);

// Called before each request is served; the hook may block (service pause) and must return for
// serving to go on.
void svc_set_request_gate(void (*gate)());

// Argument decoding for the call being served. `area` must be zeroed; strings and pointed
// records are allocated for null pointers and released by svc_freeargs.
bool svc_getargs(RpcTransport* transport, xdrproc_t codec, void* area);
bool svc_freeargs(RpcTransport* transport, xdrproc_t codec, void* area);

// Encodes an accepted SUCCESS reply with the result; false when it cannot be encoded or sent.
bool svc_sendreply(RpcTransport* transport, xdrproc_t codec, void* result);
void svcerr_noproc(RpcTransport* transport);
void svcerr_decode(RpcTransport* transport);
void svcerr_systemerr(RpcTransport* transport);

// Test entry: serves one datagram from `caller` on a UDP transport exactly as a received one is
// served (request gate, reply cache, header and credential checks, dispatch) but without the
// socket: the reply is copied into replyOut (cut to replyCapacity; null discards it) instead of
// being sent. Returns the reply's length, 0 when the call got none. A datagram longer than
// kMaxDatagram is dropped, as a receive would cut it.
uint32_t svc_process_datagram_for_test(RpcTransport* transport,
                                       const platform::SocketAddress& caller, const uint8_t* bytes,
                                       uint32_t length, uint8_t* replyOut, uint32_t replyCapacity);

// Destroys every transport and registration (tests run several runtimes in one process).
void svc_shutdown_all();
