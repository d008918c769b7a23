// The helpers of SETATTR and STATFS that a client cannot see whole: size changes through a
// descriptor (CREATE uses them too) and the volume root of every path form.
#include <cerrno>
#include <string>
#include <vector>

#include "nfs/nfs_procedures.h"
#include "nfs_fixture.h"

namespace {

// windowsPath gives the Windows form of a name under the export, which the platform calls take.
// hostContent reads the file back on the host side in binary, so the zeros written by a resize
// count.
class AttributeHelpersTest : public NfsTest {
protected:
    std::string windowsPath(const std::string& name) { return windowsPathOf(exportDir_ / name); }

    std::string hostContent(const std::string& name) {
        std::ifstream in(exportDir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(AttributeHelpersTest, DescriptorSizeGrowsWithZerosAndKeepsTheOffset) {
    touch(exportDir_ / "grow", "abcdef");
    const int descriptor =
        platform::openFile(windowsPath("grow").c_str(), platform::kOpenReadWrite, 0);
    ASSERT_GE(descriptor, 0);
    // The offset is moved to 4 first so the test can see that resizing leaves it there.
    ASSERT_EQ(platform::seekFile(descriptor, 4, platform::kSeekSet), 4);

    // Three pieces of zeros: more than one 8192-byte buffer.
    EXPECT_EQ(setDescriptorSize(descriptor, 20006), 0);
    EXPECT_EQ(platform::seekFile(descriptor, 0, platform::kSeekCurrent), 4);
    const std::string grown = hostContent("grow");
    ASSERT_EQ(grown.size(), 20006u);
    EXPECT_EQ(grown.substr(0, 6), "abcdef");
    EXPECT_EQ(grown.find_first_not_of('\0', 6), std::string::npos);

    // Shrinking to 3 bytes cuts the file to "abc" through the same descriptor.
    EXPECT_EQ(setDescriptorSize(descriptor, 3), 0);
    EXPECT_EQ(hostContent("grow"), "abc");
    platform::closeFile(descriptor);
}

TEST_F(AttributeHelpersTest, FileSizeOfAReadOnlyFileLeavesItReadOnly) {
    touch(exportDir_ / "locked", "0123456789");
    ASSERT_EQ(platform::changeMode(windowsPath("locked").c_str(), 0444), 0);
    // Resizing a file of mode 0444 succeeds, and afterwards the file still has no write bit.
    EXPECT_EQ(setFileSize(windowsPath("locked").c_str(), 4), 0);
    EXPECT_EQ(hostContent("locked"), "0123");
    platform::StatRecord status;
    ASSERT_EQ(platform::statFile(windowsPath("locked").c_str(), &status), 0);
    EXPECT_EQ(status.mode & 0222, 0);

    errno = 0;
    EXPECT_EQ(setFileSize(windowsPath("missing").c_str(), 4), -1);
    EXPECT_EQ(errno, ENOENT);
    // A directory cannot be opened as a file.
    fs::create_directories(exportDir_ / "dir");
    EXPECT_EQ(setFileSize(windowsPath("dir").c_str(), 0), -1);
    EXPECT_EQ(errno, EACCES);
}

// Drive paths end after "X:\" and complete UNC paths after the share's backslash. Incomplete UNC
// forms and a bare "\" come back unchanged, and a rooted path without a drive gives "\".
TEST(VolumeRoot, EveryPathForm) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"C:\\data\\sub", "C:\\"},
        {"d:\\", "d:\\"},
        {"\\\\server\\share\\dir\\sub", "\\\\server\\share\\"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"\\\\server", "\\\\server"},
        {"\\srv\\data", "\\"},
        {"\\", "\\"},
    };
    for (const auto& [path, root] : cases) {
        char out[300];
        volumeRootOf(path, out);
        EXPECT_STREQ(out, root) << path;
    }
}

}  // namespace
