/*
 * Keeps a fixed table of calls and the replies sent for them, searched linearly by find: an entry
 * matches only when it is in use and its xid, call length, sender address and port, and every call
 * byte equal the incoming ones. findCachedReply drops a matching entry older than
 * kReplyCacheMaxAgeMillis, otherwise stamps it with a fresh use tick and returns a pointer into
 * the table. rememberReply overwrites the matching entry, else the first unused one, else the one
 * with the smallest use tick. Lookups and stores share useTick, so both decide which entry is
 * least recently used.
 */
#include "platform/reply_cache.h"

#include <cstring>

namespace {

struct CachedReply {
    bool used;
    platform::SocketAddress sender;
    uint32_t xid;  // first word of the call: sender, xid and length are compared first, so
                   // the bytes of a call are only looked at for a likely retransmission
    uint64_t storedMillis;
    uint64_t lastUseTick;
    uint32_t callLength;
    uint32_t replyLength;
    uint8_t call[kReplyCacheMaxMessage];
    uint8_t reply[kReplyCacheMaxMessage];
};

CachedReply entries[kReplyCacheEntries];
uint64_t useTick = 0;

// Reads the first four bytes big-endian. A call shorter than four bytes gets xid 0, and the
// full-byte comparison in find still tells such calls apart.
uint32_t xidOf(const uint8_t* call, uint32_t length) {
    if (length < 4) return 0;
    return (uint32_t{call[0]} << 24) | (uint32_t{call[1]} << 16) | (uint32_t{call[2]} << 8) |
           call[3];
}

bool sameSender(const platform::SocketAddress& a, const platform::SocketAddress& b) {
    return a.port == b.port && std::memcmp(a.address, b.address, 4) == 0;
}

CachedReply* find(const platform::SocketAddress& sender, const uint8_t* call, uint32_t length) {
    uint32_t xid = xidOf(call, length);
    for (CachedReply& entry : entries) {
        if (entry.used && entry.xid == xid && entry.callLength == length &&
            sameSender(entry.sender, sender) && std::memcmp(entry.call, call, length) == 0)
            return &entry;
    }
    return nullptr;
}

}  // namespace

const uint8_t* findCachedReply(const platform::SocketAddress& sender, const uint8_t* call,
                               uint32_t callLength, uint64_t nowMillis, uint32_t* replyLength) {
    if (callLength > kReplyCacheMaxMessage) return nullptr;
    CachedReply* entry = find(sender, call, callLength);
    if (entry == nullptr) return nullptr;
    if (nowMillis - entry->storedMillis > kReplyCacheMaxAgeMillis) {
        entry->used = false;
        return nullptr;
    }
    entry->lastUseTick = ++useTick;
    *replyLength = entry->replyLength;
    // The pointer stays valid only until rememberReply overwrites this entry, so the caller has to
    // send it before another reply is stored.
    return entry->reply;
}

void rememberReply(const platform::SocketAddress& sender, const uint8_t* call, uint32_t callLength,
                   const uint8_t* reply, uint32_t replyLength, uint64_t nowMillis) {
    if (callLength > kReplyCacheMaxMessage || replyLength > kReplyCacheMaxMessage) return;
    CachedReply* slot = find(sender, call, callLength);
    if (slot == nullptr) {
        slot = &entries[0];
        for (CachedReply& entry : entries) {
            if (!entry.used) {
                slot = &entry;
                break;
            }
            if (entry.lastUseTick < slot->lastUseTick) slot = &entry;
        }
    }
    slot->used = true;
    slot->sender = sender;
    slot->xid = xidOf(call, callLength);
    slot->storedMillis = nowMillis;
    slot->lastUseTick = ++useTick;
    slot->callLength = callLength;
    slot->replyLength = replyLength;
    std::memcpy(slot->call, call, callLength);
    std::memcpy(slot->reply, reply, replyLength);
}

void clearReplyCache() {
    for (CachedReply& entry : entries) entry.used = false;
}

uint32_t cachedReplyCount() {
    uint32_t count = 0;
    for (const CachedReply& entry : entries) count += entry.used ? 1 : 0;
    return count;
}
