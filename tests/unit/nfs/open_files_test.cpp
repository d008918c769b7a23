// The open-file table's rules that a client cannot see: descriptor life, eviction order, idle
// dropping, the sorted order and the namespace hook.
#include <cerrno>
#include <random>
#include <vector>

#include "nfs_fixture.h"

namespace {

// Drives the open-file table directly, the way READ and WRITE do, with the fixture's clock moved
// by hand through fakeNow.
class OpenFilesTest : public NfsTest {
protected:
    // The record of a file as READ and WRITE reach it: found, or registered.
    static uint32_t recordOf(const FileHandle& file) {
        // A position of 0 means no record for the handle, so the file is registered first, as a
        // READ or WRITE reaching it for the first time would be.
        uint32_t position = findOpenFile(file);
        if (position == 0) {
            const int32_t registered = registerOpenFile(file);
            EXPECT_GT(registered, 0);
            // A failed registration is reported and turned into 0, so a negative result never
            // becomes a huge unsigned position.
            position = registered > 0 ? static_cast<uint32_t>(registered) : 0;
        }
        return position;
    }

    // One READ's work on the table; the bytes read, or -1.
    static int readAt(const FileHandle& file, uint32_t offset, uint32_t count,
                      std::vector<uint8_t>* data = nullptr) {
        const uint32_t position = recordOf(file);
        seekOpenFile(position, offset);
        // One byte more than count keeps the buffer non-empty even when count is 0, as in the
        // empty-file read.
        std::vector<uint8_t> buffer(count + 1);
        const int result = readCache(file, position, buffer.data(), count);
        if (data != nullptr && result > 0) data->assign(buffer.begin(), buffer.begin() + result);
        // Only a successful read may drop the record; closeIfAtEnd does so once the position
        // reaches the size, so a 100-byte file read with count 8192 leaves no record.
        if (result >= 0) closeIfAtEnd(position);
        return result;
    }

    static int writeAt(const FileHandle& file, uint32_t offset, const std::vector<uint8_t>& data) {
        const uint32_t position = recordOf(file);
        seekOpenFile(position, offset);
        return writeCache(file, position, data.data(), static_cast<uint32_t>(data.size()));
    }

    // Records are matched by key, the handle's first word, through the sorted order array; null
    // means the table holds none.
    static const OpenFileRecord* recordFor(const FileHandle& file) {
        for (uint32_t i = 0; i < openFileTable.count; ++i) {
            if (openFileTable.order[i]->key == file.words[0]) return openFileTable.order[i];
        }
        return nullptr;
    }

    // A descriptor counts as open while fstat-style status on it still succeeds, which is how the
    // tests prove that closing a record closed its descriptor.
    static bool descriptorOpen(int descriptor) {
        platform::StatRecord status;
        return platform::statDescriptor(descriptor, &status) == 0;
    }

    // The namespace-side flag must agree with the table at all times; several tests check it
    // together with recordFor.
    static bool flagged(const FileHandle& file) { return hasOpenFile(file); }
};

TEST_F(OpenFilesTest, SmallFileUsesTemporaryDescriptorAndIsDroppedAtItsEnd) {
    const FileHandle file = makeFile("small", 100);
    std::vector<uint8_t> data;
    EXPECT_EQ(readAt(file, 0, 8192, &data), 100);
    EXPECT_EQ(data[99], 99);
    // The read reached the size: the record went within the same request.
    EXPECT_EQ(openFileTable.count, 0u);
    EXPECT_FALSE(flagged(file));

    // Below 8192 the record never holds a descriptor between requests.
    EXPECT_EQ(readAt(file, 0, 50), 50);
    ASSERT_NE(recordFor(file), nullptr);
    EXPECT_EQ(recordFor(file)->descriptor, -1);
    EXPECT_EQ(recordFor(file)->position, 50);
    EXPECT_TRUE(flagged(file));
}

// Reads below offset 8192 use a temporary descriptor, while a read starting at 8192 keeps one in
// the record. The last read asks for 8192 at 16384 but gets 20000 - 16384 = 3616, reaching the end
// and closing the descriptor.
TEST_F(OpenFilesTest, PersistentDescriptorFromOffset8192UntilTheEnd) {
    const FileHandle file = makeFile("long", 20000);
    EXPECT_EQ(readAt(file, 0, 8192), 8192);
    ASSERT_NE(recordFor(file), nullptr);
    EXPECT_EQ(recordFor(file)->descriptor, -1);

    std::vector<uint8_t> data;
    EXPECT_EQ(readAt(file, 8192, 8192, &data), 8192);
    ASSERT_NE(recordFor(file), nullptr);
    const int descriptor = recordFor(file)->descriptor;
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(descriptorOpen(descriptor));
    // 8192 mod 251 is 160, the content byte at that offset.
    EXPECT_EQ(data[0], 8192 % 251);

    // Out of sequence: the same descriptor moves.
    EXPECT_EQ(readAt(file, 10000, 10, &data), 10);
    EXPECT_EQ(data[0], 10000 % 251);
    EXPECT_EQ(recordFor(file)->descriptor, descriptor);

    EXPECT_EQ(readAt(file, 16384, 8192), 20000 - 16384);
    EXPECT_EQ(recordFor(file), nullptr);
    EXPECT_FALSE(descriptorOpen(descriptor));
}

// A zero-byte file read at offset 0 still leaves its record in place, and only the idle check
// removes it.
TEST_F(OpenFilesTest, EmptyFileKeepsItsRecordUntilIdle) {
    const FileHandle file = makeFile("empty", 0);
    EXPECT_EQ(readAt(file, 0, 8192), 0);
    EXPECT_NE(recordFor(file), nullptr);
    fakeNow += 31;
    closeIdleFiles();
    EXPECT_EQ(recordFor(file), nullptr);
}

// Idle means strictly more than 30 seconds since last use. The table's oldest time follows the
// remaining record and falls to 0 when the table is empty.
TEST_F(OpenFilesTest, IdleCheckDropsAfterMoreThanThirtySeconds) {
    const FileHandle older = makeFile("older", 10);
    const FileHandle newer = makeFile("newer", 10);
    readAt(older, 0, 1);
    fakeNow += 5;
    readAt(newer, 0, 1);

    fakeNow = kTestNow + 30;  // the older record is exactly 30 seconds idle: it stays
    closeIdleFiles();
    EXPECT_EQ(openFileTable.count, 2u);
    fakeNow = kTestNow + 31;
    closeIdleFiles();
    EXPECT_EQ(recordFor(older), nullptr);
    EXPECT_FALSE(flagged(older));
    EXPECT_NE(recordFor(newer), nullptr);
    EXPECT_EQ(openFileTable.oldest, kTestNow + 5);
    fakeNow = kTestNow + 36;
    closeIdleFiles();
    EXPECT_EQ(openFileTable.count, 0u);
    EXPECT_EQ(openFileTable.oldest, 0u);
}

// findOpenFile itself drops a record that has been idle over 30 seconds, but only the one it was
// asked for. Re-registering then reads the file again: "now shorter" is 11 bytes.
TEST_F(OpenFilesTest, LookupOfAStaleRecordDropsItAndReadsAFreshStatus) {
    const FileHandle file = makeFile("stale", 20000);
    const FileHandle idle = makeFile("idle", 20000);
    readAt(file, 0, 100);
    readAt(idle, 8192, 100);
    const int descriptor = recordFor(idle)->descriptor;
    ASSERT_GE(descriptor, 0);
    // The cached status is what GETATTR shows while the record lives.
    touch(exportDir_ / "stale", "now shorter");
    // The cached status still shows 20000 bytes after the file on disk shrank, because the record
    // has not been refreshed yet.
    platform::StatRecord cached;
    copyOpenFileStatus(findOpenFile(file), &cached);
    EXPECT_EQ(cached.size, 20000u);
    EXPECT_EQ(cached.accessTime, kTestNow);

    fakeNow += 30;
    EXPECT_NE(findOpenFile(file), 0u);
    fakeNow += 1;
    EXPECT_EQ(findOpenFile(file), 0u);
    EXPECT_FALSE(flagged(file));
    const uint32_t position = recordOf(file);
    platform::StatRecord fresh;
    copyOpenFileStatus(position, &fresh);
    EXPECT_EQ(fresh.size, 11u);
    // The other idle record goes at the next idle check, and its descriptor with it.
    closeIdleFiles();
    EXPECT_EQ(recordFor(idle), nullptr);
    EXPECT_FALSE(descriptorOpen(descriptor));
}

// Sixteen reads fill the table. Times go up by one every two files, so files 0 and 1 share
// kTestNow + 0. Reading byte 1 keeps file 3's record alive and moves its time to +20.
TEST_F(OpenFilesTest, FullTableEvictsTheLeastRecentlyUsedThenTheSmallestKey) {
    std::vector<FileHandle> files;
    for (int i = 0; i < 18; ++i) files.push_back(makeFile("f" + std::to_string(i), 10));
    // Files 0 to 15 fill the table; file 3 is used last of all, the others in pairs of equal
    // times, so that file 0 and file 1 share the oldest time.
    for (int i = 0; i < 16; ++i) {
        fakeNow = kTestNow + static_cast<uint32_t>(i / 2);
        readAt(files[i], 0, 1);
    }
    fakeNow = kTestNow + 20;
    readAt(files[3], 1, 1);
    ASSERT_EQ(openFileTable.count, 16u);

    // Keys come from the namespace, so either of files 0 and 1 may hold the smaller one; the tie
    // at the oldest time is broken by the smaller key.
    const FileHandle& smallerKey = files[0].words[0] < files[1].words[0] ? files[0] : files[1];
    const FileHandle& largerKey = files[0].words[0] < files[1].words[0] ? files[1] : files[0];
    readAt(files[16], 0, 1);
    EXPECT_EQ(openFileTable.count, 16u);
    EXPECT_EQ(recordFor(smallerKey), nullptr);
    EXPECT_FALSE(flagged(smallerKey));
    EXPECT_NE(recordFor(largerKey), nullptr);

    // After the first eviction the larger-keyed of files 0 and 1 is the only record left at +0, so
    // it goes next.
    readAt(files[17], 0, 1);
    EXPECT_EQ(recordFor(largerKey), nullptr);
    EXPECT_NE(recordFor(files[3]), nullptr);
    EXPECT_NE(recordFor(files[16]), nullptr);
    EXPECT_NE(recordFor(files[17]), nullptr);
}

TEST_F(OpenFilesTest, OrderStaysSortedByKeyThroughRandomRegistrationsAndCloses) {
    std::vector<FileHandle> files;
    for (int i = 0; i < 40; ++i) files.push_back(makeFile("n" + std::to_string(i), 10));
    // A fixed seed makes the 300 steps repeatable; 40 files against a full table force evictions
    // alongside explicit closes.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const FileHandle& file = files[random() % files.size()];
        if (random() % 3 == 0) {
            closeOpenFileOf(file);
        } else {
            fakeNow = kTestNow + static_cast<uint32_t>(random() % 20);
            readAt(file, 0, 1);
        }
        ASSERT_LE(openFileTable.count, kOpenFileRecords);
        uint32_t inUse = 0;
        // A key of 0 marks a free slot, so the slots in use must match count.
        for (const OpenFileRecord& record : openFileTable.records) inUse += record.key != 0;
        ASSERT_EQ(inUse, openFileTable.count);
        for (uint32_t i = 1; i < openFileTable.count; ++i)
            ASSERT_LT(openFileTable.order[i - 1]->key, openFileTable.order[i]->key);
        for (const FileHandle& each : files) ASSERT_EQ(flagged(each), recordFor(each) != nullptr);
    }
}

// Writes follow the same 8192 rule as reads. The cached size grows to 3 × 8192 = 24576, and both
// times take the clock of the last growing write, kTestNow + 7.
TEST_F(OpenFilesTest, WritesKeepTheCachedSizeAndTimesCurrent) {
    const FileHandle file = makeFile("grow", 0);
    const std::vector<uint8_t> piece(8192, 0x5A);
    EXPECT_EQ(writeAt(file, 0, piece), 8192);
    EXPECT_EQ(recordFor(file)->descriptor, -1);
    fakeNow += 7;
    EXPECT_EQ(writeAt(file, 8192, piece), 8192);
    const int descriptor = recordFor(file)->descriptor;
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(writeAt(file, 16384, piece), 8192);
    EXPECT_EQ(recordFor(file)->descriptor, descriptor);

    platform::StatRecord cached;
    copyOpenFileStatus(findOpenFile(file), &cached);
    EXPECT_EQ(cached.size, 24576u);
    EXPECT_EQ(cached.modifyTime, kTestNow + 7);
    EXPECT_EQ(cached.accessTime, kTestNow + 7);
    EXPECT_EQ(fs::file_size(exportDir_ / "grow"), 24576u);
    // A write inside the file leaves the size alone.
    EXPECT_EQ(writeAt(file, 0, {1, 2, 3}), 3);
    copyOpenFileStatus(findOpenFile(file), &cached);
    EXPECT_EQ(cached.size, 24576u);
}

// Without write permission the read-write persistent open fails, so reads past 8192 keep falling
// back to temporary descriptors and still succeed.
TEST_F(OpenFilesTest, ReadOnlyFileReadsTheTemporaryWayAndRefusesWritesWithErrnoZero) {
    const FileHandle file = makeFile("locked", 20000);
    fs::permissions(exportDir_ / "locked",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Beyond 8192 the persistent open (read-write) fails on every request.
    EXPECT_EQ(readAt(file, 8192, 100), 100);
    EXPECT_EQ(recordFor(file)->descriptor, -1);
    EXPECT_EQ(readAt(file, 8292, 100), 100);
    EXPECT_EQ(recordFor(file)->descriptor, -1);

    // errno is preset to EACCES to show that the refused write overwrites it with 0, which
    // statusFromErrno maps to NFSERR_PERM.
    errno = EACCES;
    EXPECT_EQ(writeAt(file, 8192, {1}), -1);
    EXPECT_EQ(errno, 0);  // the caller answers NFSERR_PERM
    EXPECT_EQ(statusFromErrno(errno), NFSERR_PERM);
}

TEST_F(OpenFilesTest, FailedMoveOfThePersistentDescriptorMovesNoData) {
    const FileHandle file = makeFile("far", 20000);
    readAt(file, 8192, 10);
    ASSERT_GE(recordFor(file)->descriptor, 0);
    const uint32_t position = findOpenFile(file);
    // 0x80000000 is one past the largest signed 32-bit value. The seek is refused, and the read
    // that follows fails with EINVAL instead of reading at the old position.
    EXPECT_EQ(seekOpenFile(position, 0x80000000u), -1);
    uint8_t byte = 0;
    EXPECT_EQ(readCache(file, position, &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(OpenFilesTest, NamespaceReleaseClosesTheRecordFirst) {
    const FileHandle file = makeFile("doomed", 20000);
    readAt(file, 8192, 10);
    const int descriptor = recordFor(file)->descriptor;
    ASSERT_GE(descriptor, 0);
    // Releasing the handle's key word in the namespace triggers the hook, which removes the record
    // and closes its descriptor.
    releaseWord(file.words[0]);
    EXPECT_EQ(openFileTable.count, 0u);
    EXPECT_FALSE(descriptorOpen(descriptor));
}

}  // namespace
