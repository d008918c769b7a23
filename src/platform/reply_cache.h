// Recent replies of the UDP transport, so that a retransmitted call is answered again without
// running its procedure a second time (a repeated REMOVE or MKDIR would otherwise fail with
// NOENT or EXIST although its first run succeeded).
//
// A call counts as a retransmission when it comes from the same address and port with the same
// bytes (xid, program, version, procedure, credential and arguments all included) as a call
// whose reply is cached and younger than kReplyCacheMaxAgeMillis. The table is fixed: it never
// allocates, and the least recently used entry makes room for a new one.
//
// The server serves one request at a time and a call's reply is cached when it is sent, so a
// retransmission can never arrive while its first copy is still being served.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr uint32_t kReplyCacheEntries = 128;
constexpr uint64_t kReplyCacheMaxAgeMillis = 120 * 1000;
constexpr uint32_t kReplyCacheMaxMessage = 9216;  // an 8192-byte WRITE or READ with headers

// The cached reply to this exact call from this sender, or null. *replyLength is set on a hit.
const uint8_t* findCachedReply(const platform::SocketAddress& sender, const uint8_t* call,
                               uint32_t callLength, uint64_t nowMillis, uint32_t* replyLength);
// Remembers the reply sent for the call; calls or replies larger than the entry are not cached.
void rememberReply(const platform::SocketAddress& sender, const uint8_t* call, uint32_t callLength,
                   const uint8_t* reply, uint32_t replyLength, uint64_t nowMillis);
void clearReplyCache();
uint32_t cachedReplyCount();
