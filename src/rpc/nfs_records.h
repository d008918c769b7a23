// NFS version 2 argument and result records (RFC 1094) and their XDR codecs.
//
// Each record holds its fields in wire order: the file handle inline (32 bytes, sent in memory
// order with no length word), strings as NUL-terminated `char*`, byte data as a length and a
// pointer, an optional record as a pointer (null when absent), and the fields of a union's
// status-0 arm inline after the status. A union codes its status and, only when that is NFS_OK,
// its arm; any other status is the whole record.
//
// Every codec takes a stream of any direction (platform/xdr.h) and returns false on failure:
//  - decode: the record must be zeroed first; strings and list elements come from the stream's
//    arena, byte data points into the decoded buffer, so the record is valid while both are.
//    A name over kMaxNameLength, a path over kMaxPathLength or data over kMaxData fails.
//  - encode: writes straight into the stream's buffer; fails when the buffer is too small, when
//    a string is null or over its bound, or when data is over kMaxData.
//  - free: clears the pointers a decode set (the memory itself belongs to the arena).
//
// Lists (the READDIR entry chain) are coded by a loop, not by recursion, so a long or hostile
// list takes constant stack.
//
// One deliberate difference from RFC 1094: the READDIR cookie is an unsigned integer coded with
// xdr_u_int rather than four opaque bytes. The wire form is the same four bytes, most
// significant first, so a client that returns the bytes unchanged returns the same number.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"
#include "platform/xdr.h"

// Bounds of the variable-length items.
constexpr uint32_t kMaxNameLength = 255;   // filename, and the MOUNT name
constexpr uint32_t kMaxPathLength = 1024;  // path, and the MOUNT dirpath
constexpr uint32_t kMaxData = 8192;        // READ and WRITE data

// stat: the status of every NFS reply.
using nfsstat = int32_t;
constexpr nfsstat NFS_OK = 0;
constexpr nfsstat NFSERR_PERM = 1;
constexpr nfsstat NFSERR_NOENT = 2;
constexpr nfsstat NFSERR_IO = 5;
constexpr nfsstat NFSERR_NXIO = 6;
constexpr nfsstat NFSERR_ACCES = 13;
constexpr nfsstat NFSERR_EXIST = 17;
constexpr nfsstat NFSERR_NODEV = 19;
constexpr nfsstat NFSERR_NOTDIR = 20;
constexpr nfsstat NFSERR_ISDIR = 21;
constexpr nfsstat NFSERR_FBIG = 27;
constexpr nfsstat NFSERR_NOSPC = 28;
constexpr nfsstat NFSERR_ROFS = 30;
constexpr nfsstat NFSERR_NAMETOOLONG = 63;
constexpr nfsstat NFSERR_NOTEMPTY = 66;
constexpr nfsstat NFSERR_DQUOT = 69;  // never returned by this server
constexpr nfsstat NFSERR_STALE = 70;
constexpr nfsstat NFSERR_WFLUSH = 99;  // never returned by this server

// ftype: the file type in fattr.
using ftype = int32_t;
constexpr ftype NFNON = 0;
constexpr ftype NFREG = 1;
constexpr ftype NFDIR = 2;
constexpr ftype NFBLK = 3;
constexpr ftype NFCHR = 4;
constexpr ftype NFLNK = 5;
constexpr ftype NFFIFO = 8;

// RFC 1094 calls this record timeval; the name is taken by the C library's own struct.
struct nfstimeval {
    uint32_t seconds;
    uint32_t useconds;
};

struct fattr {
    ftype type;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t size;
    uint32_t blocksize;
    uint32_t rdev;
    uint32_t blocks;
    uint32_t fsid;
    uint32_t fileid;
    nfstimeval atime;
    nfstimeval mtime;
    nfstimeval ctime;
};

// A field of all ones means "leave unchanged".
struct sattr {
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint32_t size;
    nfstimeval atime;
    nfstimeval mtime;
};

struct attrstat {
    nfsstat status;
    fattr attributes;  // status NFS_OK only
};

struct sattrargs {
    FileHandle file;
    sattr attributes;
};

struct diropargs {
    FileHandle dir;
    char* name;  // filename, at most kMaxNameLength bytes
};

struct diropres {
    nfsstat status;
    FileHandle file;   // status NFS_OK only
    fattr attributes;  // status NFS_OK only
};

struct readlinkres {
    nfsstat status;
    char* data;  // path, at most kMaxPathLength bytes; status NFS_OK only
};

struct readargs {
    FileHandle file;
    uint32_t offset;
    uint32_t count;
    uint32_t totalcount;
};

struct readres {
    nfsstat status;
    fattr attributes;     // status NFS_OK only
    uint32_t dataLength;  // at most kMaxData; status NFS_OK only
    uint8_t* data;
};

struct writeargs {
    FileHandle file;
    uint32_t beginoffset;
    uint32_t offset;
    uint32_t totalcount;
    uint32_t dataLength;  // at most kMaxData
    uint8_t* data;
};

struct createargs {
    diropargs where;
    sattr attributes;
};

struct renameargs {
    diropargs from;
    diropargs to;
};

struct linkargs {
    FileHandle from;
    diropargs to;
};

struct symlinkargs {
    diropargs from;
    char* to;  // path, at most kMaxPathLength bytes
    sattr attributes;
};

struct readdirargs {
    FileHandle dir;
    uint32_t cookie;
    uint32_t count;
};

// One element of the READDIR chain.
struct entry {
    uint32_t fileid;
    char* name;  // filename, at most kMaxNameLength bytes
    uint32_t cookie;
    entry* nextentry;  // null ends the list
};

struct readdirres {
    nfsstat status;
    entry* entries;  // status NFS_OK only; null for an empty piece
    bool eof;        // status NFS_OK only
};

struct statfsres {
    nfsstat status;
    uint32_t tsize;  // status NFS_OK only, as are the rest
    uint32_t bsize;
    uint32_t blocks;
    uint32_t bfree;
    uint32_t bavail;
};

// Codecs. Each returns true on success; see the head of this file for the three directions.
bool xdr_nfsstat(XDR* xdrs, nfsstat* status);
bool xdr_ftype(XDR* xdrs, ftype* type);
bool xdr_fhandle(XDR* xdrs, FileHandle* handle);
bool xdr_nfstimeval(XDR* xdrs, nfstimeval* time);
bool xdr_fattr(XDR* xdrs, fattr* attributes);
bool xdr_sattr(XDR* xdrs, sattr* attributes);
bool xdr_filename(XDR* xdrs, char** name);
bool xdr_path(XDR* xdrs, char** path);
bool xdr_attrstat(XDR* xdrs, attrstat* result);
bool xdr_sattrargs(XDR* xdrs, sattrargs* args);
bool xdr_diropargs(XDR* xdrs, diropargs* args);
bool xdr_diropres(XDR* xdrs, diropres* result);
bool xdr_readlinkres(XDR* xdrs, readlinkres* result);
bool xdr_readargs(XDR* xdrs, readargs* args);
bool xdr_readres(XDR* xdrs, readres* result);
bool xdr_writeargs(XDR* xdrs, writeargs* args);
bool xdr_createargs(XDR* xdrs, createargs* args);
bool xdr_renameargs(XDR* xdrs, renameargs* args);
bool xdr_linkargs(XDR* xdrs, linkargs* args);
bool xdr_symlinkargs(XDR* xdrs, symlinkargs* args);
bool xdr_readdirargs(XDR* xdrs, readdirargs* args);
// One entry's fields, then the rest of its chain (the optional nextentry and onwards).
bool xdr_entry(XDR* xdrs, entry* element);
// A whole chain from its head: each element behind a present flag 1, ended by flag 0.
bool xdr_entrylist(XDR* xdrs, entry** head);
bool xdr_readdirres(XDR* xdrs, readdirres* result);
bool xdr_statfsres(XDR* xdrs, statfsres* result);
