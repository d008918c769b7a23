// The rights an export gives a caller, as they travel in bytes 12-23 of every handle, and the
// check that a presented handle carries exactly those rights.
//
// MNT writes into an export root's handle the options that the export's host lists give the
// caller's source address (anonymous uid, read-only flag, owner, group, masks, case); LOOKUP,
// CREATE and MKDIR copy those twelve bytes into every handle derived from it. A client can
// rewrite them, so handle validation accepts a handle only when its bytes 12-23 are what MNT
// would issue to the same address for an export whose root directory is the handle's object or
// one of its ancestors (exports nest, and several exports may share one root).
//
// Layout of the twelve bytes as handle words 3 to 5 (little-endian words):
//   word 3  bits 0-15 anonymous uid (0 for a root= caller), bits 16-23 zero,
//           bits 24-31 flags: 0x02 read-only for this caller
//   word 4  owner uid | owner gid << 16
//   word 5  file mask | dir mask << 16 | 0x8000 "uc" | 0x4000 "lc"
//
// The check resolves no names and parses no text (host lists hold the addresses and patterns
// prepared at load) and allocates nothing: it walks the object's parent chain and, at each
// export root, compares the handle with each export of that root, the caller-independent words
// first.
#pragma once

#include <cstdint>

#include "mount/export_table.h"
#include "namespace/file_handle.h"

struct DirNode;

struct IssuedOptions {
    uint32_t words[3];  // handle words 3, 4 and 5
};

// The options MNT issues for the export to a caller at the address (network order). False when
// the export's access= list does not admit the caller: MNT issues no handle then.
bool optionsIssuedTo(const ExportRecord& record, const uint8_t callerAddress[4],
                     IssuedOptions* options);

// True when words 3-5 of the handle are what MNT issues to the caller for an export whose root
// is `object` or one of its ancestors. `object` is the directory node the handle names (a
// file's directory for a file handle); null is refused.
bool handleRightsIssued(const FileHandle& handle, const DirNode* object,
                        const uint8_t callerAddress[4]);
