// The NFS version 2 procedures (RFC 1094) that the dispatcher routes to.
//
// Each takes its decoded argument record (the handle inside it may be rewritten by validation)
// and returns its own static result record, which it clears first and which stays valid until
// the same procedure runs again. Every procedure that takes a handle loads the call context
// from it first (call_context.h); NULL, ROOT, WRITECACHE and STATFS do not.
#pragma once

#include "platform/rpc_runtime.h"
#include "rpc/nfs_records.h"

// Adapts a typed procedure to the dispatch table's handler form.
template <typename Arguments, typename Result, Result* (*Procedure)(Arguments*)>
void* nfsHandlerOf(void* arguments, RpcRequest*) {
    return Procedure(static_cast<Arguments*>(arguments));
}

// NULL, ROOT, WRITECACHE: an empty result, nothing else happens.
int* nfsNull(void* unused);
int* nfsRoot(void* unused);
int* nfsWritecache(void* unused);

// GETATTR: NFSERR_STALE for a refused handle, NFSERR_NOENT (and the object leaves the tree)
// when it is gone from disk. A file with an open-file record reports the cached status; a
// directory reports atime = mtime = ctime = the time of the call.
attrstat* nfsGetattr(FileHandle* file);

// SETATTR: in this order NFSERR_ROFS (read-only export), NFSERR_ACCES (no write permission),
// NFSERR_STALE, NFSERR_NOENT (gone from disk); then the mode (only the owner-write bit: with it
// the file becomes writable, without it read-only), the owner (never changed), the size and the
// times, stopping at the first failure with its errno's status. Fresh attributes on success.
attrstat* nfsSetattr(sattrargs* arguments);

// STATFS: NFSERR_NOENT for a refused handle; otherwise NFS_OK with tsize 8192, bsize 512 and
// the 512-byte block counts of the volume (all 0 when its space cannot be read).
statfsres* nfsStatfs(FileHandle* file);

// READ: NFSERR_PERM (no read permission), NFSERR_STALE, NFSERR_ISDIR, NFSERR_NOENT (status
// unreadable), or the status of a failed transfer. A count above 8192 is cut to 8192. A READ
// that repeats the previous request (same procedure, node word, offset and count) gets the
// previous result without touching the file.
readres* nfsRead(readargs* arguments);

// WRITE: a repeat of the previous request (same procedure, node word, offset and data) gets the
// previous result before anything else; then NFSERR_PERM, NFSERR_ROFS, NFSERR_STALE,
// NFSERR_ISDIR, NFSERR_NOENT or the status of a failed transfer.
attrstat* nfsWrite(writeargs* arguments);

// LOOKUP: NFSERR_NOENT for a refused directory handle, NFSERR_ACCES for a name that is empty or
// holds a slash or backslash (other than "." and ".."), then the status of the name's
// resolution; NFSERR_NOENT (and the object leaves the tree) when it is gone from disk. The new
// handle carries the directory handle's option bytes.
diropres* nfsLookup(diropargs* arguments);

// READDIR: NFSERR_PERM (no read permission on the directory), NFSERR_STALE, the errno status
// of a directory that cannot be read (cookie 0), NFSERR_NOENT for a cookie that names no
// position. Entries are counted as name length + 17 bytes against the client's count.
readdirres* nfsReaddir(readdirargs* arguments);

// READLINK: NFSERR_STALE for a refused handle; symbolic links are not offered, so every other
// handle answers NFSERR_NOENT.
readlinkres* nfsReadlink(FileHandle* file);

// Copies a path into out (at least as long) cut to the root of its volume, for the free-space
// query: a share path keeps "\\server\share\" (the whole path when the share name has no
// backslash after it), a drive path "C:\". A rooted path ("\srv\data", the form a POSIX host's
// directories take) has the one root "\".
void volumeRootOf(const char* path, char* out);

// Sets the size of the file at the path (making it writable for the change when it is not),
// 0 or -1 with errno.
int setFileSize(const char* path, uint32_t size);
// Truncates or extends (with zero bytes) the file of an open descriptor; the descriptor's
// offset is kept. 0 or -1 with errno.
int setDescriptorSize(int descriptor, uint32_t size);

// CREATE: NFSERR_PERM (no write permission), NFSERR_ROFS, NFSERR_NOENT (refused handle),
// NFSERR_NOTDIR (the handle names a file), NFSERR_ACCES (a name that is empty, "." or "..", or
// holds a slash or backslash), NFSERR_NAMETOOLONG (the joined path exceeds 259 characters),
// then the statuses of createFile (name_changes.h). An existing file is opened, not refused; a
// given size (0 truncates) and times are applied; the mode only to a new file. The new handle
// is valid at once; no descriptor stays open.
diropres* nfsCreate(createargs* arguments);
// MKDIR: as CREATE, with NFSERR_EXIST for any existing name and the sattr mode not applied.
diropres* nfsMkdir(createargs* arguments);
// REMOVE: NFSERR_PERM, NFSERR_ROFS, NFSERR_NOENT, NFSERR_ACCES, the lookup's status,
// NFSERR_NAMETOOLONG, then the errno status of the delete (a read-only file is made writable
// and deleted on a second try). The removed file's handles are stale.
nfsstat* nfsRemove(diropargs* arguments);
// RENAME: NFSERR_PERM, NFSERR_ROFS (either export), NFSERR_NOENT, NFSERR_ACCES, the source
// lookup's status, NFSERR_NAMETOOLONG, then the errno status of the last rename. A file under
// the target name is replaced (its handles become stale), a directory is not. A file renamed
// inside its directory keeps its handle; any other moved object gets a new one.
nfsstat* nfsRename(renameargs* arguments);
// RMDIR: NFSERR_PERM, NFSERR_ROFS, NFSERR_NOENT (refused handle, missing name), NFSERR_ACCES,
// NFSERR_NAMETOOLONG, NFSERR_NOTDIR, then the errno status of the removal (NFSERR_NOTEMPTY).
// The removed directory's handles are stale.
nfsstat* nfsRmdir(diropargs* arguments);
// LINK and SYMLINK: NFSERR_ROFS, NFSERR_NOENT, NFSERR_NAMETOOLONG; otherwise always
// NFSERR_ACCES, as this file system offers no links. Nothing changes.
nfsstat* nfsLink(linkargs* arguments);
nfsstat* nfsSymlink(symlinkargs* arguments);
