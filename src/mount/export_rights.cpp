/*
 * Decides which export options a caller gets, and whether a file handle's stored option words
 * still match them. optionsIssuedTo applies an export's access, root, rw and ro host lists and
 * packs the result into three words. handleRightsIssued climbs from the handle's node through
 * parent links to export roots. For each export record rooted there, it compares handle words 4
 * and 5 with the caller-independent words, and word 3 with the options recomputed for this caller.
 */
#include "mount/export_rights.h"

#include "mount/host_lists.h"
#include "namespace/node_store.h"

namespace {

constexpr uint32_t kUpperCaseField = 0x8000;
constexpr uint32_t kLowerCaseField = 0x4000;
constexpr uint32_t kMaskBits = 0777;

// Words 4 and 5: the same for every caller.
uint32_t ownerWord(const ExportRecord& record) {
    return uint32_t{record.ownerUid} | (uint32_t{record.ownerGid} << 16);
}

uint32_t masksWord(const ExportRecord& record) {
    // Each mask keeps only its nine permission bits, the directory mask shifted to bit 16: 0644
    // and 0755 give 0x01ED01A4.
    uint32_t masks = (record.fileMask & kMaskBits) | ((record.dirMask & kMaskBits) << 16);
    if (record.caseMode > 0) masks |= kUpperCaseField;
    if (record.caseMode < 0) masks |= kLowerCaseField;
    return masks;
}

}  // namespace

bool optionsIssuedTo(const ExportRecord& record, const uint8_t callerAddress[4],
                     IssuedOptions* options) {
    if (record.accessHosts.count != 0 && !hostMatches(record.accessHosts, callerAddress))
        return false;
    const int32_t anonUid = hostMatches(record.rootHosts, callerAddress) ? 0 : record.anonUid;
    int32_t readOnly = record.readOnly;
    // The ro test runs second, so a caller on the ro list ends read-only even when it is also on
    // the rw list.
    if (readOnly == 1 && hostMatches(record.rwHosts, callerAddress)) readOnly = 0;
    if (readOnly == 0 && hostMatches(record.roHosts, callerAddress)) readOnly = 1;
    const uint32_t flags = readOnly != 0 ? kExportReadOnlyFlag : 0;
    // Only the low 16 bits of the uid are kept, so -2 becomes 0xFFFE; the read-only flag starts at
    // bit 24.
    options->words[0] = (static_cast<uint32_t>(anonUid) & 0xFFFF) | (flags << 24);
    options->words[1] = ownerWord(record);
    options->words[2] = masksWord(record);
    return true;
}

bool handleRightsIssued(const FileHandle& handle, const DirNode* object,
                        const uint8_t callerAddress[4]) {
    // Parent links only lead upwards inside one block, so the walk ends within a block's node
    // count.
    const DirNode* node = object;
    for (uint32_t depth = 0; node != nullptr && depth < kNodesPerBlock; ++depth) {
        if (node->exportRoot != 0) {
            for (uint32_t i = 0; i < exportTable.count; ++i) {
                const ExportRecord& record = exportTable.records[i];
                // The caller-independent words first: most exports differ there already.
                if (record.rootNode != node || handle.words[4] != ownerWord(record) ||
                    handle.words[5] != masksWord(record))
                    continue;
                IssuedOptions issued;
                // If word 3 does not match, the loop goes on, so another record rooted at the same
                // node can still accept the handle.
                if (optionsIssuedTo(record, callerAddress, &issued) &&
                    handle.words[3] == issued.words[0])
                    return true;
            }
        }
        node = node->parent;
    }
    return false;
}
