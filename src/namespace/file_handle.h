// The 32-byte NFS version 2 file handle as the server writes and reads it: eight 32-bit
// little-endian words. The wire form is the 32 bytes in memory order; clients never look inside.
//
//   word 0  node word: block number (bits 27-31), node index (bits 14-26), entry number (0-13)
//   word 1  node reference: slot of the DirNode (the directory itself, or the file's directory)
//   word 2  entry reference: slot of the FileEntry of a file; 0 for a directory
//   bytes 12-13  anonymous user id       byte 14  reserved (0)
//   byte 15      export flags (0x02 read-only)
//   word 4  export owner uid (low half) and gid (high half)
//   word 5  file mask (bits 0-8), case field (bits 14-15), directory mask (bits 16-24)
//   word 6  0
//   word 7  stamp: 1 for an export root as issued, otherwise the server start time
#pragma once

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "handles are stored as little-endian words");

constexpr uint32_t kFileHandleSize = 32;
constexpr uint32_t kRootStamp = 1;
constexpr uint8_t kExportReadOnlyFlag = 0x02;

struct FileHandle {
    uint32_t words[8];
};
static_assert(sizeof(FileHandle) == kFileHandleSize);

inline uint8_t* handleBytes(FileHandle* handle) {
    return reinterpret_cast<uint8_t*>(handle->words);
}
inline const uint8_t* handleBytes(const FileHandle* handle) {
    return reinterpret_cast<const uint8_t*>(handle->words);
}

// Node word fields.
constexpr uint32_t blockOfWord(uint32_t word) {
    return word >> 27;
}
constexpr uint32_t nodeIndexOfWord(uint32_t word) {
    return (word >> 14) & 0x1FFF;
}
constexpr uint32_t entryNumberOfWord(uint32_t word) {
    return word & 0x3FFF;
}
constexpr uint32_t makeNodeWord(uint32_t block, uint32_t nodeIndex, uint32_t entryNumber) {
    return (block << 27) | ((nodeIndex & 0x1FFF) << 14) | (entryNumber & 0x3FFF);
}
