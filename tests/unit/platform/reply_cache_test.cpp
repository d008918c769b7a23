// Retransmitted UDP calls are answered from the reply cache without running the procedure
// again; anything that differs (bytes, sender port, sender address) is a new call.
#include <gtest/gtest.h>

#include "platform/reply_cache.h"
#include "platform/rpc_runtime.h"
#include "rpc_test_client.h"

namespace {

constexpr uint32_t kProgram = 0x20005678;
int executions = 0;

// Answers each call with its execution count, so a re-execution is visible in the reply.
void countingDispatch(RpcRequest*, RpcTransport* transport) {
    uint32_t count = static_cast<uint32_t>(++executions);
    svc_sendreply(transport, xdrProcOf<uint32_t, xdr_u_int>, &count);
}

class ReplyCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        executions = 0;
        transport = svcudp_create(platform::kNoSocket);
        ASSERT_NE(transport, nullptr);
        ASSERT_TRUE(svc_register(transport, kProgram, 1, countingDispatch, 0));
    }
    void TearDown() override {
        for (platform::Socket s : clients) platform::closeSocket(s);
        svc_shutdown_all();
    }

    platform::Socket client(uint8_t lastAddressByte = 1) {
        platform::Socket s = platform::openUdpSocket();
        platform::SocketAddress local{{127, 0, 0, lastAddressByte}, 0};
        platform::bindSocket(s, local);
        clients.push_back(s);
        return s;
    }

    // Sends from the given socket, serves, returns the reply's words.
    std::vector<uint32_t> exchange(platform::Socket from, const std::vector<uint8_t>& message) {
        platform::SocketAddress server{{127, 0, 0, 1}, transport->localAddress.port};
        platform::sendTo(from, message.data(), static_cast<uint32_t>(message.size()), server);
        svc_run_once(1000);
        std::vector<uint8_t> reply(2000);
        platform::PollEntry entry{from, true, false, false, false};
        int n = platform::pollSockets(&entry, 1, 1000) > 0
                    ? platform::receiveFrom(from, reply.data(), 2000, nullptr)
                    : 0;
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return words(reply);
    }

    static std::vector<uint8_t> call(uint32_t xid, uint32_t argument) {
        std::vector<uint8_t> arguments;
        appendWord(arguments, argument);
        CallOptions options;
        options.xid = xid;
        return callMessage(kProgram, 1, 3, arguments, options);
    }

    RpcTransport* transport = nullptr;
    std::vector<platform::Socket> clients;
};

TEST_F(ReplyCacheTest, RetransmissionIsAnsweredAgainWithoutRunningTwice) {
    platform::Socket s = client();
    auto first = exchange(s, call(7, 1));
    auto again = exchange(s, call(7, 1));
    EXPECT_EQ(first, (std::vector<uint32_t>{7, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(again, first);
    EXPECT_EQ(executions, 1);
}

TEST_F(ReplyCacheTest, AnythingDifferentIsANewCall) {
    platform::Socket s = client();
    exchange(s, call(7, 1));
    // Same xid, other arguments.
    EXPECT_EQ(exchange(s, call(7, 2)).back(), 2u);
    // Same bytes from another port, and from another address.
    EXPECT_EQ(exchange(client(), call(7, 1)).back(), 3u);
    EXPECT_EQ(exchange(client(9), call(7, 1)).back(), 4u);
    // The original sender's retransmission is still answered from the cache.
    EXPECT_EQ(exchange(s, call(7, 1)).back(), 1u);
    EXPECT_EQ(executions, 4);
}

TEST_F(ReplyCacheTest, TableStaysBoundedUnderAFloodAndOldestGoesFirst) {
    platform::Socket s = client();
    exchange(s, call(1, 0));
    for (uint32_t xid = 2; xid < 2 + 3 * kReplyCacheEntries; ++xid) exchange(s, call(xid, 0));
    EXPECT_EQ(cachedReplyCount(), kReplyCacheEntries);
    int before = executions;
    exchange(s, call(1, 0));  // long evicted: runs again
    EXPECT_EQ(executions, before + 1);
    exchange(s, call(1 + 3 * kReplyCacheEntries, 0));  // the newest: still cached
    EXPECT_EQ(executions, before + 1);
}

TEST(ReplyCacheEntries, AreNotUsedAfterTwoMinutes) {
    clearReplyCache();
    platform::SocketAddress sender{{127, 0, 0, 1}, 999};
    const uint8_t request[] = {0, 0, 0, 5, 0, 0, 0, 0};
    const uint8_t reply[] = {1, 2, 3, 4};
    rememberReply(sender, request, sizeof request, reply, sizeof reply, 1000);
    uint32_t length = 0;
    EXPECT_NE(
        findCachedReply(sender, request, sizeof request, 1000 + kReplyCacheMaxAgeMillis, &length),
        nullptr);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(
        findCachedReply(sender, request, sizeof request, 1001 + kReplyCacheMaxAgeMillis, &length),
        nullptr);
    clearReplyCache();
}

}  // namespace
