// CREATE and MKDIR, with the name check, the joined path and the identity switch that the
// other name-changing procedures share.
//
// Both act on the file system first and enter the new name into the tree in the same call, so
// the handle they return is valid at once. A failure leaves the tree as it was.
#include <cerrno>
#include <cstring>

#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/server_time.h"
#include "namespace/validation.h"
#include "nfs/call_context.h"
#include "nfs/name_changes.h"
#include "nfs/nfs_procedures.h"
#include "nfs/open_files.h"
#include "rpc/server_state.h"

namespace {

constexpr uint32_t kNotGiven = 0xFFFFFFFF;
constexpr uint32_t kEntryNumberMask = 0x3FFF;

// The status of an exhausted tree: no node or entry left (ENOSPC), or no memory (ENOMEM).
nfsstat treeFullStatus(int error) {
    return error == ENOSPC ? NFSERR_NOSPC : NFSERR_IO;
}

// The new handle takes the directory handle's option bytes (12-23) and the server's stamp.
void finishHandle(const FileHandle& dir, FileHandle* handle) {
    // Bytes 12-23 are words 3 to 5, so this copies the export options that loadCallContext reads
    // and leaves words 0 to 2 (node word, node reference, entry reference) as createFile or
    // makeDirectory set them.
    std::memcpy(handleBytes(handle) + 12, handleBytes(&dir) + 12, 12);
    handle->words[6] = 0;
    handle->words[7] = serverStartTime;
}

// Steps shared by CREATE and MKDIR after the permission test: read-only export, refused
// handle, a handle naming a file, a bad name. NFS_OK when the call may go on.
nfsstat checkTarget(FileHandle* dir, const char* name) {
    // The read-only test comes before validation, so a read-only export answers NFSERR_ROFS even
    // for a handle that validation would refuse.
    if (callContext.readOnly) return NFSERR_ROFS;
    if (validateHandle(dir) == 0) return NFSERR_NOENT;
    // A nonzero word 2 is the entry reference of a file entry; directory handles built by
    // makeDirectory leave it 0.
    if (dir->words[2] != 0) return NFSERR_NOTDIR;
    if (!acceptableName(name)) return NFSERR_ACCES;
    return NFS_OK;
}

// Applies the given times, keeping the status record's time for one not given, and records
// them in the status. The outcome of the change is not looked at.
void applyTimes(const char* path, const sattr& wanted, platform::StatRecord* status) {
    // When neither time is given, nothing is called and the status record keeps its own times;
    // with a null path the record is updated but the disk is not.
    if (wanted.atime.seconds == kNotGiven && wanted.mtime.seconds == kNotGiven) return;
    if (wanted.atime.seconds != kNotGiven) status->accessTime = wanted.atime.seconds;
    if (wanted.mtime.seconds != kNotGiven) status->modifyTime = wanted.mtime.seconds;
    if (path != nullptr) platform::setFileTimes(path, status->accessTime, status->modifyTime);
}

}  // namespace

bool acceptableName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "\\/") == nullptr;
}

nfsstat joinedPath(const FileHandle& dir, const char* name, char* out) {
    // Cleared first, so that out is empty on every failure return.
    out[0] = '\0';
    const char* base = pathOfHandle(dir);
    if (base == nullptr) return NFSERR_NOENT;
    const size_t baseLength = std::strlen(base);
    // Example: base "C:\data" gets a backslash before the name; base "C:\" already ends with one
    // and gets none; an empty base gets one.
    const bool separator = baseLength == 0 || base[baseLength - 1] != '\\';
    const size_t total = baseLength + (separator ? 1 : 0) + std::strlen(name);
    // The terminator is not counted: base "C:\data" (7) + 1 + "notes" (5) gives 13, allowed up to
    // kMaxTreePathLength, and kJoinedPathSize adds room for the terminator.
    if (total > kMaxTreePathLength) return NFSERR_NAMETOOLONG;
    std::memcpy(out, base, baseLength);
    size_t used = baseLength;
    if (separator) out[used++] = '\\';
    std::strcpy(out + used, name);
    return NFS_OK;
}

void switchToCaller() {
    if (identitySwitching == 0) return;
    // The group is set before the user; switchBack undoes them in the opposite order.
    setEffectiveGroup(callContext.gid);
    setEffectiveUser(callContext.uid);
}

void switchBack() {
    if (identitySwitching == 0) return;
    setUser(0);
    setGroup(0);
}

int createFile(const FileHandle& dir, const char* name, FileHandle* newFile, bool noNewFile,
               bool* existed) {
    // A static buffer, overwritten by every call; the server runs one thread.
    static char path[kJoinedPathSize];
    *existed = false;
    const nfsstat joined = joinedPath(dir, name, path);
    if (joined != NFS_OK) return -joined;

    platform::StatRecord before;
    int descriptor = -1;
    // Any failure of statPath is taken as a missing name.
    if (statPath(path, &before) != 0) {
        // noNewFile blocks only creation; an existing file is still opened.
        if (noNewFile) return -NFSERR_PERM;
        descriptor =
            platform::openFile(path, platform::kOpenReadWrite | platform::kOpenCreate, 0666);
    } else {
        const uint16_t type = before.mode & platform::kModeTypeMask;
        if (type == platform::kModeDirectory) return -NFSERR_ISDIR;
        // Anything that is neither a regular file nor a directory, such as a device, is refused as
        // existing.
        if (type != platform::kModeRegular) return -NFSERR_EXIST;
        *existed = true;
        // A file without owner read and write is made writable for the open; it stays so.
        const bool madeWritable = (before.mode & 0600) != 0600;
        // Example: mode 0444 becomes 0644 for the open, adding owner read and write.
        if (madeWritable) platform::changeMode(path, before.mode | 0600);
        descriptor = platform::openFile(path, platform::kOpenReadWrite, 0);
        if (descriptor < 0 && madeWritable) {
            // errno is saved because changeMode may overwrite it before the failure is turned into
            // a status below.
            const int error = errno;
            platform::changeMode(path, before.mode & 0777);
            errno = error;
        } else if (madeWritable) {
            changeModeOfDescriptor(descriptor, before.mode & 0777);
        }
    }
    if (descriptor < 0) return -statusFromErrno(errno);

    std::memset(newFile, 0, sizeof(*newFile));
    // The new handle starts from the directory's word 0 with the entry-number bits cleared and the
    // same node reference.
    newFile->words[0] = dir.words[0] & ~kEntryNumberMask;
    newFile->words[1] = dir.words[1];
    DirNode* directory = nodeOfReference(dir.words[1]);

    FileEntry* preceding = nullptr;
    // Entries are kept in compareNames order, so the walk stops at the first greater name; with
    // entries "a" and "c" and the name "b", preceding is "a" and the new entry goes between them.
    for (FileEntry* entry = directory->firstEntry; entry != nullptr; entry = entry->next) {
        const int order = compareNames(entry->name, name);
        if (order == 0) {
            // The name is already in the tree: its entry is reused and any open-file record for it
            // is closed, leaving the tree unchanged.
            newFile->words[0] |= entryNumberOf(entry);
            newFile->words[2] = entryReference(entry);
            closeOpenFileOf(*newFile);
            return descriptor;
        }
        if (order > 0) break;
        preceding = entry;
    }
    FileEntry* added = insertEntryAfter(directory, preceding, name);
    if (added == nullptr) {
        const int error = errno;
        // The descriptor is closed and only a file this call created is removed; an existing file
        // stays.
        platform::closeFile(descriptor);
        if (!*existed) platform::removeFile(path);
        return -treeFullStatus(error);
    }
    ++directory->highestEntry;
    // The new entry's number is read only after renumbering, which can change entry numbers.
    renumberEntries(directory);
    newFile->words[0] |= entryNumberOf(added);
    newFile->words[2] = entryReference(added);
    return descriptor;
}

nfsstat makeDirectory(const FileHandle& dir, const char* name, FileHandle* newDir) {
    static char path[kJoinedPathSize];
    const nfsstat joined = joinedPath(dir, name, path);
    if (joined != NFS_OK) return joined;
    platform::StatRecord existing;
    // Any object of that name, file or directory, is refused before mkdir runs.
    if (statPath(path, &existing) == 0) return NFSERR_EXIST;
    if (platform::makeDirectory(path) != 0) return statusFromErrno(errno);

    DirNode* directory = nodeOfReference(dir.words[1]);
    DirNode* preceding = nullptr;
    DirNode* child = nullptr;
    // The same sorted walk over the child nodes; a child already in the tree under that name is
    // reused instead of inserted.
    for (DirNode* node = directory->firstChild; node != nullptr; node = node->nextSibling) {
        const int order = compareNames(node->name, name);
        if (order == 0) {
            child = node;
            break;
        }
        if (order > 0) break;
        preceding = node;
    }
    if (child == nullptr) child = insertChildAfter(directory, preceding, name);
    if (child == nullptr) {
        const int error = errno;
        platform::removeDirectory(path);
        return treeFullStatus(error);
    }
    std::memset(newDir, 0, sizeof(*newDir));
    newDir->words[0] = nodeWordOf(child, nullptr);
    // Word 2 stays 0 from the memset, which checkTarget reads as a directory handle.
    newDir->words[1] = nodeReference(child);
    return NFS_OK;
}

diropres* nfsCreate(createargs* arguments) {
    static diropres result;
    FileHandle* dir = &arguments->where.dir;
    const char* name = arguments->where.name;
    const sattr& wanted = arguments->attributes;
    // The permission tests read callContext, so it must be loaded from this handle first.
    loadCallContext(*dir);
    if (!mayWriteFile()) {
        result.status = NFSERR_PERM;
        return &result;
    }
    std::memset(&result, 0, sizeof(result));
    result.status = checkTarget(dir, name);
    if (result.status != NFS_OK) return &result;

    switchToCaller();
    // Example: with dirMask set and a directory the caller may not write, an existing file can
    // still be opened but a missing name gets NFSERR_PERM.
    const bool noNewFile = callContext.dirMask != 0 && !mayWriteDir();
    FileHandle created{};
    bool existed = false;
    const int descriptor = createFile(*dir, name, &created, noNewFile, &existed);
    if (descriptor < 0) {
        switchBack();
        // createFile returns a negated status; negating again recovers it.
        result.status = -descriptor;
        return &result;
    }
    platform::StatRecord status;
    if (platform::statDescriptor(descriptor, &status) != 0) {
        // The status of the open file could not be read: a plain regular file with mode 0777 and
        // the current time is reported.
        const uint32_t now = platform::currentTime();
        std::memset(&status, 0, sizeof(status));
        status.mode = platform::kModeRegular | 0777;
        status.linkCount = 1;
        status.accessTime = status.modifyTime = status.changeTime = now;
    }
    // The mode is applied only to a file this call created; the type bits stay regular and the low
    // 12 bits come from the request, so 0100644 gives a regular file with 0644.
    if (!existed && wanted.mode != kNotGiven) {
        changeModeOfDescriptor(descriptor, wanted.mode);
        status.mode = static_cast<uint16_t>(platform::kModeRegular | (wanted.mode & 07777));
    }
    // An owner or group not given defaults to the caller's identity after the superuser mapping;
    // the status record holds them in 16-bit fields.
    const uint32_t uid = wanted.uid != kNotGiven ? wanted.uid : callContext.uid;
    const uint32_t gid = wanted.gid != kNotGiven ? wanted.gid : callContext.gid;
    changeOwnerOfDescriptor(descriptor, uid, gid);
    status.uid = static_cast<int16_t>(uid);
    status.gid = static_cast<int16_t>(gid);
    // A given size of 0 truncates a file that already existed.
    if (wanted.size != kNotGiven) {
        setDescriptorSize(descriptor, wanted.size);
        status.size = wanted.size;
    }
    if (wanted.atime.seconds != kNotGiven || wanted.mtime.seconds != kNotGiven) {
        // The times go through the path of the new handle, and the change time becomes the current
        // time.
        applyTimes(pathOfHandle(created), wanted, &status);
        status.changeTime = platform::currentTime();
    }
    switchBack();
    fillAttributes(status, created, &result.attributes);
    // The descriptor is closed here, so no descriptor stays open after CREATE.
    platform::closeFile(descriptor);
    finishHandle(*dir, &created);
    result.file = created;
    result.status = NFS_OK;
    return &result;
}

diropres* nfsMkdir(createargs* arguments) {
    static diropres result;
    FileHandle* dir = &arguments->where.dir;
    const char* name = arguments->where.name;
    const sattr& wanted = arguments->attributes;
    loadCallContext(*dir);
    // MKDIR tests write permission on the directory where CREATE tests it on files.
    if (!mayWriteDir()) {
        result.status = NFSERR_PERM;
        return &result;
    }
    std::memset(&result, 0, sizeof(result));
    result.status = checkTarget(dir, name);
    if (result.status != NFS_OK) return &result;

    switchToCaller();
    FileHandle created{};
    const nfsstat made = makeDirectory(*dir, name, &created);
    if (made != NFS_OK) {
        switchBack();
        result.status = made;
        return &result;
    }
    // The path is found through the handle that makeDirectory has just entered into the tree.
    const char* path = pathOfHandle(created);
    const uint32_t uid = wanted.uid != kNotGiven ? wanted.uid : callContext.uid;
    const uint32_t gid = wanted.gid != kNotGiven ? wanted.gid : callContext.gid;
    // Owner and group default to the caller's identity as in CREATE; the sattr mode is never
    // applied to a directory.
    changeOwner(path, uid, gid);
    platform::StatRecord status{};
    if (path == nullptr || statPath(path, &status) != 0) {
        // Made a moment ago; report a plain directory if it cannot be read back.
        const uint32_t now = platform::currentTime();
        status.mode = platform::kModeDirectory | 0777;
        status.linkCount = 1;
        status.accessTime = status.modifyTime = status.changeTime = now;
    }
    // Called unconditionally; applyTimes itself returns without change when neither time is given.
    applyTimes(path, wanted, &status);
    switchBack();
    fillAttributes(status, created, &result.attributes);
    finishHandle(*dir, &created);
    result.file = created;
    result.status = NFS_OK;
    return &result;
}
