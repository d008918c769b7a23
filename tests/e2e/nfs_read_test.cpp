// Walking, listing and reading exported trees through the real server: LOOKUP, READDIR,
// READLINK, GETATTR, STATFS and READ, with the attribute rules of the export options and the
// error statuses a client can provoke.
#include <algorithm>
#include <map>
#include <set>

#include "nfs_export_fixture.h"

namespace {

constexpr uint32_t NFSERR_PERM = 1;
constexpr uint32_t NFSERR_NOENT = 2;
constexpr uint32_t NFSERR_ACCES = 13;
constexpr uint32_t NFSERR_NOTDIR = 20;
constexpr uint32_t NFSERR_ISDIR = 21;
constexpr uint32_t NFSERR_STALE = 70;
constexpr uint32_t NFREG = 1;
constexpr uint32_t NFDIR = 2;

class NfsReadTest : public NfsExportTest {
protected:
    // Walks the directory and everything below it, listing each directory in pieces of
    // `count` bytes, and checks each listing against the disk and each entry against LOOKUP.
    // Returns the number of directories walked.
    int walk(const Handle& dir, const std::string& relative, uint32_t parentFileid,
             uint32_t count) {
        uint32_t status = 0;
        std::vector<DirEntry> entries = nfs_->readdirAll(dir, count, &status);
        EXPECT_EQ(status, NFS_OK_STATUS) << relative;
        EXPECT_GE(entries.size(), 2u);
        if (entries.size() < 2) return 1;

        std::set<std::string> listed;
        for (const DirEntry& entry : entries)
            EXPECT_TRUE(listed.insert(entry.name).second) << "listed twice: " << entry.name;
        std::set<std::string> onDisk = {".", ".."};
        for (const auto& item : fs::directory_iterator(hostPath(relative)))
            onDisk.insert(item.path().filename().string());
        EXPECT_EQ(listed, onDisk) << relative;

        const uint32_t ownFileid = handleWord(dir, 0);
        EXPECT_EQ(entries[0].name, ".");
        EXPECT_EQ(entries[0].fileid, ownFileid);
        EXPECT_EQ(entries[1].name, "..");
        EXPECT_EQ(entries[1].fileid, parentFileid);
        EXPECT_EQ(entries.back().cookie, kLastCookie);

        int directories = 1;
        bool filesBegun = false;
        for (size_t i = 2; i < entries.size(); ++i) {
            const DirEntry& entry = entries[i];
            Reply found = nfs_->lookup(dir, entry.name);
            EXPECT_EQ(found.status, NFS_OK_STATUS) << entry.name;
            EXPECT_EQ(found.attributes.fileid, entry.fileid) << entry.name;
            EXPECT_EQ(handleWord(found.handle, 0), entry.fileid) << entry.name;
            const std::string child = relative + "/" + entry.name;
            if (fs::is_directory(hostPath(child))) {
                EXPECT_FALSE(filesBegun) << "subdirectories are listed before files";
                EXPECT_EQ(found.attributes.type, NFDIR);
                directories += walk(found.handle, child, ownFileid, count);
            } else {
                filesBegun = true;
                EXPECT_EQ(found.attributes.type, NFREG);
                EXPECT_EQ(found.attributes.size, fs::file_size(hostPath(child)));
            }
        }
        return directories;
    }

    Handle root_{};
};

TEST_F(NfsReadTest, WalksAndListsATreeInSmallPiecesWithoutLossOrDuplicate) {
    serve({{"data", ""}});
    for (int d = 0; d < 6; ++d) {
        const std::string dir = "data/dir" + std::to_string(d);
        server_.makeDir(dir + "/deeper/deepest");
        for (int f = 0; f < 25; ++f) server_.writeFile(dir + "/f" + std::to_string(f), "x");
        server_.writeFile(dir + "/deeper/deepest/leaf.txt", "leaf");
    }
    for (int f = 0; f < 150; ++f)
        server_.writeFile("data/file" + std::to_string(f) + ".dat", std::string(f, 'a'));
    server_.makeDir("data/empty");
    root_ = mount("data");

    // 60 bytes hold two or three entries: listings come in many pieces.
    EXPECT_EQ(walk(root_, "data", handleWord(root_, 0), 60), 1 + 1 + 6 * 3);

    // A piece never goes over the count, except for a first entry alone.
    Reply piece = nfs_->readdir(root_, 0, 100);
    ASSERT_EQ(piece.status, NFS_OK_STATUS);
    uint32_t used = 0;
    for (const DirEntry& entry : piece.entries) used += entry.name.size() + 17;
    EXPECT_LE(used, 100u);
    EXPECT_FALSE(piece.eof);
}

TEST_F(NfsReadTest, ListingPiecesFollowTheCountAndCookieRules) {
    serve({{"data", ""}});
    server_.makeDir("data/empty");
    server_.makeDir("data/three");
    server_.writeFile("data/three/abc", "");
    server_.makeDir("data/many");
    for (int i = 0; i < 600; ++i) server_.writeFile("data/many/n" + std::to_string(i), "");
    server_.writeFile("data/plain", "text");
    root_ = mount("data");

    // Count 0: "." alone, and its cookie continues with "..".
    const Handle three = lookupOk(root_, "three");
    Reply first = nfs_->readdir(three, 0, 0);
    ASSERT_EQ(first.status, NFS_OK_STATUS);
    ASSERT_EQ(first.entries.size(), 1u);
    EXPECT_EQ(first.entries[0].name, ".");
    EXPECT_FALSE(first.eof);
    Reply second = nfs_->readdir(three, first.entries[0].cookie, 0);
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].name, "..");
    // The last entry alone over the count still ends the listing.
    Reply last = nfs_->readdir(three, second.entries[0].cookie, 0);
    ASSERT_EQ(last.entries.size(), 1u);
    EXPECT_EQ(last.entries[0].name, "abc");
    EXPECT_EQ(last.entries[0].cookie, kLastCookie);
    EXPECT_TRUE(last.eof);

    // Entries count name length + 17: ".", ".." and "abc" need 18 + 19 + 20 = 57 bytes.
    Reply short56 = nfs_->readdir(three, 0, 56);
    EXPECT_EQ(short56.entries.size(), 2u);
    EXPECT_FALSE(short56.eof);
    Reply exact57 = nfs_->readdir(three, 0, 57);
    EXPECT_EQ(exact57.entries.size(), 3u);
    EXPECT_TRUE(exact57.eof);

    Reply empty = nfs_->readdir(lookupOk(root_, "empty"), 0, 8192);
    ASSERT_EQ(empty.entries.size(), 2u);
    EXPECT_EQ(empty.entries[1].cookie, kLastCookie);
    EXPECT_TRUE(empty.eof);

    // A piece holds at most 512 entries, whatever the count.
    const Handle many = lookupOk(root_, "many");
    Reply big = nfs_->readdir(many, 0, 1000000);
    ASSERT_EQ(big.status, NFS_OK_STATUS);
    EXPECT_EQ(big.entries.size(), 512u);
    EXPECT_FALSE(big.eof);
    Reply rest = nfs_->readdir(many, big.entries.back().cookie, 1000000);
    EXPECT_EQ(rest.entries.size(), 602u - 512u);
    EXPECT_TRUE(rest.eof);

    EXPECT_EQ(nfs_->readdir(many, kLastCookie, 8192).status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->readdir(many, 0x08000000, 8192).status, NFSERR_NOENT);
    // Entry 5000 of this directory: it holds 600.
    const uint32_t manyIndex = (handleWord(many, 0) >> 14) & 0x1FFF;
    EXPECT_EQ(nfs_->readdir(many, (manyIndex << 14) | 5000, 8192).status, NFSERR_NOENT);
    const Handle plain = lookupOk(root_, "plain");
    EXPECT_EQ(nfs_->readdir(plain, 0, 8192).status, NFSERR_NOTDIR);
    EXPECT_EQ(nfs_->readdir(plain, 16382, 8192).status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->readdir(staleCopy(three), 0, 8192).status, NFSERR_STALE);

    // A name that went from the disk leaves the listing when it starts again.
    fs::remove(hostPath("data/three/abc"));
    std::vector<DirEntry> again = nfs_->readdirAll(three, 8192);
    EXPECT_EQ(again.size(), 2u);
}

TEST_F(NfsReadTest, CaseOptionsRewriteListedNames) {
    serve({{"upper", "uc"}, {"lower", "lc"}});
    server_.writeFile("upper/readme.txt", "r");
    server_.writeFile("lower/MixedCase.TXT", "m");
    // Long names fill the area that holds rewritten names before the entry table is full.
    for (int i = 0; i < 50; ++i)
        server_.writeFile("upper/" + std::string(237, 'a') + std::to_string(100 + i), "");

    const Handle upper = mount("upper");
    std::vector<DirEntry> upperList = nfs_->readdirAll(upper, 1000000);
    EXPECT_EQ(upperList.size(), 53u);
    std::set<std::string> names;
    for (const DirEntry& entry : upperList) names.insert(entry.name);
    EXPECT_EQ(names.size(), 53u);
    EXPECT_TRUE(names.count("README.TXT"));
    EXPECT_TRUE(names.count(std::string(237, 'A') + "149"));
    Reply firstPiece = nfs_->readdir(upper, 0, 1000000);
    EXPECT_LT(firstPiece.entries.size(), 53u);
    EXPECT_FALSE(firstPiece.eof);

    Reply byListedName = nfs_->lookup(upper, "README.TXT");
    Reply byStoredName = nfs_->lookup(upper, "readme.txt");
    ASSERT_EQ(byListedName.status, NFS_OK_STATUS);
    ASSERT_EQ(byStoredName.status, NFS_OK_STATUS);
    EXPECT_EQ(byListedName.attributes.fileid, byStoredName.attributes.fileid);

    const Handle lower = mount("lower");
    std::vector<DirEntry> lowerList = nfs_->readdirAll(lower, 8192);
    ASSERT_EQ(lowerList.size(), 3u);
    EXPECT_EQ(lowerList[2].name, "mixedcase.txt");
}

TEST_F(NfsReadTest, LookupResolvesNamesAndRefusesWhatLeavesTheDirectory) {
    serve({{"data", ""}});
    server_.makeDir("data/sub/inner");
    server_.writeFile("data/sub/file", "content");
    root_ = mount("data");

    EXPECT_EQ(lookupOk(root_, "."), root_);
    EXPECT_EQ(lookupOk(root_, ".."), root_);
    const Handle sub = lookupOk(root_, "sub");
    EXPECT_EQ(lookupOk(sub, ".."), root_);
    EXPECT_EQ(lookupOk(sub, "."), sub);

    // New handles carry the export's option bytes and the server's start time.
    const Handle file = lookupOk(sub, "file");
    EXPECT_TRUE(std::equal(file.begin() + 12, file.begin() + 24, root_.begin() + 12));
    EXPECT_NE(handleWord(file, 7), 1u);
    EXPECT_EQ(handleWord(file, 7), handleWord(sub, 7));

    for (const char* name : {"..\\sub", "sub/file", "", "\\"})
        EXPECT_EQ(nfs_->lookup(root_, name).status, NFSERR_ACCES) << name;
    EXPECT_EQ(nfs_->lookup(root_, "missing").status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->lookup(file, "x").status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->lookup(staleCopy(sub), "file").status, NFSERR_NOENT);
    // The refused names added nothing to the listing.
    EXPECT_EQ(nfs_->readdirAll(root_, 8192).size(), 3u);

    EXPECT_EQ(nfs_->readlink(file).status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->readlink(sub).status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->readlink(staleCopy(file)).status, NFSERR_STALE);
}

TEST_F(NfsReadTest, ObjectsGoneFromDiskAnswerNoEntryAndTheirHandlesGoStale) {
    serve({{"data", ""}});
    server_.makeDir("data/sub");
    server_.writeFile("data/sub/file", "content");
    server_.writeFile("data/other", "x");
    root_ = mount("data");
    const Handle sub = lookupOk(root_, "sub");
    const Handle file = lookupOk(sub, "file");
    const Handle other = lookupOk(root_, "other");

    fs::remove(hostPath("data/other"));
    EXPECT_EQ(nfs_->lookup(root_, "other").status, NFSERR_NOENT);  // found in the tree, gone
    EXPECT_EQ(nfs_->lookup(root_, "other").status, NFSERR_NOENT);  // and now not on disk
    EXPECT_EQ(nfs_->getattr(other).status, NFSERR_STALE);

    fs::remove_all(hostPath("data/sub"));
    EXPECT_EQ(nfs_->getattr(sub).status, NFSERR_NOENT);
    // The directory left the tree with everything below it.
    EXPECT_EQ(nfs_->getattr(sub).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->getattr(file).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->read(file, 0, 10).status, NFSERR_STALE);

    // A directory made again under the same name is reachable with a new handle.
    server_.makeDir("data/sub");
    EXPECT_EQ(nfs_->lookup(root_, "sub").status, NFS_OK_STATUS);
}

TEST_F(NfsReadTest, AttributesFollowTheExportOptions) {
    serve({{"masked", "uid=500,gid=600,umask=022,dmask=077"}, {"plain", "umask=027"}});
    server_.writeFile("masked/file", std::string(1000, 'x'));
    server_.writeFile("masked/empty", "");
    server_.writeFile("masked/locked", "l");
    fs::permissions(hostPath("masked/locked"), fs::perms::owner_read | fs::perms::group_read);
    server_.makeDir("masked/dir");
    server_.makeDir("plain/dir");
    setHostTimes("masked/file", 1000000000, 1100000000);
    const Handle masked = mount("masked");

    const uint32_t before = platform::currentTime();
    const Handle file = lookupOk(masked, "file");
    Reply attributes = nfs_->getattr(file);
    const uint32_t after = platform::currentTime();
    ASSERT_EQ(attributes.status, NFS_OK_STATUS);
    const Attributes& a = attributes.attributes;
    EXPECT_EQ(a.type, NFREG);
    EXPECT_EQ(a.mode, 0100755u);  // 0111 added to every object, then the mask removed
    EXPECT_EQ(a.uid, 500u);
    EXPECT_EQ(a.gid, 600u);
    EXPECT_EQ(a.nlink, 1u);
    EXPECT_EQ(a.size, 1000u);
    EXPECT_EQ(a.blocksize, 512u);
    EXPECT_EQ(a.blocks, 1000u / 512 + 1);
    EXPECT_EQ(a.rdev, 1u);
    EXPECT_EQ(a.fsid, 1u);
    EXPECT_EQ(a.fileid, handleWord(file, 0));
    EXPECT_EQ(a.atime, 1000000000u);
    EXPECT_EQ(a.mtime, 1100000000u);
    EXPECT_GE(a.ctime, before);  // the server's time, not the file's
    EXPECT_LE(a.ctime, after);

    Reply empty = nfs_->getattr(lookupOk(masked, "empty"));
    EXPECT_EQ(empty.attributes.blocks, 1u);
    Reply locked = nfs_->getattr(lookupOk(masked, "locked"));
    EXPECT_EQ(locked.attributes.mode, 0100555u);

    const uint32_t dirBefore = platform::currentTime();
    Reply dir = nfs_->getattr(lookupOk(masked, "dir"));
    const uint32_t dirAfter = platform::currentTime();
    EXPECT_EQ(dir.attributes.type, NFDIR);
    EXPECT_EQ(dir.attributes.mode, 040700u);
    EXPECT_EQ(dir.attributes.size, 8192u);
    // A directory reports the moment of the call as all three times.
    EXPECT_EQ(dir.attributes.atime, dir.attributes.ctime);
    EXPECT_EQ(dir.attributes.mtime, dir.attributes.ctime);
    EXPECT_GE(dir.attributes.ctime, dirBefore);
    EXPECT_LE(dir.attributes.ctime, dirAfter);
    Reply rootAttributes = nfs_->getattr(masked);
    EXPECT_EQ(rootAttributes.attributes.fileid, handleWord(masked, 0));

    // Without dmask, directories use the file mask.
    Reply plainDir = nfs_->getattr(lookupOk(mount("plain"), "dir"));
    EXPECT_EQ(plainDir.attributes.mode, 040750u);
    EXPECT_EQ(plainDir.attributes.uid, 0u);
}

TEST_F(NfsReadTest, StatfsReportsTheVolumeInHalfKilobyteBlocks) {
    serve({{"data", ""}});
    const Handle root = mount("data");
    Reply reply = nfs_->statfs(root);
    ASSERT_EQ(reply.status, NFS_OK_STATUS);
    EXPECT_EQ(reply.statfs[0], 8192u);
    EXPECT_EQ(reply.statfs[1], 512u);
    // A rooted export path names a directory of the host's one tree: the volume asked is "\".
    const fs::space_info volume = fs::space("/");
    EXPECT_EQ(reply.statfs[2], std::min<uint64_t>(volume.capacity / 512 + 1, 0xffffffff));
    EXPECT_GT(reply.statfs[3], 0u);
    EXPECT_LE(reply.statfs[3], reply.statfs[2]);
    EXPECT_EQ(reply.statfs[4], reply.statfs[3]);
    server_.makeDir("data/sub");
    EXPECT_EQ(nfs_->statfs(staleCopy(lookupOk(root, "sub"))).status, NFSERR_NOENT);
}

TEST_F(NfsReadTest, ReadsAFileInPiecesMatchingTheDisk) {
    serve({{"data", ""}});
    const std::vector<uint8_t> content = randomBytes(300 * 1024 + 123, 42);
    writeHostFile("data/big.bin", content);
    server_.makeDir("data/dir");
    root_ = mount("data");
    const Handle big = lookupOk(root_, "big.bin");

    std::vector<uint8_t> received;
    for (uint32_t offset = 0;; offset += 8192) {
        Reply piece = nfs_->read(big, offset, 8192);
        ASSERT_EQ(piece.status, NFS_OK_STATUS) << offset;
        EXPECT_EQ(piece.attributes.size, content.size());
        received.insert(received.end(), piece.data.begin(), piece.data.end());
        if (piece.data.size() < 8192) break;
    }
    EXPECT_EQ(received.size(), content.size());
    EXPECT_EQ(checksum(received), checksum(readHostFile("data/big.bin")));

    // Out of order, beyond the end, empty and over-long requests.
    Reply middle = nfs_->read(big, 100000, 5000);
    ASSERT_EQ(middle.data.size(), 5000u);
    EXPECT_TRUE(std::equal(middle.data.begin(), middle.data.end(), content.begin() + 100000));
    EXPECT_EQ(nfs_->read(big, content.size() + 10, 100).data.size(), 0u);
    Reply none = nfs_->read(big, 0, 0);
    EXPECT_EQ(none.status, NFS_OK_STATUS);
    EXPECT_EQ(none.data.size(), 0u);
    Reply longRequest = nfs_->read(big, 8192, 20000);
    ASSERT_EQ(longRequest.status, NFS_OK_STATUS);
    EXPECT_EQ(longRequest.data.size(), 8192u);
    EXPECT_TRUE(
        std::equal(longRequest.data.begin(), longRequest.data.end(), content.begin() + 8192));

    EXPECT_EQ(nfs_->read(lookupOk(root_, "dir"), 0, 10).status, NFSERR_ISDIR);
    EXPECT_EQ(nfs_->read(root_, 0, 10).status, NFSERR_ISDIR);
    EXPECT_EQ(nfs_->read(staleCopy(big), 0, 10).status, NFSERR_STALE);
}

TEST_F(NfsReadTest, AttributesOfAFileInUseComeFromItsRecord) {
    serve({{"data", ""}});
    writeHostFile("data/log", std::vector<uint8_t>(1000, 'a'));
    root_ = mount("data");
    const Handle log = lookupOk(root_, "log");
    Reply read = nfs_->read(log, 0, 100);
    ASSERT_EQ(read.status, NFS_OK_STATUS);

    // Grown on disk meanwhile: GETATTR and LOOKUP show the size the record holds.
    writeHostFile("data/log", std::vector<uint8_t>(3000, 'b'));
    EXPECT_EQ(nfs_->getattr(log).attributes.size, 1000u);
    EXPECT_EQ(nfs_->lookup(root_, "log").attributes.size, 1000u);
    EXPECT_EQ(nfs_->getattr(log).attributes.atime, read.attributes.atime);
    // A read that reaches the cached end drops the record; the next status comes from disk.
    EXPECT_EQ(nfs_->read(log, 900, 100).data.size(), 100u);
    EXPECT_EQ(nfs_->getattr(log).attributes.size, 3000u);
}

TEST_F(NfsReadTest, PermissionMasksRefuseReadersAndListers) {
    serve({{"private", "uid=500,gid=600,umask=004,dmask=005"}});
    server_.writeFile("private/secret", "s");
    server_.makeDir("private/inner");
    const Handle root = mount("private");
    const Handle secret = lookupOk(root, "secret");
    const Handle inner = lookupOk(root, "inner");

    nfs_->useAuthUnix("stranger", 1000, 1000);
    EXPECT_EQ(nfs_->read(secret, 0, 10).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->readdir(inner, 0, 8192).status, NFSERR_PERM);
    // Refused before the handle is looked at.
    EXPECT_EQ(nfs_->readdir(staleCopy(inner), 0, 8192).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->getattr(secret).status, NFS_OK_STATUS);

    nfs_->useAuthUnix("member", 1000, 1000, {7, 600});
    EXPECT_EQ(nfs_->read(secret, 0, 10).status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->readdir(inner, 0, 8192).status, NFS_OK_STATUS);
    nfs_->useAuthUnix("owner", 500, 1);
    EXPECT_EQ(nfs_->read(secret, 0, 10).status, NFS_OK_STATUS);
    // The superuser is mapped to the anonymous uid 65535, a stranger here.
    nfs_->useAuthUnix("root", 0, 0);
    EXPECT_EQ(nfs_->read(secret, 0, 10).status, NFSERR_PERM);
    nfs_->useAuthNull();
    EXPECT_EQ(nfs_->read(secret, 0, 10).status, NFSERR_PERM);
}

TEST_F(NfsReadTest, RepeatedReadAnswersFromThePreviousResult) {
    serve({{"data", ""}});
    server_.writeFile("data/a", "first content of a");
    server_.writeFile("data/b", "content of b......");
    root_ = mount("data");
    const Handle a = lookupOk(root_, "a");
    const Handle b = lookupOk(root_, "b");

    Reply original = nfs_->read(a, 0, 5);
    ASSERT_EQ(original.status, NFS_OK_STATUS);
    server_.writeFile("data/a", "FIRST CONTENT OF A");
    // The identical next request is a retransmission: the previous result, file untouched.
    Reply repeated = nfs_->read(a, 0, 5);
    EXPECT_EQ(std::string(repeated.data.begin(), repeated.data.end()), "first");
    // Another file with the same offset and count is read.
    Reply other = nfs_->read(b, 0, 5);
    EXPECT_EQ(std::string(other.data.begin(), other.data.end()), "conte");
    // A READ in between another procedure is read afresh.
    nfs_->read(a, 0, 5);
    nfs_->getattr(a);
    Reply fresh = nfs_->read(a, 0, 5);
    EXPECT_EQ(std::string(fresh.data.begin(), fresh.data.end()), "FIRST");
}

TEST_F(NfsReadTest, RefusedReadDoesNotReplaceTheRememberedResult) {
    serve({{"private", "uid=500,umask=004"}});
    server_.writeFile("private/a", "old text");
    const Handle a = lookupOk(mount("private"), "a");
    nfs_->useAuthUnix("owner", 500, 1);
    ASSERT_EQ(nfs_->read(a, 0, 3).status, NFS_OK_STATUS);
    server_.writeFile("private/a", "new text");
    nfs_->useAuthUnix("stranger", 1000, 1);
    EXPECT_EQ(nfs_->read(a, 0, 3).status, NFSERR_PERM);
    // The owner's retransmission still gets its own result, not the stranger's refusal.
    nfs_->useAuthUnix("owner", 500, 1);
    Reply repeated = nfs_->read(a, 0, 3);
    ASSERT_EQ(repeated.status, NFS_OK_STATUS);
    EXPECT_EQ(std::string(repeated.data.begin(), repeated.data.end()), "old");
}

}  // namespace
