/*
 * Exercises the node store beneath the namespace: how a node word packs a block, a node index and
 * an entry number; how nodes and entries are handed out, freed and reused; how names are copied
 * into the pool; and what releasing a word removes. Each test starts from the fixture's empty
 * store, builds directories with exportRootWord and the insert helpers, and then checks counts and
 * links. Hand-added entries get numbers only after highestEntry is raised and renumberEntries
 * runs, and addEntries does both for its callers. recordClose is installed as the open-file closer
 * so that tests can see which handles are closed as entries go.
 */
#include <cerrno>
#include <string>
#include <vector>

#include "namespace_fixture.h"

namespace {

// Gives the directory node that a word names, or null when objectOfWord finds nothing there.
DirNode* nodeAt(uint32_t word) {
    return objectOfWord(word).node;
}

// Pads the number to five digits so that names sort in numeric order under compareNames; for
// example, prefix "e" and 12 give "e00012".
std::string numbered(const char* prefix, uint32_t i) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s%05u", prefix, i);
    return name;
}

// Appends `count` entries (names sorted by their number) to dir and numbers them.
std::vector<FileEntry*> addEntries(DirNode* dir, uint32_t count, const char* prefix = "e") {
    // Walks to the last existing entry so that each new entry is inserted behind it, keeping the
    // list in the order given.
    std::vector<FileEntry*> added;
    FileEntry* last = dir->firstEntry;
    while (last != nullptr && last->next != nullptr) last = last->next;
    for (uint32_t i = 0; i < count; ++i) {
        last = insertEntryAfter(dir, last, numbered(prefix, i).c_str());
        EXPECT_NE(last, nullptr);
        added.push_back(last);
        // renumberEntries only gives out numbers up to highestEntry, so it is raised once for each
        // new entry before the single renumbering below.
        ++dir->highestEntry;
    }
    renumberEntries(dir);
    return added;
}

// Reads child names in sibling-list order, which is the order the store keeps them in.
std::vector<std::string> childNames(const DirNode* dir) {
    std::vector<std::string> names;
    for (const DirNode* child = dir->firstChild; child != nullptr; child = child->nextSibling)
        names.push_back(child->name);
    return names;
}

// Handles passed to the open-file closer; SetUp clears them so that each test sees only its own
// closes.
std::vector<FileHandle> closedHandles;
void recordClose(const FileHandle& handle) {
    closedHandles.push_back(handle);
}

class NodeStoreTest : public NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        closedHandles.clear();
    }
};

TEST_F(NodeStoreTest, NodeWordPacksBlockIndexAndEntryNumber) {
    // C:, \, a, b, c, d: d is node 5 of block 3.
    DirNode* d = nodeAt(exportRootWord("C:\\a\\b\\c\\d"));
    // The store works with words: block 3 shifted left by 27 gives 0x18000000, node index 5
    // shifted left by 14 gives 0x14000, and entry number 7 in the low bits gives 0x18014007.
    ASSERT_NE(d, nullptr);
    std::vector<FileEntry*> entries = addEntries(d, 7);
    EXPECT_EQ(nodeWordOf(d, entries[6]), 0x18014007u);
    // Entry number 0 names the directory itself.
    EXPECT_EQ(nodeWordOf(d, nullptr), 0x18014000u);
    TreeObject object = objectOfWord(0x18014007u);
    EXPECT_EQ(object.node, d);
    EXPECT_EQ(object.entry, entries[6]);
    EXPECT_EQ(objectOfWord(0x18014008u).node, nullptr);            // no entry 8
    EXPECT_EQ(objectOfWord(makeNodeWord(3, 6, 0)).node, nullptr);  // free node
    EXPECT_EQ(objectOfWord(makeNodeWord(4, 1, 0)).node, nullptr);  // block without tree
}

TEST_F(NodeStoreTest, FreedNodesAreReusedOnlyAfterEveryUnusedNodeAndTheTailIsKept) {
    DirNode* dir = nodeAt(exportRootWord("C:\\data"));  // nodes 0, 1, 2
    std::vector<DirNode*> children;
    DirNode* last = nullptr;
    // Inserts until the store refuses; the first null must come with errno set to ENOSPC.
    for (uint32_t i = 0;; ++i) {
        errno = 0;
        DirNode* child = insertChildAfter(dir, last, numbered("n", i).c_str());
        if (child == nullptr) {
            EXPECT_EQ(errno, ENOSPC);
            break;
        }
        children.push_back(child);
        last = child;
    }
    // Indices in order from 3; node 8191 (the tail) is never handed out.
    ASSERT_EQ(children.size(), 8191u - 3u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(nodeIndexOf(children[i]), 3 + i);
    EXPECT_EQ(nodeIndexOf(children.back()), 8190u);
    // The tail still counts as free even though insertion no longer hands it out.
    EXPECT_EQ(freeNodeCount(3), 1u);

    // A freed node goes behind the tail: the old tail is handed out first.
    releaseWord(nodeWordOf(children[2], nullptr));  // node 5
    // Freed node 5 was queued behind the tail 8191, so 8191 comes out now and node 5 becomes the
    // new tail.
    DirNode* next = insertChildAfter(dir, nullptr, "a");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(nodeIndexOf(next), 8191u);
    // The only free node left is the tail, node 5, which is held back, so this insert fails.
    EXPECT_EQ(insertChildAfter(dir, nullptr, "b"), nullptr);
    // Freeing node 6 queues it behind 5, so 5 is no longer the tail and is the next node handed
    // out.
    releaseWord(nodeWordOf(children[3], nullptr));  // node 6
    next = insertChildAfter(dir, nullptr, "b");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(nodeIndexOf(next), 5u);
}

TEST_F(NodeStoreTest, EntryBlocksAreAddedOnDemandAndTheirTailIsNeverTaken) {
    DirNode* dir = nodeAt(exportRootWord("C:\\data"));
    EXPECT_EQ(entryBlockCount(), 0u);
    // 8191 entries fill the first block up to its tail, which is the one free entry left; entry
    // references start at 1.
    std::vector<FileEntry*> entries = addEntries(dir, 8191);
    EXPECT_EQ(entryBlockCount(), 1u);
    EXPECT_EQ(freeEntryCount(), 1u);
    EXPECT_EQ(entryReference(entries[0]), 1u);
    EXPECT_EQ(entryOfReference(1), entries[0]);
    // One more entry opens a second block: its 8192 slots less the one taken, plus the first
    // block's tail, make 8192 free.
    addEntries(dir, 1, "f");
    EXPECT_EQ(entryBlockCount(), 2u);
    EXPECT_EQ(freeEntryCount(), 8192u);
    // References beyond the store name nothing.
    EXPECT_EQ(entryOfReference(2 * 8192 + 1), nullptr);
    // Reference 0 also names nothing, because the first entry's reference is 1.
    EXPECT_EQ(entryOfReference(0), nullptr);
    EXPECT_EQ(entryOfReference(0xFFFFFFFF), nullptr);
}

TEST_F(NodeStoreTest, RenumberingFillsTheLowestFreeNumbersInListOrder) {
    DirNode* dir = nodeAt(exportRootWord("C:\\data"));
    renumberEntries(dir);
    EXPECT_EQ(dir->highestEntry, 0);

    std::vector<FileEntry*> entries = addEntries(dir, 5);  // e00000..e00004 numbered 1..5
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(entryNumberOf(entries[i]), i + 1);
    // Numbers 3 and 5 become free while 1, 2 and 4 stay in use.
    releaseWord(nodeWordOf(dir, entries[2]));  // number 3
    releaseWord(nodeWordOf(dir, entries[4]));  // number 5
    // Two new names, one first in the list and one last.
    FileEntry* first = insertEntryAfter(dir, nullptr, "a");
    FileEntry* lastOld = entries[3];
    FileEntry* end = insertEntryAfter(dir, lastOld, "z");
    // highestEntry goes from 5 to 7; renumbering walks the list in order, gives the unnumbered "a"
    // the lowest free number 3 and "z" the next, 5, and then lowers highestEntry to 5, the largest
    // number in use.
    dir->highestEntry += 2;
    renumberEntries(dir);
    EXPECT_EQ(entryNumberOf(first), 3u);
    EXPECT_EQ(entryNumberOf(end), 5u);
    EXPECT_EQ(dir->highestEntry, 5);
    // Numbers already given do not move.
    EXPECT_EQ(entryNumberOf(entries[0]), 1u);
    EXPECT_EQ(entryNumberOf(entries[3]), 4u);
}

TEST_F(NodeStoreTest, PoolStartsANewChunkWhenTheNameAndItsZeroDoNotFit) {
    ASSERT_NE(poolName("x"), nullptr);
    EXPECT_EQ(poolChunkCount(), 1u);
    // "x" and its zero already take 2 bytes; the filler takes its length plus its zero, so
    // kPoolChunkSize - 2 - (kPoolChunkSize - 12) leaves exactly 10 bytes.
    std::string filler(kPoolChunkSize - 2 - 10 - 1, 'f');  // leaves exactly 10 bytes
    ASSERT_NE(poolName(filler.c_str()), nullptr);
    ASSERT_EQ(poolBytesLeft(), 10u);
    // Ten characters need 11 bytes with the zero, so this name opens a second chunk, which then
    // has kPoolChunkSize - 11 bytes left.
    const char* stored = poolName("0123456789");
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored, "0123456789");
    EXPECT_EQ(poolChunkCount(), 2u);
    EXPECT_EQ(poolBytesLeft(), kPoolChunkSize - 11);
    EXPECT_EQ(poolName(nullptr), nullptr);
}

TEST_F(NodeStoreTest, ReleasingNode0OrAMissingEntryChangesNothing) {
    DirNode* dir = nodeAt(exportRootWord("C:\\data"));
    addEntries(dir, 2);
    const uint32_t freeNodes = freeNodeCount(3);
    const uint32_t freeEntries = freeEntryCount();
    // Node 0 of a block is never released, so the C: node keeps its child, as the last check
    // shows.
    releaseWord(makeNodeWord(3, 0, 0));
    releaseWord(nodeWordOf(dir, nullptr) | 9);  // no entry 9
    releaseWord(makeNodeWord(7, 4, 0));         // block without a tree
    EXPECT_EQ(freeNodeCount(3), freeNodes);
    EXPECT_EQ(freeEntryCount(), freeEntries);
    EXPECT_EQ(nodeAt(makeNodeWord(3, 0, 0))->firstChild, nodeAt(makeNodeWord(3, 1, 0)));
}

TEST_F(NodeStoreTest, OpenFilesAreClosedBeforeTheirEntriesAreFreed) {
    setOpenFileCloser(recordClose);
    DirNode* dir = nodeAt(exportRootWord("C:\\data"));
    DirNode* sub = insertChildAfter(dir, nullptr, "sub");
    std::vector<FileEntry*> entries = addEntries(dir, 3);
    std::vector<FileEntry*> subEntries = addEntries(sub, 2);
    // Setting kOpenFileFlag in an entry's entryWord makes its release call the closer first.
    entries[0]->entryWord |= kOpenFileFlag;
    entries[2]->entryWord |= kOpenFileFlag;
    subEntries[1]->entryWord |= kOpenFileFlag;

    const uint32_t firstWord = nodeWordOf(dir, entries[0]);
    releaseWord(firstWord);
    ASSERT_EQ(closedHandles.size(), 1u);
    EXPECT_EQ(closedHandles[0].words[0], firstWord);
    closedHandles.clear();
    releaseWord(nodeWordOf(dir, entries[1]));  // not open: no call
    EXPECT_TRUE(closedHandles.empty());
    const uint32_t subNumber = entryNumberOf(subEntries[1]);
    FileHandle expected{};
    expected.words[0] = nodeWordOf(sub, subEntries[1]);
    releaseWord(nodeWordOf(sub, nullptr));  // the subtree with its open entry
    ASSERT_EQ(closedHandles.size(), 1u);
    EXPECT_EQ(closedHandles[0].words[0], expected.words[0]);
    // The handle the closer gets still encodes the entry's number in its word.
    EXPECT_EQ(entryNumberOfWord(closedHandles[0].words[0]), subNumber);
    closedHandles.clear();
    const uint32_t lastWord = nodeWordOf(dir, entries[2]);
    // The closer's handle carries the word, the directory's node reference and the entry's
    // reference, with word 3 zero; once unlinked, the entry's name is cleared and the directory's
    // list is empty.
    unlinkEntry(dir, nullptr, entries[2]);  // it is first now
    ASSERT_EQ(closedHandles.size(), 1u);
    const FileHandle& handle = closedHandles[0];
    EXPECT_EQ(handle.words[0], lastWord);
    EXPECT_EQ(handle.words[1], nodeReference(dir));
    EXPECT_EQ(handle.words[2], entryReference(entries[2]));
    EXPECT_EQ(handle.words[3], 0u);
    EXPECT_EQ(entries[2]->name, nullptr);
    EXPECT_EQ(dir->firstEntry, nullptr);
}

TEST_F(NodeStoreTest, ReleasingAnExportRootKeepsItsNodeAndPlace) {
    DirNode* parent = nodeAt(exportRootWord("C:\\x"));
    DirNode* root = nodeAt(exportRootWord("C:\\x\\m"));
    DirNode* before = insertChildAfter(parent, nullptr, "a");
    insertChildAfter(parent, root, "z");
    DirNode* below = insertChildAfter(root, nullptr, "below");
    insertChildAfter(below, nullptr, "deeper");
    addEntries(root, 3);
    addEntries(before, 1);
    const uint32_t freeNodes = freeNodeCount(3);
    const uint32_t freeEntries = freeEntryCount();

    // The root's two descendant nodes (below and deeper) and its three entries are freed, but the
    // root keeps its name and its place between a and z.
    releaseWord(nodeWordOf(root, nullptr));
    EXPECT_EQ(root->name != nullptr, true);
    EXPECT_EQ(root->firstChild, nullptr);
    EXPECT_EQ(root->firstEntry, nullptr);
    EXPECT_EQ(freeNodeCount(3), freeNodes + 2);
    EXPECT_EQ(freeEntryCount(), freeEntries + 3);
    EXPECT_EQ(childNames(parent), (std::vector<std::string>{"a", "m", "z"}));
    // A sibling's entries are left alone.
    EXPECT_NE(before->firstEntry, nullptr);
}

TEST_F(NodeStoreTest, ReleasingADirectoryKeepsThePathToAnExportRootBelowIt) {
    DirNode* top = nodeAt(exportRootWord("C:\\top"));
    DirNode* inner = nodeAt(exportRootWord("C:\\top\\mid\\inner"));
    // exportRootWord created mid as a node on the way to inner, so it is reached through inner's
    // parent link.
    DirNode* mid = inner->parent;
    DirNode* sideA = insertChildAfter(mid, nullptr, "a");
    DirNode* sideZ = insertChildAfter(mid, inner, "z");
    addEntries(mid, 2);
    addEntries(sideA, 3);
    addEntries(sideZ, 2);
    insertChildAfter(inner, nullptr, "content");
    addEntries(inner, 1);
    const uint32_t freeNodes = freeNodeCount(3);
    const uint32_t freeEntries = freeEntryCount();

    releaseWord(nodeWordOf(mid, nullptr));
    // mid stays in top's list with its entries, and so does the earlier sibling a on the way
    // to inner; z and inner's content and entries go.
    EXPECT_EQ(childNames(top), (std::vector<std::string>{"mid"}));
    // The kept nodes keep their entries: mid's 2 and a's 3.
    EXPECT_EQ(mid->entryCount, 2);
    EXPECT_EQ(childNames(mid), (std::vector<std::string>{"a", "inner"}));
    EXPECT_EQ(sideA->entryCount, 3);
    EXPECT_EQ(inner->firstChild, nullptr);
    EXPECT_EQ(inner->firstEntry, nullptr);
    EXPECT_EQ(inner->exportRoot, 1);
    // Freed are z and content (2 nodes) and z's 2 entries plus inner's 1 (3 entries).
    EXPECT_EQ(freeNodeCount(3), freeNodes + 2);
    EXPECT_EQ(freeEntryCount(), freeEntries + 3);

    // A directory with three entries and no export root below goes entirely.
    DirNode* plain = insertChildAfter(top, nullptr, "plain");
    // plain has no export root below it, so its node and its three entries go.
    addEntries(plain, 3);
    const uint32_t entriesBefore = freeEntryCount();
    releaseWord(nodeWordOf(plain, nullptr));
    EXPECT_EQ(freeEntryCount(), entriesBefore + 3);
    EXPECT_EQ(childNames(top), (std::vector<std::string>{"mid"}));
}

TEST_F(NodeStoreTest, InsertionsThatCannotBeSuppliedLeaveTheTreeUnchanged) {
    DirNode* dir = nodeAt(exportRootWord("C:\\data"));
    // Use up the pool's current chunk and forbid a new one.
    while (poolBytesLeft() > 200) {
        // Fills the current chunk with 150-byte names until fewer than 200 bytes remain, which is
        // too little for the 250-byte name below.
        std::string filler(150, 'p');
        poolName(filler.c_str());
    }
    // Limit 0 allows no new chunk, so the long name cannot be copied anywhere.
    setPoolChunkLimit(0);
    std::string longName(250, 'n');
    const uint32_t freeNodes = freeNodeCount(3);
    errno = 0;
    // The failed inserts report ENOMEM and take no node, link or entry count.
    EXPECT_EQ(insertChildAfter(dir, nullptr, longName.c_str()), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(insertEntryAfter(dir, nullptr, longName.c_str()), nullptr);
    EXPECT_EQ(freeNodeCount(3), freeNodes);
    EXPECT_EQ(dir->firstChild, nullptr);
    EXPECT_EQ(dir->firstEntry, nullptr);
    EXPECT_EQ(dir->entryCount, 0);
    // -1 lets chunks be added again, which the 16381 insertions below need.
    setPoolChunkLimit(-1);

    // A directory holds at most 16381 entries.
    addEntries(dir, kMaxEntriesPerDirectory);
    // Each of the kMaxEntriesPerDirectory entries took a number, up to that maximum.
    EXPECT_EQ(dir->highestEntry, kMaxEntriesPerDirectory);
    errno = 0;
    EXPECT_EQ(insertEntryAfter(dir, nullptr, "more"), nullptr);
    // At the maximum, an insert fails with ENOSPC, not ENOMEM, and the count does not move.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(dir->entryCount, kMaxEntriesPerDirectory);
}

TEST_F(NodeStoreTest, ReferencesOutsideTheStoreNameNothing) {
    exportRootWord("C:\\data");
    // A node reference is the block shifted left by 13 with the node index in the low bits; block
    // 31 lies past the last block.
    EXPECT_EQ(nodeOfReference(0), nullptr);
    EXPECT_EQ(nodeOfReference(31u << 13), nullptr);
    EXPECT_EQ(nodeOfReference(0xFFFFFFFF), nullptr);
    EXPECT_EQ(nodeOfReference(4u << 13), nullptr);  // block 4 has no tree
    DirNode* node = nodeOfReference((3u << 13) | 2);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->name, "data");
    EXPECT_EQ(nodeReference(node), (3u << 13) | 2);
}

}  // namespace
