/*
 * Tests a platform layer that takes Windows-form paths, maps them onto host POSIX paths and gives
 * host files Windows-like behaviour. The path tests run both conversions on sample strings. The
 * FileCallsTest fixture makes a random temporary directory, keeps its Windows form in dir_ and
 * builds each call's path from it, while checks read the same files through std::filesystem with
 * host paths. The tests cover a read-only state tied to the owner write bit, removes and renames
 * that never replace, symlinks that look absent, scans that list only some names, sizes and seeks
 * limited to 32 bits, and a replaceable clock.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/posix/host_path.h"

namespace fs = std::filesystem;

namespace {

// Converts through a 4096-byte buffer and turns a failed conversion into the marker "<error>", so
// a mismatch shows the failure instead of reading an unset buffer.
std::string hostOf(const char* windowsPath) {
    char out[4096];
    if (!platform::windowsPathToHost(windowsPath, out, sizeof(out))) return "<error>";
    return out;
}

// Returns whatever the conversion left in the buffer; its success flag is not checked here.
std::string windowsOf(const std::string& hostPath) {
    char out[4096];
    platform::hostPathToWindows(hostPath.c_str(), out, sizeof(out));
    return out;
}

TEST(HostPaths, WindowsFormsBecomeHostPaths) {
    struct Case {
        const char* windows;
        const char* host;
    };
    // Drive prefixes in either letter case are dropped, a bare drive or a lone backslash names the
    // host root, a leading double backslash keeps both slashes, and a path without a leading
    // separator stays relative.
    const Case cases[] = {
        {"C:\\srv\\data", "/srv/data"},
        {"c:\\", "/"},
        {"C:", "/"},
        {"\\srv\\data", "/srv/data"},
        {"\\\\server\\share\\dir", "//server/share/dir"},
        {"data\\sub", "data/sub"},
        {"\\", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(hostOf(c.windows), c.host) << c.windows;
    // "/srv/data" needs ten bytes with its terminator, so a four-byte buffer must make the
    // conversion fail with ENAMETOOLONG; errno is cleared first so a stale value cannot pass.
    char small[4];
    errno = 0;
    EXPECT_FALSE(platform::windowsPathToHost("\\srv\\data", small, sizeof(small)));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(HostPaths, HostDirectoriesBecomeRootedPaths) {
    struct Case {
        const char* host;
        const char* windows;
    };
    // Runs of slashes collapse to one backslash and a trailing slash survives as a trailing
    // backslash; input already in drive or double-backslash form comes back unchanged.
    const Case cases[] = {
        {"/srv/data", "\\srv\\data"}, {"//srv//data/", "\\srv\\data\\"}, {"/", "\\"},
        {"C:\\data", "C:\\data"},     {"\\\\srv\\pub", "\\\\srv\\pub"},
    };
    for (const Case& c : cases) EXPECT_EQ(windowsOf(c.host), c.windows) << c.host;
}

class FileCallsTest : public ::testing::Test {
protected:
    // Each test gets a fresh directory under the system temp path, with two random numbers in its
    // name, and dir_ holds it in Windows form so path() can build the names the platform calls
    // take.
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() /
                ("zarvo-fs-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_);
        dir_ = windowsOf(root_.string());
    }
    void TearDown() override {
        // Removal errors go into an error_code, so cleanup never throws or fails the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Joins with a backslash: platform calls receive Windows-form paths, while checks use root_
    // with host paths.
    std::string path(const char* name) const { return dir_ + "\\" + name; }
    // Writes through the host library, not the platform layer, so setup does not depend on the
    // calls under test.
    void write(const char* name, const std::string& text) {
        std::ofstream(root_ / name, std::ios::binary) << text;
    }

    fs::path root_;
    std::string dir_;
};

TEST_F(FileCallsTest, ReadOnlyIsTheMissingOwnerWriteBitAndHoldsEvenForTheSuperuser) {
    write("f", "content");
    fs::permissions(root_ / "f", fs::perms(0755));
    // Starting from 0755, asking for 0444 clears only the owner write bit: the host file ends up
    // 0555, so execute bits are not taken from the requested mode.
    ASSERT_EQ(platform::changeMode(path("f").c_str(), 0444), 0);
    EXPECT_EQ(fs::status(root_ / "f").permissions(), fs::perms(0555));  // exec bits stay

    platform::StatRecord status;
    ASSERT_EQ(platform::statFile(path("f").c_str(), &status), 0);
    // The reported mode is 0555 here and 0777 once the owner write bit is back, so in both checks
    // of this test the reported bits follow the owner write bit rather than the host bits.
    EXPECT_EQ(status.mode, platform::kModeRegular | 0555);

    // Write-only, read-write and truncating opens must all be refused with EACCES, and the size
    // check after the loop shows the truncating open changed nothing.
    for (int flags :
         {static_cast<int>(platform::kOpenWrite), static_cast<int>(platform::kOpenReadWrite),
          platform::kOpenWrite | platform::kOpenTruncate}) {
        errno = 0;
        EXPECT_EQ(platform::openFile(path("f").c_str(), flags, 0), -1) << flags;
        EXPECT_EQ(errno, EACCES) << flags;
    }
    EXPECT_EQ(fs::file_size(root_ / "f"), 7u);  // the truncating open did not act
    errno = 0;
    EXPECT_EQ(platform::removeFile(path("f").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    // Changing times is refused while read-only; the same call succeeds below once the write bit
    // is back.
    EXPECT_EQ(platform::setFileTimes(path("f").c_str(), 1000, 2000), -1);
    int descriptor = platform::openFile(path("f").c_str(), platform::kOpenRead, 0);
    ASSERT_GE(descriptor, 0);
    char buffer[16] = {};
    EXPECT_EQ(platform::readFile(descriptor, buffer, sizeof(buffer)), 7);
    EXPECT_EQ(platform::closeFile(descriptor), 0);

    // Requesting 0200 adds back only the owner write bit, turning host 0555 into 0755.
    ASSERT_EQ(platform::changeMode(path("f").c_str(), 0200), 0);
    EXPECT_EQ(fs::status(root_ / "f").permissions(), fs::perms(0755));
    ASSERT_EQ(platform::statFile(path("f").c_str(), &status), 0);
    EXPECT_EQ(status.mode, platform::kModeRegular | 0777);
    descriptor = platform::openFile(path("f").c_str(), platform::kOpenWrite, 0);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(platform::writeFile(descriptor, "new", 3), 3);
    // Writing "new" and then resizing to 2 leaves two bytes, so resizeFile shrinks through a
    // descriptor opened without truncation.
    EXPECT_EQ(platform::resizeFile(descriptor, 2), 0);
    EXPECT_EQ(platform::closeFile(descriptor), 0);
    EXPECT_EQ(fs::file_size(root_ / "f"), 2u);
    EXPECT_EQ(platform::setFileTimes(path("f").c_str(), 1000, 2000), 0);
    ASSERT_EQ(platform::statFile(path("f").c_str(), &status), 0);
    EXPECT_EQ(status.accessTime, 1000u);
    EXPECT_EQ(status.modifyTime, 2000u);
    EXPECT_EQ(platform::removeFile(path("f").c_str()), 0);
    EXPECT_FALSE(fs::exists(root_ / "f"));
}

TEST_F(FileCallsTest, CreatedFilesAreReadOnlyWithoutTheWriteBit) {
    // With a zero mask, 0444 lands on the host as 0444 but 0600 lands as 0666, so a requested
    // owner write bit widens the file to read-write for everyone.
    platform::setCreationMask(0);
    int descriptor = platform::openFile(path("ro").c_str(),
                                        platform::kOpenReadWrite | platform::kOpenCreate, 0444);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(platform::writeFile(descriptor, "x", 1), 1);  // the creator may still write
    platform::closeFile(descriptor);
    EXPECT_EQ(fs::status(root_ / "ro").permissions(), fs::perms(0444));
    descriptor =
        platform::openFile(path("rw").c_str(), platform::kOpenWrite | platform::kOpenCreate, 0600);
    ASSERT_GE(descriptor, 0);
    platform::closeFile(descriptor);
    EXPECT_EQ(fs::status(root_ / "rw").permissions(), fs::perms(0666));
    errno = 0;
    // Exclusive creation of a name that already exists fails with EEXIST.
    EXPECT_EQ(platform::openFile(
                  path("rw").c_str(),
                  platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive, 0600),
              -1);
    EXPECT_EQ(errno, EEXIST);
    platform::setCreationMask(022);
}

TEST_F(FileCallsTest, RemoveDeletesFilesOnlyAndRenameNeverReplaces) {
    fs::create_directory(root_ / "empty");
    errno = 0;
    // Deleting a directory with the file call is refused with EACCES, and the directory survives.
    EXPECT_EQ(platform::removeFile(path("empty").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fs::is_directory(root_ / "empty"));

    write("a", "A");
    write("b", "B");
    errno = 0;
    // Rename refuses to overwrite an existing target, failing with EACCES and leaving the source
    // in place; a free target name works.
    EXPECT_EQ(platform::renameFile(path("a").c_str(), path("b").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fs::exists(root_ / "a"));
    EXPECT_EQ(platform::renameFile(path("a").c_str(), path("c").c_str()), 0);
    EXPECT_TRUE(fs::exists(root_ / "c"));

    EXPECT_EQ(platform::makeDirectory(path("made").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root_ / "made"));
    errno = 0;
    // removeDirectory on a regular file reports ENOTDIR.
    EXPECT_EQ(platform::removeDirectory(path("c").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(platform::removeDirectory(path("made").c_str()), 0);
    // Hard links, symbolic links and reading links are all refused, and none of them creates "d".
    EXPECT_EQ(platform::makeLink(path("c").c_str(), path("d").c_str()), -1);
    EXPECT_EQ(platform::makeSymlink(path("c").c_str(), path("d").c_str()), -1);
    char text[16];
    EXPECT_EQ(platform::readLink(path("c").c_str(), text, sizeof(text)), -1);
    EXPECT_FALSE(fs::exists(root_ / "d"));
}

TEST_F(FileCallsTest, LinksAreNoSuchFileForEveryCall) {
    fs::create_directory(root_ / "outside");
    write("outside/secret", "s");
    // Both links point into "outside"; every call through them must behave as though the name were
    // absent.
    fs::create_symlink(root_ / "outside" / "secret", root_ / "link");
    fs::create_directory_symlink(root_ / "outside", root_ / "dirlink");
    platform::StatRecord status;
    for (const char* name : {"link", "dirlink"}) {
        errno = 0;
        EXPECT_EQ(platform::statFile(path(name).c_str(), &status), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
        errno = 0;
        EXPECT_EQ(platform::openFile(path(name).c_str(), platform::kOpenRead, 0), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
        EXPECT_EQ(platform::changeMode(path(name).c_str(), 0), -1) << name;
        EXPECT_EQ(platform::removeFile(path(name).c_str()), -1) << name;
        EXPECT_EQ(platform::renameFile(path(name).c_str(), path("moved").c_str()), -1) << name;
        platform::FindData data;
        // Scanning through the directory link finds nothing, so a link does not expose the
        // directory behind it.
        EXPECT_EQ(platform::findFirstFile((path(name) + "\\*").c_str(), &data), nullptr);
    }
    // The link itself is still in place, and changeMode(..., 0) through "link" did not strip the
    // target's owner write bit.
    EXPECT_TRUE(fs::is_symlink(root_ / "link"));
    EXPECT_EQ(fs::status(root_ / "outside" / "secret").permissions() & fs::perms::owner_write,
              fs::perms::owner_write);
    errno = 0;
    // A wildcard in a plain path is not expanded: "out*" is not found even though "outside"
    // exists.
    EXPECT_EQ(platform::statFile(path("out*").c_str(), &status), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileCallsTest, TheScanReportsNamesAndTheDirectoryAttributeOnly) {
    write("file", "");
    fs::create_directory(root_ / "dir");
    fs::create_symlink(root_ / "file", root_ / "link");
    // This host name contains a backslash, which a Windows-form path cannot express; the scan must
    // leave it out, along with the symlink.
    write("back\\slash", "");
    platform::FindData data;
    platform::FindHandle scan = platform::findFirstFile((dir_ + "\\*").c_str(), &data);
    ASSERT_NE(scan, nullptr);
    std::set<std::string> names;
    std::set<std::string> directories;
    do {
        names.insert(data.name);
        if ((data.attributes & platform::kAttributeDirectory) != 0) directories.insert(data.name);
    } while (platform::findNextFile(scan, &data));
    platform::findClose(scan);
    // The listing keeps "." and ".." and drops "link" and the backslash name; only real
    // directories carry the directory attribute.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "dir", "file"}));
    EXPECT_EQ(directories, (std::set<std::string>{".", "..", "dir"}));
    EXPECT_EQ(platform::findFirstFile((dir_ + "\\missing\\*").c_str(), &data), nullptr);
    // A '?' pattern finds nothing here, even though "file" exists.
    EXPECT_EQ(platform::findFirstFile((dir_ + "\\f?le").c_str(), &data), nullptr);
}

TEST_F(FileCallsTest, StatusRecordsHave32BitSizesAndSecondTimes) {
    { std::ofstream big(root_ / "big", std::ios::binary); }
    // 5 GiB does not fit in 32 bits, and wrapping it would give 1 GiB; the stat instead reports
    // the clamped value 0xFFFFFFFF.
    fs::resize_file(root_ / "big", (5ull << 30));  // sparse, 5 GiB
    platform::StatRecord status;
    ASSERT_EQ(platform::statFile(path("big").c_str(), &status), 0);
    EXPECT_EQ(status.size, 0xFFFFFFFFu);
    // For this file, owner and link count are reported as 0 and 1.
    EXPECT_EQ(status.uid, 0);
    EXPECT_EQ(status.linkCount, 1);

    ASSERT_EQ(platform::statFile(dir_.c_str(), &status), 0);
    EXPECT_EQ(status.mode & platform::kModeTypeMask, platform::kModeDirectory);
    // The directory reports all three execute bits set.
    EXPECT_EQ(status.mode & 0111, 0111);

    int descriptor = platform::openFile(path("big").c_str(), platform::kOpenRead, 0);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(platform::statDescriptor(descriptor, &status), 0);
    EXPECT_EQ(status.size, 0xFFFFFFFFu);
    EXPECT_EQ(platform::seekFile(descriptor, 100, platform::kSeekSet), 100);
    // Seeking to the end would land at 5 GiB, so the call returns -1 rather than a truncated
    // position, while the seek to 100 succeeds.
    EXPECT_EQ(platform::seekFile(descriptor, 0, platform::kSeekEnd), -1);  // beyond 32 bits
    platform::closeFile(descriptor);

    uint64_t freeBytes = 0, totalBytes = 0;
    // Only success and a nonzero total are checked, since free space depends on the machine.
    EXPECT_TRUE(platform::diskFreeSpace(dir_.c_str(), &freeBytes, &totalBytes));
    EXPECT_GT(totalBytes, 0u);
}

// Returns a constant, so currentTime can be compared exactly once this function is the clock
// source.
uint32_t fixedClock() {
    return 1234;
}

TEST(Clock, TestsCanReplaceTheClock) {
    platform::setClockSource(fixedClock);
    EXPECT_EQ(platform::currentTime(), 1234u);
    // Passing nullptr restores the real clock, whose seconds exceed the bound checked next;
    // monotonicMillis must not go backwards between two reads.
    platform::setClockSource(nullptr);
    EXPECT_GT(platform::currentTime(), 1600000000u);
    const uint64_t before = platform::monotonicMillis();
    EXPECT_GE(platform::monotonicMillis(), before);
}

}  // namespace
