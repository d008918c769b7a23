/*
 * Keeps up to 16 records of recently transferred files in a fixed array, plus a pointer array
 * holding the records in use sorted by key, so lookups are binary searches and positions are
 * 1-based indexes into that pointer array. Finding a file first tests its entry's open-file flag,
 * and registering takes a free record (key 0), reads the file's status and shifts pointers up to
 * insert it. Closing clears the descriptor, flag and key and shifts later pointers down, so each
 * later position drops by one. Transfers advance the record's position and refresh its cached
 * times, and the access time drives eviction and idle closing.
 */
#include "nfs/open_files.h"

#include <cerrno>
#include <cstring>

#include "namespace/paths.h"
#include "namespace/validation.h"
#include "rpc/server_state.h"

// Static storage starts zeroed, so every record begins free (key 0) with count 0; registerOpenFile
// sets a record's descriptor to -1 before the record is used.
OpenFileTable openFileTable;

namespace {

OpenFileRecord& recordAt(uint32_t position) {
    // Position 1 is order[0]; callers must pass a position from 1 to count.
    return *openFileTable.order[position - 1];
}

uint32_t lastUse(const OpenFileRecord& record) {
    // seekOpenFile, readCache and writeCache set this to the current time, so it marks the last
    // use.
    return record.status.accessTime;
}

// Idle for more than the idle time at `now`; exactly 30 seconds is not yet idle.
bool idleAt(const OpenFileRecord& record, uint32_t now) {
    // Widened to 64 bits so that a last use near the top of the 32-bit range plus 30 cannot wrap
    // and make a record look idle.
    return uint64_t{lastUse(record)} + kOpenFileIdleSeconds < now;
}

void closeRecordAt(uint32_t position) {
    OpenFileRecord& record = recordAt(position);
    if (record.descriptor >= 0) platform::closeFile(record.descriptor);
    record.descriptor = -1;
    // Clearing the flag makes findOpenFile and hasOpenFile answer "none" at once for this entry.
    if (record.entry != nullptr) record.entry->entryWord &= ~kOpenFileFlag;
    record.entry = nullptr;
    record.key = 0;
    // Example: count 3, closing position 1 copies order[1] and order[2] down to order[0] and
    // order[1], count becomes 2 and order[2] is cleared.
    for (uint32_t i = position; i < openFileTable.count; ++i) {
        openFileTable.order[i - 1] = openFileTable.order[i];
    }
    --openFileTable.count;
    openFileTable.order[openFileTable.count] = nullptr;
}

uint32_t smallestLastUse() {
    // Zero for an empty table, which closeIdleFiles reads as "not computed".
    uint32_t oldest = 0;
    for (uint32_t i = 0; i < openFileTable.count; ++i) {
        const uint32_t time = lastUse(*openFileTable.order[i]);
        if (i == 0 || time < oldest) oldest = time;
    }
    return oldest;
}

// Binary search of the order for a key: the position of the first record whose key is not
// below it (count + 1 when every key is below).
uint32_t lowerBound(uint32_t key) {
    // Example with keys 5, 9, 12 and key 9: middle 1 holds 9, so high becomes 1; middle 0 holds 5,
    // so low becomes 1; the result is position 2.
    uint32_t low = 0;
    uint32_t high = openFileTable.count;
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (openFileTable.order[middle]->key < key) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low + 1;
}

// Once a record's position reaches 8192 it keeps a read-write descriptor. A failed open or move
// leaves it without one; the transfer then goes the temporary way and the next one tries again.
void ensurePersistentDescriptor(const FileHandle& handle, OpenFileRecord& record) {
    // The position is signed, so -1 after a failed move stays below 8192 and gets no descriptor.
    if (record.descriptor >= 0 || record.position < kPersistentDescriptorOffset) return;
    const char* path = pathOfHandle(handle);
    if (path == nullptr) return;
    const int descriptor = platform::openFile(path, platform::kOpenReadWrite, 0);
    if (descriptor < 0) return;
    // The seek returns the resulting offset; any other value means the descriptor sits somewhere
    // else, so it is closed instead of kept.
    if (platform::seekFile(descriptor, record.position, platform::kSeekSet) != record.position) {
        platform::closeFile(descriptor);
        return;
    }
    record.descriptor = descriptor;
}

enum class Transfer { kRead, kWrite };

// One transfer at the record's position: through the persistent descriptor, or by a temporary
// descriptor opened, moved, used and closed. Failures on the temporary path leave errno 0, so
// that callers answer them with NFSERR_PERM whatever the cause (a read-only file, say).
int transfer(const FileHandle& handle, OpenFileRecord& record, Transfer kind, uint8_t* buffer,
             const uint8_t* data, uint32_t count) {
    // A zero count touches no descriptor, so readCache and writeCache leave the position
    // unchanged.
    if (count == 0) return 0;
    if (record.position < 0) {
        // The descriptor's offset is not the one asked for: never move data at the wrong place.
        errno = EINVAL;
        return -1;
    }
    if (record.descriptor >= 0) {
        // On this path errno is left as the platform call set it.
        return kind == Transfer::kRead ? platform::readFile(record.descriptor, buffer, count)
                                       : platform::writeFile(record.descriptor, data, count);
    }
    const char* path = pathOfHandle(handle);
    const int descriptor =
        path == nullptr
            ? -1
            : platform::openFile(
                  path, kind == Transfer::kRead ? platform::kOpenRead : platform::kOpenWrite, 0);
    int result = -1;
    if (descriptor >= 0 &&
        platform::seekFile(descriptor, record.position, platform::kSeekSet) == record.position) {
        result = kind == Transfer::kRead ? platform::readFile(descriptor, buffer, count)
                                         : platform::writeFile(descriptor, data, count);
    }
    if (descriptor >= 0) platform::closeFile(descriptor);
    // errno is cleared only on failure, after closeFile, so nothing later on this path can
    // overwrite it.
    if (result < 0) errno = 0;
    return result;
}

}  // namespace

void initOpenFileTable() {
    setOpenFileCloser(closeOpenFileOf);
    idleFileCheck = closeIdleFiles;
}

uint32_t findOpenFile(const FileHandle& handle) {
    const FileEntry* entry = entryOfReference(handle.words[2]);
    // The flag test skips the search for files that hold no record.
    if (entry == nullptr || (entry->entryWord & kOpenFileFlag) == 0) return 0;
    if (openFileTable.count == 0) return 0;
    const uint32_t position = lowerBound(handle.words[0]);
    // lowerBound can return count + 1, so the range test must come before recordAt.
    if (position > openFileTable.count || recordAt(position).key != handle.words[0]) return 0;
    if (idleAt(recordAt(position), platform::currentTime())) {
        closeRecordAt(position);
        return 0;
    }
    return position;
}

int32_t registerOpenFile(const FileHandle& handle) {
    // Evicting first keeps count below 16, so the free-record scan can find a slot.
    if (openFileTable.count == kOpenFileRecords) {
        // Least recently used; on a tie the first in order, which has the smallest key.
        uint32_t victim = 1;
        for (uint32_t p = 2; p <= openFileTable.count; ++p) {
            if (lastUse(recordAt(p)) < lastUse(recordAt(victim))) victim = p;
        }
        closeRecordAt(victim);
    }
    OpenFileRecord* record = nullptr;
    for (OpenFileRecord& candidate : openFileTable.records) {
        if (candidate.key == 0) {
            record = &candidate;
            break;
        }
    }
    FileEntry* entry = entryOfReference(handle.words[2]);
    const char* path = pathOfHandle(handle);
    // Key 0 marks a free record, so a handle whose word 0 is 0 cannot be registered; on any
    // failure the key stays 0 and the record stays free.
    if (record == nullptr || entry == nullptr || handle.words[0] == 0 || path == nullptr ||
        statPath(path, &record->status) != 0) {
        return kOpenFileNoStatus;
    }
    record->descriptor = -1;
    record->position = 0;
    record->entry = entry;
    record->key = handle.words[0];

    const uint32_t position = lowerBound(record->key);
    // Example: count 2 and position 1 copy order[1] to order[2] and order[0] to order[1], then the
    // new record goes into order[0]; the loop stops when i reaches 0.
    for (uint32_t i = openFileTable.count; i >= position; --i) {
        openFileTable.order[i] = openFileTable.order[i - 1];
    }
    openFileTable.order[position - 1] = record;
    entry->entryWord |= kOpenFileFlag;
    ++openFileTable.count;
    return static_cast<int32_t>(position);
}

void closeOpenFileOf(const FileHandle& handle) {
    const uint32_t position = findOpenFile(handle);
    if (position != 0) closeRecordAt(position);
}

bool hasOpenFile(const FileHandle& handle) {
    const FileEntry* entry = entryOfReference(handle.words[2]);
    return entry != nullptr && (entry->entryWord & kOpenFileFlag) != 0;
}

void closeIdleFiles() {
    if (openFileTable.count == 0) return;
    // The smallest last use is cached so that most calls return after one comparison.
    if (openFileTable.oldest == 0) openFileTable.oldest = smallestLastUse();
    const uint32_t now = platform::currentTime();
    if (uint64_t{now} <= uint64_t{openFileTable.oldest} + kOpenFileIdleSeconds) return;
    // Walking down from the last position means a close shifts only positions already visited.
    for (uint32_t position = openFileTable.count; position >= 1; --position) {
        if (idleAt(recordAt(position), now)) closeRecordAt(position);
    }
    // Recomputed after the closes; an emptied table yields 0.
    openFileTable.oldest = smallestLastUse();
}

int32_t seekOpenFile(uint32_t position, uint32_t offset) {
    OpenFileRecord& record = recordAt(position);
    if (static_cast<uint32_t>(record.position) != offset) {
        // Offsets above the signed range turn negative: with a persistent descriptor the position
        // becomes -1, and without one it is stored as is; either way transfer refuses with EINVAL.
        const int32_t target = static_cast<int32_t>(offset);
        if (record.descriptor < 0) {
            record.position = target;
        } else {
            record.position =
                target < 0 ? -1 : platform::seekFile(record.descriptor, target, platform::kSeekSet);
        }
    }
    record.status.accessTime = platform::currentTime();
    return record.position;
}

int readCache(const FileHandle& handle, uint32_t position, uint8_t* buffer, uint32_t count) {
    OpenFileRecord& record = recordAt(position);
    // Called before the transfer, so a read starting at 8192 or beyond already goes through the
    // persistent descriptor.
    ensurePersistentDescriptor(handle, record);
    const int result = transfer(handle, record, Transfer::kRead, buffer, nullptr, count);
    if (result > 0) record.position += result;
    const uint32_t now = platform::currentTime();
    record.status.accessTime = now;
    record.status.changeTime = now;
    return result;
}

int writeCache(const FileHandle& handle, uint32_t position, const uint8_t* data, uint32_t count) {
    OpenFileRecord& record = recordAt(position);
    ensurePersistentDescriptor(handle, record);
    const int result = transfer(handle, record, Transfer::kWrite, nullptr, data, count);
    if (result > 0) record.position += result;
    // The guard skips a negative position, which would otherwise cast to a huge size.
    if (record.position > 0 && static_cast<uint32_t>(record.position) > record.status.size) {
        record.status.size = static_cast<uint32_t>(record.position);
    }
    const uint32_t now = platform::currentTime();
    record.status.modifyTime = now;
    record.status.accessTime = now;
    record.status.changeTime = now;
    return result;
}

void closeIfAtEnd(uint32_t position) {
    const OpenFileRecord& record = recordAt(position);
    // An empty file is never closed here, since its size of 0 would match any position.
    if (record.status.size != 0 && static_cast<uint32_t>(record.position) >= record.status.size) {
        closeRecordAt(position);
    }
}

void copyOpenFileStatus(uint32_t position, platform::StatRecord* status) {
    *status = recordAt(position).status;
}

void resetOpenFileTable() {
    for (OpenFileRecord& record : openFileTable.records) {
        if (record.key != 0 && record.descriptor >= 0) platform::closeFile(record.descriptor);
    }
    // Zeroing frees every record, empties the order and resets oldest to "not computed";
    // descriptors then need -1 because 0 is a valid descriptor.
    std::memset(&openFileTable, 0, sizeof(openFileTable));
    for (OpenFileRecord& record : openFileTable.records) record.descriptor = -1;
}
