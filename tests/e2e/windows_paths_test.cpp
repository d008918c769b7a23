// Windows path forms and name rules of the real server: exports written with a drive letter,
// rooted and in the host's own way, share paths, and the case-insensitive names of a Windows
// file system. The drive and rooted forms run against both builds (the POSIX build takes every
// drive letter for the host's root); shares and case-insensitive names need Windows itself and
// run against the Windows build only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nfs_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNfsOk = 0;
constexpr uint32_t kNfsErrNoEnt = 2;
constexpr uint32_t kNfsErrExist = 17;
constexpr uint32_t kDirectoryType = 2;

// Block number of a handle's node word (bits 27-31): the drive letter's number (A = 1) for a
// drive path, the lowest free number for every other root.
uint32_t blockOf(const Handle& handle) {
    return handleWord(handle, 0) >> 27;
}

std::vector<std::string> namesOf(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& entry : entries)
        if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

class WindowsPathsTest : public ::testing::Test {
protected:
    // Writes the exports file, starts the server and makes the NFS client.
    void serve(const std::string& exports) {
        server_.writeExports(exports);
        ASSERT_TRUE(server_.start()) << server_.messages();
        nfs_ = std::make_unique<RpcClient>(2049);
    }

    // MNT of an export name that must succeed.
    Handle mount(const std::string& name) {
        RpcClient client(server_.mountPort(17));
        Reply reply = client.mnt(name);
        EXPECT_TRUE(reply.rpcOk) << reply.rpcError;
        EXPECT_EQ(reply.status, kNfsOk) << name;
        return reply.handle;
    }

    // The whole content of a file below a directory handle, through LOOKUP and READ.
    std::string readThrough(const Handle& directory, const std::string& name) {
        Reply found = nfs_->lookup(directory, name);
        EXPECT_EQ(found.status, kNfsOk) << name;
        if (found.status != kNfsOk) return "";
        Reply data = nfs_->read(found.handle, 0, 8192);
        EXPECT_EQ(data.status, kNfsOk) << name;
        return std::string(data.data.begin(), data.data.end());
    }

    ServerInstance server_;
    std::unique_ptr<RpcClient> nfs_;
};

TEST_F(WindowsPathsTest, DriveRootedAndHostFormsReachTheSameDirectory) {
    server_.makeDir("data/sub");
    server_.writeFile("data/hello.txt", "hello from the drive form");
    server_.writeFile("data/sub/deep.txt", "below");
    const std::string drive = server_.driveFormPath("data");
    char rooted[4096];
    platform::hostPathToWindows(server_.path("data").c_str(), rooted, sizeof rooted);
    const std::string hostForm = server_.path("data");
    // The drive path by itself, under an alias name through path=, and the host's own form
    // (which the loader turns into the rooted form "\tmp\...", on the current drive).
    serve(drive + "\n/alias -path=" + drive + "\n" + hostForm + " -ro\n");

    const Handle byDrive = mount(drive);
    const Handle byAlias = mount("/alias");
    const Handle byHost = mount(hostForm);
    const uint32_t driveLetter = static_cast<uint32_t>(drive[0] - 'A' + 1);
    EXPECT_EQ(blockOf(byDrive), driveLetter) << drive;
    EXPECT_EQ(handleWord(byAlias, 0), handleWord(byDrive, 0));  // same local text: same root
    EXPECT_NE(blockOf(byHost), driveLetter) << rooted;
    EXPECT_NE(blockOf(byHost), 0u);

    for (const Handle& root : {byDrive, byAlias, byHost}) {
        EXPECT_EQ(readThrough(root, "hello.txt"), "hello from the drive form");
        Reply sub = nfs_->lookup(root, "sub");
        ASSERT_EQ(sub.status, kNfsOk);
        EXPECT_EQ(sub.attributes.type, kDirectoryType);
        EXPECT_EQ(readThrough(sub.handle, "deep.txt"), "below");
        EXPECT_EQ(namesOf(nfs_->readdirAll(root, 512)),
                  (std::vector<std::string>{"hello.txt", "sub"}));
        Reply space = nfs_->statfs(root);
        EXPECT_EQ(space.status, kNfsOk);
    }
    // The drive form asks the free space of the drive's root: a real volume.
    Reply driveSpace = nfs_->statfs(byDrive);
    EXPECT_GT(driveSpace.statfs[2], 1u);
    EXPECT_GT(driveSpace.statfs[3], 1u);
}

// Wine reaches "\\server\share\..." through the prefix's dosdevices/unc/server/share, which
// here is a link to the program directory.
class WindowsShareTest : public WindowsPathsTest {
protected:
    void SetUp() override {
        if (!ServerInstance::underWine())
            GTEST_SKIP() << "shares need the Windows build: a POSIX host has none";
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr) GTEST_SKIP() << "WINEPREFIX is not set: no share can be made";
        std::random_device random;
        share_ = "share" + std::to_string(random() % 100000);
        hostDir_ = fs::path(prefix) / "dosdevices" / "unc" / "zarvohost";
        fs::create_directories(hostDir_);
        fs::create_directory_symlink(server_.path(), hostDir_ / share_);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!share_.empty()) fs::remove(hostDir_ / share_, ignored);
    }
    std::string sharePath(const std::string& rest = "") const {
        return "\\\\zarvohost\\" + share_ + (rest.empty() ? "" : "\\" + rest);
    }

    std::string share_;
    fs::path hostDir_;
};

TEST_F(WindowsShareTest, ShareRootsAndShareDirectoriesAreServed) {
    server_.makeDir("data");
    server_.writeFile("data/on-share.txt", "reached through the share");
    // Two roots on one share: each gets a block of its own, and the share's root directory is
    // recognised by enumeration.
    serve(sharePath("data") + " -ro\n" + sharePath() + "\n");
    const Handle data = mount(sharePath("data"));
    const Handle root = mount(sharePath());
    EXPECT_NE(blockOf(data), blockOf(root));

    EXPECT_EQ(readThrough(data, "on-share.txt"), "reached through the share");
    Reply rootAttributes = nfs_->getattr(root);
    ASSERT_EQ(rootAttributes.status, kNfsOk);
    EXPECT_EQ(rootAttributes.attributes.type, kDirectoryType);
    EXPECT_EQ(rootAttributes.attributes.size, 8192u);
    const std::vector<std::string> names = namesOf(nfs_->readdirAll(root, 1024));
    EXPECT_NE(std::find(names.begin(), names.end(), "data"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "exports"), names.end());
    Reply sub = nfs_->lookup(root, "data");
    ASSERT_EQ(sub.status, kNfsOk);
    EXPECT_EQ(readThrough(sub.handle, "on-share.txt"), "reached through the share");
    // The volume of a share is asked at the share's root.
    Reply space = nfs_->statfs(data);
    EXPECT_EQ(space.status, kNfsOk);
    EXPECT_GT(space.statfs[2], 1u);
}

TEST_F(WindowsPathsTest, NamesAreFoundWhateverTheirCase) {
    if (!ServerInstance::underWine())
        GTEST_SKIP() << "the POSIX host's file system tells names apart by case";
    server_.makeDir("data/SubDir");
    server_.writeFile("data/ReadMe.txt", "mixed case on disk");
    server_.writeFile("data/SubDir/Inner.TXT", "inner");
    serve(server_.driveFormPath("data") + "\n");
    const Handle root = mount(server_.driveFormPath("data"));

    // Before any listing: the file system answers the name in any case.
    Reply upper = nfs_->lookup(root, "README.TXT");
    ASSERT_EQ(upper.status, kNfsOk);
    EXPECT_EQ(readThrough(root, "readme.txt"), "mixed case on disk");
    EXPECT_EQ(readThrough(root, "ReadMe.txt"), "mixed case on disk");
    // Every spelling is one object of the tree.
    EXPECT_EQ(nfs_->lookup(root, "readme.TXT").attributes.fileid, upper.attributes.fileid);
    EXPECT_EQ(nfs_->lookup(root, "ReadMe.txt").attributes.fileid, upper.attributes.fileid);

    // A listing keeps one entry per name; a directory is found in any case too.
    EXPECT_EQ(namesOf(nfs_->readdirAll(root, 512)).size(), 2u);
    Reply sub = nfs_->lookup(root, "subdir");
    ASSERT_EQ(sub.status, kNfsOk);
    EXPECT_EQ(sub.attributes.type, kDirectoryType);
    EXPECT_EQ(readThrough(sub.handle, "INNER.txt"), "inner");
    EXPECT_EQ(nfs_->lookup(root, "missing.txt").status, kNfsErrNoEnt);
}

TEST_F(WindowsPathsTest, NameChangesMeetNamesWhateverTheirCase) {
    if (!ServerInstance::underWine())
        GTEST_SKIP() << "the POSIX host's file system tells names apart by case";
    server_.makeDir("data/Docs");
    server_.writeFile("data/Notes.txt", "notes");
    server_.writeFile("data/Old.txt", "old");
    serve(server_.driveFormPath("data") + "\n");
    const Handle root = mount(server_.driveFormPath("data"));

    // A name that differs only in case is the same name: it exists already.
    EXPECT_EQ(nfs_->mkdir(root, "DOCS").status, kNfsErrExist);
    const Handle notes = nfs_->lookup(root, "notes.TXT").handle;
    // Renamed to another case of its own name, the file keeps its content and its handle.
    Reply renamed = nfs_->rename(root, "Notes.txt", root, "NOTES.TXT");
    EXPECT_EQ(renamed.status, kNfsOk);
    EXPECT_EQ(readThrough(root, "notes.txt"), "notes");
    EXPECT_EQ(nfs_->getattr(notes).status, kNfsOk);
    EXPECT_TRUE(fs::exists(server_.path("data/NOTES.TXT")) ||
                fs::exists(server_.path("data/Notes.txt")));
    // REMOVE and RMDIR find the object in any case.
    EXPECT_EQ(nfs_->remove(root, "OLD.TXT").status, kNfsOk);
    EXPECT_FALSE(fs::exists(server_.path("data/Old.txt")));
    EXPECT_EQ(nfs_->rmdir(root, "docs").status, kNfsOk);
    EXPECT_FALSE(fs::exists(server_.path("data/Docs")));
    EXPECT_EQ(namesOf(nfs_->readdirAll(root, 512)).size(), 1u);
}

}  // namespace
