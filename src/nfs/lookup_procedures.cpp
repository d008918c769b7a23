// LOOKUP, READDIR and READLINK: walking and listing the exported trees.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "namespace/cursor.h"
#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/server_time.h"
#include "namespace/sync.h"
#include "namespace/validation.h"
#include "nfs/call_context.h"
#include "nfs/nfs_procedures.h"
#include "nfs/open_files.h"

namespace {

// The cookie handed out with the last entry of a complete listing.
constexpr uint32_t kEndOfListingCookie = 0x7FFFFFFF;
// Bytes an entry counts against the client's READDIR count besides its name.
constexpr uint32_t kEntryOverhead = 17;
constexpr uint32_t kReaddirEntries = 512;
constexpr uint32_t kReaddirNamesArea = 9216;

// READDIR reply storage: the entries, and the names the export's case option rewrote (the
// others are the tree's own stored names).
entry listedEntries[kReaddirEntries];
char rewrittenNames[kReaddirNamesArea];

bool isDotName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The name as the export's case mode shows it: stored in the names area when rewritten. Null
// when the area has no room left for it.
const char* shownName(const char* name, uint32_t* namesUsed) {
    if (callContext.caseMode == 0) return name;
    const size_t length = std::strlen(name);
    if (*namesUsed + length + 1 > kReaddirNamesArea) return nullptr;
    char* out = rewrittenNames + *namesUsed;
    for (size_t i = 0; i < length; ++i) {
        const int c = static_cast<unsigned char>(name[i]);
        out[i] = static_cast<char>(callContext.caseMode == 2 ? std::toupper(c) : std::tolower(c));
    }
    out[length] = '\0';
    *namesUsed += static_cast<uint32_t>(length) + 1;
    return out;
}

}  // namespace

diropres* nfsLookup(diropargs* arguments) {
    static diropres result;
    FileHandle* dir = &arguments->dir;
    loadCallContext(*dir);
    std::memset(&result, 0, sizeof(result));
    if (validateHandle(dir) == 0) {
        result.status = NFSERR_NOENT;
        return &result;
    }
    // A name is one component of the directory and never reaches outside it.
    const char* name = arguments->name != nullptr ? arguments->name : "";
    if (!isDotName(name) && (name[0] == '\0' || std::strpbrk(name, "\\/") != nullptr)) {
        result.status = NFSERR_ACCES;
        return &result;
    }
    FileHandle found{};
    const int32_t resolved = lookupName(*dir, name, &found);
    if (resolved != kLookupOk) {
        result.status = resolved;
        return &result;
    }
    platform::StatRecord status;
    const uint32_t position = findOpenFile(found);
    if (position != 0) {
        copyOpenFileStatus(position, &status);
    } else {
        const platform::StatRecord* current = attributesOfHandle(found);
        if (current == nullptr) {
            // In the tree but gone from disk: it leaves the tree.
            releaseWord(found.words[0]);
            result.status = NFSERR_NOENT;
            return &result;
        }
        status = *current;
    }
    fillAttributes(status, found, &result.attributes);
    // The export's options travel on; an export root gets the form MOUNT issues for it.
    std::memcpy(handleBytes(&found) + 12, handleBytes(dir) + 12, 12);
    if (found.words[7] == 0) {
        found.words[7] = serverStartTime;
    } else {
        found.words[1] = 0;
    }
    result.file = found;
    result.status = NFS_OK;
    return &result;
}

readdirres* nfsReaddir(readdirargs* arguments) {
    static readdirres result;
    FileHandle* dir = &arguments->dir;
    loadCallContext(*dir);
    std::memset(&result, 0, sizeof(result));
    if (!mayReadDir()) {
        result.status = NFSERR_PERM;
        return &result;
    }
    if (validateHandle(dir) == 0) {
        result.status = NFSERR_STALE;
        return &result;
    }
    const uint32_t dirWord = dir->words[0];
    ListCursor cursor{};
    if (arguments->cookie == 0) {
        // A listing from the start re-reads the directory; continuations touch only the tree.
        if (syncDirectory(dirWord) == 0) {
            result.status = statusFromErrno(errno);
            return &result;
        }
        cursor = {ListStage::kDot, nullptr, nullptr};
    } else if (arguments->cookie == kEndOfListingCookie ||
               !decodeCookie(dirWord, arguments->cookie, &cursor)) {
        result.status = NFSERR_NOENT;
        return &result;
    }

    uint32_t count = 0;
    uint32_t total = 0;
    uint32_t namesUsed = 0;
    bool eof = true;
    for (;;) {
        if (count == kReaddirEntries) {
            eof = false;
            break;
        }
        ListItem item;
        if (!nextListEntry(dirWord, &cursor, &item)) {
            if (count == 0) {
                result.status = NFSERR_NOENT;
                return &result;
            }
            break;
        }
        const char* name = shownName(item.name, &namesUsed);
        if (name == nullptr) {
            eof = false;
            break;
        }
        total += static_cast<uint32_t>(std::strlen(name)) + kEntryOverhead;
        const bool overBudget = total > arguments->count;
        if (overBudget && count > 0) {
            eof = false;
            break;
        }
        // Over budget, a first item still goes out alone, so that every call makes progress.
        entry& added = listedEntries[count];
        added.fileid = item.fileid;
        added.name = const_cast<char*>(name);
        added.cookie = item.cookie;
        added.nextentry = nullptr;
        if (count > 0) listedEntries[count - 1].nextentry = &added;
        ++count;
        if (item.cookie == 0) {
            // The last item of the directory, even when it came alone over budget: handing
            // out cookie 0 would make the client start the listing again.
            added.cookie = kEndOfListingCookie;
            eof = true;
            break;
        }
        if (overBudget) {
            eof = false;
            break;
        }
    }
    result.entries = listedEntries;
    result.eof = eof;
    result.status = NFS_OK;
    return &result;
}

readlinkres* nfsReadlink(FileHandle* file) {
    static readlinkres result;
    static char linkText[kMaxPathLength + 1];
    loadCallContext(*file);
    std::memset(&result, 0, sizeof(result));
    if (validateHandle(file) == 0) {
        result.status = NFSERR_STALE;
        return &result;
    }
    const char* path = pathOfHandle(*file);
    if (path == nullptr) {
        result.status = NFSERR_NOENT;
        return &result;
    }
    // Symbolic links are not offered by this server's file layer: the read fails for every
    // path, which answers NFSERR_NOENT.
    const int length = platform::readLink(path, linkText, kMaxPathLength);
    if (length < 0 || length > static_cast<int>(kMaxPathLength)) {
        result.status = NFSERR_NOENT;
        return &result;
    }
    linkText[length] = '\0';
    result.data = linkText;
    result.status = NFS_OK;
    return &result;
}
