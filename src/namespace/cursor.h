// The READDIR listing cursor. The server keeps no listing state between READDIR calls: the
// 32-bit cookie that a client returns says where its listing stands in the tree.
//
// Listing order: ".", "..", the subdirectories (child list order), then the other names (entry
// list order). Cookie layout (bits 27-31 always 0; the block comes from the directory handle):
//   bits 0-13 = 16383               start of the listing (".")
//   bits 0-13 = 16382               ".." (bits 14-26: the directory's node index)
//   bits 0-13 = 0                   the child whose node index is in bits 14-26
//   bits 0-13 = 1 .. 16381          the entry of that number (bits 14-26: the directory)
// Fileids are node words: "." the directory's own word; ".." its parent's, or its own for an
// export root or node 0; a child its word; an entry the directory's word with its number.
#pragma once

#include <cstdint>

#include "namespace/node_store.h"

constexpr uint32_t kCookieStartMarker = 16383;
constexpr uint32_t kCookieDotDotMarker = 16382;

enum class ListStage : uint8_t { kDot, kDotDot, kChild, kEntry, kDone };

// The next item to list: the stage, and for kChild / kEntry the record.
struct ListCursor {
    ListStage stage;
    DirNode* child;
    FileEntry* entry;
};

struct ListItem {
    const char* name;  // the tree's stored name (or "." / "..")
    uint32_t fileid;
    uint32_t cookie;  // position of the item after this one; 0 when this is the last
};

// Turns a cookie into a cursor for the directory that dirWord (a validated directory handle's
// node word) names. False when the cookie names no current position: an entry number the
// directory no longer holds, a node that is not in use or not its child, or a cookie with bits
// 27-31 set or with an entry number and another directory's node index.
bool decodeCookie(uint32_t dirWord, uint32_t cookie, ListCursor* cursor);

// Produces the item at the cursor and moves the cursor on. False (no item) when dirWord names
// a file or the listing is complete.
bool nextListEntry(uint32_t dirWord, ListCursor* cursor, ListItem* item);
