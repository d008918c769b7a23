// The export table: one record per export line of the exports file, filled once at start-up
// and only read afterwards. A record's position is its export index (0 to 31), which the MOUNT
// service uses as a bit number in its mount list.
#pragma once

#include <cstdint>

struct DirNode;

constexpr uint32_t kMaxExports = 32;

// Host texts of one option, in file order; each is an IPv4 address pattern or a machine name.
// The texts point into the exports text buffer, which lives for the whole run.
struct HostList {
    uint32_t count;
    char** hosts;
};

struct ExportRecord {
    char* name;
    char* localPath;  // null: the name is the local directory
    uint32_t rootWord;
    DirNode* rootNode;
    int32_t anonUid;
    int32_t readOnly;
    HostList accessHosts;
    HostList rootHosts;
    HostList roHosts;
    HostList rwHosts;
    uint16_t ownerUid;
    uint16_t ownerGid;
    uint32_t fileMask;
    uint32_t dirMask;
    int32_t caseMode;  // -1 lower case ("lc"), +1 upper case ("uc"), 0 as stored
};

struct ExportTable {
    uint32_t count;
    ExportRecord records[kMaxExports];
};

extern ExportTable exportTable;

// The rootNode of the first export, in table order, whose rootWord equals the node word; null
// when there is none.
DirNode* findExportRoot(uint32_t nodeWord);
