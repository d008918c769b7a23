/*
 * Holds the directory tree's storage and its linking rules. Directory nodes live in fixed blocks
 * numbered 1 to kBlockCount, each with its own free list chained through nextSibling. File entries
 * live in a growing set of entry blocks with one shared free list chained through next. Names are
 * copied into pool chunks that only resetNamespace frees. Node words and references locate records
 * by block, index and slot, and the generation counter rises whenever a record is taken, freed or
 * unlinked, so callers can tell that what they looked up may be stale.
 */
#include "namespace/node_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// freeHead and freeTail bound the block's free nodes; the tail stays on the list for good, so
// freeNode can always append after it without touching a node in use.
struct BlockSlot {
    DirNode* nodes;  // the node block, null until the block number is first used
    DirNode* freeHead;
    DirNode* freeTail;
};

BlockSlot blockTable[kBlockCount + 1];  // index 0 unused

// Entry slots are numbered across blocks in the order the blocks were made: block k holds the
// slots from k * kEntriesPerBlock onward, which entryOfReference relies on.
FileEntry* entryBlocks[kMaxEntryBlocks];
uint32_t entryBlocksInUse = 0;
FileEntry* entryFreeHead = nullptr;
FileEntry* entryFreeTail = nullptr;

// Pool chunks carry a link to the previous chunk in front of their 32,768 usable bytes, so
// that resetNamespace can find them all.
struct PoolChunk {
    PoolChunk* previous;
    char bytes[kPoolChunkSize];
};
PoolChunk* currentChunk = nullptr;
uint32_t chunkBytesLeft = 0;
uint32_t chunksInUse = 0;
// -1 means no limit, 0 means no further chunk may be opened, and a positive value counts the
// chunks still allowed.
int32_t chunkLimit = -1;

// Called for each entry carrying kOpenFileFlag as it is freed or unlinked; while null, no call is
// made.
OpenFileCloser openFileCloser = nullptr;

uint64_t generation = 1;

// Scratch table of renumberEntries: flags for the numbers 0 to 16383.
uint8_t numberInUse[1u << 14];

// The closer gets a handle carrying only the first three words. This must run before freeEntry
// clears the entry word that holds the open flag and the number.
void closeOpenFile(const DirNode* dir, const FileEntry* entry) {
    if ((entry->entryWord & kOpenFileFlag) == 0 || openFileCloser == nullptr) return;
    FileHandle handle{};
    handle.words[0] = nodeWordOf(dir, entry);
    handle.words[1] = nodeReference(dir);
    handle.words[2] = entryReference(entry);
    openFileCloser(handle);
}

// Clears an entry that has left its list and appends it to the entry free list as the tail.
void freeEntry(FileEntry* entry) {
    ++generation;
    entry->name = nullptr;
    entry->next = nullptr;
    entry->entryWord = 0;
    entry->blockNumber = 0;
    // Appending at the tail means a freed entry is taken again only after every entry freed before
    // it.
    if (entryFreeTail == nullptr) {
        entryFreeHead = entry;
    } else {
        entryFreeTail->next = entry;
    }
    entryFreeTail = entry;
}

// Frees every entry of dir (closing open files first) and empties its list.
void releaseEntries(DirNode* dir) {
    FileEntry* entry = dir->firstEntry;
    while (entry != nullptr) {
        FileEntry* next = entry->next;
        closeOpenFile(dir, entry);
        freeEntry(entry);
        entry = next;
    }
    dir->firstEntry = nullptr;
    dir->entryCount = 0;
}

void freeNode(DirNode* node) {
    ++generation;
    // The slot is looked up before the reset, because the reset sets blockNumber to 0.
    BlockSlot& slot = blockTable[node->blockNumber];
    *node = DirNode{};
    if (slot.freeTail == nullptr) {
        slot.freeHead = node;
    } else {
        slot.freeTail->nextSibling = node;
    }
    slot.freeTail = node;
}

bool blockNumberValid(uint32_t block) {
    return block >= 1 && block <= kBlockCount;
}

}  // namespace

void setOpenFileCloser(OpenFileCloser closer) {
    openFileCloser = closer;
}

uint32_t nodeIndexOf(const DirNode* node) {
    // The pointer distance from the start of the node's block. It reads node->blockNumber, so it
    // needs a node in use, since a freed node has block 0.
    return static_cast<uint32_t>(node - blockTable[node->blockNumber].nodes);
}

uint32_t entryNumberOf(const FileEntry* entry) {
    return entryNumberOfWord(entry->entryWord);
}

uint32_t nodeWordOf(const DirNode* node, const FileEntry* entry) {
    return makeNodeWord(node->blockNumber, nodeIndexOf(node),
                        entry != nullptr ? entryNumberOf(entry) : 0);
}

DirNode* nodeOfWord(uint32_t word) {
    const uint32_t block = blockOfWord(word);
    if (!blockInUse(block)) return nullptr;
    DirNode* node = &blockTable[block].nodes[nodeIndexOfWord(word)];
    // A free node has no name, so a word naming a released directory resolves to null.
    if (node->name == nullptr || node->blockNumber != block) return nullptr;
    return node;
}

TreeObject objectOfWord(uint32_t word) {
    DirNode* node = nodeOfWord(word);
    if (node == nullptr) return {nullptr, nullptr};
    const uint32_t number = entryNumberOfWord(word);
    if (number == 0) return {node, nullptr};
    for (FileEntry* entry = node->firstEntry; entry != nullptr; entry = entry->next) {
        if (entryNumberOf(entry) == number) return {node, entry};
    }
    // An entry number that the directory no longer holds gives no object at all, not the
    // directory.
    return {nullptr, nullptr};
}

uint32_t nodeReference(const DirNode* node) {
    // For example block 2 and node 7 give 2 << 13 | 7 = 16391; nodeOfReference splits it back,
    // masking with kNodesPerBlock - 1.
    return (static_cast<uint32_t>(node->blockNumber) << 13) | nodeIndexOf(node);
}

uint32_t entryReference(const FileEntry* entry) {
    // Slot plus one, so that 0 can stand for a directory's handle, which has no entry.
    return entry != nullptr ? entry->slot + 1 : 0;
}

DirNode* nodeOfReference(uint32_t reference) {
    const uint32_t block = reference >> 13;
    if (!blockInUse(block)) return nullptr;
    // Unlike nodeOfWord, this does not test that the node is in use.
    return &blockTable[block].nodes[reference & (kNodesPerBlock - 1)];
}

FileEntry* entryOfReference(uint32_t reference) {
    if (reference == 0) return nullptr;
    const uint32_t slot = reference - 1;
    // Reference 1 is slot 0, the first entry of entry block 0.
    const uint32_t blockIndex = slot / kEntriesPerBlock;
    if (blockIndex >= entryBlocksInUse) return nullptr;
    return &entryBlocks[blockIndex][slot % kEntriesPerBlock];
}

bool blockInUse(uint32_t block) {
    return blockNumberValid(block) && blockTable[block].nodes != nullptr;
}

bool newNodeBlock(uint32_t block) {
    if (!blockNumberValid(block) || blockTable[block].nodes != nullptr) return false;
    // Value-initialised, so every node starts with a null name and reads as free.
    DirNode* nodes = new (std::nothrow) DirNode[kNodesPerBlock]();
    if (nodes == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // All nodes form the free list in index order, so node 0 is the first handed out and the last
    // node is the tail that is never taken.
    for (uint32_t i = 0; i + 1 < kNodesPerBlock; ++i) nodes[i].nextSibling = &nodes[i + 1];
    blockTable[block] = {nodes, &nodes[0], &nodes[kNodesPerBlock - 1]};
    return true;
}

void dropNodeBlock(uint32_t block) {
    if (!blockInUse(block)) return;
    delete[] blockTable[block].nodes;
    blockTable[block] = {};
}

bool newEntryBlock() {
    if (entryBlocksInUse == kMaxEntryBlocks) {
        errno = ENOMEM;
        return false;
    }
    FileEntry* entries = new (std::nothrow) FileEntry[kEntriesPerBlock]();
    if (entries == nullptr) {
        errno = ENOMEM;
        return false;
    }
    const uint32_t firstSlot = entryBlocksInUse * kEntriesPerBlock;
    for (uint32_t i = 0; i < kEntriesPerBlock; ++i) {
        entries[i].slot = firstSlot + i;
        if (i + 1 < kEntriesPerBlock) entries[i].next = &entries[i + 1];
    }
    entryBlocks[entryBlocksInUse++] = entries;
    if (entryFreeTail == nullptr) {
        entryFreeHead = &entries[0];
    } else {
        entryFreeTail->next = &entries[0];
    }
    entryFreeTail = &entries[kEntriesPerBlock - 1];
    return true;
}

DirNode* takeFreeNode(uint32_t block) {
    if (!blockInUse(block)) {
        errno = ENOSPC;
        return nullptr;
    }
    BlockSlot& slot = blockTable[block];
    // A block whose free list holds only its tail counts as full. freeTail is not updated when a
    // node is taken, which is sound only because the tail itself is never the node taken.
    if (slot.freeHead == nullptr || slot.freeHead == slot.freeTail) {
        errno = ENOSPC;  // the tail is never handed out
        return nullptr;
    }
    ++generation;
    DirNode* node = slot.freeHead;
    slot.freeHead = node->nextSibling;
    node->nextSibling = nullptr;
    return node;
}

const char* poolName(const char* name) {
    if (name == nullptr) return nullptr;
    const size_t needed = std::strlen(name) + 1;
    // A name that cannot fit in one empty chunk is refused outright.
    if (needed > kPoolChunkSize) {
        errno = ENOMEM;
        return nullptr;
    }
    // The rest of the current chunk is abandoned when a name does not fit: with 3 bytes left,
    // "abc" needs 4 and goes to a new chunk.
    if (chunkBytesLeft < needed) {
        if (chunkLimit == 0) {
            errno = ENOMEM;
            return nullptr;
        }
        PoolChunk* chunk = new (std::nothrow) PoolChunk;
        if (chunk == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (chunkLimit > 0) --chunkLimit;
        chunk->previous = currentChunk;
        currentChunk = chunk;
        chunkBytesLeft = kPoolChunkSize;
        ++chunksInUse;
    }
    char* copy = currentChunk->bytes + (kPoolChunkSize - chunkBytesLeft);
    std::memcpy(copy, name, needed);
    chunkBytesLeft -= static_cast<uint32_t>(needed);
    return copy;
}

DirNode* insertChildAfter(DirNode* dir, DirNode* preceding, const char* name) {
    // Test for a free node before pooling the name: a block that is full must not make the
    // pool grow with every refused request.
    const BlockSlot& slot = blockTable[dir->blockNumber];
    if (slot.freeHead == nullptr || slot.freeHead == slot.freeTail) {
        errno = ENOSPC;
        return nullptr;
    }
    const char* stored = poolName(name);
    if (stored == nullptr) return nullptr;
    // This cannot fail here: dir's block is in use, and the test above found a free node other
    // than the tail.
    DirNode* node = takeFreeNode(dir->blockNumber);
    // A null preceding puts the new node first in dir's child list.
    if (preceding != nullptr) {
        node->nextSibling = preceding->nextSibling;
        preceding->nextSibling = node;
    } else {
        node->nextSibling = dir->firstChild;
        dir->firstChild = node;
    }
    // Setting the name is what makes nodeOfWord accept the node.
    node->name = stored;
    node->parent = dir;
    node->firstChild = nullptr;
    node->firstEntry = nullptr;
    node->highestEntry = 0;
    node->entryCount = 0;
    node->blockNumber = dir->blockNumber;
    node->exportRoot = 0;
    return node;
}

FileEntry* insertEntryAfter(DirNode* dir, FileEntry* preceding, const char* name) {
    if (dir->entryCount >= kMaxEntriesPerDirectory) {
        errno = ENOSPC;
        return nullptr;
    }
    // Keeps at least two free entries, so the one taken is never the tail. A pool failure after
    // this leaves the new block on the free list.
    if (entryFreeHead == nullptr || entryFreeHead == entryFreeTail) {
        if (!newEntryBlock()) return nullptr;
    }
    const char* stored = poolName(name);
    if (stored == nullptr) return nullptr;
    ++generation;
    FileEntry* entry = entryFreeHead;
    entryFreeHead = entry->next;
    if (preceding != nullptr) {
        entry->next = preceding->next;
        preceding->next = entry;
    } else {
        entry->next = dir->firstEntry;
        dir->firstEntry = entry;
    }
    entry->name = stored;
    // The entry number stays 0, which no word can name, until renumberEntries gives the entry one.
    entry->entryWord = nodeIndexOf(dir) << 14;
    entry->blockNumber = dir->blockNumber;
    ++dir->entryCount;
    return entry;
}

void renumberEntries(DirNode* dir) {
    // Flags are kept for the numbers up to the larger of highestEntry and the entry count: a
    // number handed out never exceeds the count, so larger numbers cannot clash with one.
    const uint32_t limit = sizeof(numberInUse) - 1;
    uint32_t bound = dir->highestEntry > dir->entryCount ? dir->highestEntry : dir->entryCount;
    if (bound > limit) bound = limit;
    std::memset(numberInUse, 0, bound + 1);
    uint32_t largest = 0;
    uint32_t unnumbered = 0;
    for (FileEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next) {
        const uint32_t number = entryNumberOf(entry);
        if (number == 0) {
            ++unnumbered;
            continue;
        }
        // Numbers above bound still count toward largest but are left unflagged, since no
        // candidate can reach them.
        if (number <= bound) numberInUse[number] = 1;
        if (number > largest) largest = number;
    }
    if (unnumbered != 0) {
        // Each unnumbered entry, in list order, gets the lowest number not in use. Example:
        // numbers 1 and 3 plus two new entries give count 4 and bound 4; the new ones get 2 and
        // then 4, leaving highestEntry 4.
        uint32_t candidate = 1;
        for (FileEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next) {
            if (entryNumberOf(entry) != 0) continue;
            while (candidate < limit && numberInUse[candidate] != 0) ++candidate;
            entry->entryWord |= candidate;
            numberInUse[candidate] = 1;
            if (candidate > largest) largest = candidate;
        }
    }
    dir->highestEntry = static_cast<uint16_t>(largest);
}

void unlinkEntry(DirNode* dir, FileEntry* preceding, FileEntry* entry) {
    ++generation;
    closeOpenFile(dir, entry);
    // When entry is not the first, preceding must be the entry just before it.
    if (dir->firstEntry == entry) {
        dir->firstEntry = entry->next;
    } else if (preceding != nullptr) {
        preceding->next = entry->next;
    }
    --dir->entryCount;
    freeEntry(entry);
}

// Releases the list that *link heads, depth first. A node is freed and its link cleared only when
// nothing follows it and nothing below it remains, since clearing the link would otherwise cut off
// its later siblings. So a kept export root also keeps its ancestors and the nodes before it in
// its sibling list, along with their entries.
void releaseTree(DirNode** link) {
    DirNode* node = *link;
    if (node == nullptr) return;
    if (node->firstChild != nullptr) {
        releaseTree(&node->firstChild);
        if (node->firstChild != nullptr) return;
    }
    if (node->nextSibling != nullptr) {
        releaseTree(&node->nextSibling);
        if (node->nextSibling != nullptr) return;
    }
    releaseEntries(node);
    // An export root loses its entries but keeps its node and its place.
    if (node->exportRoot != 0) return;
    freeNode(node);
    *link = nullptr;
}

void releaseWord(uint32_t word) {
    DirNode* node = nodeOfWord(word);
    if (node == nullptr) return;
    const uint32_t number = entryNumberOfWord(word);
    // A file word unlinks just that entry; a number that is already gone is ignored.
    if (number != 0) {
        FileEntry* preceding = nullptr;
        for (FileEntry* entry = node->firstEntry; entry != nullptr; entry = entry->next) {
            if (entryNumberOf(entry) == number) {
                unlinkEntry(node, preceding, entry);
                return;
            }
            preceding = entry;
        }
        return;
    }
    if (nodeIndexOfWord(word) == 0) return;  // node 0 of a block stays
    DirNode* parent = node->parent;
    DirNode* preceding = nullptr;
    // The preceding sibling is searched for only when node is not first. An export root needs
    // none, since releaseChild keeps it in place.
    if (parent != nullptr && node->exportRoot == 0 && parent->firstChild != node) {
        for (DirNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
            if (child->nextSibling == node) {
                preceding = child;
                break;
            }
        }
    }
    releaseChild(parent, preceding, node);
}

// Returns true when child is kept (an export root, or a node with a kept export root below it) and
// false when its node has been freed.
bool releaseChild(DirNode* dir, DirNode* preceding, DirNode* child) {
    releaseTree(&child->firstChild);
    if (child->exportRoot != 0) {
        // An export root keeps its node and its place; only what lies below it goes.
        if (child->firstChild == nullptr) releaseEntries(child);
        return true;
    }
    // An export root below keeps the node, its entries and its place in the list. (Detaching
    // it would let a later release of dir free dir under it and leave a dangling parent link
    // on the way to that export root.)
    if (child->firstChild != nullptr) return true;
    if (dir != nullptr) {
        if (dir->firstChild == child) {
            dir->firstChild = child->nextSibling;
        } else if (preceding != nullptr && preceding->nextSibling == child) {
            preceding->nextSibling = child->nextSibling;
        }
    }
    ++generation;
    // Cut from its siblings first, so that releaseTree frees only this node and not the ones after
    // it.
    child->nextSibling = nullptr;
    DirNode* holder = child;
    releaseTree(&holder);
    return false;
}

uint64_t treeGeneration() {
    return generation;
}

void noteTreeChanged() {
    ++generation;
}

void resetNamespace() {
    ++generation;  // records may come back at the same addresses
    for (uint32_t block = 1; block <= kBlockCount; ++block) {
        delete[] blockTable[block].nodes;
        blockTable[block] = {};
    }
    for (uint32_t i = 0; i < entryBlocksInUse; ++i) {
        delete[] entryBlocks[i];
        entryBlocks[i] = nullptr;
    }
    entryBlocksInUse = 0;
    entryFreeHead = nullptr;
    entryFreeTail = nullptr;
    // The chunks are freed newest first along their previous links.
    while (currentChunk != nullptr) {
        PoolChunk* previous = currentChunk->previous;
        delete currentChunk;
        currentChunk = previous;
    }
    chunkBytesLeft = 0;
    chunksInUse = 0;
    // The chunk limit and the closer return to their starting state: no limit and no closer.
    chunkLimit = -1;
    openFileCloser = nullptr;
}

void setPoolChunkLimit(int32_t chunks) {
    chunkLimit = chunks;
}

uint32_t freeNodeCount(uint32_t block) {
    if (!blockInUse(block)) return 0;
    // The count includes the tail, so one fewer node can be taken than it reports.
    uint32_t count = 0;
    for (DirNode* node = blockTable[block].freeHead; node != nullptr; node = node->nextSibling)
        ++count;
    return count;
}

uint32_t freeEntryCount() {
    // This also counts the tail, which insertEntryAfter never takes; it adds a block instead.
    uint32_t count = 0;
    for (FileEntry* entry = entryFreeHead; entry != nullptr; entry = entry->next) ++count;
    return count;
}

uint32_t entryBlockCount() {
    return entryBlocksInUse;
}

uint32_t poolChunkCount() {
    return chunksInUse;
}

uint32_t poolBytesLeft() {
    // The bytes left in the current chunk, 0 before the first chunk is opened.
    return chunkBytesLeft;
}
