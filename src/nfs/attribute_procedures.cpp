// NULL, GETATTR, SETATTR, ROOT, WRITECACHE and STATFS, with the size change of SETATTR.
#include <cerrno>
#include <cstring>

#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/validation.h"
#include "nfs/call_context.h"
#include "nfs/nfs_procedures.h"
#include "nfs/open_files.h"
#include "rpc/server_state.h"

namespace {

// Marks a sattr field the client leaves as it is; the mode field is compared on its low 16 bits
// instead.
constexpr uint32_t kUnchanged = 0xFFFFFFFF;
constexpr uint32_t kZeroPieceSize = 8192;
constexpr uint32_t kTransferSize = 8192;
constexpr uint32_t kStatfsBlockSize = 512;

// Shared reply of NULL, ROOT and WRITECACHE; each sets it to 0 before returning its address.
int emptyResult;

// Counts 512-byte blocks plus one, capped at 0xFFFFFFFF. For example, 1024 bytes give 3 and 0
// bytes give 1.
uint32_t blockCountOf(uint64_t bytes) {
    const uint64_t blocks = bytes / kStatfsBlockSize + 1;
    return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
}

// Does nothing while identitySwitching is 0. Otherwise the group is set before the user, and
// switchBack restores the user before the group.
void switchToCaller() {
    if (identitySwitching == 0) return;
    setEffectiveGroup(callContext.gid);
    setEffectiveUser(callContext.uid);
}

void switchBack() {
    if (identitySwitching == 0) return;
    setUser(0);
    setGroup(0);
}

// Steps 8 to 11 of SETATTR on the file at path, whose status before the change is given:
// 0, or -1 with errno of the first change that failed (the later ones are not tried).
int applyAttributes(const char* path, const sattr& wanted, const platform::StatRecord& before) {
    // A mode whose low 16 bits are all ones means no mode change.
    if ((wanted.mode & 0xFFFF) != 0xFFFF) {
        // Only the owner-write bit means anything: with it the file becomes writable, without
        // it read-only.
        if (platform::changeMode(path, static_cast<int>(wanted.mode & 0200)) != 0) return -1;
    }
    // A uid alone changes ownership only while identity switching is on. The field left alone is
    // passed to changeOwner as kUnchanged.
    if (wanted.gid != kUnchanged || (wanted.uid != kUnchanged && identitySwitching != 0)) {
        if (changeOwner(path, wanted.uid, wanted.gid) != 0) return -1;
    }
    if (wanted.size != kUnchanged && setFileSize(path, wanted.size) != 0) return -1;
    // A time the client omits keeps its earlier value: atime unchanged with mtime 1000 sets
    // before.accessTime and 1000.
    if (wanted.atime.seconds != kUnchanged || wanted.mtime.seconds != kUnchanged) {
        const uint32_t accessTime =
            wanted.atime.seconds != kUnchanged ? wanted.atime.seconds : before.accessTime;
        const uint32_t modifyTime =
            wanted.mtime.seconds != kUnchanged ? wanted.mtime.seconds : before.modifyTime;
        if (platform::setFileTimes(path, accessTime, modifyTime) != 0) return -1;
    }
    return 0;
}

}  // namespace

// Copies the volume part of a path. "C:\a\b" gives "C:\", "\a" gives "\", and "\\srv\share\a"
// gives "\\srv\share\". A UNC path with no backslash after the share name is kept whole, as is any
// path shorter than 3 characters.
void volumeRootOf(const char* path, char* out) {
    const size_t length = std::strlen(path);
    size_t keep = length < 3 ? length : 3;
    if (length > 2 && path[0] == '\\' && path[1] == '\\') {
        keep = length;
        const char* serverEnd = std::strchr(path + 2, '\\');
        const char* shareEnd = serverEnd != nullptr ? std::strchr(serverEnd + 1, '\\') : nullptr;
        if (shareEnd != nullptr) keep = static_cast<size_t>(shareEnd - path) + 1;
    } else if (path[0] == '\\') {
        keep = 1;
    }
    std::memcpy(out, path, keep);
    out[keep] = '\0';
}

int* nfsNull(void*) {
    emptyResult = 0;
    return &emptyResult;
}

int* nfsRoot(void*) {
    emptyResult = 0;
    return &emptyResult;
}

int* nfsWritecache(void*) {
    emptyResult = 0;
    return &emptyResult;
}

attrstat* nfsGetattr(FileHandle* file) {
    // The reply lives in static storage and is overwritten by the next GETATTR.
    static attrstat result;
    loadCallContext(*file);
    std::memset(&result, 0, sizeof(result));
    if (validateHandle(file) == 0) {
        result.status = NFSERR_STALE;
        return &result;
    }
    platform::StatRecord status;
    const uint32_t position = findOpenFile(*file);
    // A file registered with an open descriptor answers from that record rather than from a status
    // query.
    if (position != 0) {
        copyOpenFileStatus(position, &status);
    } else {
        const platform::StatRecord* found = attributesOfHandle(*file);
        if (found == nullptr) {
            // The handle passed validation but its object cannot be queried, so its node word is
            // released and NOENT is returned.
            releaseWord(file->words[0]);
            result.status = NFSERR_NOENT;
            return &result;
        }
        status = *found;
    }
    result.status = NFS_OK;
    fillAttributes(status, *file, &result.attributes);
    if (result.attributes.type == NFDIR) {
        // A directory always reports the moment of the call as all three times.
        result.attributes.atime = result.attributes.ctime;
        result.attributes.mtime = result.attributes.ctime;
    }
    return &result;
}

attrstat* nfsSetattr(sattrargs* arguments) {
    static attrstat result;
    FileHandle* file = &arguments->file;
    loadCallContext(*file);
    std::memset(&result, 0, sizeof(result));
    // Both rights checks use the option bytes loaded by loadCallContext and run before the handle
    // itself is validated.
    if (callContext.readOnly) {
        result.status = NFSERR_ROFS;
        return &result;
    }
    if (!mayWriteFile()) {
        result.status = NFSERR_ACCES;
        return &result;
    }
    if (validateHandle(file) == 0) {
        result.status = NFSERR_STALE;
        return &result;
    }
    // No descriptor of the file stays open across the change; the next transfer registers the
    // file afresh.
    if (hasOpenFile(*file)) closeOpenFileOf(*file);

    char path[kTreePathBufferSize];
    const char* built = pathOfHandle(*file);
    platform::StatRecord before;
    // Like GETATTR, an object that has vanished has its node word released.
    if (built == nullptr || statPath(built, &before) != 0) {
        releaseWord(file->words[0]);
        result.status = NFSERR_NOENT;
        return &result;
    }
    // The path is copied into a local buffer before the changes, so the later calls no longer
    // depend on the buffer pathOfHandle returned.
    std::strcpy(path, built);

    switchToCaller();
    // errno is cleared before the changes and captured before switchBack, so the status reflects
    // the first failing change.
    errno = 0;
    const int changed = applyAttributes(path, arguments->attributes, before);
    const int changeError = errno;
    switchBack();
    if (changed != 0) {
        result.status = statusFromErrno(changeError);
        return &result;
    }
    platform::StatRecord after;
    // Status is read again after the changes so the reply shows the new size, mode and times.
    if (statPath(path, &after) != 0) {
        result.status = NFSERR_NOENT;
        return &result;
    }
    result.status = NFS_OK;
    fillAttributes(after, *file, &result.attributes);
    return &result;
}

statfsres* nfsStatfs(FileHandle* file) {
    static statfsres result;
    std::memset(&result, 0, sizeof(result));
    // A refused handle is answered here with NOENT, not STALE.
    if (validateHandle(file) == 0) {
        result.status = NFSERR_NOENT;
        return &result;
    }
    result.status = NFS_OK;
    result.tsize = kTransferSize;
    result.bsize = kStatfsBlockSize;
    const char* path = pathOfHandle(*file);
    // Without a path or a free-space answer, the reply is still NFS_OK with 0 blocks.
    if (path == nullptr) return &result;
    char root[kTreePathBufferSize];
    volumeRootOf(path, root);
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    if (!platform::diskFreeSpace(root, &freeBytes, &totalBytes)) return &result;
    result.blocks = blockCountOf(totalBytes);
    result.bfree = blockCountOf(freeBytes);
    // Space available to the caller is reported as the whole free space.
    result.bavail = result.bfree;
    return &result;
}

int setFileSize(const char* path, uint32_t size) {
    platform::StatRecord status;
    if (platform::statFile(path, &status) != 0) return -1;
    // A file missing any read or write bit is opened 0666 for the resize, then given back its own
    // permission bits.
    const bool madeWritable = (status.mode & 0666) != 0666;
    if (madeWritable) platform::changeMode(path, 0666);
    const int descriptor = platform::openFile(path, platform::kOpenReadWrite, 0);
    int result = -1;
    if (descriptor >= 0) result = setDescriptorSize(descriptor, size);
    // The errno of the open or the resize is kept across the mode restore and the close.
    const int error = errno;
    if (madeWritable) platform::changeMode(path, status.mode & 0777);
    if (descriptor >= 0) platform::closeFile(descriptor);
    errno = error;
    return result;
}

int setDescriptorSize(int descriptor, uint32_t size) {
    platform::StatRecord status;
    // A failed descriptor query counts the file as empty.
    const uint32_t current = platform::statDescriptor(descriptor, &status) == 0 ? status.size : 0;
    if (size <= current) return platform::resizeFile(descriptor, size);

    static const uint8_t zeros[kZeroPieceSize] = {};
    // The current position is saved because the zeros are appended at the end. It is restored
    // afterwards, or set to 0 if it could not be read.
    const int32_t offset = platform::seekFile(descriptor, 0, platform::kSeekCurrent);
    if (platform::seekFile(descriptor, 0, platform::kSeekEnd) < 0) return -1;
    // Growing from 100 to 20000 bytes writes 19900 zeros, in pieces of 8192, 8192 and 3516.
    uint32_t left = size - current;
    while (left > 0) {
        const uint32_t piece = left < kZeroPieceSize ? left : kZeroPieceSize;
        const int written = platform::writeFile(descriptor, zeros, piece);
        if (written <= 0) {
            // A write that stores nothing is reported as ENOSPC.
            if (written == 0) errno = ENOSPC;
            return -1;
        }
        left -= static_cast<uint32_t>(written);
    }
    platform::seekFile(descriptor, offset < 0 ? 0 : offset, platform::kSeekSet);
    return 0;
}
