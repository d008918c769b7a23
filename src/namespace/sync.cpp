#include "namespace/sync.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/server_time.h"
#include "namespace/validation.h"

namespace {

DirScan scanRecord;
bool movedToDriveRoot = false;

// Scratch storage of one synchronisation: the names of the scan, copied one after another
// into scanText, and their offsets; then the two lists as pointers.
std::vector<char> scanText;
std::vector<uint32_t> directoryOffsets;
std::vector<uint32_t> fileOffsets;
std::vector<const char*> directoryNames;
std::vector<const char*> fileNames;

// Sorted arrays of lookupName: one directory's children and entries in list order. They are
// kept while the tree does not change (treeGeneration), so repeated lookups in one directory
// (a client reading the attributes of every listed name) cost a binary search each.
DirNode* childArray[kNodesPerBlock];
FileEntry* entryArray[kMaxEntriesPerDirectory + 1];
const DirNode* arraysDirectory = nullptr;
uint64_t arraysGeneration = 0;
uint32_t childCount = 0;
uint32_t entryCount = 0;

void loadArrays(DirNode* dir) {
    if (arraysDirectory == dir && arraysGeneration == treeGeneration()) return;
    childCount = 0;
    for (DirNode* child = dir->firstChild; child != nullptr && childCount < kNodesPerBlock;
         child = child->nextSibling) {
        childArray[childCount++] = child;
    }
    entryCount = 0;
    for (FileEntry* entry = dir->firstEntry;
         entry != nullptr && entryCount <= kMaxEntriesPerDirectory; entry = entry->next) {
        entryArray[entryCount++] = entry;
    }
    arraysDirectory = dir;
    arraysGeneration = treeGeneration();
}

bool isDotName(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void keepName(std::vector<uint32_t>* offsets, const char* name) {
    offsets->push_back(static_cast<uint32_t>(scanText.size()));
    scanText.insert(scanText.end(), name, name + std::strlen(name) + 1);
}

void namesOf(const std::vector<uint32_t>& offsets, std::vector<const char*>* names) {
    names->clear();
    for (uint32_t offset : offsets) names->push_back(scanText.data() + offset);
}

// Drops names equal under compareNames to the one before them (a case-sensitive host can
// hold "a" and "A"; the tree, like Windows, knows one name). Returns the new count.
uint32_t dropCaseDuplicates(std::vector<const char*>* names) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < names->size(); ++i) {
        if (kept > 0 && compareNames((*names)[i], (*names)[kept - 1]) == 0) continue;
        (*names)[kept++] = (*names)[i];
    }
    names->resize(kept);
    return kept;
}

// The directory has gone from the disk: release it; an export root stays and counts as an
// empty directory.
int directoryGone(uint32_t dirWord, const DirNode* dir) {
    const int savedError = errno;
    const bool exportRoot = dir->exportRoot != 0;
    releaseWord(dirWord);
    errno = savedError;
    return exportRoot ? 1 : 0;
}

// Both merges walk the tree's sorted list and the sorted names side by side, never searching.
// The removals run first so that the bound of a directory's entries and the nodes of a block
// are not exceeded on the way; the insertions follow.
bool mergeChildren(DirNode* dir, const std::vector<const char*>& names) {
    DirNode* preceding = nullptr;
    DirNode* child = dir->firstChild;
    size_t k = 0;
    while (child != nullptr) {
        const int order = k == names.size() ? -1 : compareNames(child->name, names[k]);
        if (order < 0) {
            if (releaseChild(dir, preceding, child)) {
                preceding = child;  // kept: an export root lies at or below it
                child = child->nextSibling;
            } else {
                child = preceding != nullptr ? preceding->nextSibling : dir->firstChild;
            }
        } else if (order == 0) {
            preceding = child;
            child = child->nextSibling;
            ++k;
        } else {
            ++k;
        }
    }
    preceding = nullptr;
    child = dir->firstChild;
    for (k = 0; k < names.size(); ++k) {
        while (child != nullptr && compareNames(child->name, names[k]) < 0) {
            preceding = child;  // a kept node whose directory has gone
            child = child->nextSibling;
        }
        if (child != nullptr && compareNames(child->name, names[k]) == 0) {
            preceding = child;
            child = child->nextSibling;
            continue;
        }
        DirNode* added = insertChildAfter(dir, preceding, names[k]);
        if (added == nullptr) return false;
        preceding = added;
    }
    return true;
}

bool mergeEntries(DirNode* dir, const std::vector<const char*>& names) {
    FileEntry* preceding = nullptr;
    FileEntry* entry = dir->firstEntry;
    size_t k = 0;
    while (entry != nullptr) {
        const int order = k == names.size() ? -1 : compareNames(entry->name, names[k]);
        if (order < 0) {
            unlinkEntry(dir, preceding, entry);
            entry = preceding != nullptr ? preceding->next : dir->firstEntry;
        } else if (order == 0) {
            preceding = entry;
            entry = entry->next;
            ++k;
        } else {
            ++k;
        }
    }
    // Every entry left matches a name, in the same order.
    preceding = nullptr;
    entry = dir->firstEntry;
    bool complete = true;
    for (k = 0; k < names.size(); ++k) {
        if (entry != nullptr && compareNames(entry->name, names[k]) == 0) {
            preceding = entry;
            entry = entry->next;
            continue;
        }
        FileEntry* added = insertEntryAfter(dir, preceding, names[k]);
        if (added == nullptr) {
            complete = false;
            break;
        }
        ++dir->highestEntry;
        preceding = added;
    }
    renumberEntries(dir);  // also after a failure: no entry stays without a number
    return complete;
}

// The binary search of lookupName over a sorted array of records with a `name`: the index of
// the match (*matched true), or of the record after which the name would be inserted (-1:
// first).
template <typename Record>
int32_t searchSorted(Record* const* records, uint32_t count, const char* name, bool* matched) {
    *matched = false;
    if (count == 0) return -1;
    int order = compareNames(name, records[0]->name);
    if (order < 0) return -1;
    if (order == 0) {
        *matched = true;
        return 0;
    }
    if (count == 1) return 0;
    order = compareNames(name, records[count - 1]->name);
    if (order > 0) return static_cast<int32_t>(count - 1);
    if (order == 0) {
        *matched = true;
        return static_cast<int32_t>(count - 1);
    }
    uint32_t lo = 0;
    uint32_t hi = count - 1;
    while (lo + 1 < hi) {
        const uint32_t mid = (lo + hi) / 2;
        order = compareNames(name, records[mid]->name);
        if (order == 0) {
            *matched = true;
            return static_cast<int32_t>(mid);
        }
        if (order > 0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return static_cast<int32_t>(lo);
}

void fillDirectoryResult(const DirNode* node, FileHandle* result) {
    result->words[0] = nodeWordOf(node, nullptr);
    result->words[1] = nodeReference(node);
    result->words[2] = 0;
    if (node->exportRoot != 0) result->words[7] = kRootStamp;
}

int32_t statusOfFailedInsert() {
    return errno == ENOSPC ? kLookupNoSpace : kLookupIo;
}

}  // namespace

int syncDirectory(uint32_t dirWord) {
    if (!movedToDriveRoot) {
        // Rooted paths name directories on the current drive: fix it at its root.
        movedToDriveRoot = true;
        platform::changeDirectory("\\");
    }
    DirNode* dir = nodeOfWord(dirWord);
    if (dir == nullptr || entryNumberOfWord(dirWord) != 0) {
        errno = ENOTDIR;
        return 0;
    }
    const char* built = pathOfWord(dirWord);
    if (built == nullptr) {
        errno = ENAMETOOLONG;
        return 0;
    }
    char path[kTreePathBufferSize];
    std::strcpy(path, built);

    platform::StatRecord status;
    if (statPath(path, &status) != 0) return directoryGone(dirWord, dir);
    DirScan* scan = openDirScan(path);
    if (scan == nullptr) {
        const int scanError = errno;
        if (statPath(path, &status) != 0) return directoryGone(dirWord, dir);
        errno = scanError;
        return 0;
    }
    scanText.clear();
    directoryOffsets.clear();
    fileOffsets.clear();
    while ((scan = nextDirScan(scan)) != nullptr) {
        if (isDotName(scan->name)) continue;
        if ((scan->attributes & platform::kAttributeDirectory) != 0) {
            if (directoryOffsets.size() < kMaxScannedDirectories) {
                keepName(&directoryOffsets, scan->name);
            }
        } else if (fileOffsets.size() < kMaxScannedFiles) {
            keepName(&fileOffsets, scan->name);
        }
    }
    closeDirScan(&scanRecord);
    namesOf(directoryOffsets, &directoryNames);
    namesOf(fileOffsets, &fileNames);
    sortNames(directoryNames.data(), static_cast<uint32_t>(directoryNames.size()));
    sortNames(fileNames.data(), static_cast<uint32_t>(fileNames.size()));
    dropCaseDuplicates(&directoryNames);
    if (dropCaseDuplicates(&fileNames) > kMaxEntriesPerDirectory) {
        errno = ENOSPC;  // entry numbers would run into the cookie markers; tree unchanged
        return 0;
    }
    const bool childrenComplete = mergeChildren(dir, directoryNames);
    const bool entriesComplete = mergeEntries(dir, fileNames);
    if (!childrenComplete || !entriesComplete) {
        errno = ENOSPC;
        return 0;
    }
    return 1;
}

int32_t lookupName(const FileHandle& dirHandle, const char* name, FileHandle* result) {
    const uint32_t word = dirHandle.words[0];
    const uint32_t block = blockOfWord(word);
    DirNode* dir = nodeOfReference(dirHandle.words[1]);
    if (dir == nullptr || dir != nodeOfWord(makeNodeWord(block, nodeIndexOfWord(word), 0))) {
        return kLookupStale;
    }
    if (dirHandle.words[2] != 0) return kLookupNoEntry;
    if (std::strcmp(name, ".") == 0) {
        result->words[0] = dirHandle.words[0];
        result->words[1] = dirHandle.words[1];
        result->words[2] = dirHandle.words[2];
        if (dir->exportRoot != 0) result->words[7] = kRootStamp;
        return kLookupOk;
    }
    if (std::strcmp(name, "..") == 0) {
        if (dir->parent != nullptr && dir->exportRoot == 0) {
            fillDirectoryResult(dir->parent, result);
        } else {
            // Never above an export root (or node 0).
            result->words[0] = dirHandle.words[0];
            result->words[1] = dirHandle.words[1];
            result->words[2] = dirHandle.words[2];
            if (dir->exportRoot != 0) result->words[7] = kRootStamp;
        }
        return kLookupOk;
    }

    loadArrays(dir);
    bool matched = false;
    const int32_t childAt = searchSorted(childArray, childCount, name, &matched);
    if (matched) {
        fillDirectoryResult(childArray[childAt], result);
        return kLookupOk;
    }
    const int32_t entryAt = searchSorted(entryArray, entryCount, name, &matched);
    if (matched) {
        const FileEntry* entry = entryArray[entryAt];
        result->words[0] = nodeWordOf(dir, entry);
        result->words[1] = nodeReference(dir);
        result->words[2] = entryReference(entry);
        return kLookupOk;
    }

    // Not in the tree: one status query of the disk. A name must be one component.
    if (name[0] == '\0' || std::strpbrk(name, "\\/") != nullptr) return kLookupNoEntry;
    const char* dirPath = pathOfWord(nodeWordOf(dir, nullptr));
    if (dirPath == nullptr) return kLookupNoEntry;
    char path[kTreePathBufferSize];
    const size_t dirLength = std::strlen(dirPath);
    const size_t nameLength = std::strlen(name);
    const bool separator = dirLength == 0 || dirPath[dirLength - 1] != '\\';
    if (dirLength + (separator ? 1 : 0) + nameLength > kMaxTreePathLength) return kLookupNoEntry;
    std::memcpy(path, dirPath, dirLength);
    size_t used = dirLength;
    if (separator) path[used++] = '\\';
    std::memcpy(path + used, name, nameLength + 1);

    platform::StatRecord status;
    if (statPath(path, &status) != 0) return kLookupNoEntry;
    if ((status.mode & platform::kModeTypeMask) == platform::kModeDirectory) {
        DirNode* added = insertChildAfter(dir, childAt < 0 ? nullptr : childArray[childAt], name);
        if (added == nullptr) return statusOfFailedInsert();
        fillDirectoryResult(added, result);
        return kLookupOk;
    }
    FileEntry* added = insertEntryAfter(dir, entryAt < 0 ? nullptr : entryArray[entryAt], name);
    if (added == nullptr) return statusOfFailedInsert();
    ++dir->highestEntry;
    renumberEntries(dir);
    result->words[0] = nodeWordOf(dir, added);
    result->words[1] = nodeReference(dir);
    result->words[2] = entryReference(added);
    return kLookupOk;
}

void sortNames(const char** names, uint32_t count) {
    if (count < 2) return;
    if (count == 2) {
        if (compareNames(names[0], names[1]) > 0) std::swap(names[0], names[1]);
        return;
    }
    // A 1-based heap: the children of position j are 2j and 2j+1.
    auto at = [names](uint32_t position) -> const char*& { return names[position - 1]; };
    auto siftDown = [&](uint32_t position, uint32_t last) {
        const char* sifted = at(position);
        while (2 * position <= last) {
            uint32_t child = 2 * position;
            if (child + 1 <= last && compareNames(at(child + 1), at(child)) > 0) ++child;
            if (compareNames(at(child), sifted) <= 0) break;
            at(position) = at(child);
            position = child;
        }
        at(position) = sifted;
    };
    for (uint32_t position = count / 2; position >= 1; --position) siftDown(position, count);
    for (uint32_t last = count; last > 1; --last) {
        std::swap(at(1), at(last));
        siftDown(1, last - 1);
    }
}

DirScan* openDirScan(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    const size_t length = std::strlen(path);
    char pattern[kTreePathBufferSize + 2];
    if (length + 2 >= sizeof(pattern)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(pattern, path, length);
    size_t used = length;
    if (path[length - 1] != '\\') pattern[used++] = '\\';
    pattern[used++] = '*';
    pattern[used] = '\0';
    platform::FindHandle handle = nullptr;
    for (int attempt = 0; attempt < 3 && handle == nullptr; ++attempt) {
        handle = platform::findFirstFile(pattern, &scanRecord.data);
    }
    if (handle == nullptr) return nullptr;
    scanRecord.handle = handle;
    scanRecord.firstName = true;
    scanRecord.name = scanRecord.data.name;
    scanRecord.attributes = scanRecord.data.attributes;
    return &scanRecord;
}

DirScan* nextDirScan(DirScan* scan) {
    if (scan == nullptr || scan->handle == nullptr) return nullptr;
    if (scan->firstName) {
        scan->firstName = false;
        return scan;
    }
    if (!platform::findNextFile(scan->handle, &scan->data)) return nullptr;
    scan->name = scan->data.name;
    scan->attributes = scan->data.attributes;
    return scan;
}

void closeDirScan(DirScan* scan) {
    if (scan == nullptr || scan->handle == nullptr) return;
    platform::findClose(scan->handle);
    scan->handle = nullptr;
}
