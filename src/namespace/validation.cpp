#include "namespace/validation.h"

#include <cerrno>
#include <cstring>

#include "mount/export_rights.h"
#include "mount/export_table.h"
#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/server_time.h"
#include "rpc/server_state.h"

namespace {

platform::StatRecord attributeBuffer;
char attributePath[kTreePathBufferSize];

// "\\server\share\": two leading backslashes, exactly two more, the last one ending the path.
bool isShareRoot(const char* path, size_t length) {
    if (length <= 2 || path[0] != '\\' || path[1] != '\\' || path[length - 1] != '\\') {
        return false;
    }
    int further = 0;
    for (size_t i = 2; i < length; ++i) {
        if (path[i] == '\\') ++further;
    }
    return further == 2;
}

}  // namespace

int validateHandle(FileHandle* handle) {
    uint32_t word = handle->words[0];
    const uint32_t block = blockOfWord(word);
    uint32_t index = nodeIndexOfWord(word);
    const uint32_t number = entryNumberOfWord(word);
    if (block < 1 || block > kBlockCount) return 0;
    if (!blockInUse(block)) return 0;

    if (index == 0 && number == 0) {
        // Node 0 stands for the root directory of its block: continue with its first child.
        if (handle->words[2] != 0) return 0;
        const DirNode* first = nodeOfWord(makeNodeWord(block, 0, 0));
        if (first != nullptr) first = first->firstChild;
        if (first == nullptr) return 0;
        index = nodeIndexOf(first);
        word = makeNodeWord(block, index, 0);
        handle->words[0] = word;
        handle->words[1] = nodeReference(first);
    }
    if (index == 0) return 0;
    // A node word that names an entry must come with the entry's reference.
    if (number != 0 && handle->words[2] == 0) return 0;

    if (handle->words[7] != serverStartTime) {
        // Only export roots survive a restart: their words depend on the exports file alone.
        DirNode* root = findExportRoot(word);
        if (root == nullptr || root->name == nullptr || handle->words[2] != 0) return 0;
        handle->words[1] = nodeReference(root);
        return handleRightsIssued(*handle, root, currentNfsCaller.address) ? 1 : 0;
    }

    const DirNode* node = nodeOfReference(handle->words[1]);
    if (node == nullptr || node != nodeOfWord(word)) return 0;
    if (handle->words[2] != 0) {
        const FileEntry* entry = entryOfReference(handle->words[2]);
        if (entry == nullptr || entry->name == nullptr || entryNumberOf(entry) != number ||
            nodeIndexOfWord(entry->entryWord) != index || entry->blockNumber != block) {
            return 0;
        }
    }
    // The object lies at or below an export root, and the option bytes are what MNT gives this
    // caller for one of the exports above it.
    return handleRightsIssued(*handle, node, currentNfsCaller.address) ? 1 : 0;
}

const platform::StatRecord* attributesOfHandle(const FileHandle& handle) {
    const DirNode* node = nodeOfReference(handle.words[1]);
    if (node == nullptr || node->name == nullptr) return nullptr;
    const FileEntry* entry = nullptr;
    if (handle.words[2] != 0) {
        entry = entryOfReference(handle.words[2]);
        if (entry == nullptr || entry->name == nullptr) return nullptr;
    }
    const DirNode* start = node->parent != nullptr ? node : node->firstChild;
    if (start != nullptr && joinPath(start, entry, attributePath) &&
        statPath(attributePath, &attributeBuffer) == 0) {
        return &attributeBuffer;
    }
    if (entry != nullptr || node->exportRoot == 0) return nullptr;
    // An export root whose directory cannot be reached still answers, as an empty read-only
    // directory.
    std::memset(&attributeBuffer, 0, sizeof(attributeBuffer));
    attributeBuffer.mode = platform::kModeDirectory | 0444;
    attributeBuffer.size = 512;
    const uint32_t now = platform::currentTime();
    attributeBuffer.accessTime = now;
    attributeBuffer.modifyTime = now;
    attributeBuffer.changeTime = now;
    return &attributeBuffer;
}

int statPath(const char* path, platform::StatRecord* status) {
    if (path == nullptr || std::strpbrk(path, "*?") != nullptr) {
        errno = ENOENT;
        return -1;
    }
    int result = platform::statFile(path, status);
    const size_t length = std::strlen(path);
    if (result != 0 && isShareRoot(path, length) && length + 1 < kTreePathBufferSize + 1) {
        const int statError = errno;
        char pattern[kTreePathBufferSize + 2];
        std::memcpy(pattern, path, length);
        pattern[length] = '*';
        pattern[length + 1] = '\0';
        platform::FindData data;
        platform::FindHandle found = platform::findFirstFile(pattern, &data);
        if (found != nullptr) {
            platform::findClose(found);
            std::memset(status, 0, sizeof(*status));
            status->mode = platform::kModeDirectory;
            result = 0;
        } else {
            errno = statError;
        }
    }
    if (result != 0) return -1;
    if ((status->mode & platform::kModeTypeMask) == platform::kModeDirectory) {
        status->changeTime = platform::currentTime();
        status->size = 8192;
    }
    return 0;
}
