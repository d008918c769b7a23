// REMOVE, RENAME, RMDIR, LINK and SYMLINK, with renameEntry, which moves a file to a new name
// inside its directory without changing its handle.
//
// Each keeps the tree in step with the disk: a removed file's entry is released, so its handles
// are stale; a file renamed inside its directory keeps its entry (and handle); anything moved to
// another directory, and any file that a rename replaced, leaves the tree, and the next lookup
// or listing of the target directory finds the moved object under a new handle. A directory
// removed by RMDIR leaves the tree at once, so that a file created later under its name is
// never mistaken for it. This file system offers no links: LINK and SYMLINK are always refused.
#include <cerrno>
#include <cstring>

#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/sync.h"
#include "namespace/validation.h"
#include "nfs/call_context.h"
#include "nfs/name_changes.h"
#include "nfs/nfs_procedures.h"
#include "nfs/open_files.h"

namespace {

constexpr uint32_t kNotGiven = 0xFFFFFFFF;
constexpr uint32_t kPathBufferSize = 1024;

// The source (or only) path and the target path of the procedure running.
char firstPath[kPathBufferSize];
char secondPath[kPathBufferSize];

// A handle made of the first three words of an object, for the open-file table.
FileHandle objectHandle(uint32_t word, uint32_t nodeRef, uint32_t entryRef) {
    FileHandle handle{};
    handle.words[0] = word;
    handle.words[1] = nodeRef;
    handle.words[2] = entryRef;
    return handle;
}

void closeIfOpen(const FileHandle& object) {
    if (object.words[2] != 0 && hasOpenFile(object)) closeOpenFileOf(object);
}

// The permission, read-only, handle and name tests that REMOVE and RMDIR begin with. NFS_OK
// when the call may go on.
nfsstat checkRemoval(FileHandle* dir, const char* name) {
    if (!mayWriteDir() || !mayWriteFile()) return NFSERR_PERM;
    if (callContext.readOnly) return NFSERR_ROFS;
    if (validateHandle(dir) == 0) return NFSERR_NOENT;
    if (!acceptableName(name)) return NFSERR_ACCES;
    return NFS_OK;
}

// The entry of dir whose entry number is `number`, and the entry before it (null when first).
FileEntry* findEntryByNumber(DirNode* dir, uint32_t number, FileEntry** preceding) {
    FileEntry* before = nullptr;
    for (FileEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next) {
        if (entryNumberOf(entry) == number) {
            *preceding = before;
            return entry;
        }
        before = entry;
    }
    return nullptr;
}

// True when the directory that dirWord names is the directory sourceWord names, or lies
// below it: a move of the source there would put it inside itself.
bool liesWithin(uint32_t dirWord, uint32_t sourceWord) {
    if (entryNumberOfWord(sourceWord) != 0) return false;
    const DirNode* source = nodeOfWord(sourceWord);
    for (const DirNode* node = nodeOfWord(dirWord); node != nullptr; node = node->parent)
        if (node == source) return true;
    return false;
}

}  // namespace

void renameEntry(uint32_t word, const char* newName) {
    const uint32_t number = entryNumberOfWord(word);
    if (number == 0) return;
    DirNode* dir = nodeOfWord(word);
    if (dir == nullptr) return;
    FileEntry* before = nullptr;
    FileEntry* moved = findEntryByNumber(dir, number, &before);
    if (moved == nullptr) return;
    closeIfOpen(objectHandle(word, nodeReference(dir), entryReference(moved)));

    // Out of the list; entry count and number stay, as it goes straight back in.
    if (before == nullptr) {
        dir->firstEntry = moved->next;
    } else {
        before->next = moved->next;
    }
    moved->next = nullptr;

    // Back in at the sorted place of the new name. A file already holding that name is the one
    // the rename replaced: it leaves the tree and the moved entry takes its place and its
    // stored name.
    FileEntry* preceding = nullptr;
    FileEntry* replaced = nullptr;
    for (FileEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next) {
        const int order = compareNames(entry->name, newName);
        if (order == 0) {
            replaced = entry;
            break;
        }
        if (order > 0) break;
        preceding = entry;
    }
    const char* storedName = nullptr;
    if (replaced != nullptr) {
        storedName = replaced->name;  // pool names outlive their entries
        unlinkEntry(dir, preceding, replaced);
    } else {
        storedName = poolName(newName);
        if (storedName == nullptr) storedName = moved->name;  // no pool memory: keep the old
    }
    moved->name = storedName;
    if (preceding == nullptr) {
        moved->next = dir->firstEntry;
        dir->firstEntry = moved;
    } else {
        moved->next = preceding->next;
        preceding->next = moved;
    }
    noteTreeChanged();
}

nfsstat* nfsRemove(diropargs* arguments) {
    static nfsstat result;
    FileHandle* dir = &arguments->dir;
    const char* name = arguments->name;
    loadCallContext(*dir);
    result = checkRemoval(dir, name);
    if (result != NFS_OK) return &result;
    FileHandle object{};
    result = lookupName(*dir, name, &object);
    if (result != NFS_OK) return &result;
    result = joinedPath(*dir, name, firstPath);
    if (result != NFS_OK) return &result;

    switchToCaller();
    closeIfOpen(object);
    if (platform::removeFile(firstPath) == 0) {
        result = NFS_OK;
    } else {
        result = statusFromErrno(errno);
        platform::StatRecord status;
        if (statPath(firstPath, &status) != 0) {
            result = NFSERR_NOENT;
        } else {
            // A read-only file: make it writable and try once more.
            platform::changeMode(firstPath, status.mode | 0200);
            result = platform::removeFile(firstPath) == 0 ? NFS_OK : statusFromErrno(errno);
        }
    }
    if (result == NFS_OK) releaseWord(object.words[0]);
    switchBack();
    return &result;
}

nfsstat* nfsRename(renameargs* arguments) {
    static nfsstat result;
    FileHandle* fromDir = &arguments->from.dir;
    FileHandle* toDir = &arguments->to.dir;
    const char* fromName = arguments->from.name;
    const char* toName = arguments->to.name;
    loadCallContext(*fromDir);
    if (!mayWriteDir() || !mayWriteFile()) {
        result = NFSERR_PERM;
        return &result;
    }
    if (callContext.readOnly || (handleBytes(toDir)[15] & kExportReadOnlyFlag) != 0) {
        result = NFSERR_ROFS;
        return &result;
    }
    if (validateHandle(fromDir) == 0 || validateHandle(toDir) == 0) {
        result = NFSERR_NOENT;
        return &result;
    }
    if (!acceptableName(fromName) || !acceptableName(toName)) {
        result = NFSERR_ACCES;
        return &result;
    }
    FileHandle source{};
    result = lookupName(*fromDir, fromName, &source);
    if (result != NFS_OK) return &result;
    closeIfOpen(source);
    const bool sameDirectory = fromDir->words[0] == toDir->words[0];
    if (sameDirectory && std::strcmp(fromName, toName) == 0) {
        // A name renamed onto itself: nothing to do (and its file must not be taken for a
        // target to replace).
        result = NFS_OK;
        return &result;
    }
    result = joinedPath(*fromDir, fromName, firstPath);
    if (result == NFS_OK) result = joinedPath(*toDir, toName, secondPath);
    if (result != NFS_OK) return &result;

    switchToCaller();
    uint32_t replacedWord = 0;
    for (int attempt = 1;; ++attempt) {
        if (platform::renameFile(firstPath, secondPath) == 0) {
            result = NFS_OK;
            break;
        }
        const int error = errno;
        result = statusFromErrno(error);
        // Only a target that exists is worth a second try (the platform's rename never
        // replaces); any other failure, such as a directory moved into itself, stands.
        if (attempt == 2 || (error != EACCES && error != EEXIST)) break;
        // A directory moved into itself fails whatever the target is: the target stays.
        if (liesWithin(toDir->words[0], source.words[0])) break;
        // The target name exists: a file there is replaced, a directory is not. The source must
        // still be there, or the target would be deleted for nothing.
        platform::StatRecord sourceStatus;
        if (statPath(firstPath, &sourceStatus) != 0) break;
        FileHandle target{};
        if (lookupName(*toDir, toName, &target) != kLookupOk) break;
        if (target.words[0] == source.words[0]) break;  // the same object under another case
        closeIfOpen(target);
        if (target.words[2] == 0) break;
        if (platform::removeFile(secondPath) == 0) replacedWord = target.words[0];
    }
    if (result == NFS_OK && sameDirectory && source.words[2] != 0) {
        // Renamed inside its directory: the file keeps its handle; renameEntry recycles the
        // entry of a file it replaced.
        renameEntry(source.words[0], toName);
    } else {
        // A replaced file leaves the tree in every case, so that no handle of it reaches the
        // moved object (or, after a failed second try, a file that is gone).
        if (replacedWord != 0) releaseWord(replacedWord);
        if (result == NFS_OK) releaseWord(source.words[0]);
    }
    switchBack();
    return &result;
}

nfsstat* nfsRmdir(diropargs* arguments) {
    static nfsstat result;
    FileHandle* dir = &arguments->dir;
    const char* name = arguments->name;
    loadCallContext(*dir);
    result = checkRemoval(dir, name);
    if (result != NFS_OK) return &result;
    result = joinedPath(*dir, name, firstPath);
    if (result != NFS_OK) return &result;
    platform::StatRecord status;
    if (statPath(firstPath, &status) != 0) {
        result = NFSERR_NOENT;
        return &result;
    }
    if ((status.mode & platform::kModeTypeMask) != platform::kModeDirectory) {
        result = NFSERR_NOTDIR;
        return &result;
    }
    // The directory's node, so that its handles go stale with it.
    FileHandle removed{};
    const bool inTree = lookupName(*dir, name, &removed) == kLookupOk;
    switchToCaller();
    if (static_cast<uint32_t>(static_cast<uint16_t>(status.uid)) == callContext.uid &&
        (status.mode & 0200) == 0) {
        platform::changeMode(firstPath, status.mode | 0200);
    }
    result = platform::removeDirectory(firstPath) == 0 ? NFS_OK : statusFromErrno(errno);
    if (result == NFS_OK && inTree && removed.words[2] == 0) releaseWord(removed.words[0]);
    switchBack();
    return &result;
}

nfsstat* nfsLink(linkargs* arguments) {
    static nfsstat result;
    FileHandle* file = &arguments->from;
    FileHandle* toDir = &arguments->to.dir;
    loadCallContext(*file);
    if (callContext.readOnly) {
        result = NFSERR_ROFS;
        return &result;
    }
    if (validateHandle(file) == 0 || validateHandle(toDir) == 0) {
        result = NFSERR_NOENT;
        return &result;
    }
    const char* existing = pathOfHandle(*file);
    if (existing == nullptr) {
        result = NFSERR_NOENT;
        return &result;
    }
    std::strcpy(firstPath, existing);
    const char* toName = arguments->to.name != nullptr ? arguments->to.name : "";
    result = joinedPath(*toDir, toName, secondPath);
    if (result != NFS_OK) return &result;
    switchToCaller();
    errno = 0;
    platform::makeLink(firstPath, secondPath);
    const int error = errno;
    switchBack();
    result = statusFromErrno(error);
    return &result;
}

nfsstat* nfsSymlink(symlinkargs* arguments) {
    static nfsstat result;
    FileHandle* dir = &arguments->from.dir;
    loadCallContext(*dir);
    if (callContext.readOnly) {
        result = NFSERR_ROFS;
        return &result;
    }
    if (validateHandle(dir) == 0) {
        result = NFSERR_NOENT;
        return &result;
    }
    const char* name = arguments->from.name != nullptr ? arguments->from.name : "";
    result = joinedPath(*dir, name, firstPath);
    if (result != NFS_OK) return &result;
    switchToCaller();
    if (arguments->attributes.mode != kNotGiven)
        platform::setCreationMask(static_cast<int>(~arguments->attributes.mode & 0777));
    errno = 0;
    platform::makeSymlink(arguments->to != nullptr ? arguments->to : "", firstPath);
    const int error = errno;
    platform::setCreationMask(0);
    switchBack();
    result = statusFromErrno(error);
    return &result;
}
