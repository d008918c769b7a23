// The per-call context: option words and credential mapping, the permission tests, the
// attribute conversion and the errno mapping, each as a table of cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "nfs/call_context.h"
#include "rpc/server_state.h"

namespace {

// A fixed clock value, so the change time in the attributes can be compared exactly.
constexpr uint32_t kNow = 0x61000000;
uint32_t fixedClock() {
    return kNow;
}

// Export options as handleWith packs them into a handle; the defaults give owner 500, group 600
// and no masks.
struct HandleOptions {
    uint16_t anonymousUid = 65535;
    bool readOnly = false;
    uint16_t ownerUid = 500;
    uint16_t ownerGid = 600;
    uint32_t fileMask = 0;
    uint32_t dirMask = 0;
    uint32_t caseField = 0;
};

FileHandle handleWith(const HandleOptions& options) {
    FileHandle handle{};
    handle.words[0] = 0x0800C005;
    // Bytes 12 and 13 hold the anonymous uid, low byte first, and byte 15 holds the read-only
    // flag. Word 4 holds the owner uid in its low half and the gid in its high half. Word 5 holds
    // the file mask, the case field from bit 14 and the directory mask from bit 16.
    uint8_t* bytes = handleBytes(&handle);
    bytes[12] = static_cast<uint8_t>(options.anonymousUid);
    bytes[13] = static_cast<uint8_t>(options.anonymousUid >> 8);
    bytes[15] = options.readOnly ? kExportReadOnlyFlag : 0;
    handle.words[4] = options.ownerUid | (uint32_t{options.ownerGid} << 16);
    handle.words[5] = options.fileMask | (options.caseField << 14) | (options.dirMask << 16);
    handle.words[7] = 12345;
    return handle;
}

// Builds an AUTH_UNIX credential named "client"; supplementary gids are copied in order and
// counted in gidCount.
AuthUnixCredential credentialOf(uint32_t uid, uint32_t gid, std::vector<uint32_t> gids = {}) {
    AuthUnixCredential credential{};
    std::strcpy(credential.machineName, "client");
    credential.uid = uid;
    credential.gid = gid;
    credential.gidCount = static_cast<uint32_t>(gids.size());
    for (size_t i = 0; i < gids.size(); ++i) credential.gids[i] = gids[i];
    return credential;
}

class CallContextTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setClockSource(fixedClock); }
    // Restores the default clock and clears the global credential pointer, which points at a
    // credential local to a test that has ended.
    void TearDown() override {
        platform::setClockSource(nullptr);
        currentNfsCredential = nullptr;
    }

    void load(const HandleOptions& options, AuthUnixCredential* credential) {
        // The credential must be set before loadCallContext, which reads it while building
        // callContext.
        currentNfsCredential = credential;
        loadCallContext(handleWith(options));
    }
};

// Uid 0 is mapped to the handle's anonymous uid but keeps its gid and groups, unless the anonymous
// uid is itself 0. Any other uid stays. With no credential the call runs as the anonymous uid with
// gid 0, no groups, and readOnly taken from the handle alone.
TEST_F(CallContextTest, LoadsOptionWordsAndMapsTheSuperuser) {
    AuthUnixCredential root = credentialOf(0, 7, {8, 9});
    load({.anonymousUid = 65535}, &root);
    EXPECT_EQ(callContext.uid, 65535u);
    EXPECT_EQ(callContext.gid, 7u);  // the group of a mapped superuser stays
    ASSERT_EQ(callContext.groupCount, 2u);
    EXPECT_EQ(callContext.groups[1], 9u);

    load({.anonymousUid = 0}, &root);  // a client of the root= list keeps uid 0
    EXPECT_EQ(callContext.uid, 0u);

    AuthUnixCredential user = credentialOf(1001, 100);
    load({.anonymousUid = 4000,
          .readOnly = true,
          .ownerUid = 0xFFFE,
          .ownerGid = 0xFFFD,
          .fileMask = 0777,
          .dirMask = 0751,
          .caseField = 2},
         &user);
    EXPECT_EQ(callContext.uid, 1001u);
    EXPECT_TRUE(callContext.readOnly);
    EXPECT_EQ(callContext.ownerUid, 0xFFFEu);
    EXPECT_EQ(callContext.ownerGid, 0xFFFDu);
    EXPECT_EQ(callContext.fileMask, 0777u);
    EXPECT_EQ(callContext.dirMask, 0751u);
    EXPECT_EQ(callContext.caseMode, 2u);

    load({.anonymousUid = 4000}, nullptr);  // no AUTH_UNIX credential
    EXPECT_EQ(callContext.uid, 4000u);
    EXPECT_EQ(callContext.gid, 0u);
    EXPECT_EQ(callContext.groupCount, 0u);
    EXPECT_FALSE(callContext.readOnly);
}

struct PermissionCase {
    const char* what;
    uint32_t fileMask, dirMask, uid, gid;
    std::vector<uint32_t> groups;
    bool writeFile, readFile, writeDir, readDir;
};

// A set mask bit denies that permission. With dirMask 0 the directory tests use fileMask, so the
// 002 stranger loses both file and directory write. Under fileMask 0777 the owner and uid 0 still
// pass every file test. For directories, uid 0 is judged by the owner bits: 0222 refuses write,
// 0022 allows it. Uid 500 keeps write under 0200 but loses it under 0202. A group member is
// refused read under 0044, but allowed it under 0004 when the group comes from the supplementary
// list.
TEST_F(CallContextTest, PermissionTests) {
    // Owner is uid 500, group 600; the caller's uid is never the anonymous one (it is not 0).
    const std::vector<PermissionCase> cases = {
        {"mask 0: everyone", 0, 0, 1234, 1, {}, true, true, true, true},
        {"002 stranger", 002, 0, 1234, 1, {}, false, true, false, true},
        {"002 group by gid", 002, 0, 1234, 600, {}, true, true, true, true},
        {"002 group by supplementary", 002, 0, 1234, 1, {5, 600}, true, true, true, true},
        {"022 group member refused", 022, 0, 1234, 600, {}, false, true, false, true},
        {"777 owner passes files", 0777, 0, 500, 1, {}, true, true, true, true},
        {"777 superuser passes files", 0777, 0, 0, 1, {}, true, true, true, true},
        {"dir 222 superuser refused", 0, 0222, 0, 1, {}, true, true, false, true},
        {"dir 022 superuser allowed", 0, 022, 0, 1, {}, true, true, true, true},
        {"dir 200 owner refused, stranger allowed", 0, 0200, 500, 1, {}, true, true, true, true},
        {"dir 202 owner refused", 0, 0202, 500, 1, {}, true, true, false, true},
        {"dir 444 superuser refused", 0, 0444, 0, 1, {}, true, true, true, false},
        {"dir 404 owner refused", 0, 0404, 500, 1, {}, true, true, true, false},
        {"dir 044 group refused", 0, 0044, 1234, 600, {}, true, true, true, false},
        {"dir 004 group allowed", 0, 0004, 1234, 1, {600}, true, true, true, true},
    };
    for (const PermissionCase& c : cases) {
        AuthUnixCredential credential = credentialOf(c.uid, c.gid, c.groups);
        load({.anonymousUid = 0, .fileMask = c.fileMask, .dirMask = c.dirMask}, &credential);
        EXPECT_EQ(mayWriteFile(), c.writeFile) << c.what;
        EXPECT_EQ(mayReadFile(), c.readFile) << c.what;
        EXPECT_EQ(mayWriteDir(), c.writeDir) << c.what;
        EXPECT_EQ(mayReadDir(), c.readDir) << c.what;
    }
}

// Per case: the disk mode and size going in, and the NFS type, mode and block count expected out.
struct AttributeCase {
    const char* what;
    uint16_t statusMode;
    uint32_t fileMask, dirMask, size;
    ftype type;
    uint32_t mode, blocks;
};

// Mode is the type bits plus (disk bits | 0111) & ~mask, e.g. (0644 | 0111) & ~022 = 0755 and
// (0755 | 0111) & ~077 = 0700. A socket keeps no type bits and gets NFNON. Blocks is size / 512 +
// 1, e.g. 8192 gives 17 and 0xFFFFFFFF gives 0x7FFFFF + 1 = 0x800000.
TEST_F(CallContextTest, FillAttributes) {
    const std::vector<AttributeCase> cases = {
        {"file 644, mask 022", 0x8000 | 0644, 022, 0, 0, NFREG, 0x8000 | 0755, 1},
        {"dir, dirMask 0 uses fileMask", 0x4000 | 0777, 027, 0, 8192, NFDIR, 0x4000 | 0750, 17},
        {"dir 755, dirMask 077", 0x4000 | 0755, 022, 077, 8192, NFDIR, 0x4000 | 0700, 17},
        {"file ignores dirMask", 0x8000 | 0666, 0, 077, 512, NFREG, 0x8000 | 0777, 2},
        {"1024 bytes", 0x8000 | 0444, 0, 0, 1024, NFREG, 0x8000 | 0555, 3},
        {"char device", 0x2000 | 0600, 0, 0, 0, NFCHR, 0x2000 | 0711, 1},
        {"block device", 0x6000 | 0600, 0, 0, 0, NFBLK, 0x6000 | 0711, 1},
        {"fifo", 0x1000 | 0600, 0, 0, 0, NFFIFO, 0x1000 | 0711, 1},
        {"socket has no type", 0xC000 | 0600, 0, 0, 0, NFNON, 0711, 1},
        {"largest size", 0x8000 | 0600, 0, 0, 0xFFFFFFFF, NFREG, 0x8000 | 0711, 0x800000},
    };
    for (const AttributeCase& c : cases) {
        const FileHandle handle = handleWith({.fileMask = c.fileMask, .dirMask = c.dirMask});
        currentNfsCredential = nullptr;
        loadCallContext(handle);
        platform::StatRecord status{};
        status.mode = c.statusMode;
        status.linkCount = 3;
        status.size = c.size;
        status.accessTime = 1000;
        status.modifyTime = 2000;
        status.changeTime = 3000;
        status.uid = 77;
        fattr attributes{};
        fillAttributes(status, handle, &attributes);
        EXPECT_EQ(attributes.type, c.type) << c.what;
        EXPECT_EQ(attributes.mode, c.mode) << c.what;
        EXPECT_EQ(attributes.blocks, c.blocks) << c.what;
        EXPECT_EQ(attributes.size, c.size) << c.what;
        EXPECT_EQ(attributes.nlink, 3u);
        EXPECT_EQ(attributes.uid, 500u);  // the export's owner, never the disk's
        EXPECT_EQ(attributes.gid, 600u);
        // Block size 512, rdev 1 and fsid 1 are fixed, and fileid is the handle's word 0.
        EXPECT_EQ(attributes.blocksize, 512u);
        EXPECT_EQ(attributes.rdev, 1u);
        EXPECT_EQ(attributes.fsid, 1u);
        EXPECT_EQ(attributes.fileid, handle.words[0]);
        EXPECT_EQ(attributes.atime.seconds, 1000u);
        EXPECT_EQ(attributes.mtime.seconds, 2000u);
        EXPECT_EQ(attributes.ctime.seconds, kNow);  // the server's time, not the status's
        EXPECT_EQ(attributes.atime.useconds + attributes.mtime.useconds + attributes.ctime.useconds,
                  0u);
    }
}

// ENOENT maps to NFSERR_NODEV and EMLINK to NFSERR_NAMETOOLONG; errno 0, EBADF and EDQUOT all give
// NFSERR_PERM, as EPERM does.
TEST_F(CallContextTest, StatusFromErrno) {
    const std::vector<std::pair<int, nfsstat>> cases = {
        {EPERM, NFSERR_PERM},         {ENOENT, NFSERR_NODEV},
        {EXDEV, NFSERR_NODEV},        {ENODEV, NFSERR_NODEV},
        {EINTR, NFSERR_IO},           {EIO, NFSERR_IO},
        {EAGAIN, NFSERR_IO},          {EFAULT, NFSERR_IO},
        {EBUSY, NFSERR_IO},           {EINVAL, NFSERR_IO},
        {ENXIO, NFSERR_NXIO},         {EACCES, NFSERR_ACCES},
        {EEXIST, NFSERR_EXIST},       {ENOTDIR, NFSERR_NOTDIR},
        {EISDIR, NFSERR_ISDIR},       {EFBIG, NFSERR_FBIG},
        {ENOSPC, NFSERR_NOSPC},       {EROFS, NFSERR_ROFS},
        {EMLINK, NFSERR_NAMETOOLONG}, {ENAMETOOLONG, NFSERR_NAMETOOLONG},
        {ENOTEMPTY, NFSERR_NOTEMPTY}, {0, NFSERR_PERM},
        {EBADF, NFSERR_PERM},         {EDQUOT, NFSERR_PERM},
    };
    for (const auto& [error, status] : cases) EXPECT_EQ(statusFromErrno(error), status) << error;
}

}  // namespace
