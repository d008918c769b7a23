/*
 * Routes each call of the NFS and MOUNT programs to a table row indexed by its procedure number,
 * then decodes, runs and answers it through runProcedure. Before the lookup, the dispatch
 * functions record per-call state in globals: the AUTH_UNIX credential or null, the MOUNT
 * transport, and whether the NFS procedure repeats the one before it. They also call
 * runIdleFileCheck, except for the NFS NULL procedure. Every call of both programs decodes its
 * arguments into one static area, which the next call zeroes and reuses.
 */
#include "rpc/dispatch.h"

#include <cstring>

#include "mount/mount_procedures.h"
#include "nfs/nfs_procedures.h"
#include "rpc/mount_records.h"
#include "rpc/nfs_records.h"
#include "rpc/server_state.h"
#include "shell/diagnostics.h"

// Zero until runServer sets it to 1, after it has set user and group 0.
int identitySwitching = 0;
AuthUnixCredential* currentNfsCredential = nullptr;
// 1 when this NFS call has the same procedure number as the previous one, else 0.
// rememberedNfsProcedure holds that previous number and starts at 0, so a first NULL call counts
// as a repeat.
int repeatedProcedure = 0;
uint32_t rememberedNfsProcedure = 0;
AuthUnixCredential* currentMountCredential = nullptr;
RpcTransport* currentMountTransport = nullptr;
void (*idleFileCheck)() = nullptr;

namespace {

// Large enough for the biggest argument record of either program.
constexpr size_t kArgumentAreaSize = 512;
// The alignment lets any argument record start at the beginning of the area.
alignas(16) uint8_t argumentArea[kArgumentAreaSize];

}  // namespace

// The row index is the procedure number, so rows must stay in RFC order: GETATTR is 1, READ is 6,
// STATFS is 17. NULL, ROOT and WRITECACHE code no arguments and no result.
ProcedureEntry nfsProcedures[kNfsProcedureCount] = {
    {"NULL", xdr_void, xdr_void, nfsHandlerOf<void, int, nfsNull>},
    {"GETATTR", xdrProcOf<FileHandle, xdr_fhandle>, xdrProcOf<attrstat, xdr_attrstat>,
     nfsHandlerOf<FileHandle, attrstat, nfsGetattr>},
    {"SETATTR", xdrProcOf<sattrargs, xdr_sattrargs>, xdrProcOf<attrstat, xdr_attrstat>,
     nfsHandlerOf<sattrargs, attrstat, nfsSetattr>},
    {"ROOT", xdr_void, xdr_void, nfsHandlerOf<void, int, nfsRoot>},
    {"LOOKUP", xdrProcOf<diropargs, xdr_diropargs>, xdrProcOf<diropres, xdr_diropres>,
     nfsHandlerOf<diropargs, diropres, nfsLookup>},
    {"READLINK", xdrProcOf<FileHandle, xdr_fhandle>, xdrProcOf<readlinkres, xdr_readlinkres>,
     nfsHandlerOf<FileHandle, readlinkres, nfsReadlink>},
    {"READ", xdrProcOf<readargs, xdr_readargs>, xdrProcOf<readres, xdr_readres>,
     nfsHandlerOf<readargs, readres, nfsRead>},
    {"WRITECACHE", xdr_void, xdr_void, nfsHandlerOf<void, int, nfsWritecache>},
    {"WRITE", xdrProcOf<writeargs, xdr_writeargs>, xdrProcOf<attrstat, xdr_attrstat>,
     nfsHandlerOf<writeargs, attrstat, nfsWrite>},
    {"CREATE", xdrProcOf<createargs, xdr_createargs>, xdrProcOf<diropres, xdr_diropres>,
     nfsHandlerOf<createargs, diropres, nfsCreate>},
    {"REMOVE", xdrProcOf<diropargs, xdr_diropargs>, xdrProcOf<nfsstat, xdr_nfsstat>,
     nfsHandlerOf<diropargs, nfsstat, nfsRemove>},
    {"RENAME", xdrProcOf<renameargs, xdr_renameargs>, xdrProcOf<nfsstat, xdr_nfsstat>,
     nfsHandlerOf<renameargs, nfsstat, nfsRename>},
    {"LINK", xdrProcOf<linkargs, xdr_linkargs>, xdrProcOf<nfsstat, xdr_nfsstat>,
     nfsHandlerOf<linkargs, nfsstat, nfsLink>},
    {"SYMLINK", xdrProcOf<symlinkargs, xdr_symlinkargs>, xdrProcOf<nfsstat, xdr_nfsstat>,
     nfsHandlerOf<symlinkargs, nfsstat, nfsSymlink>},
    {"MKDIR", xdrProcOf<createargs, xdr_createargs>, xdrProcOf<diropres, xdr_diropres>,
     nfsHandlerOf<createargs, diropres, nfsMkdir>},
    {"RMDIR", xdrProcOf<diropargs, xdr_diropargs>, xdrProcOf<nfsstat, xdr_nfsstat>,
     nfsHandlerOf<diropargs, nfsstat, nfsRmdir>},
    {"READDIR", xdrProcOf<readdirargs, xdr_readdirargs>, xdrProcOf<readdirres, xdr_readdirres>,
     nfsHandlerOf<readdirargs, readdirres, nfsReaddir>},
    {"STATFS", xdrProcOf<FileHandle, xdr_fhandle>, xdrProcOf<statfsres, xdr_statfsres>,
     nfsHandlerOf<FileHandle, statfsres, nfsStatfs>},
};

// Rows are in MOUNT procedure order, from NULL at 0 and MNT at 1 through EXPORTALL at 6. These
// handlers go into the table directly, with no typed adapter.
ProcedureEntry mountProcedures[kMountProcedureCount] = {
    {"NULL", xdr_void, xdr_void, mountprocNull},
    {"MNT", xdrProcOf<dirpath, xdr_dirpath>, xdrProcOf<fhstatus, xdr_fhstatus>, mountprocMnt},
    {"DUMP", xdr_void, xdrProcOf<mountlist, xdr_mountlist>, mountprocDump},
    {"UMNT", xdrProcOf<dirpath, xdr_dirpath>, xdr_void, mountprocUmnt},
    {"UMNTALL", xdr_void, xdr_void, mountprocUmntall},
    {"EXPORT", xdr_void, xdrProcOf<exports, xdr_exports>, mountprocExport},
    {"EXPORTALL", xdr_void, xdrProcOf<exports, xdr_exports>, mountprocExportall},
};

void runProcedure(const ProcedureEntry& entry, RpcRequest* request, RpcTransport* transport) {
    // Decoding allocates only where a pointer is null, so pointers left from the previous call
    // would be taken as already allocated.
    std::memset(argumentArea, 0, sizeof argumentArea);
    if (!svc_getargs(transport, entry.argumentCodec, argumentArea)) {
        svcerr_decode(transport);
        // Freeing is needed even after a failed decode, because fields before the failing one may
        // already hold pointers.
        svc_freeargs(transport, entry.argumentCodec, argumentArea);
        return;
    }
    // A null result sends no reply, but the arguments are still freed below.
    void* result = entry.handler(argumentArea, request);
    if (result != nullptr && !svc_sendreply(transport, entry.resultCodec, result))
        svcerr_systemerr(transport);
    // By this point any reply has already been sent, so a failure to free is reported as fatal
    // instead of answered.
    if (!svc_freeargs(transport, entry.argumentCodec, argumentArea))
        fatalReport("unable to free arguments");
}

void nfsDispatch(RpcRequest* request, RpcTransport* transport) {
    // Only procedure 0 (NULL) skips the idle check; any other number, valid or not, runs it.
    if (request->procedure != 0) runIdleFileCheck();
    currentNfsCredential = request->credentialFlavor == AUTH_UNIX ? request->credential : nullptr;
    // This is set before the range check, so even an unknown number becomes the remembered one.
    // For example, READ (6) after READ gives 1, and READ after GETATTR (1) gives 0.
    repeatedProcedure = request->procedure == rememberedNfsProcedure ? 1 : 0;
    rememberedNfsProcedure = request->procedure;
    // A number of 18 or more would index past the table. Such a number, or a row with no handler,
    // gets PROC_UNAVAIL.
    if (request->procedure >= kNfsProcedureCount ||
        nfsProcedures[request->procedure].handler == nullptr) {
        svcerr_noproc(transport);
        return;
    }
    runProcedure(nfsProcedures[request->procedure], request, transport);
}

void mountDispatch(RpcRequest* request, RpcTransport* transport) {
    // Unlike NFS, every MOUNT call runs the idle check, NULL included, after its transport and
    // credential are recorded.
    currentMountTransport = transport;
    currentMountCredential = request->credentialFlavor == AUTH_UNIX ? request->credential : nullptr;
    runIdleFileCheck();
    if (request->procedure >= kMountProcedureCount ||
        mountProcedures[request->procedure].handler == nullptr) {
        svcerr_noproc(transport);
        return;
    }
    runProcedure(mountProcedures[request->procedure], request, transport);
}
