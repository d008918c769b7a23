// Handle validation and the status queries of the namespace.
//
// Every procedure that receives a file handle asks validateHandle first; a refused handle is
// answered with the procedure's error status and nothing else happens. Validation also
// completes the request's copy of the handle (the node reference of an export-root handle,
// the rewrite of node 0 onto the root directory of its block).
//
// A handle is accepted only when its object lies at or below an export root: node words above
// an export root (the chain from a drive or rooted path's first node down to the exported
// directory) are never accepted, even when a client forges them with the server start time.
// Its option bytes (12-23) must moreover be what MNT gives the current NFS caller's address
// for an export whose root is the object or one of its ancestors (mount/export_rights.h): a
// client that rewrites them to clear the read-only flag or to keep uid 0 presents a refused
// handle.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"
#include "platform/platform.h"

// 1 when the handle names an object in use below an export root and carries the rights that
// export gives the current NFS caller (currentNfsCaller), else 0. May rewrite words 0
// and 1 of the handle (see above). Any 32 bytes may be passed: values that name no slot are
// refused before anything is read through them.
int validateHandle(FileHandle* handle);

// Status record of the object a validated handle names, in a buffer owned here (valid until
// the next call). An export root whose directory cannot be reached gets a synthesized
// read-only directory record; any other object that cannot be queried gives null.
const platform::StatRecord* attributesOfHandle(const FileHandle& handle);

// The status query of the whole server: 0 on success, -1 with errno on failure (ENOENT for a
// path holding '*' or '?'). A share root "\\server\share\" that stat cannot see but that can be
// enumerated is a directory with every other field 0. Every directory reports size 8192 and
// the current time as its change time.
int statPath(const char* path, platform::StatRecord* status);
