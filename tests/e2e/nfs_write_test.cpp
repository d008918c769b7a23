// Changing files through the real server: WRITE and SETATTR, read-only exports and write
// permissions, and the answers to repeated WRITEs.
#include "nfs_export_fixture.h"

namespace {

constexpr uint32_t NFSERR_PERM = 1;
constexpr uint32_t NFSERR_NOENT = 2;
constexpr uint32_t NFSERR_ACCES = 13;
constexpr uint32_t NFSERR_ISDIR = 21;
constexpr uint32_t NFSERR_ROFS = 30;
constexpr uint32_t NFSERR_STALE = 70;

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

class NfsWriteTest : public NfsExportTest {
protected:
    bool hostWritable(const std::string& relative) {
        return (hostStatus(relative).mode & 0222) != 0;
    }
    std::string hostText(const std::string& relative) {
        std::vector<uint8_t> bytes = readHostFile(relative);
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(NfsWriteTest, WritesAFileInPiecesMatchingTheDisk) {
    serve({{"data", ""}});
    server_.writeFile("data/out.bin", "");
    const Handle root = mount("data");
    const Handle out = lookupOk(root, "out.bin");
    const std::vector<uint8_t> content = randomBytes(300 * 1024 + 77, 7);

    for (size_t offset = 0; offset < content.size(); offset += 8192) {
        const size_t length = std::min<size_t>(8192, content.size() - offset);
        std::vector<uint8_t> piece(content.begin() + offset, content.begin() + offset + length);
        Reply written = nfs_->write(out, static_cast<uint32_t>(offset), piece);
        ASSERT_EQ(written.status, NFS_OK_STATUS) << offset;
        EXPECT_EQ(written.attributes.size, offset + length);
        if (offset == 64 * 8192) {
            // While the file is in use, GETATTR shows the grown size and the write's times.
            Reply status = nfs_->getattr(out);
            EXPECT_EQ(status.attributes.size, offset + length);
            EXPECT_EQ(status.attributes.mtime, written.attributes.mtime);
            EXPECT_EQ(status.attributes.atime, written.attributes.mtime);
        }
    }
    EXPECT_EQ(checksum(readHostFile("data/out.bin")), checksum(content));

    std::vector<uint8_t> readBack;
    for (uint32_t offset = 0; offset < content.size(); offset += 8192) {
        Reply piece = nfs_->read(out, offset, 8192);
        ASSERT_EQ(piece.status, NFS_OK_STATUS);
        readBack.insert(readBack.end(), piece.data.begin(), piece.data.end());
    }
    EXPECT_EQ(checksum(readBack), checksum(content));

    // A write beyond the end leaves zero bytes before it.
    server_.writeFile("data/gap", "ab");
    Reply gap = nfs_->write(lookupOk(root, "gap"), 10, bytesOf("cd"));
    ASSERT_EQ(gap.status, NFS_OK_STATUS);
    EXPECT_EQ(gap.attributes.size, 12u);
    EXPECT_EQ(hostText("data/gap"), std::string("ab\0\0\0\0\0\0\0\0cd", 12));

    EXPECT_EQ(nfs_->write(root, 0, bytesOf("x")).status, NFSERR_ISDIR);
    EXPECT_EQ(nfs_->write(staleCopy(out), 0, bytesOf("x")).status, NFSERR_STALE);
}

TEST_F(NfsWriteTest, SetattrAppliesModeSizeAndTimesInOrder) {
    serve({{"data", ""}});
    server_.writeFile("data/f", "0123456789");
    writeHostFile("data/big", randomBytes(20000, 3));
    const Handle root = mount("data");
    const Handle f = lookupOk(root, "f");

    Reply unchanged = nfs_->setattr(f, {});
    ASSERT_EQ(unchanged.status, NFS_OK_STATUS);
    EXPECT_EQ(unchanged.attributes.size, 10u);

    // Only the owner-write bit counts: without it the file becomes read-only.
    Reply locked = nfs_->setattr(f, {.mode = 0444});
    ASSERT_EQ(locked.status, NFS_OK_STATUS);
    EXPECT_EQ(locked.attributes.mode, 0100555u);
    EXPECT_FALSE(hostWritable("data/f"));
    EXPECT_EQ(nfs_->write(f, 0, bytesOf("x")).status, NFSERR_PERM);
    // The size of a read-only file still changes; the file stays read-only.
    Reply shortened = nfs_->setattr(f, {.size = 4});
    ASSERT_EQ(shortened.status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("data/f"), "0123");
    EXPECT_FALSE(hostWritable("data/f"));
    // Setting the times of a read-only file needs write access...
    EXPECT_EQ(nfs_->setattr(f, {.mtime = 1200000000}).status, NFSERR_ACCES);
    // ...which the mode, applied first, gives in the same call.
    Reply reopened = nfs_->setattr(f, {.mode = 0644, .mtime = 1200000000});
    ASSERT_EQ(reopened.status, NFS_OK_STATUS);
    EXPECT_TRUE(hostWritable("data/f"));
    EXPECT_EQ(reopened.attributes.mtime, 1200000000u);
    EXPECT_EQ(reopened.attributes.mode, 0100777u);

    EXPECT_EQ(nfs_->setattr(f, {.size = 0}).attributes.size, 0u);
    ASSERT_EQ(nfs_->write(f, 0, bytesOf("abc")).status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->setattr(f, {.size = 23}).attributes.size, 23u);
    EXPECT_EQ(hostText("data/f"), "abc" + std::string(20, '\0'));
    EXPECT_EQ(nfs_->setattr(f, {.size = 23}).status, NFS_OK_STATUS);
    EXPECT_EQ(readHostFile("data/f").size(), 23u);

    // A time given as -1 keeps the file's own.
    setHostTimes("data/f", 1000000000, 1100000000);
    Reply timed = nfs_->setattr(f, {.mtime = 1300000000});
    ASSERT_EQ(timed.status, NFS_OK_STATUS);
    EXPECT_EQ(timed.attributes.atime, 1000000000u);
    EXPECT_EQ(timed.attributes.mtime, 1300000000u);
    EXPECT_EQ(hostStatus("data/f").accessTime, 1000000000u);

    // Owner and group never change; the export's are reported.
    Reply owner = nfs_->setattr(f, {.uid = 1234, .gid = 99});
    ASSERT_EQ(owner.status, NFS_OK_STATUS);
    EXPECT_EQ(owner.attributes.uid, 0u);
    EXPECT_EQ(owner.attributes.gid, 0u);

    // A read-only file beyond 8192: reads go on, writes are refused on every request.
    const Handle big = lookupOk(root, "big");
    ASSERT_EQ(nfs_->setattr(big, {.mode = 0400}).status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->read(big, 10000, 100).data.size(), 100u);
    EXPECT_EQ(nfs_->write(big, 10000, bytesOf("x")).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->write(big, 12000, bytesOf("y")).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->read(big, 12000, 100).data.size(), 100u);

    // Gone from disk: WRITE cannot register it, SETATTR answers NOENT and releases it.
    fs::remove(hostPath("data/f"));
    EXPECT_EQ(nfs_->write(f, 0, bytesOf("z")).status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->setattr(f, {.size = 1}).status, NFSERR_NOENT);
    EXPECT_EQ(nfs_->setattr(f, {.size = 1}).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->getattr(f).status, NFSERR_STALE);
}

TEST_F(NfsWriteTest, ReadOnlyExportsAndWritePermissions) {
    serve({{"ro", "ro"},
           {"rouser", "ro,uid=500,umask=022"},
           {"group", "uid=500,gid=600,umask=002"},
           {"anon", "uid=500,umask=022,anon=500"}});
    for (const char* dir : {"ro", "rouser", "group", "anon"})
        server_.writeFile(std::string(dir) + "/f", "original");
    const Handle ro = lookupOk(mount("ro"), "f");
    const Handle rouser = lookupOk(mount("rouser"), "f");
    const Handle group = lookupOk(mount("group"), "f");
    const Handle anon = lookupOk(mount("anon"), "f");

    EXPECT_EQ(nfs_->write(ro, 0, bytesOf("x")).status, NFSERR_ROFS);
    EXPECT_EQ(nfs_->setattr(ro, {.size = 0}).status, NFSERR_ROFS);
    EXPECT_EQ(nfs_->read(ro, 0, 8).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("ro/f"), "original");

    nfs_->useAuthUnix("stranger", 1000, 1);
    // WRITE tests the permission first, SETATTR the read-only export.
    EXPECT_EQ(nfs_->write(rouser, 0, bytesOf("x")).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->setattr(rouser, {.size = 0}).status, NFSERR_ROFS);

    EXPECT_EQ(nfs_->write(group, 0, bytesOf("s")).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->setattr(group, {.size = 0}).status, NFSERR_ACCES);
    nfs_->useAuthUnix("member", 1000, 600);
    EXPECT_EQ(nfs_->write(group, 0, bytesOf("m")).status, NFS_OK_STATUS);
    nfs_->useAuthUnix("supplementary", 1000, 1, {5, 600});
    EXPECT_EQ(nfs_->write(group, 1, bytesOf("g")).status, NFS_OK_STATUS);
    nfs_->useAuthUnix("owner", 500, 1);
    EXPECT_EQ(nfs_->setattr(group, {.size = 3}).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("group/f"), "mgi");

    // The superuser is the anonymous uid: 65535 by default, the owner where anon=500.
    nfs_->useAuthUnix("root", 0, 0);
    EXPECT_EQ(nfs_->write(group, 0, bytesOf("r")).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->write(anon, 0, bytesOf("r")).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("anon/f"), "rriginal");
}

TEST_F(NfsWriteTest, RepeatedWriteIsAnsweredWithoutWritingAgain) {
    serve({{"data", ""}, {"group", "uid=500,gid=600,umask=002"}});
    server_.writeFile("data/w", "........");
    server_.writeFile("group/w", "........");
    const Handle w = lookupOk(mount("data"), "w");

    ASSERT_EQ(nfs_->write(w, 0, bytesOf("AAAA")).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("data/w"), "AAAA....");
    server_.writeFile("data/w", "ZZZZ....");
    // The identical next request is a retransmission: answered, not written.
    EXPECT_EQ(nfs_->write(w, 0, bytesOf("AAAA")).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("data/w"), "ZZZZ....");
    // Same place and length, other bytes: written.
    EXPECT_EQ(nfs_->write(w, 0, bytesOf("BBBB")).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("data/w"), "BBBB....");
    // With another procedure in between, the same WRITE is written again.
    server_.writeFile("data/w", "YYYY....");
    nfs_->getattr(w);
    EXPECT_EQ(nfs_->write(w, 0, bytesOf("BBBB")).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("data/w"), "BBBB....");

    // A refused WRITE's retransmission gets the same refusal, without any test.
    const Handle g = lookupOk(mount("group"), "w");
    nfs_->useAuthUnix("stranger", 1000, 1);
    EXPECT_EQ(nfs_->write(g, 0, bytesOf("S")).status, NFSERR_PERM);
    nfs_->useAuthUnix("member", 1000, 600);
    EXPECT_EQ(nfs_->write(g, 0, bytesOf("S")).status, NFSERR_PERM);
    EXPECT_EQ(nfs_->write(g, 0, bytesOf("M")).status, NFS_OK_STATUS);
    EXPECT_EQ(hostText("group/w"), "M.......");
}

}  // namespace
