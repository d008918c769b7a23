/*
 * Starts the server. It loads the exports file beside the program, registers MOUNT over UDP and
 * TCP and NFS over UDP on kNfsPort, then hands control to the RPC runtime's loop. Service creation
 * and registration failures go to fatalReport, while NFS socket failures end the process with
 * status 0. User and group 0 are set, identitySwitching is raised and the open-file table is
 * initialized before the NFS service is created. runIdleFileCheck is scheduled through
 * svc_timeout.
 */
#include "rpc/server.h"

#include <cstdio>
#include <cstring>

#include "mount/exports_file.h"
#include "namespace/server_time.h"
#include "nfs/call_context.h"
#include "nfs/open_files.h"
#include "platform/platform.h"
#include "platform/rpc_runtime.h"
#include "rpc/dispatch.h"
#include "rpc/server_state.h"
#include "shell/diagnostics.h"

void exportsFilePath(const char* programPath, char* out, unsigned long outSize) {
    // For example, the program path C:\nfs\server.exe keeps 6 characters and gives C:\nfs\exports.
    // A path with no backslash is kept whole, giving server.exe\exports. snprintf truncates the
    // result to outSize.
    const char* lastBackslash = std::strrchr(programPath, '\\');
    int keep = lastBackslash != nullptr ? static_cast<int>(lastBackslash - programPath)
                                        : static_cast<int>(std::strlen(programPath));
    std::snprintf(out, outSize, "%.*s\\exports", keep, programPath);
}

namespace {

// The NFS socket on UDP port 2049; any failure ends the process silently with status 0.
platform::Socket openNfsSocket() {
    platform::Socket socket = opensock(2, 2, 0);
    if (socket == platform::kNoSocket) platform::exitProcess(0);
    platform::SocketAddress any{{0, 0, 0, 0}, kNfsPort};
    if (platform::bindSocket(socket, any) < 0) {
        closesock(socket);
        platform::exitProcess(0);
    }
    platform::SocketAddress bound{};
    // The port must read back as kNfsPort; on any mismatch or error the socket is closed and the
    // process exits.
    if (platform::boundAddress(socket, &bound) < 0 || bound.port != kNfsPort) {
        closesock(socket);
        platform::exitProcess(0);
    }
    return socket;
}

}  // namespace

void runServer() {
    initRPC();
    serverStartTime = platform::currentTime();
    platform::setCreationMask(0);

    char programPath[1024];
    platform::moduleFileName(programPath, sizeof programPath);
    // The 16 extra bytes hold the 8 characters of \exports and the terminating NUL after a program
    // path of up to 1023 characters.
    char exportsPath[1024 + 16];
    exportsFilePath(programPath, exportsPath, sizeof exportsPath);
    loadExports(exportsPath);

    // Removes any earlier portmapper registration of the program before it is registered again.
    pmap_unset(MOUNTPROG, MOUNTVERS);
    RpcTransport* mountUdp = svcudp_create(platform::kNoSocket);
    if (mountUdp == nullptr) fatalReport("cannot create udp service.");
    if (!svc_register(mountUdp, MOUNTPROG, MOUNTVERS, mountDispatch, IPPROTO_UDP_NUMBER))
        fatalReport("unable to register (MOUNTPROG, MOUNTVERS, udp).");
    RpcTransport* mountTcp = svctcp_create(platform::kNoSocket, 0, 0);
    if (mountTcp == nullptr) fatalReport("cannot create tcp service.");
    if (!svc_register(mountTcp, MOUNTPROG, MOUNTVERS, mountDispatch, IPPROTO_TCP_NUMBER))
        fatalReport("unable to register (MOUNTPROG, MOUNTVERS, tcp).");

    // This switch comes after MOUNT is registered and before the NFS socket and service are
    // created.
    setUser(0);
    setGroup(0);
    identitySwitching = 1;
    initOpenFileTable();

    pmap_unset(NFS_PROGRAM, NFS_VERSION);
    platform::Socket nfsSocket = openNfsSocket();
    RpcTransport* nfsUdp = svcudp_create(nfsSocket);
    if (nfsUdp == nullptr) fatalReport("cannot create udp service.\n");
    if (!svc_register(nfsUdp, NFS_PROGRAM, NFS_VERSION, nfsDispatch, IPPROTO_UDP_NUMBER))
        fatalReport("unable to register (NFS_PROGRAM, NFS_VERSION, udp).\n");

    svc_timeout(runIdleFileCheck, kIdleCheckSeconds);
    svc_run();
    // svc_run serves requests from here on; control reaching this line is reported as fatal.
    fatalReport("svc_run returned\n");
}
