// The export table: one record per export line of the exports file, filled once at start-up
// and only read afterwards. A record's position is its export index (0 to 31), which the MOUNT
// service uses as a bit number in its mount list.
#pragma once

#include <cstdint>

struct DirNode;

constexpr uint32_t kMaxExports = 32;

constexpr uint32_t kMaxHostAddresses = 8;  // addresses kept per machine name

// What a host text stands for, worked out once when the exports are loaded so that matching a
// caller never parses text nor asks a name service: for a machine name the IPv4 addresses
// (network order, first byte = first dotted number) it had then (none when it did not
// resolve); for an address pattern its parts.
struct HostAddresses {
    uint32_t count;
    uint8_t addresses[kMaxHostAddresses][4];
    bool prepared;            // false until the loader filled this element
    bool isPattern;           // the text is an address pattern; count is 0
    bool patternMatchesNone;  // a numeric part above 255
    uint8_t patternMask;      // bit i: byte i of the caller's address must be patternBytes[i]
    uint8_t patternBytes[4];
};

// Host texts of one option, in file order; each is an IPv4 address pattern or a machine name.
// The texts point into the exports text buffer, which lives for the whole run. A machine name
// is matched by address only: resolved[i] holds the addresses of hosts[i], looked up once at
// load time (the name a client writes into its credential is never trusted).
struct HostList {
    uint32_t count;
    char** hosts;
    HostAddresses* resolved;  // count elements, or null when count is 0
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
