/*
 * Checks how Windows paths are split, compared and placed in the tree: splitPath's component
 * lists, compareNames' ordering, which block and node exportRootWord gives each export root and
 * why it refuses one, and how pathOfWord and pathOfHandle join a path back from the tree. Drive
 * paths share block 3, while every other root takes the lowest free block, so the tests check the
 * block and node index each word encodes. Joined paths are capped at 259 characters.
 */
#include <cstring>
#include <string>
#include <vector>

#include "namespace_fixture.h"

namespace {

std::vector<std::string> componentsOf(const char* path) {
    const PathComponents* components = splitPath(path);
    if (components == nullptr) return {"<none>"};
    std::vector<std::string> items;
    for (uint32_t i = 0; i < components->count; ++i) items.push_back(components->items[i]);
    EXPECT_EQ(components->items[components->count], nullptr);
    return items;
}

DirNode* nodeAt(uint32_t word) {
    return objectOfWord(word).node;
}

std::vector<std::string> childNames(const DirNode* dir) {
    std::vector<std::string> names;
    for (const DirNode* child = dir->firstChild; child != nullptr; child = child->nextSibling)
        names.push_back(child->name);
    return names;
}

using PathsTest = NamespaceTest;

TEST(SplitPath, FourFormsGiveTheirComponents) {
    struct Case {
        const char* path;
        std::vector<std::string> components;
    };
    // 260 characters, one more than splitPath accepts.
    const std::string tooLong(260, 'a');
    std::string manyParts;
    // 101 components, more than splitPath accepts.
    for (int i = 0; i < 101; ++i) manyParts += "\\a";
    // A drive path gives the drive, an empty item for its root, then the names; a bare root gives
    // "\" in place of the empty item. Doubled and trailing backslashes add no items, and a
    // relative path gives only its names.
    const Case cases[] = {
        {"C:\\data\\sub", {"C:", "", "data", "sub"}},
        {"C:\\", {"C:", "\\"}},
        {"\\\\srv\\pub\\docs\\", {"\\\\srv\\pub", "", "docs"}},
        {"\\\\srv\\pub", {"\\\\srv\\pub", "\\"}},
        {"\\\\srv\\pub\\", {"\\\\srv\\pub", "\\"}},
        {"\\tools", {"\\", "tools"}},
        {"C:\\\\data", {"C:", "", "data"}},
        {"\\srv\\\\data\\", {"\\", "srv", "data"}},
        {"data\\sub", {"data", "sub"}},
        {"", {}},
        {tooLong.c_str(), {"<none>"}},
        {manyParts.c_str(), {"<none>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(componentsOf(c.path), c.components) << c.path;
}

TEST(CompareNames, FoldsAsciiLettersAndComparesBytesUnsigned) {
    // Letters fold to lower case before comparing, so "B" against "a" compares 'b' with 'a'.
    EXPECT_EQ(compareNames("Data", "data"), 0);
    EXPECT_LT(compareNames("abc", "abd"), 0);
    EXPECT_LT(compareNames("ab", "abc"), 0);  // a prefix sorts first
    EXPECT_GT(compareNames("B", "a"), 0);
    EXPECT_LT(compareNames("_", "a"), 0);        // '_' (0x5F) below 'a', above 'A'
    EXPECT_GT(compareNames("\xE9", "z"), 0);     // bytes above 0x7F sort last
    EXPECT_NE(compareNames("\xC9", "\xE9"), 0);  // only ASCII letters fold
}

TEST_F(PathsTest, DriveExportsShareTheLettersBlock) {
    const uint32_t data = exportRootWord("C:\\data");
    const uint32_t sub = exportRootWord("C:\\data\\sub");
    EXPECT_EQ(data, (3u << 27) + (2u << 14));
    EXPECT_EQ(sub, (3u << 27) + (3u << 14));
    EXPECT_EQ(nodeAt(data)->exportRoot, 1);
    EXPECT_EQ(nodeAt(sub)->exportRoot, 1);

    // Drive letters match in either case; a child keeps the case it was first given but sorts
    // case-folded.
    const uint32_t x = exportRootWord("c:\\x");
    const uint32_t y = exportRootWord("C:\\Y");
    EXPECT_EQ(blockOfWord(x), 3u);
    EXPECT_EQ(blockOfWord(y), 3u);
    EXPECT_EQ(childNames(nodeAt(makeNodeWord(3, 1, 0))),
              (std::vector<std::string>{"data", "x", "Y"}));
    // "Data" finds the existing child.
    EXPECT_EQ(resolvePath(nodeAt(makeNodeWord(3, 1, 0)), "DATA"), nodeAt(data));

    // Exporting the drive root marks the existing node 1 instead of adding a node.
    const uint32_t driveRoot = exportRootWord("C:\\");
    EXPECT_EQ(driveRoot, makeNodeWord(3, 1, 0));
    EXPECT_EQ(nodeAt(driveRoot)->exportRoot, 1);
}

TEST_F(PathsTest, OtherRootsTakeTheLowestFreeBlockEach) {
    const uint32_t a = exportRootWord("\\\\srv\\pub\\a");
    const uint32_t b = exportRootWord("\\\\srv\\pub\\b");
    // Each share export takes a block of its own, so both blocks hold the share as node 0.
    EXPECT_EQ(blockOfWord(a), 1u);
    EXPECT_EQ(blockOfWord(b), 2u);
    EXPECT_STREQ(nodeAt(makeNodeWord(1, 0, 0))->name, "\\\\srv\\pub");
    EXPECT_STREQ(nodeAt(makeNodeWord(2, 0, 0))->name, "\\\\srv\\pub");
    // Without the trailing backslash the share root resolves like "\\srv\pub\".
    const uint32_t share = exportRootWord("\\\\srv\\pub");
    const uint32_t shareSlash = exportRootWord("\\\\srv\\pub\\");
    // Blocks 1 and 2 are taken, so the next roots go to 3 and 4, each as node 1 ("\" below the
    // share) whether or not the path ends in a backslash.
    EXPECT_EQ(share, makeNodeWord(3, 1, 0));
    EXPECT_EQ(shareSlash, makeNodeWord(4, 1, 0));
    EXPECT_STREQ(pathOfWord(share), "\\\\srv\\pub\\");
    // A rooted path: node 0 is "\".
    const uint32_t rooted = exportRootWord("\\srv\\data");
    // Block 5 is the next free one; its node 0 is "\", 1 is srv and 2 is data.
    EXPECT_EQ(rooted, makeNodeWord(5, 2, 0));
    EXPECT_STREQ(pathOfWord(rooted), "\\srv\\data");
}

TEST_F(PathsTest, RefusedExportsSayWhyAndNameTheExport) {
    struct Case {
        const char* path;
        ExportRootFailure failure;
    };
    const Case cases[] = {
        {"data\\sub", ExportRootFailure::kNotFullPath},
        {"C:data", ExportRootFailure::kNotFullPath},
        {"\\", ExportRootFailure::kRootedRoot},
        {"", ExportRootFailure::kBadPath},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exportRootWord(c.path), 0u) << c.path;
        EXPECT_EQ(lastExportRootFailure(), c.failure) << c.path;
    }
    // A refused export takes no block.
    EXPECT_FALSE(blockInUse(1));

    // A rooted path takes block 3 before any C: export: C: is then refused, D: is not.
    EXPECT_EQ(blockOfWord(exportRootWord("\\one")), 1u);
    EXPECT_EQ(blockOfWord(exportRootWord("\\two")), 2u);
    EXPECT_EQ(blockOfWord(exportRootWord("\\three")), 3u);
    // Block 3 is held by a rooted export, so the drive tree cannot be placed there.
    EXPECT_EQ(exportRootWord("C:\\data"), 0u);
    EXPECT_EQ(lastExportRootFailure(), ExportRootFailure::kDriveClash);
    char message[256];
    // The message starts with the export name passed in and names the drive as the cause.
    describeExportRootFailure("/pub", message, sizeof(message));
    EXPECT_EQ(std::string(message).rfind("Export /pub: ", 0), 0u) << message;
    EXPECT_NE(std::string(message).find("drive"), std::string::npos) << message;
    // D: is placed in the next free block, 4.
    EXPECT_EQ(blockOfWord(exportRootWord("D:\\data")), 4u);
}

TEST_F(PathsTest, ThirtyRootedExportsUseEveryBlock) {
    // Rooted exports fill blocks 1 to kBlockCount in order; one more finds no free block.
    for (uint32_t i = 1; i <= kBlockCount; ++i) {
        const std::string path = "\\export" + std::to_string(i);
        EXPECT_EQ(blockOfWord(exportRootWord(path.c_str())), i);
    }
    EXPECT_EQ(exportRootWord("\\one-more"), 0u);
    EXPECT_EQ(lastExportRootFailure(), ExportRootFailure::kNoFreeBlock);
}

TEST_F(PathsTest, PathsJoinFromTheTree) {
    DirNode* sub = nodeAt(exportRootWord("C:\\data\\sub"));
    FileEntry* previous = nullptr;
    for (const char* name : {"a", "b", "f.txt"}) {
        previous = insertEntryAfter(sub, previous, name);
        // highestEntry rises once per entry, so renumbering gives a, b and f.txt the numbers 1, 2
        // and 3.
        ++sub->highestEntry;
    }
    renumberEntries(sub);
    DirNode* docs = nodeAt(exportRootWord("\\\\srv\\pub\\docs"));

    struct Case {
        uint32_t word;
        const char* path;
    };
    const Case cases[] = {
        {nodeWordOf(sub, nullptr) | 3, "C:\\data\\sub\\f.txt"},
        {nodeWordOf(sub, nullptr), "C:\\data\\sub"},
        {makeNodeWord(3, 1, 0), "C:\\"},
        {makeNodeWord(3, 0, 0), "C:"},
        {nodeWordOf(docs, nullptr), "\\\\srv\\pub\\docs"},
    };
    for (const Case& c : cases) {
        const char* path = pathOfWord(c.word);
        ASSERT_NE(path, nullptr) << c.path;
        EXPECT_STREQ(path, c.path);
    }
    EXPECT_EQ(pathOfWord(nodeWordOf(sub, nullptr) | 4), nullptr);  // no entry 4

    // pathOfHandle reads the node reference from word 1 and the entry reference from word 2; a
    // zero entry reference gives the directory's own path.
    FileHandle handle{};
    handle.words[1] = nodeReference(sub);
    handle.words[2] = entryReference(sub->firstEntry);
    EXPECT_STREQ(pathOfHandle(handle), "C:\\data\\sub\\a");
    handle.words[2] = 0;
    EXPECT_STREQ(pathOfHandle(handle), "C:\\data\\sub");
}

TEST_F(PathsTest, JoinedPathsStopAt259Characters) {
    // "C:\" + a 200-character directory: 203 characters; a name of n gives 204 + n.
    const std::string directory(200, 'd');
    // "C:\" plus 200 characters makes 203, and the separator and a 55-character name make 259.
    DirNode* dir = nodeAt(exportRootWord(("C:\\" + directory).c_str()));
    ASSERT_NE(dir, nullptr);
    const std::string fits(55, 'f');     // 259 characters
    const std::string tooLong(56, 'g');  // 260 characters
    FileEntry* first = insertEntryAfter(dir, nullptr, fits.c_str());
    FileEntry* second = insertEntryAfter(dir, first, tooLong.c_str());
    dir->highestEntry += 2;
    renumberEntries(dir);

    const char* path = pathOfWord(nodeWordOf(dir, first));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::strlen(path), 259u);
    EXPECT_EQ(pathOfWord(nodeWordOf(dir, second)), nullptr);
    FileHandle handle{};
    handle.words[1] = nodeReference(dir);
    handle.words[2] = entryReference(second);
    EXPECT_EQ(pathOfHandle(handle), nullptr);
    handle.words[2] = entryReference(first);
    EXPECT_NE(pathOfHandle(handle), nullptr);
    // The two builders keep separate buffers.
    const char* byWord = pathOfWord(nodeWordOf(dir, nullptr));
    EXPECT_EQ(std::strlen(pathOfHandle(handle)), 259u);
    EXPECT_STREQ(byWord, ("C:\\" + directory).c_str());
}

}  // namespace
