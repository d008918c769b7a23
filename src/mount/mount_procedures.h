// The seven procedures of MOUNT version 1 (program 100005, RFC 1094 appendix A) and the mount
// list.
//
// MNT finds an export by its exact name (or without regard to case with IGNORE_CASE), admits
// the caller by its source address against the export's host lists (mount/host_lists.h), and
// returns the export's root handle with the options written into it:
//   word 0 root word, words 1 and 2 zero, bytes 12-13 anonymous uid (0 for a root= client),
//   byte 15 0x02 when read-only for this caller, word 4 owner uid | gid << 16, word 5 file mask
//   | dir mask << 16 | 0x8000 "uc" | 0x4000 "lc", word 6 zero, word 7 the root stamp 1.
//
// The mount list keeps one record per client, named by callerName: MNT sets the export's bit
// in the caller's record (appending a record for a new client, and dropping the oldest record
// when all 64 are taken), UMNT clears one bit of it, UMNTALL removes it, and DUMP lists every
// record's own mounts. The list is only informational: nothing is refused because of it.
//
// Every handler takes the decoded argument record (dirpath* for MNT and UMNT, unused
// otherwise) and returns its own static reply, valid until the same handler runs again; DUMP
// and EXPORT share one reply area, so their replies are valid until the next DUMP or EXPORT.
// The caller is currentMountTransport->caller (address) and currentMountCredential (name).
#pragma once

#include <cstdint>

#include "platform/rpc_runtime.h"

constexpr uint32_t kMaxMountRecords = 64;
constexpr uint32_t kMountHostSize = 64;  // at most 63 characters and the NUL

struct MountRecord {
    char host[kMountHostSize];
    uint32_t mounted;  // bit i: export index i is mounted
};

struct MountList {
    uint32_t count;
    MountRecord records[kMaxMountRecords];  // oldest first
};

extern MountList mountList;

// Encoded size, in bytes, that a DUMP or EXPORT list may take on the wire: it keeps the whole
// reply within the 8800-byte datagrams that common UDP clients receive. An element that would
// pass it is left out whole (never shortened), and so is one whose texts the protocol cannot
// carry (a directory over 1024 bytes, a host text over 255).
constexpr uint32_t kListReplyBudget = 8192;

// The machine name of the current MOUNT credential, or "cnc" without AUTH_UNIX; a name longer
// than 63 characters is cut to its first 63 (clients that share those are one client here).
// The text is in storage owned here, valid until the next call.
const char* callerName();

// Drops the records whose mask is 0, keeping the order of the rest.
void compactMountList();

void* mountprocNull(void* arguments, RpcRequest* request);
void* mountprocMnt(void* arguments, RpcRequest* request);
void* mountprocDump(void* arguments, RpcRequest* request);
void* mountprocUmnt(void* arguments, RpcRequest* request);
void* mountprocUmntall(void* arguments, RpcRequest* request);
void* mountprocExport(void* arguments, RpcRequest* request);
void* mountprocExportall(void* arguments, RpcRequest* request);
