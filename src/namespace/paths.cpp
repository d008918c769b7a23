/*
 * Splits Windows paths into components, enters exported paths into the node tree, and joins tree
 * nodes back into path text. splitPath cuts a copy of the path in place and fills one static
 * PathComponents. resolvePath(path) splits the path, checks its form and then either builds a
 * fresh chain in an unused block (buildChain) or, for a drive whose block already holds that
 * drive's tree, walks down with resolvePath(dir, name), inserting missing children. Each refusal
 * goes through refuse, which stores the reason that lastExportRootFailure and
 * describeExportRootFailure report. pathOfWord and pathOfHandle each fill a buffer of their own,
 * so one call does not overwrite the other's result.
 */
#include "namespace/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kRootName[] = "\\";
const char kEmptyName[] = "";

PathComponents splitResult;
char splitBuffer[kTreePathBufferSize + 1];

char wordPathBuffer[kTreePathBufferSize];
char handlePathBuffer[kTreePathBufferSize];

ExportRootFailure lastFailure = ExportRootFailure::kNone;

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

unsigned char foldCase(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

enum class PathForm { kShare, kDrive, kRooted, kRelative };

PathForm formOf(const char* path, size_t length) {
    // The share test comes before the rooted test because both start with a backslash; "\\" alone
    // (length 2) counts as rooted. Short-circuiting keeps a path shorter than 3 from being read
    // past its end.
    if (path[0] == '\\' && path[1] == '\\' && length > 2) return PathForm::kShare;
    if (path[0] == '\\') return PathForm::kRooted;
    if (length >= 3 && path[1] == ':' && path[2] == '\\') return PathForm::kDrive;
    return PathForm::kRelative;
}

// Appends the non-empty backslash-separated pieces of text (copied into splitBuffer from
// `copied` on) as components. False when there would be more than the maximum.
bool splitPieces(char* text) {
    // Each separator is overwritten with a terminator, so the pieces become strings inside
    // splitBuffer; empty pieces are skipped, so "a\\b\" yields "a" and "b".
    char* piece = text;
    for (char* p = text;; ++p) {
        const bool end = *p == '\0';
        if (end || *p == '\\') {
            *p = '\0';
            if (*piece != '\0') {
                // On overflow the count stays at the maximum and splitPath returns null.
                if (splitResult.count == kMaxPathComponents) return false;
                splitResult.items[splitResult.count++] = piece;
            }
            piece = p + 1;
            if (end) return true;
        }
    }
}

// splitPath adds at most two fixed components before any pieces, so the limit cannot be reached
// there.
bool addComponent(const char* item) {
    if (splitResult.count == kMaxPathComponents) return false;
    splitResult.items[splitResult.count++] = item;
    return true;
}

// Returns null so that callers can write return refuse(...) in one step.
DirNode* refuse(ExportRootFailure failure) {
    lastFailure = failure;
    return nullptr;
}

// Builds the chain of a fresh block: one node per component, each the first child of the one
// before; the last carries the export-root flag. On failure the block is dropped again.
DirNode* buildChain(uint32_t block, const PathComponents& components) {
    // A block that cannot be allocated is reported as kNoSpace, like a failed node or name.
    if (!newNodeBlock(block)) return refuse(ExportRootFailure::kNoSpace);
    DirNode* previous = nullptr;
    for (uint32_t i = 0; i < components.count; ++i) {
        const char* item = components.items[i];
        // The empty root component is stored as "\". For "C:\data", nodes come off the free list
        // in index order: node 0 "C:", node 1 "\", node 2 "data".
        const char* stored = poolName(*item == '\0' ? kRootName : item);
        // A node is taken only after its name has been pooled, so a pool failure never leaves a
        // node taken.
        DirNode* node = stored != nullptr ? takeFreeNode(block) : nullptr;
        if (node == nullptr) {
            dropNodeBlock(block);
            return refuse(ExportRootFailure::kNoSpace);
        }
        node->name = stored;
        node->parent = previous;
        node->blockNumber = static_cast<uint8_t>(block);
        if (previous != nullptr) previous->firstChild = node;
        previous = node;
    }
    // previous is not null here because resolvePath passes at least one component.
    previous->exportRoot = 1;
    lastFailure = ExportRootFailure::kNone;
    return previous;
}

const char* failureText(ExportRootFailure failure) {
    switch (failure) {
        case ExportRootFailure::kNone:
            return "no error";
        case ExportRootFailure::kBadPath:
            return "the path is empty, longer than 259 characters or has more than 100 parts";
        case ExportRootFailure::kNotFullPath:
            return "the path is not a full path (drive, share or rooted)";
        case ExportRootFailure::kRootedRoot:
            return "the root directory \\ cannot be exported this way; write it as C:\\";
        case ExportRootFailure::kNoFreeBlock:
            return "no tree is free (at most 30 exported roots)";
        case ExportRootFailure::kDriveClash:
            return "its drive is taken by the tree of another root";
        case ExportRootFailure::kNoSpace:
            return "no memory for its path";
    }
    return "unknown";
}

// Prepends `piece` to the text that starts at *start inside out; false past the limit.
bool prepend(char* out, size_t* start, const char* piece) {
    const size_t length = std::strlen(piece);
    if (length > *start) return false;
    *start -= length;
    std::memcpy(out + *start, piece, length);
    return true;
}

}  // namespace

// Comparing only after folding makes "ABD" sort after "abc" (-1 for "abc" against "ABD"); when one
// name ends first, its 0 byte is smaller, so "ab" sorts before "abc".
int compareNames(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        const unsigned char cx = foldCase(*x);
        const unsigned char cy = foldCase(*y);
        if (cx != cy) return cx < cy ? -1 : 1;
        if (cx == 0) return 0;
    }
}

const PathComponents* splitPath(const char* path) {
    if (path == nullptr) return nullptr;
    const size_t length = std::strlen(path);
    // splitBuffer holds 261 bytes, enough for 259 characters plus the terminator.
    if (length > kMaxTreePathLength) return nullptr;
    // The path is copied because splitting writes terminators into the text; items point into
    // splitBuffer or at the constant names.
    std::memcpy(splitBuffer, path, length + 1);
    splitResult.count = 0;
    bool fits = true;
    switch (formOf(path, length)) {
        case PathForm::kShare: {
            // The prefix runs up to the second backslash after the leading two.
            size_t cut = length;
            int met = 0;
            // For "\\srv\share\dir" the backslashes at 5 and 11 give cut 11: components
            // "\\srv\share", "", "dir". Without a second backslash, or with only a trailing one,
            // the rest is the root "\".
            for (size_t i = 2; i < length; ++i) {
                if (path[i] == '\\' && ++met == 2) {
                    cut = i;
                    break;
                }
            }
            const bool restIsRoot = cut == length || cut == length - 1;
            splitBuffer[cut] = '\0';
            addComponent(splitBuffer);
            if (restIsRoot) {
                addComponent(kRootName);
            } else {
                addComponent(kEmptyName);
                fits = splitPieces(splitBuffer + cut + 1);
            }
            break;
        }
        case PathForm::kRooted:
            addComponent(kRootName);
            fits = splitPieces(splitBuffer + 1);
            break;
        case PathForm::kDrive:
            splitBuffer[2] = '\0';
            addComponent(splitBuffer);
            // "C:\" becomes "C:" and "\"; "C:\x" becomes "C:", "" and "x".
            if (length == 3) {
                addComponent(kRootName);
            } else {
                addComponent(kEmptyName);
                fits = splitPieces(splitBuffer + 3);
            }
            break;
        case PathForm::kRelative:
            fits = splitPieces(splitBuffer);
            break;
    }
    if (!fits) return nullptr;
    // The end marker follows the last item.
    splitResult.items[splitResult.count] = nullptr;
    return &splitResult;
}

DirNode* resolvePath(DirNode* dir, const char* name) {
    // The sibling list is sorted, so the walk stops at the first name that sorts higher and
    // inserts before it; "Data" finds an existing "data".
    DirNode* child = dir->firstChild;
    if (child == nullptr) return insertChildAfter(dir, nullptr, name);
    int order = compareNames(name, child->name);
    if (order < 0) return insertChildAfter(dir, nullptr, name);
    if (order == 0) return child;
    DirNode* previous = child;
    for (child = child->nextSibling; child != nullptr; child = child->nextSibling) {
        order = compareNames(name, child->name);
        if (order == 0) return child;
        if (order < 0) break;
        previous = child;
    }
    return insertChildAfter(dir, previous, name);
}

DirNode* resolvePath(const char* path) {
    const PathComponents* components = splitPath(path);
    if (components == nullptr || components->count == 0) {
        return refuse(ExportRootFailure::kBadPath);
    }
    const size_t length = std::strlen(path);
    const PathForm form = formOf(path, length);
    // Computed on the raw text: a letter with ':' but no backslash ("C:data") is relative and
    // refused as kNotFullPath, while a drive-form path without a letter ("1:\x") takes the lowest
    // free block.
    const bool driveLetter = length >= 2 && path[1] == ':' && isLetter(path[0]);
    if (form == PathForm::kRelative) return refuse(ExportRootFailure::kNotFullPath);
    // "\" alone splits into one component, the rooted node 0.
    if (form == PathForm::kRooted && components->count == 1) {
        return refuse(ExportRootFailure::kRootedRoot);
    }
    if (!driveLetter) {
        // Letter blocks 1 to 26 are not skipped, so a rooted path can take a drive's block.
        for (uint32_t block = 1; block <= kBlockCount; ++block) {
            if (!blockInUse(block)) return buildChain(block, *components);
        }
        return refuse(ExportRootFailure::kNoFreeBlock);
    }
    if (form != PathForm::kDrive) return refuse(ExportRootFailure::kNotFullPath);

    // 'C' or 'c' gives block 3.
    const uint32_t block = static_cast<uint32_t>(foldCase(path[0]) - 'a' + 1);
    if (!blockInUse(block)) return buildChain(block, *components);
    // The letter's block exists: it must hold this drive's own tree.
    DirNode* root = nodeOfWord(makeNodeWord(block, 0, 0));
    // Node 0 must carry this drive's prefix (compared case-insensitively) and have the "\" node as
    // its first child; strcmp suffices because that node is stored exactly as "\".
    if (root == nullptr || compareNames(root->name, components->items[0]) != 0 ||
        root->firstChild == nullptr || std::strcmp(root->firstChild->name, kRootName) != 0) {
        return refuse(ExportRootFailure::kDriveClash);
    }
    DirNode* node = root->firstChild;
    // The walk starts at i = 2, past the prefix and the empty root component. For "C:\" the "\"
    // node itself is flagged. If an insertion fails, children inserted before it stay in the tree.
    for (uint32_t i = 2; i < components->count; ++i) {
        node = resolvePath(node, components->items[i]);
        if (node == nullptr) return refuse(ExportRootFailure::kNoSpace);
    }
    node->exportRoot = 1;
    lastFailure = ExportRootFailure::kNone;
    return node;
}

uint32_t exportRootWord(const char* path) {
    DirNode* node = resolvePath(path);
    // 0 marks a refusal; a null entry gives entry number 0.
    return node != nullptr ? nodeWordOf(node, nullptr) : 0;
}

ExportRootFailure lastExportRootFailure() {
    return lastFailure;
}

void describeExportRootFailure(const char* exportName, char* out, size_t outSize) {
    // Reports the most recent refusal recorded by refuse; a null export name prints as empty.
    std::snprintf(out, outSize, "Export %s: %s\n", exportName != nullptr ? exportName : "",
                  failureText(lastFailure));
}

bool joinPath(const DirNode* node, const FileEntry* entry, char* out) {
    // Built from the end of the buffer towards its start.
    size_t start = kMaxTreePathLength;
    // The text grows leftward from index 259, so out needs kTreePathBufferSize bytes.
    out[start] = '\0';
    if (entry != nullptr && !prepend(out, &start, entry->name)) return false;
    for (uint32_t depth = 0; node != nullptr; node = node->parent) {
        if (++depth > kNodesPerBlock) return false;  // no chain is longer than a block
        const size_t nameLength = std::strlen(node->name);
        const bool textEmpty = start == kMaxTreePathLength;
        // Chain "C:", "\", "data" with entry "x.txt": "x.txt", then "data\x.txt"; "\" ends in a
        // backslash and adds none, giving "\data\x.txt"; the text now starts with one, so "C:"
        // joins as "C:\data\x.txt".
        if (!textEmpty && out[start] != '\\' &&
            (nameLength == 0 || node->name[nameLength - 1] != '\\')) {
            if (!prepend(out, &start, "\\")) return false;
        }
        if (!prepend(out, &start, node->name)) return false;
    }
    // Moves the text and its terminator to the start of out.
    std::memmove(out, out + start, kMaxTreePathLength - start + 1);
    return true;
}

const char* pathOfWord(uint32_t word) {
    const TreeObject object = objectOfWord(word);
    if (object.node == nullptr) return nullptr;
    return joinPath(object.node, object.entry, wordPathBuffer) ? wordPathBuffer : nullptr;
}

const char* pathOfHandle(const FileHandle& handle) {
    const DirNode* node = nodeOfReference(handle.words[1]);
    // nodeOfReference also returns free records; a null name marks one as free.
    if (node == nullptr || node->name == nullptr) return nullptr;
    const FileEntry* entry = nullptr;
    // Reference 0 in word 2 means the handle names the directory itself.
    if (handle.words[2] != 0) {
        entry = entryOfReference(handle.words[2]);
        if (entry == nullptr || entry->name == nullptr) return nullptr;
    }
    return joinPath(node, entry, handlePathBuffer) ? handlePathBuffer : nullptr;
}
