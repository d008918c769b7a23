// What the procedures that add, move and remove names share: the name check, the joined path of
// a directory and a name, the switch to the caller's identity around a change, and the two
// internal operations of CREATE and MKDIR.
//
// Internal operations return NFS status values negated (createFile) or plain (makeDirectory),
// as the rest of the procedures do. Single server thread; no locks.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"
#include "namespace/paths.h"
#include "rpc/nfs_records.h"

// Size of a joined-path buffer: at most kMaxTreePathLength characters and the terminator.
constexpr uint32_t kJoinedPathSize = kTreePathBufferSize;

// True when the name names one entry of a directory and nothing outside it: not empty, neither
// "." nor "..", and free of slashes and backslashes. A null name fails.
bool acceptableName(const char* name);

// Writes the path of the directory that a validated handle names, a backslash unless that path
// ends with one, and the name into out (kJoinedPathSize bytes). NFS_OK; NFSERR_NOENT when the
// directory has no path; NFSERR_NAMETOOLONG when the result would exceed 259 characters (out is
// then empty).
nfsstat joinedPath(const FileHandle& dir, const char* name, char* out);

// Around a change of the file system: the caller's identity (group, then user) and back (user,
// then group, both 0). Nothing happens while identity switching is off.
void switchToCaller();
void switchBack();

// Opens the file `name` in the directory of a validated directory handle, creating it (mode
// 0666, not truncated) unless it exists, and enters it into the tree. *newFile receives words
// 0 to 2 of the file's handle (words 3 to 7 are cleared); *existed tells whether the name was
// there before. With noNewFile set a missing name is refused with -NFSERR_PERM.
// Returns the open descriptor (0 or more), or a negated NFS status: -NFSERR_NOENT (directory
// without a path), -NFSERR_NAMETOOLONG, -NFSERR_EXIST (a device or other non-file object),
// -NFSERR_ISDIR, the negated errno status of a failed open, -NFSERR_NOSPC or -NFSERR_IO when
// the tree has no room for the name (a file created here is removed again). On failure the tree
// is unchanged.
int createFile(const FileHandle& dir, const char* name, FileHandle* newFile, bool noNewFile,
               bool* existed);

// Creates the directory `name` in the directory of a validated directory handle and enters it
// into the tree as a child node; *newDir receives words 0 and 1 of its handle (the others are
// cleared). NFS_OK, NFSERR_NOENT, NFSERR_NAMETOOLONG, NFSERR_EXIST (any object of that name),
// the errno status of a failed mkdir, or NFSERR_NOSPC / NFSERR_IO when the tree has no room (the
// new directory is removed again).
nfsstat makeDirectory(const FileHandle& dir, const char* name, FileHandle* newDir);

// Moves the file entry that a node word names to a new name inside its directory, keeping its
// entry number (so its handles stay valid) and putting it at the sorted place of the name. A
// file entry already holding that name (the file a rename replaced) leaves the tree, its open
// file closed first, and the moved entry takes its stored name. Words of directories (entry
// number 0) and words naming nothing change nothing.
void renameEntry(uint32_t word, const char* newName);
