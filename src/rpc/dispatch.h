// Dispatch tables of the two RPC programs. A table is data: one row per procedure number with
// its RFC name, argument and result codecs and handler. A handler takes the decoded argument
// record and the request and returns its own static result record, or null to send no reply.
#pragma once

#include <cstdint>

#include "platform/rpc_runtime.h"
#include "platform/xdr.h"

using ProcedureHandler = void* (*)(void* arguments, RpcRequest* request);

struct ProcedureEntry {
    const char* name;
    xdrproc_t argumentCodec;
    xdrproc_t resultCodec;
    ProcedureHandler handler;  // null: the procedure is not offered (PROC_UNAVAIL)
};

constexpr uint32_t kNfsProcedureCount = 18;
constexpr uint32_t kMountProcedureCount = 7;

extern ProcedureEntry nfsProcedures[kNfsProcedureCount];
extern ProcedureEntry mountProcedures[kMountProcedureCount];

// The dispatch functions registered with the runtime.
void nfsDispatch(RpcRequest* request, RpcTransport* transport);
void mountDispatch(RpcRequest* request, RpcTransport* transport);

// Decodes the arguments into a zeroed area, runs the handler, sends its result and releases
// the arguments: GARBAGE_ARGS when decoding fails, SYSTEM_ERR when the reply cannot be sent.
void runProcedure(const ProcedureEntry& entry, RpcRequest* request, RpcTransport* transport);
