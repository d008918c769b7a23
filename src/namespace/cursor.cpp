/*
 * Walks a directory for READDIR without stored state. decodeCookie rebuilds a ListCursor from a
 * client's cookie, and nextListEntry yields the item at that cursor with the cookie of the item
 * after it, stepping through the stages dot, dot-dot, children, entries and done. Both read the
 * tree through node_store, so a cookie stays usable only while the node or entry it names still
 * exists.
 */
#include "namespace/cursor.h"

namespace {

// Packs a position in the cookie layout; for example node index 5 and entry 3 give 5 << 14 | 3 =
// 81923.
uint32_t cookieOf(uint32_t nodeIndex, uint32_t entryNumber) {
    return (nodeIndex << 14) | entryNumber;
}

// The cursor and cookie of the first entry of dir, or the end of the listing.
uint32_t moveToEntries(const DirNode* dir, ListCursor* cursor) {
    if (dir->firstEntry == nullptr) {
        *cursor = {ListStage::kDone, nullptr, nullptr};
        // Cookie 0 tells the caller that the item just produced was the last.
        return 0;
    }
    *cursor = {ListStage::kEntry, nullptr, dir->firstEntry};
    return cookieOf(nodeIndexOf(dir), entryNumberOf(dir->firstEntry));
}

}  // namespace

bool decodeCookie(uint32_t dirWord, uint32_t cookie, ListCursor* cursor) {
    if ((cookie >> 27) != 0) return false;
    const uint32_t number = cookie & 0x3FFF;
    // The two markers are tested before the directory is looked up, and their node index bits are
    // not checked, so they decode for any directory.
    if (number == kCookieStartMarker) {
        *cursor = {ListStage::kDot, nullptr, nullptr};
        return true;
    }
    if (number == kCookieDotDotMarker) {
        *cursor = {ListStage::kDotDot, nullptr, nullptr};
        return true;
    }
    DirNode* dir = nodeOfWord(dirWord);
    if (dir == nullptr) return false;
    const uint32_t index = (cookie >> 14) & 0x1FFF;
    if (number != 0) {
        // Only the directory's own entries: another node's index would list a directory that
        // the handle does not name.
        if (index != nodeIndexOf(dir)) return false;
        for (FileEntry* entry = dir->firstEntry; entry != nullptr; entry = entry->next) {
            if (entryNumberOf(entry) == number) {
                *cursor = {ListStage::kEntry, nullptr, entry};
                return true;
            }
        }
        return false;
    }
    // A zero entry number names a subdirectory: the node with the cookie's index in the handle's
    // block. It is accepted only while it is in use and dir is its parent, so a child released or
    // moved since the cookie was issued fails.
    DirNode* child = nodeOfWord(makeNodeWord(blockOfWord(dirWord), index, 0));
    if (child == nullptr || child->parent != dir) return false;
    *cursor = {ListStage::kChild, child, nullptr};
    return true;
}

bool nextListEntry(uint32_t dirWord, ListCursor* cursor, ListItem* item) {
    // A word with an entry number is a file, which has no listing.
    if (entryNumberOfWord(dirWord) != 0) return false;
    const DirNode* dir = nodeOfWord(dirWord);
    if (dir == nullptr) return false;
    switch (cursor->stage) {
        case ListStage::kDot:
            item->name = ".";
            item->fileid = dirWord;
            *cursor = {ListStage::kDotDot, nullptr, nullptr};
            item->cookie = cookieOf(nodeIndexOf(dir), kCookieDotDotMarker);
            return true;
        case ListStage::kDotDot:
            item->name = "..";
            // The parent's word, except for an export root or a node without a parent, which list
            // their own word as "..".
            item->fileid = dir->parent != nullptr && dir->exportRoot == 0
                               ? nodeWordOf(dir->parent, nullptr)
                               : dirWord;
            if (dir->firstChild != nullptr) {
                *cursor = {ListStage::kChild, dir->firstChild, nullptr};
                item->cookie = cookieOf(nodeIndexOf(dir->firstChild), 0);
            } else {
                item->cookie = moveToEntries(dir, cursor);
            }
            return true;
        case ListStage::kChild: {
            DirNode* child = cursor->child;
            item->name = child->name;
            item->fileid = nodeWordOf(child, nullptr);
            if (child->nextSibling != nullptr) {
                *cursor = {ListStage::kChild, child->nextSibling, nullptr};
                item->cookie = cookieOf(nodeIndexOf(child->nextSibling), 0);
            } else {
                item->cookie = moveToEntries(dir, cursor);
            }
            return true;
        }
        case ListStage::kEntry: {
            FileEntry* entry = cursor->entry;
            item->name = entry->name;
            // An entry's fileid is the directory's word with the entry's number, the same word
            // that objectOfWord resolves back to this entry.
            item->fileid = nodeWordOf(dir, entry);
            if (entry->next != nullptr) {
                *cursor = {ListStage::kEntry, nullptr, entry->next};
                item->cookie = cookieOf(nodeIndexOf(dir), entryNumberOf(entry->next));
            } else {
                *cursor = {ListStage::kDone, nullptr, nullptr};
                item->cookie = 0;
            }
            return true;
        }
        case ListStage::kDone:
            return false;
    }
    return false;
}
