/*
 * Decodes the caller's credential and the handle's option bytes and words 4 and 5 into the global
 * callContext. The permission tests, fillAttributes and the callers' read-only checks all read
 * that record afterwards, so loadCallContext has to run first for each request. statusFromErrno
 * turns the errno of a failed platform call into the NFS status that is sent back.
 */
#include "nfs/call_context.h"

#include <cerrno>
#include <cstring>

#include "rpc/server_state.h"

// Holds the state of one request only; the next loadCallContext call overwrites it.
CallContext callContext;

namespace {

constexpr uint32_t kTypeBitsMask = 0xF000;

// One permission test: the mask it uses, what the superuser and owner rules need, and the
// others and group bits it looks at.
struct PermissionRule {
    uint32_t mask;
    bool superuserAllowed;
    bool ownerAllowed;
    uint32_t othersBit;
    uint32_t groupBit;
};

// The mask holds removed permission bits, and the others bit and group bit are tested against it.
// With mask 0022 and a caller who is neither root nor owner, write finds 0002 masked and 0020
// masked, so it is refused. With mask 0002, a caller whose gid or one of whose supplementary
// groups equals ownerGid is allowed. With mask 0, everyone is allowed.
bool permits(const PermissionRule& rule) {
    if (callContext.uid == 0 && rule.superuserAllowed) return true;
    if (callContext.uid == callContext.ownerUid && rule.ownerAllowed) return true;
    if ((rule.mask & rule.othersBit) == 0) return true;
    if ((rule.mask & rule.groupBit) != 0) return false;
    if (callContext.gid == callContext.ownerGid) return true;
    for (uint32_t i = 0; i < callContext.groupCount; ++i) {
        if (callContext.groups[i] == callContext.ownerGid) return true;
    }
    return false;
}

// The NFS type and mode type bits of a status mode; anything unknown is NFNON without bits.
void typeOfMode(uint32_t mode, ftype* type, uint32_t* typeBits) {
    switch (mode & kTypeBitsMask) {
        case platform::kModeRegular:
            *type = NFREG;
            break;
        case platform::kModeBlockDevice:
            *type = NFBLK;
            break;
        case platform::kModeCharDevice:
            *type = NFCHR;
            break;
        case platform::kModeDirectory:
            *type = NFDIR;
            break;
        case platform::kModeFifo:
            *type = NFFIFO;
            break;
        default:
            *type = NFNON;
            *typeBits = 0;
            return;
    }
    *typeBits = mode & kTypeBitsMask;
}

}  // namespace

void loadCallContext(const FileHandle& handle) {
    const uint8_t* bytes = handleBytes(&handle);
    // Bytes 12 and 13 hold the anonymous uid, low byte first.
    const uint32_t anonymousUid = static_cast<uint32_t>(bytes[12]) | (uint32_t{bytes[13]} << 8);
    const AuthUnixCredential* credential = currentNfsCredential;
    if (credential != nullptr) {
        // A credential with uid 0 is replaced by the anonymous uid; a missing credential gets that
        // uid and gid 0.
        callContext.uid = credential->uid != 0 ? credential->uid : anonymousUid;
        callContext.gid = credential->gid;
        // Supplementary groups beyond kMaxCallerGroups are dropped, so the copy never overruns
        // callContext.groups.
        callContext.groupCount =
            credential->gidCount < kMaxCallerGroups ? credential->gidCount : kMaxCallerGroups;
        std::memcpy(callContext.groups, credential->gids,
                    callContext.groupCount * sizeof(uint32_t));
    } else {
        callContext.uid = anonymousUid;
        callContext.gid = 0;
        callContext.groupCount = 0;
    }
    callContext.readOnly = (bytes[15] & kExportReadOnlyFlag) != 0;
    const uint32_t owner = handle.words[4];
    // Word 4 packs the owner reported for every object: uid in the low 16 bits, gid in the high
    // 16.
    callContext.ownerUid = owner & 0xFFFF;
    callContext.ownerGid = owner >> 16;
    const uint32_t masks = handle.words[5];
    // Word 5 packs the file mask in bits 0-8, caseMode in bits 14-15 and the directory mask in
    // bits 16-24. For example, 0x00120022 gives fileMask 0022 and dirMask 0022.
    callContext.fileMask = masks & 0x1FF;
    callContext.dirMask = (masks >> 16) & 0x1FF;
    callContext.caseMode = (masks >> 14) & 3;
}

void fillAttributes(const platform::StatRecord& status, const FileHandle& handle,
                    fattr* attributes) {
    uint32_t typeBits = 0;
    typeOfMode(status.mode, &attributes->type, &typeBits);
    // Every object is reported executable and searchable by all before the export's mask.
    uint32_t mode = typeBits | (status.mode & 0777) | 0111;
    // A directory mask of 0 means directories fall back to the file mask. For a file with mode
    // 0666 and fileMask 0022, 0666 | 0111 = 0777 becomes 0755.
    if (attributes->type == NFDIR && callContext.dirMask != 0) {
        mode &= ~callContext.dirMask;
    } else {
        mode &= ~callContext.fileMask;
    }
    attributes->mode = mode;
    attributes->nlink = static_cast<uint32_t>(status.linkCount);
    // Owner and group come from the handle's word 4, not from the status record.
    attributes->uid = callContext.ownerUid;
    attributes->gid = callContext.ownerGid;
    attributes->size = status.size;
    attributes->blocksize = 512;
    attributes->rdev = 1;
    // One block is always added, so an empty file reports 1 block and 1024 bytes report 3.
    attributes->blocks = status.size / 512 + 1;
    attributes->fsid = 1;
    // The node word doubles as the file id.
    attributes->fileid = handle.words[0];
    attributes->atime = {status.accessTime, 0};
    attributes->mtime = {status.modifyTime, 0};
    // The change time is always the moment of the call.
    attributes->ctime = {platform::currentTime(), 0};
}

bool mayWriteFile() {
    return permits({callContext.fileMask, true, true, 0002, 0020});
}

bool mayReadFile() {
    return permits({callContext.fileMask, true, true, 0004, 0040});
}

bool mayWriteDir() {
    const uint32_t mask = callContext.dirMask;
    if (mask == 0) return mayWriteFile();
    // Root keeps write access only while some write bit is unmasked, and the owner only while 0200
    // is unmasked. A dirMask of 0222 therefore refuses everyone.
    return permits({mask, (mask & 0222) != 0222, (mask & 0200) == 0, 0002, 0020});
}

bool mayReadDir() {
    const uint32_t mask = callContext.dirMask;
    if (mask == 0) return mayReadFile();
    // Same scheme as mayWriteDir, using the read bits 0444 and 0400.
    return permits({mask, (mask & 0444) != 0444, (mask & 0400) == 0, 0004, 0040});
}

// Any errno not listed, including 0, becomes NFSERR_PERM.
nfsstat statusFromErrno(int error) {
    switch (error) {
        case EPERM:
            return NFSERR_PERM;
        case ENOENT:
        case EXDEV:
        case ENODEV:
            return NFSERR_NODEV;
        case EINTR:
        case EIO:
        case EAGAIN:
        case EFAULT:
        case EBUSY:
        case EINVAL:
            return NFSERR_IO;
        case ENXIO:
            return NFSERR_NXIO;
        case EACCES:
            return NFSERR_ACCES;
        case EEXIST:
            return NFSERR_EXIST;
        case ENOTDIR:
            return NFSERR_NOTDIR;
        case EISDIR:
            return NFSERR_ISDIR;
        case EFBIG:
            return NFSERR_FBIG;
        case ENOSPC:
            return NFSERR_NOSPC;
        case EROFS:
            return NFSERR_ROFS;
        case EMLINK:
        case ENAMETOOLONG:
            return NFSERR_NAMETOOLONG;
        case ENOTEMPTY:
            return NFSERR_NOTEMPTY;
        default:
            return NFSERR_PERM;
    }
}

int setEffectiveGroup(uint32_t) {
    return 0;
}

int setEffectiveUser(uint32_t) {
    return 0;
}

int setUser(uint32_t) {
    return 0;
}

int setGroup(uint32_t) {
    return 0;
}

int changeOwner(const char*, uint32_t, uint32_t) {
    return 0;
}

int changeOwnerOfDescriptor(int, uint32_t, uint32_t) {
    return 0;
}

int changeModeOfDescriptor(int, uint32_t) {
    return 0;
}
