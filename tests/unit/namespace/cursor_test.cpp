#include <string>
#include <vector>

#include "namespace/cursor.h"
#include "namespace_fixture.h"

namespace {

struct Listed {
    std::string name;
    uint32_t fileid;
    uint32_t cookie;
    bool operator==(const Listed&) const = default;
};

// Lists from a cursor to the end.
std::vector<Listed> listFrom(uint32_t dirWord, ListCursor cursor) {
    std::vector<Listed> items;
    ListItem item;
    while (nextListEntry(dirWord, &cursor, &item)) {
        items.push_back({item.name, item.fileid, item.cookie});
        if (item.cookie == 0) break;
    }
    return items;
}

const ListCursor kStart{ListStage::kDot, nullptr, nullptr};

class CursorTest : public NamespaceTest {
protected:
    // C:\data with children a, b and entries x (1), y (2).
    void SetUp() override {
        NamespaceTest::SetUp();
        dirWord_ = exportRootWord("C:\\data");
        dir_ = objectOfWord(dirWord_).node;
        a_ = insertChildAfter(dir_, nullptr, "a");
        b_ = insertChildAfter(dir_, a_, "b");
        FileEntry* x = insertEntryAfter(dir_, nullptr, "x");
        insertEntryAfter(dir_, x, "y");
        dir_->highestEntry += 2;
        renumberEntries(dir_);
    }

    uint32_t cookie(uint32_t index, uint32_t number) const { return (index << 14) | number; }

    uint32_t dirWord_ = 0;
    DirNode* dir_ = nullptr;
    DirNode* a_ = nullptr;
    DirNode* b_ = nullptr;
};

TEST_F(CursorTest, ListsDotDotDotChildrenThenEntriesWithNextPositionCookies) {
    const uint32_t index = nodeIndexOf(dir_);
    const uint32_t parentWord = makeNodeWord(3, 1, 0);
    const std::vector<Listed> expected = {
        {".", dirWord_, cookie(index, kCookieDotDotMarker)},
        {"..", dirWord_, cookie(nodeIndexOf(a_), 0)},  // an export root is its own parent
        {"a", nodeWordOf(a_, nullptr), cookie(nodeIndexOf(b_), 0)},
        {"b", nodeWordOf(b_, nullptr), cookie(index, 1)},
        {"x", dirWord_ | 1, cookie(index, 2)},
        {"y", dirWord_ | 2, 0},
    };
    EXPECT_EQ(listFrom(dirWord_, kStart), expected);

    // Every cookie resumes the listing right after the item that carried it.
    for (size_t i = 0; i + 1 < expected.size(); ++i) {
        ListCursor cursor;
        ASSERT_TRUE(decodeCookie(dirWord_, expected[i].cookie, &cursor)) << i;
        EXPECT_EQ(listFrom(dirWord_, cursor),
                  std::vector<Listed>(expected.begin() + i + 1, expected.end()))
            << i;
    }
    ListCursor cursor;
    ASSERT_TRUE(decodeCookie(dirWord_, kCookieStartMarker, &cursor));
    EXPECT_EQ(listFrom(dirWord_, cursor), expected);

    // The parent of a plain directory is its parent's word.
    const std::vector<Listed> ofA = listFrom(nodeWordOf(a_, nullptr), kStart);
    ASSERT_EQ(ofA.size(), 2u);
    EXPECT_EQ(ofA[1].fileid, dirWord_);
    EXPECT_EQ(ofA[1].cookie, 0u);
    // Node 1 of the drive: its parent is node 0, which is reported.
    EXPECT_EQ(listFrom(parentWord, kStart)[1].fileid, makeNodeWord(3, 0, 0));
}

TEST_F(CursorTest, AnEmptyDirectoryListsDotAndDotDot) {
    const uint32_t aWord = nodeWordOf(a_, nullptr);
    const std::vector<Listed> expected = {
        {".", aWord, cookie(nodeIndexOf(a_), kCookieDotDotMarker)},
        {"..", dirWord_, 0},
    };
    EXPECT_EQ(listFrom(aWord, kStart), expected);
}

TEST_F(CursorTest, CookiesThatNoLongerNameAPositionFail) {
    const uint32_t index = nodeIndexOf(dir_);
    ListCursor cursor;
    releaseWord(dirWord_ | 2);  // y
    EXPECT_FALSE(decodeCookie(dirWord_, cookie(index, 2), &cursor));
    EXPECT_FALSE(decodeCookie(dirWord_, cookie(index, 5), &cursor));
    const uint32_t bIndex = nodeIndexOf(b_);
    releaseWord(nodeWordOf(b_, nullptr));
    EXPECT_FALSE(decodeCookie(dirWord_, cookie(bIndex, 0), &cursor));
    // A slot that holds a node, but not a child of this directory.
    EXPECT_FALSE(decodeCookie(dirWord_, cookie(1, 0), &cursor));
    EXPECT_FALSE(decodeCookie(dirWord_, cookie(index, 0), &cursor));
    // Another directory's entries, and high bits, are refused.
    FileEntry* other = insertEntryAfter(a_, nullptr, "other");
    ++a_->highestEntry;
    renumberEntries(a_);
    EXPECT_FALSE(decodeCookie(dirWord_, cookie(nodeIndexOf(a_), entryNumberOf(other)), &cursor));
    EXPECT_FALSE(decodeCookie(dirWord_, 0x7FFFFFFF, &cursor));
    EXPECT_TRUE(decodeCookie(dirWord_, cookie(index, 1), &cursor));

    // A file's word lists nothing.
    cursor = kStart;
    ListItem item;
    EXPECT_FALSE(nextListEntry(dirWord_ | 1, &cursor, &item));
}

}  // namespace
