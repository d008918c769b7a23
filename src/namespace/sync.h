// Directory synchronisation: the tree learns about the disk lazily and keeps no watch on it.
//
// syncDirectory re-reads a whole directory and merges it into the directory's node (READDIR
// calls it for every listing that starts at cookie 0); lookupName resolves one name inside a
// directory handle, from the tree when it can and otherwise by one status query. Names that
// have gone from the disk are released, which makes their handles stale; names that stay keep
// their node indices and entry numbers.
//
// The directory scan is the enumeration of a directory through the platform's find calls; one
// scan can be active at a time. The name lists, lookup arrays and scan record are scratch
// storage shared by these operations. Everything runs on the single server thread.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"
#include "platform/platform.h"

// The NFS status values (RFC 1094) that lookupName returns.
constexpr int32_t kLookupOk = 0;
constexpr int32_t kLookupNoEntry = 2;   // NFSERR_NOENT
constexpr int32_t kLookupIo = 5;        // NFSERR_IO: no memory for the new name
constexpr int32_t kLookupNoSpace = 28;  // NFSERR_NOSPC: no node, or the directory is full
constexpr int32_t kLookupStale = 70;    // NFSERR_STALE

// One run collects at most this many subdirectory and other names; further names are ignored.
constexpr uint32_t kMaxScannedDirectories = 8192;
constexpr uint32_t kMaxScannedFiles = 16384;

// Brings the tree of the directory that a validated directory handle's node word names in line
// with the disk. 1 on success, and also for an export root whose directory has gone (its
// subtree and entries are released, the root stays). 0 on failure, with errno set:
//  - the directory has gone (it is released) or cannot be enumerated: errno of the query;
//  - its path cannot be built: ENAMETOOLONG; the word names no directory: ENOTDIR;
//  - it holds more than 16381 files, or no node or memory is left for a new name: ENOSPC.
// On failure nothing is half-linked: every name in the tree is complete and numbered.
// The first call of the process moves the current directory to the root of the current drive.
int syncDirectory(uint32_t dirWord);

// Resolves `name` inside the directory of a validated handle and fills words 0, 1, 2 and 7 of
// *result (which the caller zeroed): word 7 is set to the root stamp when the object is an
// export root, and left alone otherwise. "." is the directory itself; ".." its parent, but
// never above an export root or node 0. A name the tree does not hold is looked up on disk
// and added. Returns kLookupOk, kLookupStale (the node reference does not match the node
// word), kLookupNoEntry (a file handle; a name that is empty, holds a slash or backslash, or is
// not on disk; a path that cannot be built), kLookupNoSpace or kLookupIo.
int32_t lookupName(const FileHandle& dir, const char* name, FileHandle* result);

// Sorts names in place, ascending under compareNames (heap sort; equal names in no particular
// order).
void sortNames(const char** names, uint32_t count);

// The directory scan.
struct DirScan {
    platform::FindHandle handle;
    platform::FindData data;
    const char* name;     // the current name (inside data)
    uint32_t attributes;  // its attributes (platform::kAttributeDirectory for a directory)
    bool firstName;       // the current name has not been handed out by nextDirScan yet
};
// Starts a scan of the directory (pattern: path, "\" unless it ends with one, "*"), trying up
// to three times. The shared scan record holding the first name, or null.
DirScan* openDirScan(const char* path);
// The record with the next name (the first call yields the name the scan started with), or
// null at the end.
DirScan* nextDirScan(DirScan* scan);
void closeDirScan(DirScan* scan);  // null is allowed
