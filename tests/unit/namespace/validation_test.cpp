/*
 * Checks that validateHandle accepts only handles that name something inside an exported host
 * tree. The fixture exports a temporary directory and takes handles from mount and lookup. Tests
 * feed copies of these, or forged, altered and random handles, to validateHandle. It returns 1 to
 * accept and may rewrite the handle it is given: word 1 gets the node reference, and node 0
 * becomes a real node word. Accepted handles are then resolved with pathOfHandle and
 * attributesOfHandle. Handles carry the global serverStartTime in word 7, and the restart test
 * moves it forward.
 */
#include <cerrno>
#include <random>
#include <string>

#include "namespace_fixture.h"

namespace {

class ValidationTest : public NamespaceTest {
protected:
    // The export must exist before the lookups, which all walk from the mount handle; file.txt
    // holds "hello", the 5 bytes the size checks below expect.
    void SetUp() override {
        NamespaceTest::SetUp();
        fs::create_directories(root_ / "export" / "sub" / "deep");
        touch(root_ / "export" / "file.txt", "hello");
        touch(root_ / "export" / "sub" / "inner.txt");
        mount_ = exportHostDir(root_ / "export");
        sub_ = lookupOk(mount_, "sub");
        deep_ = lookupOk(sub_, "deep");
        file_ = lookupOk(mount_, "file.txt");
        inner_ = lookupOk(sub_, "inner.txt");
    }

    // Handles exactly as mount and lookup return them; tests copy one before validating it because
    // validation writes into its argument.
    FileHandle mount_{}, sub_{}, deep_{}, file_{}, inner_{};
};

// A handle for a node as a client could forge it: node word, node reference, start stamp.
FileHandle forged(const DirNode* node) {
    FileHandle handle{};
    handle.words[0] = nodeWordOf(node, nullptr);
    handle.words[1] = nodeReference(node);
    handle.words[7] = serverStartTime;
    return handle;
}

TEST_F(ValidationTest, HandlesFromMountAndLookupPass) {
    for (const FileHandle& handle : {mount_, sub_, deep_, file_, inner_}) {
        EXPECT_TRUE(valid(handle));
    }
    FileHandle mount = mount_;
    ASSERT_EQ(validateHandle(&mount), 1);
    // Validation fills word 1 with the reference of the node named by word 0, here the export
    // root.
    EXPECT_EQ(mount.words[1], nodeReference(objectOfWord(mount_.words[0]).node));
    // The export root with the start stamp and its reference (LOOKUP of "." keeps it).
    EXPECT_TRUE(valid(forged(objectOfWord(mount_.words[0]).node)));
}

TEST_F(ValidationTest, ForgedHandlesAboveTheExportRootAreRefused) {
    // Every node of the chain from "\" down to the export root's parent, with the start stamp
    // and the right reference, and as node 0 of the block (which stands for its first child).
    const DirNode* rootNode = objectOfWord(mount_.words[0]).node;
    int refused = 0;
    // Walks parent links from the export root's parent up to the node with no parent. Each node is
    // tried in two forms: the current stamp with its real reference, and the kRootStamp form with
    // word 1 zero, the stamp the ".." lookup below gives the export root.
    for (const DirNode* node = rootNode->parent; node != nullptr; node = node->parent) {
        FileHandle handle = forged(node);
        EXPECT_EQ(validateHandle(&handle), 0) << node->name;
        handle = forged(node);
        handle.words[7] = kRootStamp;
        handle.words[1] = 0;
        EXPECT_EQ(validateHandle(&handle), 0) << node->name;
        ++refused;
    }
    EXPECT_GE(refused, 3);  // "\", "tmp" (or the like), the temporary directory
    FileHandle nodeZero{};
    // Node index 0 of the export's block resolves to the block's root directory, as the node-0
    // test shows. That directory lies above the export here, so the handle must be refused as
    // well.
    nodeZero.words[0] = makeNodeWord(blockOfWord(mount_.words[0]), 0, 0);
    nodeZero.words[7] = serverStartTime;
    EXPECT_EQ(validateHandle(&nodeZero), 0);

    // Listing or walking from a forged handle is therefore impossible; ".." never leaves the
    // export either.
    FileHandle parent = lookupOk(mount_, "..");
    EXPECT_EQ(parent.words[0], mount_.words[0]);
    EXPECT_EQ(parent.words[7], kRootStamp);
}

TEST_F(ValidationTest, MalformedAndStaleHandlesAreRefused) {
    const DirNode* subNode = objectOfWord(sub_.words[0]).node;
    FileHandle subValidated = sub_;
    ASSERT_EQ(validateHandle(&subValidated), 1);
    FileHandle innerValidated = inner_;
    ASSERT_EQ(validateHandle(&innerValidated), 1);

    struct Case {
        const char* what;
        FileHandle handle;
    };
    auto with = [](FileHandle handle, int word, uint32_t value) {
        handle.words[word] = value;
        return handle;
    };
    const uint32_t block = blockOfWord(sub_.words[0]);
    // The two block cases clear and set the top five bits of word 0. The entry cases take inner's
    // entry reference and remove it or put it on other handles. The last case gives the export
    // root an entry reference and an old stamp; the restart test shows that a plain root handle
    // with an old stamp is still accepted.
    const Case cases[] = {
        {"block 0", with(sub_, 0, sub_.words[0] & 0x07FFFFFF)},
        {"block 31", with(sub_, 0, sub_.words[0] | 0xF8000000)},
        {"block without a tree", with(sub_, 0, makeNodeWord(block + 1, 1, 0))},
        {"node 0 with an entry reference", with(with(sub_, 0, makeNodeWord(block, 0, 0)), 2, 1)},
        {"reference of another node", with(sub_, 1, nodeReference(subNode->parent))},
        {"reference out of range", with(sub_, 1, 0xFFFFFFFF)},
        {"entry number without an entry reference", with(innerValidated, 2, 0)},
        {"entry reference of another directory", with(file_, 2, innerValidated.words[2])},
        {"entry reference out of range", with(innerValidated, 2, 0x7FFFFFFF)},
        {"entry number that differs", with(innerValidated, 0, innerValidated.words[0] + 1)},
        {"stamp of an earlier run", with(sub_, 7, serverStartTime - 10)},
        {"root word with an entry reference after a restart",
         with(with(mount_, 2, innerValidated.words[2]), 7, serverStartTime - 10)},
    };
    for (const Case& c : cases) EXPECT_FALSE(valid(c.handle)) << c.what;

    // A released node or entry makes its handles stale.
    releaseWord(innerValidated.words[0]);
    EXPECT_FALSE(valid(inner_));
    releaseWord(subValidated.words[0]);
    EXPECT_FALSE(valid(sub_));
    EXPECT_FALSE(valid(deep_));
    EXPECT_TRUE(valid(mount_));
}

TEST_F(ValidationTest, RootHandlesSurviveARestart) {
    // Moving the stamp forward acts as a new run. Handles stamped before it are refused, except
    // the export root, which is still accepted and gets its reference back in word 1.
    serverStartTime += 100;  // a new server run
    FileHandle mount = mount_;
    ASSERT_EQ(validateHandle(&mount), 1);
    EXPECT_EQ(mount.words[1], nodeReference(objectOfWord(mount_.words[0]).node));
    EXPECT_FALSE(valid(sub_));
    EXPECT_FALSE(valid(file_));
}

TEST_F(ValidationTest, Node0StandsForTheRootDirectoryOfItsBlock) {
    const uint32_t driveRoot = exportPath("C:\\");
    // Exporting the drive root places it at block 3, node 1; a handle naming node 0 of that block
    // is rewritten to that word and given its reference.
    ASSERT_EQ(driveRoot, makeNodeWord(3, 1, 0));
    FileHandle handle{};
    handle.words[0] = makeNodeWord(3, 0, 0);
    handle.words[7] = serverStartTime;
    ASSERT_EQ(validateHandle(&handle), 1);
    EXPECT_EQ(handle.words[0], driveRoot);
    EXPECT_EQ(handle.words[1], nodeReference(objectOfWord(driveRoot).node));
}

TEST_F(ValidationTest, RandomHandlesAreRefusedOrNameAnObjectInsideTheExport) {
    std::mt19937 random(20240611);
    const uint32_t block = blockOfWord(mount_.words[0]);
    FileHandle known[] = {mount_, sub_, deep_, file_, inner_};
    for (FileHandle& handle : known) ASSERT_EQ(validateHandle(&handle), 1);
    const std::string exportPrefix = windowsPathOf(root_ / "export");
    uint32_t accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        FileHandle handle{};
        if (i % 2 == 0) {
            // Even trials fill all eight words at random; odd trials start from a known handle and
            // set words 0, 1, 2 and 7 to values near valid ones.
            for (uint32_t& word : handle.words) word = random();
        } else {
            // Near misses: small blocks, indices, numbers and references.
            const FileHandle& base = known[random() % 5];
            handle = base;
            // Block is the export's block minus one, itself or plus one, with node index 0 to 7
            // and a third field of 0 to 3.
            handle.words[0] = makeNodeWord(block + random() % 3 - 1, random() % 8, random() % 4);
            // One time in four the reference is random; otherwise it is the export's block shifted
            // left by 13, with a low index of 0 to 7.
            handle.words[1] = random() % 4 == 0 ? random() : (block << 13) | (random() % 8);
            handle.words[2] = random() % 3 == 0 ? 0 : random() % 6;
            handle.words[7] = random() % 2 == 0 ? serverStartTime : random() % 3;
        }
        if (validateHandle(&handle) == 1) {
            ++accepted;
            const char* path = pathOfHandle(handle);
            ASSERT_NE(path, nullptr);
            // rfind at position 0 returns 0 only when the path begins with the export's Windows
            // path, so every accepted handle must name something inside the export.
            EXPECT_EQ(std::string(path).rfind(exportPrefix, 0), 0u) << path;
            attributesOfHandle(handle);
        }
    }
    EXPECT_GT(accepted, 0u);
}

TEST_F(ValidationTest, StatPathReportsDirectoriesWithSize8192AndChangeTimeNow) {
    platform::StatRecord status;
    const std::string dir = windowsPathOf(root_ / "export");
    ASSERT_EQ(statPath(dir.c_str(), &status), 0);
    // Directories report size 8192 and the test clock as change time, while the 5-byte file keeps
    // its own change time.
    EXPECT_EQ(status.mode & platform::kModeTypeMask, platform::kModeDirectory);
    EXPECT_EQ(status.size, 8192u);
    EXPECT_EQ(status.changeTime, kTestNow);

    const std::string file = windowsPathOf(root_ / "export" / "file.txt");
    ASSERT_EQ(statPath(file.c_str(), &status), 0);
    EXPECT_EQ(status.mode & platform::kModeTypeMask, platform::kModeRegular);
    EXPECT_EQ(status.size, 5u);
    EXPECT_NE(status.changeTime, kTestNow);

    fs::create_symlink(root_ / "export" / "file.txt", root_ / "export" / "link");
    // Wildcard patterns, a missing name and a symbolic link all fail with ENOENT.
    for (const char* name : {"fi*.txt", "file.tx?", "missing", "link"}) {
        const std::string path = windowsPathOf(root_ / "export") + "\\" + name;
        errno = 0;
        EXPECT_EQ(statPath(path.c_str(), &status), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
    // A share root that cannot be reached is not a directory.
    EXPECT_EQ(statPath("\\\\nosuchserver\\nosuchshare\\", &status), -1);
}

TEST_F(ValidationTest, AttributesOfAVanishedExportRootAreSynthesized) {
    FileHandle mount = mount_;
    ASSERT_EQ(validateHandle(&mount), 1);
    FileHandle file = file_;
    ASSERT_EQ(validateHandle(&file), 1);
    FileHandle sub = sub_;
    ASSERT_EQ(validateHandle(&sub), 1);
    const platform::StatRecord* status = attributesOfHandle(file);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->size, 5u);

    // Once the tree is gone, handles inside it have no attributes. The export root still gets a
    // fixed record: mode 0x4124, size 512, all three times set to the test clock and a link count
    // of 0.
    fs::remove_all(root_ / "export");
    EXPECT_EQ(attributesOfHandle(file), nullptr);
    EXPECT_EQ(attributesOfHandle(sub), nullptr);
    status = attributesOfHandle(mount);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->mode, 0x4124);
    EXPECT_EQ(status->size, 512u);
    EXPECT_EQ(status->accessTime, kTestNow);
    EXPECT_EQ(status->modifyTime, kTestNow);
    EXPECT_EQ(status->changeTime, kTestNow);
    EXPECT_EQ(status->linkCount, 0);
}

}  // namespace
