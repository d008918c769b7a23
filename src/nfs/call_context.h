// The per-call context of the NFS procedures: who the caller is and which export options
// apply to the handle it presented, the conversion of a status record into NFS attributes, the
// four permission tests, the errno-to-status mapping and the identity operations.
//
// Export options are never looked up at call time: they travel inside every handle (bytes
// 12-23, see file_handle.h). One context serves the whole server; every procedure that uses it
// reloads it first, and it stays valid until the next procedure starts. Single server thread.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"
#include "platform/platform.h"
#include "rpc/nfs_records.h"

constexpr uint32_t kMaxCallerGroups = 16;

struct CallContext {
    uint32_t uid;  // after the superuser mapping: a caller presenting 0 gets the anonymous uid
    uint32_t gid;  // 0 without a credential
    uint32_t groupCount;
    uint32_t groups[kMaxCallerGroups];
    bool readOnly;      // handle byte 15, bit 0x02
    uint32_t ownerUid;  // word 4, low half: the owner shown for every object of the export
    uint32_t ownerGid;  // word 4, high half
    uint32_t fileMask;  // word 5, bits 0-8: permission bits removed from files
    uint32_t dirMask;   // word 5, bits 16-24: from directories; 0 = directories use fileMask
    uint32_t caseMode;  // word 5, bits 14-15: 0 as stored, 2 upper case, 1 and 3 lower case
};

extern CallContext callContext;

// Fills callContext from the handle's option words and the current NFS credential
// (currentNfsCredential, null without AUTH_UNIX). The handle need not be valid: a stale handle
// still carries its options.
void loadCallContext(const FileHandle& handle);

// Writes the NFS attributes of an object whose status record is given into *attributes (which
// the caller has cleared). Owner, group and masks come from callContext; the fileid is the
// handle's node word; ctime is the server's current time.
void fillAttributes(const platform::StatRecord& status, const FileHandle& handle,
                    fattr* attributes);

// The permission tests over callContext; true when the caller may go on. The file tests let
// the superuser and the owner through whatever the mask says; the directory tests let them
// through only while the mask leaves them a bit, and with dirMask 0 are the file tests.
bool mayWriteFile();
bool mayReadFile();
bool mayWriteDir();
bool mayReadDir();

// The NFS status of a C run-time error number; NFSERR_PERM for any number not listed
// (0 included). ENOENT maps to NFSERR_NODEV.
nfsstat statusFromErrno(int error);

// Identity switching around the modifying procedures. Ownership on disk is never changed and
// the process identity stays that of the server: each of these does nothing and returns 0.
int setEffectiveGroup(uint32_t gid);
int setEffectiveUser(uint32_t uid);
int setUser(uint32_t uid);
int setGroup(uint32_t gid);
int changeOwner(const char* path, uint32_t uid, uint32_t gid);
int changeOwnerOfDescriptor(int descriptor, uint32_t uid, uint32_t gid);
int changeModeOfDescriptor(int descriptor, uint32_t mode);
