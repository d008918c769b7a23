/*
 * Serves the MOUNT procedures from the export table and a list of mount records. MNT finds an
 * export by name and checks its access= list against the request's source address. It then works
 * out the caller's anonymous uid and read-only flag from root=, rw= and ro=, notes the mount, and
 * writes these options with the export's owner, masks and case into the returned root handle.
 * Mount records are keyed by the credential's machine name, with one bit per export index; UMNT
 * and UMNTALL clear bits and drop empty records. DUMP and EXPORT build linked replies in one
 * shared static area within a byte budget; every reply lives in static storage that the next call
 * of the same procedure overwrites.
 */
#include "mount/mount_procedures.h"

#include <cstring>

#include "mount/export_table.h"
#include "mount/host_lists.h"
#include "namespace/file_handle.h"
#include "namespace/paths.h"
#include "rpc/mount_records.h"
#include "rpc/server_state.h"
#include "shell/config.h"

// Records stay in the order they were added, since only noteMount appends and compaction keeps
// order.
MountList mountList;

namespace {

// fhstatus values (UNIX error numbers).
constexpr uint32_t kMountOk = 0;
constexpr uint32_t kMountNoEntry = 2;
constexpr uint32_t kMountAccess = 13;

// Case flags of handle word 5; the masks, cut to 0777, use bits 0-8 and 16-24 and never reach bits
// 14 and 15.
constexpr uint32_t kUpperCaseField = 0x8000;
constexpr uint32_t kLowerCaseField = 0x4000;
constexpr uint32_t kMaskBits = 0777;

// callerName returns this buffer, so each call overwrites the name the previous call returned.
char callerNameBuffer[kMountHostSize];

// The one reply area of DUMP and EXPORT. Every group element costs at least 8 bytes of the
// budget, so the group pool cannot run out before the budget does.
union ListReplyArea {
    // One element per set bit of every record, the most DUMP can ever list.
    mountbody mounts[kMaxMountRecords * kMaxExports];
    struct {
        exportnode exports[kMaxExports];
        groupnode groups[kListReplyBudget / 8];
    } exported;
};
// Both DUMP and EXPORT replies point into this area, so building one overwrites the last reply of
// the other; a reply must be encoded before the next list procedure runs.
ListReplyArea listArea;

const uint8_t* callerAddress() {
    // The dispatcher always sets the transport; the broadcast address stands in for none.
    static const uint8_t unknown[4] = {255, 255, 255, 255};
    return currentMountTransport != nullptr ? currentMountTransport->caller.address : unknown;
}

// XDR size of a string: its length word and its bytes padded to a multiple of four.
size_t xdrStringSize(size_t length) {
    // Example: a 5-byte string costs 4 + 8 = 12 bytes.
    return 4 + ((length + 3) & ~size_t{3});
}

// The first export, in table order, that MNT finds for the path; -1 when none.
int findExportByName(const char* path) {
    // Exact and case-insensitive matches are tried per export, so an earlier export that matches
    // only without case wins over a later exact match.
    for (uint32_t i = 0; i < exportTable.count; ++i) {
        const char* name = exportTable.records[i].name;
        if (std::strcmp(name, path) == 0) return static_cast<int>(i);
        if (ignoreCaseSetting != 0 && compareNames(name, path) == 0) return static_cast<int>(i);
    }
    return -1;
}

MountRecord* recordOf(const char* host) {
    for (uint32_t i = 0; i < mountList.count; ++i) {
        if (std::strcmp(mountList.records[i].host, host) == 0) return &mountList.records[i];
    }
    return nullptr;
}

// Sets the export's bit in the caller's record, making the record when the caller has none.
void noteMount(uint32_t exportIndex) {
    // The record is keyed by the credential's machine name, not by the source address that MNT
    // checked.
    const char* host = callerName();
    MountRecord* record = recordOf(host);
    if (record == nullptr) {
        // The first record goes: being appended earliest and kept in order, it is the oldest.
        if (mountList.count == kMaxMountRecords) {
            // Full: the oldest record makes room.
            std::memmove(&mountList.records[0], &mountList.records[1],
                         (kMaxMountRecords - 1) * sizeof(MountRecord));
            --mountList.count;
        }
        record = &mountList.records[mountList.count++];
        std::memset(record, 0, sizeof *record);
        std::memcpy(record->host, host, std::strlen(host) + 1);  // at most 63 characters
    }
    // exportIndex is below 32, so the bit fits; mounting the same export twice sets the same bit.
    record->mounted |= 1u << exportIndex;
}

const char* pathArgument(void* arguments) {
    // A missing argument or a null path reads as the empty name.
    const char* path = arguments != nullptr ? *static_cast<dirpath*>(arguments) : nullptr;
    return path != nullptr ? path : "";
}

}  // namespace

const char* callerName() {
    const char* name =
        currentMountCredential != nullptr ? currentMountCredential->machineName : "cnc";
    size_t length = 0;
    while (length < kMountHostSize - 1 && name[length] != '\0') ++length;
    std::memcpy(callerNameBuffer, name, length);
    callerNameBuffer[length] = '\0';
    return callerNameBuffer;
}

void compactMountList() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < mountList.count; ++i) {
        // Records with no bit set are dropped; the others slide down and keep their order.
        if (mountList.records[i].mounted == 0) continue;
        if (kept != i) mountList.records[kept] = mountList.records[i];
        ++kept;
    }
    mountList.count = kept;
}

void* mountprocNull(void*, RpcRequest*) {
    // The reply is void, so any static object serves as the result.
    static int voidReply;
    return &voidReply;
}

void* mountprocMnt(void* arguments, RpcRequest*) {
    static fhstatus reply;
    std::memset(&reply, 0, sizeof reply);
    const int index = findExportByName(pathArgument(arguments));
    if (index < 0) {
        reply.status = kMountNoEntry;
        return &reply;
    }
    const ExportRecord& record = exportTable.records[index];
    const uint8_t* address = callerAddress();
    // An empty access= list admits every caller here, although hostMatches alone refuses an empty
    // list.
    if (record.accessHosts.count != 0 && !hostMatches(record.accessHosts, address)) {
        reply.status = kMountAccess;
        return &reply;
    }

    // root= callers get uid 0; the others get anon=, which the loader sets to 65535 unless the
    // line gives one.
    const int32_t anonUid = hostMatches(record.rootHosts, address) ? 0 : record.anonUid;
    int32_t readOnly = record.readOnly;
    // rw= can lift read-only for this caller, then ro= can set it again, so ro= wins. Example:
    // readOnly 1 and the caller in both lists gives 0, then 1.
    if (readOnly == 1 && hostMatches(record.rwHosts, address)) readOnly = 0;
    if (readOnly == 0 && hostMatches(record.roHosts, address)) readOnly = 1;

    // Noted only after access= admitted the caller.
    noteMount(static_cast<uint32_t>(index));

    FileHandle& handle = reply.directory;
    handle.words[0] = record.rootWord;
    uint8_t* bytes = handleBytes(&handle);
    // Only the low 16 bits of the anonymous uid travel; byte 14 keeps the zero from the memset.
    bytes[12] = static_cast<uint8_t>(anonUid & 0xFF);
    bytes[13] = static_cast<uint8_t>((anonUid >> 8) & 0xFF);
    bytes[15] = readOnly != 0 ? kExportReadOnlyFlag : 0;
    handle.words[4] = uint32_t{record.ownerUid} | (uint32_t{record.ownerGid} << 16);
    uint32_t masks = (record.fileMask & kMaskBits) | ((record.dirMask & kMaskBits) << 16);
    if (record.caseMode > 0) masks |= kUpperCaseField;
    if (record.caseMode < 0) masks |= kLowerCaseField;
    handle.words[5] = masks;
    // Words 1, 2 and 6 keep the zeros from the memset.
    handle.words[7] = kRootStamp;
    reply.status = kMountOk;
    return &reply;
}

void* mountprocDump(void*, RpcRequest*) {
    static mountlist reply;
    reply = nullptr;
    mountbody** link = &reply;
    // Each element adds its flag word and two strings to this count, which is kept within
    // kListReplyBudget.
    size_t used = 4;  // the flag that ends the list
    uint32_t elements = 0;
    for (uint32_t r = 0; r < mountList.count; ++r) {
        MountRecord& record = mountList.records[r];
        for (uint32_t i = 0; i < exportTable.count; ++i) {
            if ((record.mounted & (1u << i)) == 0) continue;
            char* directory = exportTable.records[i].name;
            const size_t directoryLength = std::strlen(directory);
            // Example: host "pc1" and directory "/data" cost 4 + 8 + 12 = 24 bytes.
            const size_t size =
                4 + xdrStringSize(std::strlen(record.host)) + xdrStringSize(directoryLength);
            // Only the entry that does not fit is left out; later, shorter entries may still be
            // listed.
            if (directoryLength > kMaxPathLength || used + size > kListReplyBudget) continue;
            mountbody* element = &listArea.mounts[elements++];
            *element = mountbody{record.host, directory, nullptr};
            *link = element;
            link = &element->nextentry;
            used += size;
        }
    }
    return &reply;
}

void* mountprocUmnt(void* arguments, RpcRequest*) {
    static int voidReply;
    const char* path = pathArgument(arguments);
    const char* host = callerName();
    for (uint32_t i = 0; i < exportTable.count; ++i) {
        // Compared byte for byte only, never without case; the first export of that name clears
        // its bit in the caller's record, if the caller has one.
        if (std::strcmp(exportTable.records[i].name, path) != 0) continue;
        MountRecord* record = recordOf(host);
        if (record == nullptr) continue;
        record->mounted &= ~(1u << i);
        // Drops the record when this was its last mount.
        compactMountList();
        break;
    }
    return &voidReply;
}

void* mountprocUmntall(void*, RpcRequest*) {
    static int voidReply;
    MountRecord* record = recordOf(callerName());
    if (record != nullptr) {
        // Clears every export of the caller at once; compaction then removes the record.
        record->mounted = 0;
        compactMountList();
    }
    return &voidReply;
}

void* mountprocExport(void*, RpcRequest*) {
    static exports reply;
    reply = nullptr;
    exportnode** link = &reply;
    size_t used = 4;  // the flag that ends the list
    uint32_t groupsUsed = 0;
    // Size of the shared group pool; each listed access= host takes one element.
    constexpr uint32_t kGroupPool = sizeof listArea.exported.groups / sizeof(groupnode);
    for (uint32_t i = 0; i < exportTable.count; ++i) {
        ExportRecord& record = exportTable.records[i];
        const size_t nameLength = std::strlen(record.name);
        bool fits = nameLength <= kMaxPathLength;
        // Access hosts add a flag word and a string each; any over kMaxNameLength leaves the whole
        // export out.
        size_t size = 4 + xdrStringSize(nameLength) + 4;  // flag, directory, end of groups
        for (uint32_t h = 0; h < record.accessHosts.count && fits; ++h) {
            const size_t hostLength = std::strlen(record.accessHosts.hosts[h]);
            fits = hostLength <= kMaxNameLength;
            size += 4 + xdrStringSize(hostLength);
        }
        if (!fits || used + size > kListReplyBudget ||
            groupsUsed + record.accessHosts.count > kGroupPool)
            continue;  // listed whole or not at all

        // Indexed by table position, so a skipped export leaves its slot unused; group elements
        // come in order from the shared pool.
        exportnode* element = &listArea.exported.exports[i];
        *element = exportnode{record.name, nullptr, nullptr};
        groupnode** groupLink = &element->ex_groups;
        for (uint32_t h = 0; h < record.accessHosts.count; ++h) {
            groupnode* group = &listArea.exported.groups[groupsUsed++];
            *group = groupnode{record.accessHosts.hosts[h], nullptr};
            *groupLink = group;
            groupLink = &group->gr_next;
        }
        *link = element;
        link = &element->ex_next;
        used += size;
    }
    return &reply;
}

void* mountprocExportall(void*, RpcRequest*) {
    static exports reply;
    // Always answers with the empty list.
    reply = nullptr;
    return &reply;
}
