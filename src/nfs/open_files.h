// The open-file table: the 16 files that READ and WRITE touched most recently, each with a
// cached status record and a current position.
//
// NFS version 2 has no open and close, so the table stands in for them. A record gets a
// persistent read-write descriptor once a transfer starts at offset 8192 or beyond; below that
// a transfer opens a temporary descriptor and closes it again, so small files never hold one
// between requests. Records are dropped after more than 30 seconds idle, when the table is full
// and another file needs a record, when a read reaches the end of the file, after a failed
// transfer, and whenever the namespace or a procedure is about to change or release the file.
// While a file has a record, GETATTR and LOOKUP report its cached status, which the transfers
// keep current (size grown by writes, times of the last transfer).
//
// Records are addressed by their position in the sorted order, counted from 1 (0: none).
// Positions move when records come and go, so one is only valid within one procedure.
// The cached access time is the record's last-use time. Time comes from
// platform::currentTime(). Single server thread; no locks.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"
#include "namespace/node_store.h"
#include "platform/platform.h"

constexpr uint32_t kOpenFileRecords = 16;
constexpr uint32_t kOpenFileIdleSeconds = 30;
constexpr int32_t kPersistentDescriptorOffset = 8192;
constexpr int32_t kOpenFileNoStatus = -2;  // registerOpenFile: the file's status cannot be read

struct OpenFileRecord {
    FileEntry* entry;  // its open-file flag is set while the record is in use
    uint32_t key;      // node word of the file; 0 = free record
    int descriptor;    // persistent descriptor (read-write), -1 = none
    int32_t position;  // where the next transfer starts; -1 after a failed move
    platform::StatRecord status;
};

struct OpenFileTable {
    OpenFileRecord records[kOpenFileRecords];
    OpenFileRecord* order[kOpenFileRecords];  // records in use, ascending by key (unsigned)
    uint32_t count;
    uint32_t oldest;  // smallest last-use time of the records in use; 0 = not computed
};

extern OpenFileTable openFileTable;

// Hooks the table into the server: the namespace's open-file closer and the idle-file check
// that the dispatchers and the receive loop run. Called once at start-up.
void initOpenFileTable();

// The position of the file's record, or 0. A record idle for more than 30 seconds is closed
// here and not found, so the caller registers the file afresh. Only the handle's words 0 and 2
// are read.
uint32_t findOpenFile(const FileHandle& handle);
// Registers a file that findOpenFile did not find (a validated file handle): evicts the least
// recently used record when the table is full, reads the file's status and inserts the record
// in order. The new position, or kOpenFileNoStatus when the status cannot be read (an eviction
// stands).
int32_t registerOpenFile(const FileHandle& handle);
// Closes the file's record if it has one (words 0 to 2 of the handle are read).
void closeOpenFileOf(const FileHandle& handle);
// True while the handle's entry has its open-file flag set; never searches.
bool hasOpenFile(const FileHandle& handle);
// The idle-file check: closes every record idle for more than 30 seconds. Cheap while the
// oldest record is younger than that.
void closeIdleFiles();

// Moves the record at the position to a byte offset and marks it used now. Returns the
// record's new position (-1 when a persistent descriptor could not be moved).
int32_t seekOpenFile(uint32_t position, uint32_t offset);
// Reads up to count bytes at the record's position into buffer, through the persistent
// descriptor or a temporary read-only one. Bytes read (0 at the end of the file) or -1; errno
// tells the cause on the persistent descriptor and is 0 after a failure on the temporary path.
int readCache(const FileHandle& handle, uint32_t position, uint8_t* buffer, uint32_t count);
// Writes count bytes at the record's position, as readCache does (temporary descriptor opened
// write-only); the cached size grows to the new position. Bytes written or -1 as readCache.
int writeCache(const FileHandle& handle, uint32_t position, const uint8_t* data, uint32_t count);
// Closes the record when its file is not empty and the position reached its cached size.
void closeIfAtEnd(uint32_t position);
void copyOpenFileStatus(uint32_t position, platform::StatRecord* status);

// Test support: closes every descriptor and empties the table without touching the entries
// (which a namespace reset may already have freed).
void resetOpenFileTable();
