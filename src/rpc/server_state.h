// Process-wide values of the server body, set per request by the dispatchers and read by the
// procedures. One request is served at a time, so plain globals serve.
#pragma once

#include <cstdint>

#include "platform/rpc_runtime.h"

constexpr uint32_t NFS_PROGRAM = 100003;
constexpr uint32_t NFS_VERSION = 2;
constexpr uint32_t MOUNTPROG = 100005;
constexpr uint32_t MOUNTVERS = 1;
constexpr uint16_t kNfsPort = 2049;
constexpr uint32_t kIdleCheckSeconds = 30;

extern int identitySwitching;                     // 1 once start-up reset the identity
extern AuthUnixCredential* currentNfsCredential;  // null without AUTH_UNIX
extern int repeatedProcedure;                     // this NFS call repeats the previous number
extern uint32_t rememberedNfsProcedure;
// Source address and port of the NFS call being served; handles are checked against the rights
// MNT gives this address. 255.255.255.255 (no client's address) until the first NFS call.
extern platform::SocketAddress currentNfsCaller;
extern AuthUnixCredential* currentMountCredential;
extern RpcTransport* currentMountTransport;

// The idle-file check, run before requests and by the receive loop while idle; null until the
// open-file table sets it.
extern void (*idleFileCheck)();
inline void runIdleFileCheck() {
    if (idleFileCheck != nullptr) idleFileCheck();
}
