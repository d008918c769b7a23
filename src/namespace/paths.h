// Path resolution: Windows paths into nodes of the tree, and nodes back into Windows paths.
//
// Paths are Windows paths (backslash separators) in one of four forms:
//   share     \\server\share\dir   component 1 "\\server\share", component 2 empty (its root)
//   drive     C:\dir               component 1 "C:", component 2 empty (the drive's root)
//   rooted    \dir                 component 1 "\", then the directory names
//   relative  dir\sub              the directory names only
// A share or drive root's chain is node 0 (the prefix) and node 1 ("\"); a rooted path's chain
// starts with node 0 "\". The platform layer turns these paths into host paths.
//
// Block numbers: a drive path on letter L lives in block L (A = 1 ... Z = 26); every other
// exported path takes the lowest block number without a tree. Drive letters are not reserved,
// so that all 30 blocks stay available to rooted paths: a drive path whose block already holds
// another root's tree is refused (see lastExportRootFailure).
//
// Names compare case-insensitively (compareNames); every sorted list and search uses it.
// Results that point into storage owned here stay valid until the next call of the same
// operation. Everything runs on the single server thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "namespace/file_handle.h"
#include "namespace/node_store.h"

constexpr uint32_t kMaxTreePathLength = 259;  // characters of a path built from the tree
constexpr uint32_t kTreePathBufferSize = kMaxTreePathLength + 1;
constexpr uint32_t kMaxPathComponents = 100;

// The components of a split path: items[0 .. count-1], then a null end marker. An empty
// component stands for the root directory of a share or drive.
struct PathComponents {
    uint32_t count;
    const char* items[kMaxPathComponents + 1];
};

// Case-insensitive comparison: ASCII letters folded to lower case, bytes compared unsigned, a
// prefix sorts first. Negative, 0 or positive.
int compareNames(const char* a, const char* b);

// Splits a path into its components, in storage owned here (valid until the next call). Null
// for a null path, a path longer than 259 characters, or one of more than 100 components.
const PathComponents* splitPath(const char* path);

// Enters an exported path into the tree (building its chain, or extending the drive's tree)
// and returns its last node, now carrying the export-root flag. Null when the path is refused;
// lastExportRootFailure says why.
DirNode* resolvePath(const char* path);
// The child of dir named `name`, inserted in sorted position when missing. Null (errno
// ENOSPC or ENOMEM) when a new child cannot be had.
DirNode* resolvePath(DirNode* dir, const char* name);

// Node word (entry number 0) of an exported directory; 0 when resolvePath refuses it.
uint32_t exportRootWord(const char* path);

enum class ExportRootFailure {
    kNone,
    kBadPath,      // empty, longer than 259 characters, or more than 100 components
    kNotFullPath,  // relative, or a drive letter without "\" ("C:data")
    kRootedRoot,   // "\" alone: its node would be node 0, which handles cannot name
    kNoFreeBlock,  // all 30 block numbers hold trees
    kDriveClash,   // the drive letter's block holds the tree of another root
    kNoSpace,      // no node or pool memory for the chain
};
ExportRootFailure lastExportRootFailure();
// One line naming the export and the reason of the last refusal, for the exports loader's
// error report, e.g. "Export C:\data: drive C: is taken by the tree of another root\n".
void describeExportRootFailure(const char* exportName, char* out, size_t outSize);

// Joins the path of a directory node, or of an entry inside it (entry not null), into out
// (kTreePathBufferSize bytes). False when it would exceed 259 characters.
bool joinPath(const DirNode* node, const FileEntry* entry, char* out);

// Full path of the directory or entry a node word names, in a buffer owned here (valid until
// the next call). Null when the node is not in use, the entry number is not in its list, or
// the path would exceed 259 characters.
const char* pathOfWord(uint32_t word);
// Full path of the object a validated handle names by its references (words 1 and 2), in a
// buffer of its own (valid until the next call). Null when a reference names nothing in use or
// the path would exceed 259 characters.
const char* pathOfHandle(const FileHandle& handle);
