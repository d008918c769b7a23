/*
 * Provides XDR codecs for the MOUNT records, built from the string and handle codecs and from
 * xdrChain for the three linked lists. Each list codec passes xdrChain the element type, its link
 * member and a function that codes only the element's own fields. The element codecs reuse that
 * function and hand their link to the list codec, so nesting stays one level deep whatever the
 * list length.
 */
#include "rpc/mount_records.h"

#include "rpc/xdr_chain.h"

bool xdr_dirpath(XDR* xdrs, dirpath* path) {
    return xdr_string(xdrs, path, kMaxPathLength);
}

bool xdr_name(XDR* xdrs, char** name) {
    return xdr_string(xdrs, name, kMaxNameLength);
}

bool xdr_fhstatus(XDR* xdrs, fhstatus* result) {
    if (!xdr_u_int(xdrs, &result->status)) return false;
    // A nonzero status, such as 13, ends the record after its four bytes; only status 0 is
    // followed by the handle.
    if (result->status != 0) return true;
    return xdr_fhandle(xdrs, &result->directory);
}

// Each element's own fields; the links are coded by the chain loops.
static bool mountbodyFields(XDR* xdrs, mountbody* element) {
    return xdr_name(xdrs, &element->hostname) && xdr_dirpath(xdrs, &element->directory);
}

static bool groupnodeFields(XDR* xdrs, groupnode* element) {
    return xdr_name(xdrs, &element->gr_name);
}

static bool exportnodeFields(XDR* xdrs, exportnode* element) {
    return xdr_dirpath(xdrs, &element->ex_dir) && xdr_groups(xdrs, &element->ex_groups);
}

bool xdr_mountlist(XDR* xdrs, mountlist* head) {
    return xdrChain<mountbody, &mountbody::nextentry, mountbodyFields>(xdrs, head);
}

bool xdr_groups(XDR* xdrs, groups* head) {
    return xdrChain<groupnode, &groupnode::gr_next, groupnodeFields>(xdrs, head);
}

bool xdr_exports(XDR* xdrs, exports* head) {
    return xdrChain<exportnode, &exportnode::ex_next, exportnodeFields>(xdrs, head);
}

bool xdr_mountbody(XDR* xdrs, mountbody* element) {
    // The rest of the chain goes through xdr_mountlist's loop, so the recursion never goes deeper
    // than this one call.
    return mountbodyFields(xdrs, element) && xdr_mountlist(xdrs, &element->nextentry);
}

bool xdr_groupnode(XDR* xdrs, groupnode* element) {
    return groupnodeFields(xdrs, element) && xdr_groups(xdrs, &element->gr_next);
}

bool xdr_exportnode(XDR* xdrs, exportnode* element) {
    return exportnodeFields(xdrs, element) && xdr_exports(xdrs, &element->ex_next);
}
