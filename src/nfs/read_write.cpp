// READ and WRITE through the open-file table, with their answers to repeated requests.
//
// A client that retransmits a READ or WRITE (its reply was lost) sends the identical request
// again as its next call; such a request gets the previous result without touching the file.
// Only the immediately preceding NFS request counts (the dispatcher's repeated-procedure flag).
#include <cerrno>
#include <cstring>

#include "namespace/validation.h"
#include "nfs/call_context.h"
#include "nfs/nfs_procedures.h"
#include "nfs/open_files.h"
#include "rpc/server_state.h"

namespace {

readres readResult;
uint8_t readBuffer[kMaxData];
// A refused READ answers from its own record, so that the remembered result of the last READ
// performed stays intact for its retransmissions.
readres readRefused;

struct LastRead {
    uint32_t nodeWord;
    uint32_t offset;
    uint32_t count;
};
LastRead lastRead;

attrstat writeResult;

struct LastWrite {
    uint32_t nodeWord;
    uint32_t offset;
    uint32_t length;
    uint8_t data[kMaxData];
};
LastWrite lastWrite;

// The file's record: found, or registered and then found at its new position. 0 when the
// file's status cannot be read.
uint32_t openFileFor(const FileHandle& file) {
    const uint32_t found = findOpenFile(file);
    if (found != 0) return found;
    const int32_t registered = registerOpenFile(file);
    return registered > 0 ? static_cast<uint32_t>(registered) : 0;
}

}  // namespace

readres* nfsRead(readargs* arguments) {
    FileHandle* file = &arguments->file;
    const uint32_t count = arguments->count < kMaxData ? arguments->count : kMaxData;
    loadCallContext(*file);
    if (!mayReadFile()) {
        readRefused.status = NFSERR_PERM;
        return &readRefused;
    }
    if (repeatedProcedure != 0 && lastRead.nodeWord == file->words[0] && lastRead.count == count &&
        lastRead.offset == arguments->offset) {
        return &readResult;
    }
    lastRead = {file->words[0], arguments->offset, count};

    std::memset(&readResult, 0, sizeof(readResult));
    if (validateHandle(file) == 0) {
        readResult.status = NFSERR_STALE;
        return &readResult;
    }
    if (file->words[2] == 0) {
        readResult.status = NFSERR_ISDIR;
        return &readResult;
    }
    const uint32_t position = openFileFor(*file);
    if (position == 0) {
        readResult.status = NFSERR_NOENT;
        return &readResult;
    }
    seekOpenFile(position, arguments->offset);
    const int transferred = readCache(*file, position, readBuffer, count);
    if (transferred < 0) {
        readResult.status = statusFromErrno(errno);
        closeOpenFileOf(*file);
        return &readResult;
    }
    readResult.data = readBuffer;
    readResult.dataLength = static_cast<uint32_t>(transferred);
    platform::StatRecord status;
    copyOpenFileStatus(position, &status);
    fillAttributes(status, *file, &readResult.attributes);
    closeIfAtEnd(position);
    readResult.status = NFS_OK;
    return &readResult;
}

attrstat* nfsWrite(writeargs* arguments) {
    FileHandle* file = &arguments->file;
    const uint32_t length = arguments->dataLength < kMaxData ? arguments->dataLength : kMaxData;
    if (repeatedProcedure != 0 && lastWrite.nodeWord == file->words[0] &&
        lastWrite.offset == arguments->offset && lastWrite.length == length &&
        (length == 0 || std::memcmp(lastWrite.data, arguments->data, length) == 0)) {
        return &writeResult;
    }
    lastWrite.nodeWord = file->words[0];
    lastWrite.offset = arguments->offset;
    lastWrite.length = length;
    if (length > 0) std::memcpy(lastWrite.data, arguments->data, length);

    loadCallContext(*file);
    if (!mayWriteFile()) {
        // Only the status: a retransmission of this request gets the same answer.
        writeResult.status = NFSERR_PERM;
        return &writeResult;
    }
    std::memset(&writeResult, 0, sizeof(writeResult));
    if (callContext.readOnly) {
        writeResult.status = NFSERR_ROFS;
        return &writeResult;
    }
    if (validateHandle(file) == 0) {
        writeResult.status = NFSERR_STALE;
        return &writeResult;
    }
    if (file->words[2] == 0) {
        writeResult.status = NFSERR_ISDIR;
        return &writeResult;
    }
    const uint32_t position = openFileFor(*file);
    if (position == 0) {
        writeResult.status = NFSERR_NOENT;
        return &writeResult;
    }
    seekOpenFile(position, arguments->offset);
    // A short write still answers NFS_OK: the reply has no count.
    if (writeCache(*file, position, arguments->data, length) < 0) {
        writeResult.status = statusFromErrno(errno);
        closeOpenFileOf(*file);
        return &writeResult;
    }
    platform::StatRecord status;
    copyOpenFileStatus(position, &status);
    fillAttributes(status, *file, &writeResult.attributes);
    writeResult.status = NFS_OK;
    return &writeResult;
}
