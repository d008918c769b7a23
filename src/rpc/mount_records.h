// MOUNT version 1 argument and result records (RFC 1094, Appendix A) and their XDR codecs.
//
// The conventions are those of the NFS records (rpc/nfs_records.h): fields in wire order,
// strings as NUL-terminated `char*`, the handle inline, lists as chains of pointers that are
// coded by a loop (constant stack for any length), and codecs that decode, encode or free by the
// stream's direction and return false on failure.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"
#include "platform/xdr.h"
#include "rpc/nfs_records.h"

// dirpath: a string of at most kMaxPathLength bytes; name: a string of at most kMaxNameLength.
using dirpath = char*;

// MNT result. The status is a UNIX-style error number: 0 success, 1 not permitted, 2 no such
// export, 13 access refused.
struct fhstatus {
    uint32_t status;
    FileHandle directory;  // status 0 only
};

// DUMP result: one element per recorded mount.
struct mountbody {
    char* hostname;   // name
    char* directory;  // dirpath
    mountbody* nextentry;
};
using mountlist = mountbody*;

// The hosts allowed to mount an export.
struct groupnode {
    char* gr_name;  // name
    groupnode* gr_next;
};
using groups = groupnode*;

// EXPORT and EXPORTALL result: one element per export.
struct exportnode {
    char* ex_dir;  // dirpath
    groups ex_groups;
    exportnode* ex_next;
};
using exports = exportnode*;

bool xdr_dirpath(XDR* xdrs, dirpath* path);
bool xdr_name(XDR* xdrs, char** name);
bool xdr_fhstatus(XDR* xdrs, fhstatus* result);
// Element codecs: one element's fields, then the rest of its chain.
bool xdr_mountbody(XDR* xdrs, mountbody* element);
bool xdr_groupnode(XDR* xdrs, groupnode* element);
bool xdr_exportnode(XDR* xdrs, exportnode* element);
// List codecs: a whole chain from its head (null is the empty list).
bool xdr_mountlist(XDR* xdrs, mountlist* head);
bool xdr_groups(XDR* xdrs, groups* head);
bool xdr_exports(XDR* xdrs, exports* head);
