/*
 * Provides XDR codecs for every NFS version 2 record, each coding its fields in wire order joined
 * by &&, so the first failing field stops the record. Scalars go through xdr_u_int and xdr_enum,
 * and handles go through xdr_opaque with no length word. Names and paths go through xdr_string
 * with their bounds, and byte data goes through xdr_bytes. Result unions code the status first and
 * their arm only for NFS_OK. The READDIR chain goes through xdrChain, with entryFields coding one
 * element.
 */
#include "rpc/nfs_records.h"

#include "rpc/xdr_chain.h"

bool xdr_nfsstat(XDR* xdrs, nfsstat* status) {
    return xdr_enum(xdrs, status);
}

bool xdr_ftype(XDR* xdrs, ftype* type) {
    return xdr_enum(xdrs, type);
}

bool xdr_fhandle(XDR* xdrs, FileHandle* handle) {
    // No length word is sent, so changing kFileHandleSize changes the wire form of every record
    // that holds a handle.
    return xdr_opaque(xdrs, handleBytes(handle), kFileHandleSize);
}

bool xdr_nfstimeval(XDR* xdrs, nfstimeval* time) {
    return xdr_u_int(xdrs, &time->seconds) && xdr_u_int(xdrs, &time->useconds);
}

bool xdr_fattr(XDR* xdrs, fattr* attributes) {
    // The record is seventeen words, 68 bytes: the type, ten counters and three times of two words
    // each. The field order is the wire order.
    return xdr_ftype(xdrs, &attributes->type) && xdr_u_int(xdrs, &attributes->mode) &&
           xdr_u_int(xdrs, &attributes->nlink) && xdr_u_int(xdrs, &attributes->uid) &&
           xdr_u_int(xdrs, &attributes->gid) && xdr_u_int(xdrs, &attributes->size) &&
           xdr_u_int(xdrs, &attributes->blocksize) && xdr_u_int(xdrs, &attributes->rdev) &&
           xdr_u_int(xdrs, &attributes->blocks) && xdr_u_int(xdrs, &attributes->fsid) &&
           xdr_u_int(xdrs, &attributes->fileid) && xdr_nfstimeval(xdrs, &attributes->atime) &&
           xdr_nfstimeval(xdrs, &attributes->mtime) && xdr_nfstimeval(xdrs, &attributes->ctime);
}

bool xdr_sattr(XDR* xdrs, sattr* attributes) {
    // The record is eight words, 32 bytes. A field a client leaves unchanged arrives as all ones
    // and is passed through as is.
    return xdr_u_int(xdrs, &attributes->mode) && xdr_u_int(xdrs, &attributes->uid) &&
           xdr_u_int(xdrs, &attributes->gid) && xdr_u_int(xdrs, &attributes->size) &&
           xdr_nfstimeval(xdrs, &attributes->atime) && xdr_nfstimeval(xdrs, &attributes->mtime);
}

bool xdr_filename(XDR* xdrs, char** name) {
    return xdr_string(xdrs, name, kMaxNameLength);
}

bool xdr_path(XDR* xdrs, char** path) {
    return xdr_string(xdrs, path, kMaxPathLength);
}

bool xdr_attrstat(XDR* xdrs, attrstat* result) {
    if (!xdr_nfsstat(xdrs, &result->status)) return false;
    // Any other status, such as NFSERR_NOENT (2), makes the whole record four bytes; on decode the
    // attributes stay zeroed.
    if (result->status != NFS_OK) return true;
    return xdr_fattr(xdrs, &result->attributes);
}

bool xdr_sattrargs(XDR* xdrs, sattrargs* args) {
    return xdr_fhandle(xdrs, &args->file) && xdr_sattr(xdrs, &args->attributes);
}

bool xdr_diropargs(XDR* xdrs, diropargs* args) {
    return xdr_fhandle(xdrs, &args->dir) && xdr_filename(xdrs, &args->name);
}

bool xdr_diropres(XDR* xdrs, diropres* result) {
    if (!xdr_nfsstat(xdrs, &result->status)) return false;
    if (result->status != NFS_OK) return true;
    return xdr_fhandle(xdrs, &result->file) && xdr_fattr(xdrs, &result->attributes);
}

bool xdr_readlinkres(XDR* xdrs, readlinkres* result) {
    if (!xdr_nfsstat(xdrs, &result->status)) return false;
    if (result->status != NFS_OK) return true;
    return xdr_path(xdrs, &result->data);
}

bool xdr_readargs(XDR* xdrs, readargs* args) {
    return xdr_fhandle(xdrs, &args->file) && xdr_u_int(xdrs, &args->offset) &&
           xdr_u_int(xdrs, &args->count) && xdr_u_int(xdrs, &args->totalcount);
}

bool xdr_readres(XDR* xdrs, readres* result) {
    if (!xdr_nfsstat(xdrs, &result->status)) return false;
    if (result->status != NFS_OK) return true;
    // Data is at most kMaxData bytes. A 5-byte read is coded as a length word of 5, the five bytes
    // and 3 zero padding bytes.
    return xdr_fattr(xdrs, &result->attributes) &&
           xdr_bytes(xdrs, &result->data, &result->dataLength, kMaxData);
}

bool xdr_writeargs(XDR* xdrs, writeargs* args) {
    // On decode, data points into the request buffer rather than the arena, so it lives only as
    // long as that buffer.
    return xdr_fhandle(xdrs, &args->file) && xdr_u_int(xdrs, &args->beginoffset) &&
           xdr_u_int(xdrs, &args->offset) && xdr_u_int(xdrs, &args->totalcount) &&
           xdr_bytes(xdrs, &args->data, &args->dataLength, kMaxData);
}

bool xdr_createargs(XDR* xdrs, createargs* args) {
    return xdr_diropargs(xdrs, &args->where) && xdr_sattr(xdrs, &args->attributes);
}

bool xdr_renameargs(XDR* xdrs, renameargs* args) {
    return xdr_diropargs(xdrs, &args->from) && xdr_diropargs(xdrs, &args->to);
}

bool xdr_linkargs(XDR* xdrs, linkargs* args) {
    return xdr_fhandle(xdrs, &args->from) && xdr_diropargs(xdrs, &args->to);
}

bool xdr_symlinkargs(XDR* xdrs, symlinkargs* args) {
    // The order is the new link's directory and name, then its target path, then its attributes.
    return xdr_diropargs(xdrs, &args->from) && xdr_path(xdrs, &args->to) &&
           xdr_sattr(xdrs, &args->attributes);
}

bool xdr_readdirargs(XDR* xdrs, readdirargs* args) {
    return xdr_fhandle(xdrs, &args->dir) && xdr_u_int(xdrs, &args->cookie) &&
           xdr_u_int(xdrs, &args->count);
}

// An entry's own fields; the link to the next one is coded by the chain loop.
static bool entryFields(XDR* xdrs, entry* element) {
    // The nextentry link is not coded here; xdrChain writes the present flags between elements.
    return xdr_u_int(xdrs, &element->fileid) && xdr_filename(xdrs, &element->name) &&
           xdr_u_int(xdrs, &element->cookie);
}

bool xdr_entrylist(XDR* xdrs, entry** head) {
    return xdrChain<entry, &entry::nextentry, entryFields>(xdrs, head);
}

bool xdr_entry(XDR* xdrs, entry* element) {
    // Recursion stops at one level: the rest of the chain goes through xdr_entrylist's loop, not
    // through xdr_entry.
    return entryFields(xdrs, element) && xdr_entrylist(xdrs, &element->nextentry);
}

bool xdr_readdirres(XDR* xdrs, readdirres* result) {
    if (!xdr_nfsstat(xdrs, &result->status)) return false;
    if (result->status != NFS_OK) return true;
    // The eof flag follows the whole chain, after its closing flag 0.
    return xdr_entrylist(xdrs, &result->entries) && xdr_bool(xdrs, &result->eof);
}

bool xdr_statfsres(XDR* xdrs, statfsres* result) {
    if (!xdr_nfsstat(xdrs, &result->status)) return false;
    if (result->status != NFS_OK) return true;
    // Five words in this order; there is no padding because each word is already four bytes.
    return xdr_u_int(xdrs, &result->tsize) && xdr_u_int(xdrs, &result->bsize) &&
           xdr_u_int(xdrs, &result->blocks) && xdr_u_int(xdrs, &result->bfree) &&
           xdr_u_int(xdrs, &result->bavail);
}
