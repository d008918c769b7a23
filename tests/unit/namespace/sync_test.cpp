/*
 * Runs the directory synchroniser and lookups against a real temporary export directory.
 * syncDirectory merges the disk listing into a directory's children and entries, keeping existing
 * numbers and nodes, freeing what has vanished and closing open files first; lookupName answers
 * from the tree and asks the disk only about unknown names. Each sync or lookup first validates a
 * handle; the tests then check handle validity, names, entry numbers and expectConsistent's
 * invariants, after failures as well as successes. Running out of nodes, entry numbers or pool
 * memory must leave the directory consistent. The last tests cover sortNames and the raw directory
 * scan.
 */
#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "namespace_fixture.h"

namespace {

DirNode* dirOf(const FileHandle& handle) {
    return objectOfWord(handle.words[0]).node;
}

std::vector<std::string> childNames(const DirNode* dir) {
    std::vector<std::string> names;
    for (const DirNode* child = dir->firstChild; child != nullptr; child = child->nextSibling)
        names.push_back(child->name);
    return names;
}

// Pairs each entry's name with its number, in list order.
std::vector<std::pair<std::string, uint32_t>> entriesOf(const DirNode* dir) {
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (const FileEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next)
        entries.emplace_back(entry->name, entryNumberOf(entry));
    return entries;
}

// The invariants of a directory after any synchronisation, failed or not.
void expectConsistent(const DirNode* dir) {
    // Children must be strictly increasing under compareNames and point back to dir, so two case
    // variants of one name can never both be present.
    const DirNode* previousChild = nullptr;
    for (const DirNode* child = dir->firstChild; child != nullptr; child = child->nextSibling) {
        ASSERT_NE(child->name, nullptr);
        EXPECT_EQ(child->parent, dir);
        if (previousChild != nullptr) {
            EXPECT_LT(compareNames(previousChild->name, child->name), 0);
        }
        previousChild = child;
    }
    std::set<uint32_t> numbers;
    const FileEntry* previousEntry = nullptr;
    uint32_t count = 0;
    for (const FileEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next) {
        ASSERT_NE(entry->name, nullptr);
        EXPECT_NE(entryNumberOf(entry), 0u);
        // Entry numbers must be nonzero, unique and no higher than highestEntry, and the list
        // length must equal entryCount.
        EXPECT_TRUE(numbers.insert(entryNumberOf(entry)).second);
        EXPECT_LE(entryNumberOf(entry), dir->highestEntry);
        if (previousEntry != nullptr) {
            EXPECT_LT(compareNames(previousEntry->name, entry->name), 0);
        }
        previousEntry = entry;
        ++count;
    }
    EXPECT_EQ(count, dir->entryCount);
}

// The handle must validate first; syncDirectory then works on the validated word 0 and returns 1
// on success and 0 on failure.
int syncOf(const FileHandle& handle) {
    FileHandle validated = handle;
    EXPECT_EQ(validateHandle(&validated), 1);
    return syncDirectory(validated.words[0]);
}

using Entries = std::vector<std::pair<std::string, uint32_t>>;
using Names = std::vector<std::string>;

// Handles passed to the open-file closer, cleared in SetUp for each test.
std::vector<FileHandle> closedHandles;
void recordClose(const FileHandle& handle) {
    closedHandles.push_back(handle);
}

class SyncTest : public NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        exportDir_ = root_ / "export";
        // Each test exports root_/export and keeps its MNT handle.
        mount_ = exportHostDir(exportDir_);
        closedHandles.clear();
    }

    fs::path exportDir_;
    FileHandle mount_{};
};

TEST_F(SyncTest, ListingMergesTheDiskAndKeepsNumbersAcrossChanges) {
    fs::create_directory(exportDir_ / "b");
    fs::create_directory(exportDir_ / "A");
    touch(exportDir_ / "z.txt");
    touch(exportDir_ / "Y.txt");
    ASSERT_EQ(syncOf(mount_), 1);
    DirNode* dir = dirOf(mount_);
    EXPECT_EQ(childNames(dir), (Names{"A", "b"}));
    // Children and entries both sort case-folded, so "A" precedes "b", and entries are numbered in
    // sorted order.
    EXPECT_EQ(entriesOf(dir), (Entries{{"Y.txt", 1}, {"z.txt", 2}}));
    const uint32_t aIndex = nodeIndexOf(dir->firstChild);

    const FileHandle y = lookupOk(mount_, "Y.txt");
    const FileHandle z = lookupOk(mount_, "z.txt");
    const FileHandle b = lookupOk(mount_, "b");
    // After the removals, the handles of the vanished names fail validation, while z keeps number
    // 2 and A keeps its node.
    fs::remove(exportDir_ / "Y.txt");
    fs::remove(exportDir_ / "b");
    ASSERT_EQ(syncOf(mount_), 1);
    EXPECT_FALSE(valid(y));
    EXPECT_FALSE(valid(b));
    EXPECT_TRUE(valid(z));
    EXPECT_EQ(entriesOf(dir), (Entries{{"z.txt", 2}}));
    EXPECT_EQ(childNames(dir), (Names{"A"}));
    EXPECT_EQ(nodeIndexOf(dir->firstChild), aIndex);

    touch(exportDir_ / "a.txt");
    fs::create_directory(exportDir_ / "c");
    ASSERT_EQ(syncOf(mount_), 1);
    // a.txt sorts first but takes number 1, the lowest free, left by Y.txt.
    EXPECT_EQ(entriesOf(dir), (Entries{{"a.txt", 1}, {"z.txt", 2}}));
    EXPECT_EQ(childNames(dir), (Names{"A", "c"}));
    expectConsistent(dir);
}

TEST_F(SyncTest, AVanishedExportRootListsEmptyAndAVanishedDirectoryFails) {
    fs::create_directories(exportDir_ / "sub" / "deeper");
    touch(exportDir_ / "sub" / "f");
    const FileHandle sub = lookupOk(mount_, "sub");
    ASSERT_EQ(syncOf(sub), 1);
    const FileHandle deeper = lookupOk(sub, "deeper");

    fs::remove_all(exportDir_ / "sub");
    // A plain directory gone from disk makes its sync fail and invalidates its handle and every
    // handle below it.
    EXPECT_EQ(syncOf(sub), 0);
    EXPECT_FALSE(valid(sub));
    EXPECT_FALSE(valid(deeper));

    touch(exportDir_ / "g");
    ASSERT_EQ(syncOf(mount_), 1);
    // A vanished export root still syncs, as an empty directory whose handle stays valid.
    fs::remove_all(exportDir_);
    EXPECT_EQ(syncOf(mount_), 1);
    EXPECT_EQ(dirOf(mount_)->firstChild, nullptr);
    EXPECT_EQ(dirOf(mount_)->firstEntry, nullptr);
    EXPECT_TRUE(valid(mount_));
}

TEST_F(SyncTest, ANestedExportRootSurvivesTheListingOfItsOuterRoot) {
    fs::create_directories(exportDir_ / "inner" / "content");
    FileHandle inner = exportHostDir(exportDir_ / "inner");
    ASSERT_EQ(syncOf(inner), 1);
    ASSERT_EQ(syncOf(mount_), 1);
    // Both exports are rooted paths, so each has a block of its own; the outer root's tree
    // learns "inner" as a plain child.
    fs::remove_all(exportDir_ / "inner");
    touch(exportDir_ / "other");
    ASSERT_EQ(syncOf(mount_), 1);
    // The outer listing drops its plain child "inner" without touching the inner export, which
    // still syncs and validates.
    EXPECT_EQ(childNames(dirOf(mount_)), Names{});
    EXPECT_EQ(syncOf(inner), 1);
    EXPECT_TRUE(valid(inner));
    EXPECT_EQ(dirOf(inner)->firstChild, nullptr);
}

TEST_F(SyncTest, ANestedExportRootInOneTreeKeepsItsPath) {
    // Drive exports share a tree: the export directory and outer\d\x\inner below it.
    const std::string outerPath = "C:" + windowsPathOf(exportDir_);
    const std::string innerPath = outerPath + "\\d\\x\\inner";
    fs::create_directories(exportDir_ / "d" / "x" / "inner" / "content");
    fs::create_directories(exportDir_ / "d" / "x" / "a");
    // exportPath records both roots in the export table so that their root handles validate.
    const uint32_t outerWord = exportPath(outerPath);
    const uint32_t innerWord = exportPath(innerPath);
    ASSERT_EQ(blockOfWord(outerWord), blockOfWord(innerWord));
    // Root handles carry kRootStamp in word 7, as exportHostDir builds them.
    FileHandle outer{}, innerRoot{};
    outer.words[0] = outerWord;
    outer.words[7] = kRootStamp;
    innerRoot.words[0] = innerWord;
    innerRoot.words[7] = kRootStamp;
    ASSERT_EQ(syncOf(innerRoot), 1);
    const FileHandle d = lookupOk(outer, "d");
    const FileHandle x = lookupOk(d, "x");
    ASSERT_EQ(syncOf(x), 1);
    EXPECT_EQ(childNames(dirOf(x)), (Names{"a", "inner"}));

    // x goes while d is listed, then d goes while the outer root is listed: the nodes on the
    // way to inner stay, inner loses what was below it, and its path still joins.
    fs::remove_all(exportDir_ / "d" / "x");
    ASSERT_EQ(syncOf(d), 1);
    fs::remove_all(exportDir_ / "d");
    ASSERT_EQ(syncOf(outer), 1);
    EXPECT_EQ(childNames(dirOf(outer)), (Names{"d"}));
    EXPECT_TRUE(valid(innerRoot));
    EXPECT_EQ(dirOf(innerRoot)->firstChild, nullptr);
    // Read before the next sync, this shows that the tree left after both removals still joins to
    // the inner path; the repeat sync shows that a second listing keeps it.
    const char* path = pathOfWord(innerWord);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), innerPath);
    ASSERT_EQ(syncOf(outer), 1);
    EXPECT_STREQ(pathOfWord(innerWord), innerPath.c_str());
    EXPECT_EQ(syncOf(innerRoot), 1);
    expectConsistent(dirOf(outer));
}

TEST_F(SyncTest, LinksAndNamesWindowsCannotHoldAreInvisible) {
    const fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    touch(outside / "secret");
    // Symbolic links (to a directory, a file or nothing) and names holding a backslash, a star or
    // a question mark are all left out of the tree.
    fs::create_directory_symlink(outside, exportDir_ / "escape");
    fs::create_symlink(outside / "secret", exportDir_ / "secret-link");
    fs::create_symlink(exportDir_ / "missing", exportDir_ / "dangling");
    touch(exportDir_ / "back\\slash");
    touch(exportDir_ / "star*");
    touch(exportDir_ / "what?");
    touch(exportDir_ / "plain");
    fs::create_directory(exportDir_ / "dir");
    ASSERT_EQ(syncOf(mount_), 1);
    DirNode* dir = dirOf(mount_);
    EXPECT_EQ(childNames(dir), (Names{"dir"}));
    EXPECT_EQ(entriesOf(dir), (Entries{{"plain", 1}}));
    // Looking up those names, or a path through a link, finds nothing and adds nothing to the
    // tree.
    for (const char* name :
         {"escape", "secret-link", "dangling", "back\\slash", "star*", "what?", "escape/secret"}) {
        EXPECT_EQ(lookupStatus(mount_, name), kLookupNoEntry) << name;
    }
    EXPECT_EQ(childNames(dir), (Names{"dir"}));
    EXPECT_EQ(entriesOf(dir), (Entries{{"plain", 1}}));
}

TEST_F(SyncTest, NamesThatDifferOnlyInCaseAreOneName) {
    touch(exportDir_ / "Foo");
    touch(exportDir_ / "foo");
    fs::create_directory(exportDir_ / "Dir");
    fs::create_directory(exportDir_ / "dir");
    // Of two case variants on disk, one entry and one child are kept, and a repeat sync does not
    // add the other.
    ASSERT_EQ(syncOf(mount_), 1);
    EXPECT_EQ(entriesOf(dirOf(mount_)).size(), 1u);
    EXPECT_EQ(childNames(dirOf(mount_)).size(), 1u);
    ASSERT_EQ(syncOf(mount_), 1);
    EXPECT_EQ(entriesOf(dirOf(mount_)).size(), 1u);
    expectConsistent(dirOf(mount_));
}

TEST_F(SyncTest, LookupsAnswerFromTheTreeAndGoToDiskForUnknownNames) {
    fs::create_directory(exportDir_ / "a");
    fs::create_directory(exportDir_ / "c");
    touch(exportDir_ / "foo");
    ASSERT_EQ(syncOf(mount_), 1);
    DirNode* dir = dirOf(mount_);

    // Known: no disk access (the file is gone on disk, the tree still answers).
    const FileHandle foo = lookupOk(mount_, "foo");
    fs::remove(exportDir_ / "foo");
    // "FOO" matches "foo" case-folded, so it gives the same word and entry reference.
    const FileHandle upper = lookupOk(mount_, "FOO");
    EXPECT_EQ(upper.words[0], foo.words[0]);
    EXPECT_EQ(upper.words[2], foo.words[2]);

    // Unknown: one status query, then the name joins the tree in sorted position.
    fs::create_directory(exportDir_ / "b");
    touch(exportDir_ / "new.txt");
    const FileHandle b = lookupOk(mount_, "b");
    EXPECT_EQ(childNames(dir), (Names{"a", "b", "c"}));
    // A directory's handle has entry reference 0 and the server start-time stamp.
    EXPECT_EQ(b.words[2], 0u);
    EXPECT_EQ(b.words[7], serverStartTime);
    const FileHandle created = lookupOk(mount_, "new.txt");
    // new.txt gets number 2, the lowest free, because foo still holds 1 in the tree.
    EXPECT_EQ(entryNumberOfWord(created.words[0]), 2u);
    EXPECT_NE(created.words[2], 0u);
    EXPECT_TRUE(valid(created));
    expectConsistent(dir);

    struct Case {
        const char* name;
        int32_t status;
    };
    // Empty names, names with separators and names that climb upward find nothing and add nothing
    // to the tree.
    const Case cases[] = {
        {"missing", kLookupNoEntry}, {"", kLookupNoEntry},      {"a\\..\\..", kLookupNoEntry},
        {"a/../..", kLookupNoEntry}, {"..\\x", kLookupNoEntry},
    };
    for (const Case& c : cases) EXPECT_EQ(lookupStatus(mount_, c.name), c.status) << c.name;
    EXPECT_EQ(childNames(dir), (Names{"a", "b", "c"}));

    // A file handle is no directory; a node reference that does not match its word is stale.
    FileHandle file = created;
    ASSERT_EQ(validateHandle(&file), 1);
    FileHandle result{};
    EXPECT_EQ(lookupName(file, "x", &result), kLookupNoEntry);
    FileHandle mismatched = b;
    ASSERT_EQ(validateHandle(&mismatched), 1);
    // Word 1 now holds the export's node reference while word 0 names b, so the lookup reports
    // kLookupStale.
    mismatched.words[1] = nodeReference(dir);
    EXPECT_EQ(lookupName(mismatched, "x", &result), kLookupStale);
}

TEST_F(SyncTest, LookupsFollowEveryChangeOfTheTree) {
    for (const char* name : {"a", "b", "c"}) touch(exportDir_ / name);
    fs::create_directory(exportDir_ / "sub");
    touch(exportDir_ / "sub" / "b");
    ASSERT_EQ(syncOf(mount_), 1);
    const FileHandle sub = lookupOk(mount_, "sub");
    const FileHandle b = lookupOk(mount_, "b");
    const FileHandle subB = lookupOk(sub, "b");  // another directory in between
    // The same name under another directory gives a different node reference in word 1.
    EXPECT_NE(subB.words[1], b.words[1]);
    EXPECT_EQ(lookupOk(mount_, "b").words[2], b.words[2]);

    // Released behind the lookup's back: the next lookup must not find the freed entry.
    FileHandle validated = b;
    ASSERT_EQ(validateHandle(&validated), 1);
    releaseWord(validated.words[0]);
    fs::remove(exportDir_ / "b");
    EXPECT_EQ(lookupStatus(mount_, "b"), kLookupNoEntry);
    // c keeps number 3 from the first sync, although b's number 2 has been freed.
    EXPECT_EQ(lookupOk(mount_, "c").words[0],
              makeNodeWord(blockOfWord(mount_.words[0]), nodeIndexOfWord(mount_.words[0]), 3));
    // Added by a listing: found at once.
    touch(exportDir_ / "bb");
    ASSERT_EQ(syncOf(mount_), 1);
    fs::remove(exportDir_ / "bb");
    // bb stays in the tree after its file is removed, so the lookup answers without asking the
    // disk.
    EXPECT_EQ(lookupStatus(mount_, "bb"), kLookupOk);
    // A fresh store reuses addresses: nothing of the old one is found.
    resetNamespace();
    exportTable = ExportTable{};
    // After the reset, the same directory is exported again; bb, gone from disk, is unknown, while
    // a is found on disk.
    const FileHandle again = exportHostDir(exportDir_);
    EXPECT_EQ(lookupStatus(again, "bb"), kLookupNoEntry);
    EXPECT_EQ(lookupStatus(again, "a"), kLookupOk);
}

TEST_F(SyncTest, DotAndDotDotNeverLeaveTheExport) {
    fs::create_directories(exportDir_ / "sub" / "deep");
    const FileHandle sub = lookupOk(mount_, "sub");
    const FileHandle deep = lookupOk(sub, "deep");

    // "." at the export root gives the root handle itself, stamped kRootStamp with word 1 zero.
    const FileHandle dot = lookupOk(mount_, ".");
    EXPECT_EQ(dot.words[0], mount_.words[0]);
    EXPECT_EQ(dot.words[7], kRootStamp);
    EXPECT_EQ(dot.words[1], 0u);
    // ".." at the root stays at the root.
    const FileHandle up = lookupOk(mount_, "..");
    EXPECT_EQ(up.words[0], mount_.words[0]);
    EXPECT_EQ(up.words[7], kRootStamp);
    const FileHandle subUp = lookupOk(sub, "..");
    EXPECT_EQ(subUp.words[0], mount_.words[0]);
    EXPECT_EQ(subUp.words[7], kRootStamp);
    // Below the root, ".." gives the parent directory's handle with the start-time stamp.
    const FileHandle deepUp = lookupOk(deep, "..");
    EXPECT_EQ(deepUp.words[0], sub.words[0]);
    EXPECT_EQ(deepUp.words[7], serverStartTime);
    const FileHandle subDot = lookupOk(sub, ".");
    EXPECT_EQ(subDot.words[0], sub.words[0]);
    EXPECT_EQ(subDot.words[7], serverStartTime);
}

TEST_F(SyncTest, ABlockWithoutFreeNodesFailsCleanly) {
    fs::create_directories(exportDir_ / "filler");
    fs::create_directories(exportDir_ / "target");
    for (const char* name : {"d1", "d2", "d3", "d4", "d5"})
        fs::create_directory(exportDir_ / "target" / name);
    touch(exportDir_ / "target" / "file1");
    touch(exportDir_ / "target" / "file2");
    const FileHandle filler = lookupOk(mount_, "filler");
    const FileHandle target = lookupOk(mount_, "target");
    const uint32_t block = blockOfWord(mount_.words[0]);
    DirNode* fillerNode = dirOf(filler);
    // Take nodes until two can still be handed out.
    for (uint32_t i = 0; freeNodeCount(block) > 3; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "x%05u", i);
        ASSERT_NE(insertChildAfter(fillerNode, nullptr, name), nullptr);
    }
    // Three free nodes remain, the tail among them, so the listing can add d1 and d2 and fails on
    // d3 with ENOSPC; the files need no nodes and are still entered.
    errno = 0;
    EXPECT_EQ(syncOf(target), 0);
    EXPECT_EQ(errno, ENOSPC);
    DirNode* targetNode = dirOf(target);
    expectConsistent(targetNode);
    EXPECT_EQ(childNames(targetNode), (Names{"d1", "d2"}));
    EXPECT_EQ(entriesOf(targetNode), (Entries{{"file1", 1}, {"file2", 2}}));

    // A lookup of an unknown directory now reports NFSERR_NOSPC; files still resolve.
    EXPECT_EQ(lookupStatus(target, "d4"), kLookupNoSpace);
    touch(exportDir_ / "target" / "file3");
    EXPECT_EQ(lookupStatus(target, "file3"), kLookupOk);
    expectConsistent(targetNode);
    EXPECT_TRUE(valid(target));
}

TEST_F(SyncTest, ADirectoryWithMoreFilesThanEntryNumbersIsRefusedUnchanged) {
    const fs::path big = exportDir_ / "big";
    fs::create_directory(big);
    // Fills the directory with exactly kMaxEntriesPerDirectory files.
    for (uint32_t i = 0; i < kMaxEntriesPerDirectory; ++i) {
        std::ofstream(big / ("f" + std::to_string(i)));
    }
    const FileHandle bigHandle = lookupOk(mount_, "big");
    ASSERT_EQ(syncOf(bigHandle), 1);
    DirNode* dir = dirOf(bigHandle);
    EXPECT_EQ(dir->entryCount, kMaxEntriesPerDirectory);
    EXPECT_EQ(dir->highestEntry, kMaxEntriesPerDirectory);
    // The first entry's word is kept to show that the failed sync below moves nothing.
    const uint32_t lastWord = nodeWordOf(dir, dir->firstEntry);

    touch(big / "one-more");
    // No entry number is left for a further name, so the lookup reports kLookupNoSpace and the
    // sync fails with ENOSPC.
    EXPECT_EQ(lookupStatus(bigHandle, "one-more"), kLookupNoSpace);
    errno = 0;
    EXPECT_EQ(syncOf(bigHandle), 0);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(dir->entryCount, kMaxEntriesPerDirectory);
    EXPECT_EQ(nodeWordOf(dir, dir->firstEntry), lastWord);

    // With f0 gone, its number is free for one-more, and the count stays at the maximum.
    fs::remove(big / "f0");
    ASSERT_EQ(syncOf(bigHandle), 1);
    EXPECT_EQ(dir->entryCount, kMaxEntriesPerDirectory);
    expectConsistent(dir);
}

TEST_F(SyncTest, NoPoolMemoryFailsLookupsWithNfserrIoAndListingsWithEnospc) {
    touch(exportDir_ / "known");
    ASSERT_EQ(syncOf(mount_), 1);
    while (poolBytesLeft() > 100) poolName(std::string(90, 'p').c_str());
    // The current chunk is drained and no new chunk is allowed, so the 200-character name cannot
    // be stored.
    setPoolChunkLimit(0);
    const std::string longName(200, 'n');
    touch(exportDir_ / longName);
    // The lookup fails with kLookupIo and leaves the entries as they were; the sync then fails
    // with ENOSPC.
    EXPECT_EQ(lookupStatus(mount_, longName.c_str()), kLookupIo);
    EXPECT_EQ(entriesOf(dirOf(mount_)), (Entries{{"known", 1}}));
    errno = 0;
    EXPECT_EQ(syncOf(mount_), 0);
    EXPECT_EQ(errno, ENOSPC);
    expectConsistent(dirOf(mount_));
    setPoolChunkLimit(-1);
    // With the limit lifted, the sync stores the long name as a second entry.
    ASSERT_EQ(syncOf(mount_), 1);
    EXPECT_EQ(entriesOf(dirOf(mount_)).size(), 2u);
}

TEST_F(SyncTest, AFileThatGoesWhileOpenIsClosedFirst) {
    setOpenFileCloser(recordClose);
    touch(exportDir_ / "open.txt");
    FileHandle open = lookupOk(mount_, "open.txt");
    ASSERT_EQ(validateHandle(&open), 1);
    // The entry is marked open, so removing it during the sync calls the closer with the handle's
    // first three words.
    entryOfReference(open.words[2])->entryWord |= kOpenFileFlag;
    fs::remove(exportDir_ / "open.txt");
    ASSERT_EQ(syncOf(mount_), 1);
    ASSERT_EQ(closedHandles.size(), 1u);
    EXPECT_EQ(closedHandles[0].words[0], open.words[0]);
    EXPECT_EQ(closedHandles[0].words[1], open.words[1]);
    EXPECT_EQ(closedHandles[0].words[2], open.words[2]);
}

TEST(SortNames, SortsLikeACaseInsensitiveComparison) {
    std::mt19937 random(7);
    // A fixed seed gives counts from empty to 1000; the names mix letter cases, '_' and a byte
    // above 0x7F, and the index suffix keeps them distinct, so any correct sort must match
    // std::sort's result.
    for (uint32_t count : {0u, 1u, 2u, 3u, 4u, 17u, 1000u}) {
        std::vector<std::string> storage;
        for (uint32_t i = 0; i < count; ++i) {
            std::string name;
            for (uint32_t j = 0, n = 1 + random() % 6; j < n; ++j)
                name += "aBbC_z\xE9"[random() % 7];
            storage.push_back(name + std::to_string(i));  // distinct names
        }
        std::vector<const char*> names;
        for (const std::string& s : storage) names.push_back(s.c_str());
        std::vector<const char*> expected = names;
        std::sort(expected.begin(), expected.end(),
                  [](const char* a, const char* b) { return compareNames(a, b) < 0; });
        sortNames(names.data(), count);
        EXPECT_EQ(names, expected) << count;
    }
}

TEST_F(SyncTest, TheScanReadsAWholeDirectoryWithOrWithoutTrailingBackslash) {
    touch(exportDir_ / "one");
    fs::create_directory(exportDir_ / "two");
    const std::string path = windowsPathOf(exportDir_);
    for (const std::string& form : {path, path + "\\"}) {
        std::set<std::string> seen;
        bool twoIsDirectory = false;
        // openDirScan gives the handle to close; nextDirScan gives the next item or null at the
        // end, and closeDirScan takes the first handle and also accepts null.
        DirScan* opened = openDirScan(form.c_str());
        ASSERT_NE(opened, nullptr);
        for (DirScan* scan = opened; (scan = nextDirScan(scan)) != nullptr;) {
            seen.insert(scan->name);
            if (std::string(scan->name) == "two")
                twoIsDirectory = (scan->attributes & platform::kAttributeDirectory) != 0;
        }
        closeDirScan(opened);
        closeDirScan(nullptr);
        EXPECT_TRUE(seen.count("one") == 1 && seen.count("two") == 1) << form;
        EXPECT_TRUE(twoIsDirectory);
    }
    // A missing directory or an empty path gives no scan.
    EXPECT_EQ(openDirScan((path + "\\missing").c_str()), nullptr);
    EXPECT_EQ(openDirScan(""), nullptr);
}

}  // namespace
