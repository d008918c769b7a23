// The node store: the in-memory tree of every directory and file name that clients have
// reached, which file handles name by number.
//
// Two record kinds: a DirNode per directory (or path component of an exported path) and a
// FileEntry per other name inside a directory. Each of the 30 block numbers owns one node block
// of 8192 DirNodes, created on first use; file entries come from one global free list refilled
// by entry blocks of 8192 records; names live in an append-only pool of 32,768-byte chunks.
// Every child list and entry list is sorted by compareNames (paths.h). Records, blocks and
// pool chunks are never handed back to the allocator while the server runs.
//
// Free lists are intrusive and never hand out their tail record: a node block serves at most
// 8191 nodes at a time, and a freed record is reused only after every older free record.
//
// References (words 1 and 2 of a handle) are slot numbers, never addresses:
//   node reference  = block number << 13 | node index       (never 0: blocks start at 1)
//   entry reference = position of the entry in the entry store + 1  (0 means none)
// Any 32-bit value can be turned back into a record pointer (or none) without reading memory
// outside the store, so a forged handle cannot make the server read out of bounds.
//
// Everything runs on the single server thread; no locks.
#pragma once

#include <cstdint>

#include "namespace/file_handle.h"

constexpr uint32_t kBlockCount = 30;  // block numbers 1 to 30
constexpr uint32_t kNodesPerBlock = 8192;
constexpr uint32_t kEntriesPerBlock = 8192;
constexpr uint32_t kMaxEntryBlocks = 8192;  // 64 Mi entries in all
constexpr uint32_t kPoolChunkSize = 32768;
// Entry numbers are 14 bits and 16382 and 16383 are listing-cookie markers, so one directory
// holds at most 16381 entries.
constexpr uint32_t kMaxEntriesPerDirectory = 16381;
constexpr uint32_t kOpenFileFlag = 0x40000000;  // bit 30 of an entry word

struct FileEntry;

struct DirNode {
    const char* name;      // null while free
    DirNode* parent;       // null for node 0 of a block
    DirNode* nextSibling;  // also the free-list link while free
    DirNode* firstChild;
    FileEntry* firstEntry;
    uint16_t highestEntry;  // upper bound of the entry numbers in use (exact after renumbering)
    uint16_t entryCount;    // entries in the list; at most kMaxEntriesPerDirectory
    uint8_t blockNumber;    // 0 while free
    uint8_t exportRoot;     // 1 on the last node of an exported path
};

struct FileEntry {
    const char* name;  // null while free
    FileEntry* next;   // also the free-list link while free
    // Bits 0-13 entry number (0 until renumbered), bits 14-26 node index of the directory,
    // bit 30 the open-file flag (kept by the open-file table).
    uint32_t entryWord;
    uint32_t slot;        // fixed position in the entry store; the reference is slot + 1
    uint8_t blockNumber;  // block of the directory that holds it; 0 while free
};

// A node word decoded into the tree: the directory node, and the entry for a file's word.
struct TreeObject {
    DirNode* node;     // null: no such object
    FileEntry* entry;  // null for a directory
};

// The open-file table's hook: closes the open descriptor of the entry that the handle names
// (words 0 to 2 filled: node word, directory reference, entry reference; the rest 0).
using OpenFileCloser = void (*)(const FileHandle& handle);
void setOpenFileCloser(OpenFileCloser closer);

// ---------------------------------------------------------------------------------------------
// Words and references

uint32_t nodeIndexOf(const DirNode* node);  // node must be in use
uint32_t entryNumberOf(const FileEntry* entry);
// Node word of the node, with the entry's number (or 0 without an entry).
uint32_t nodeWordOf(const DirNode* node, const FileEntry* entry);
// The node at the word's block number and node index when that slot is in use, else null.
// The entry number is ignored.
DirNode* nodeOfWord(uint32_t word);
// The directory node and, for an entry number other than 0, the entry of that number in the
// node's list. {null, null} when the node is not in use or the list holds no such number.
TreeObject objectOfWord(uint32_t word);

uint32_t nodeReference(const DirNode* node);
uint32_t entryReference(const FileEntry* entry);  // 0 for null
// The record a reference names (in use or free), or null when the value names no slot.
DirNode* nodeOfReference(uint32_t reference);
FileEntry* entryOfReference(uint32_t reference);

// ---------------------------------------------------------------------------------------------
// Blocks and pool

bool blockInUse(uint32_t block);  // the block number has a node block
// Allocates the node block of a block number (1 to 30) with every node on its free list in
// index order. False when the number is out of range, already has a block, or memory fails.
bool newNodeBlock(uint32_t block);
// Appends 8192 free entries to the entry free list. False when memory cannot be obtained.
bool newEntryBlock();
// Frees the node block of a block number that nothing refers to yet (an exported path whose
// chain could not be completed), so that the number counts as unused again.
void dropNodeBlock(uint32_t block);
// Takes the head of the block's free-node list; null (errno ENOSPC) when only the tail is left
// or the block has no node block. The node comes back zeroed apart from its free-list link,
// which is cleared too.
DirNode* takeFreeNode(uint32_t block);
// Copies a name into the pool. Null for a null name, or (errno ENOMEM) when a chunk is needed
// and cannot be obtained.
const char* poolName(const char* name);

// ---------------------------------------------------------------------------------------------
// Tree changes

// A new child of dir named `name`, linked after `preceding` (or first when null); the caller
// chose the sorted position. Null, with nothing changed, when the block has no node to give
// (errno ENOSPC) or the name cannot be pooled (errno ENOMEM).
DirNode* insertChildAfter(DirNode* dir, DirNode* preceding, const char* name);
// A new entry (number 0 until renumberEntries) of dir, linked after `preceding` (or first).
// Null, with nothing changed, when dir already holds kMaxEntriesPerDirectory entries (errno
// ENOSPC), or an entry block or the name cannot be had (errno ENOMEM). Callers raise
// dir->highestEntry by one for every entry added and then call renumberEntries once.
FileEntry* insertEntryAfter(DirNode* dir, FileEntry* preceding, const char* name);
// Gives every entry numbered 0 the lowest number no other entry of dir uses, in list order,
// and sets highestEntry to the largest number in use (0 with no entries).
void renumberEntries(DirNode* dir);
// Removes entry (whose predecessor in dir's list is `preceding`, or null when it is first),
// closing its open file first, and returns it to the entry free list.
void unlinkEntry(DirNode* dir, FileEntry* preceding, FileEntry* entry);
// Frees the object a node word names: an entry, or a directory with its subtree. Node 0 of a
// block is never freed; an export root keeps its node and its place and loses only what lies
// below it; a node with an export root below it keeps its node, its entries and its place in
// its parent's list, and loses the rest of its subtree. Words that name nothing in use change
// nothing.
void releaseWord(uint32_t word);
// releaseWord for a child of dir whose predecessor in the child list is known (null when it is
// the first child), so that no search is needed. True when the child stays in the list (an
// export root, or one lies below it), false when it was unlinked and freed.
bool releaseChild(DirNode* dir, DirNode* preceding, DirNode* child);
// Frees the node that *link holds, its later siblings and their subtrees, each as far as no
// export root below it forbids; clears *link when the node itself was freed.
void releaseTree(DirNode** link);

// A counter that every change of a child list or an entry list advances (insertions, unlinks,
// releases, taking a node). lookupName keeps its sorted arrays of a directory while it stays
// the same. Code that relinks list records itself (rather than through the operations above)
// must call noteTreeChanged afterwards.
uint64_t treeGeneration();
void noteTreeChanged();

// ---------------------------------------------------------------------------------------------
// Test support

// Frees every block, entry block and pool chunk and clears all tables and hooks, so that a
// unit test starts from an empty store.
void resetNamespace();
// Fault injection: at most `chunks` more pool chunks may be obtained (-1: no limit).
void setPoolChunkLimit(int32_t chunks);
uint32_t freeNodeCount(uint32_t block);  // nodes on the block's free list, tail included
uint32_t freeEntryCount();               // entries on the entry free list, tail included
uint32_t entryBlockCount();
uint32_t poolChunkCount();
uint32_t poolBytesLeft();  // in the current chunk
