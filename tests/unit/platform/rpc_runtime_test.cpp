// The RPC runtime over real loopback sockets: call header checks, credentials, UDP and TCP
// transports, record marking, misbehaving TCP clients and the idle hook.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/rpc_runtime.h"
#include "rpc_test_client.h"

namespace {

// Registered at version 3 over UDP and version 5 over TCP in SetUp; kTestProgram + 1 is used as a
// program nobody registered.
constexpr uint32_t kTestProgram = 0x20001234;

// Global record of dispatches, written by testDispatch and reset in SetUp, so tests can check how
// many calls ran and what the dispatcher received.
struct Seen {
    int calls = 0;
    uint32_t procedure = 0;
    bool hadCredential = false;
    AuthUnixCredential credential{};
    platform::SocketAddress caller{};
} seen;

// proc 0: void reply; proc 1: adds one to its u_int argument; proc 2: sends no reply.
void testDispatch(RpcRequest* request, RpcTransport* transport) {
    ++seen.calls;
    seen.procedure = request->procedure;
    seen.hadCredential = request->credential != nullptr;
    // The credential pointer is null unless an AUTH_UNIX credential was decoded; its contents are
    // copied so seen still holds them after the dispatcher returns.
    if (request->credential != nullptr) seen.credential = *request->credential;
    seen.caller = transport->caller;
    if (request->procedure == 0) {
        svc_sendreply(transport, xdr_void, nullptr);
    } else if (request->procedure == 1) {
        uint32_t value = 0;
        // An argument that fails to decode, such as a call with no body, gets a garbage-arguments
        // reply, which the "arguments missing" case expects as accept status 4.
        if (!svc_getargs(transport, xdrProcOf<uint32_t, xdr_u_int>, &value)) {
            svcerr_decode(transport);
            return;
        }
        value += 1;
        svc_sendreply(transport, xdrProcOf<uint32_t, xdr_u_int>, &value);
        // Arguments are released only after the reply has been sent.
        svc_freeargs(transport, xdrProcOf<uint32_t, xdr_u_int>, &value);
    } else if (request->procedure != 2) {
        // Procedures above 2 get a procedure-unavailable reply; procedure 2 matches no branch, so
        // it sends nothing.
        svcerr_noproc(transport);
    }
}

class RpcRuntimeTest : public ::testing::Test {
protected:
    // Registering one program at version 3 on UDP and version 5 on TCP is why a UDP version
    // mismatch reports the range 3 to 5.
    void SetUp() override {
        seen = Seen{};
        udp = svcudp_create(platform::kNoSocket);
        tcp = svctcp_create(platform::kNoSocket, 0, 0);
        ASSERT_NE(udp, nullptr);
        ASSERT_NE(tcp, nullptr);
        ASSERT_TRUE(svc_register(udp, kTestProgram, 3, testDispatch, 0));
        ASSERT_TRUE(svc_register(tcp, kTestProgram, 5, testDispatch, 0));
    }
    void TearDown() override { svc_shutdown_all(); }

    // Ports are read back from the transports' local addresses.
    uint16_t udpPort() const { return udp->localAddress.port; }
    uint16_t tcpPort() const { return tcp->localAddress.port; }

    RpcTransport* udp = nullptr;
    RpcTransport* tcp = nullptr;
};

// Prefixes an RPC record-marking header: the low 31 bits carry the fragment length and the top bit
// marks the last fragment, so a 40-byte final fragment gets 0x80000028.
std::vector<uint8_t> withRecordMark(const std::vector<uint8_t>& payload, bool last = true) {
    std::vector<uint8_t> out;
    appendWord(out, static_cast<uint32_t>(payload.size()) | (last ? 0x80000000u : 0));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST_F(RpcRuntimeTest, AnswersCallHeaderOutcomes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        std::vector<uint32_t> expectedReply;
    };
    std::vector<uint8_t> one;
    appendWord(one, 41);
    CallOptions badVersion;
    badVersion.rpcVersion = 3;
    // Replies follow the ONC RPC layout: xid, 1 for a reply, then 0 accepted or 1 denied. Accepted
    // replies carry an empty verifier (flavour 0, length 0) and a status: 0 success plus results,
    // 1 unknown program, 2 version mismatch with lowest and highest versions, 3 unknown procedure,
    // 4 undecodable arguments. A denied reply with status 0 reports an RPC version mismatch, with
    // low and high both 2.
    const Case cases[] = {
        {"void result", callMessage(kTestProgram, 3, 0, {}), {0x1234, 1, 0, 0, 0, 0}},
        {"u_int result", callMessage(kTestProgram, 3, 1, one), {0x1234, 1, 0, 0, 0, 0, 42}},
        {"rpc version 3", callMessage(kTestProgram, 3, 0, {}, badVersion), {0x1234, 1, 1, 0, 2, 2}},
        {"unknown program", callMessage(kTestProgram + 1, 3, 0, {}), {0x1234, 1, 0, 0, 0, 1}},
        {"wrong version", callMessage(kTestProgram, 4, 0, {}), {0x1234, 1, 0, 0, 0, 2, 3, 5}},
        {"arguments missing", callMessage(kTestProgram, 3, 1, {}), {0x1234, 1, 0, 0, 0, 4}},
        {"unknown procedure", callMessage(kTestProgram, 3, 9, {}), {0x1234, 1, 0, 0, 0, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(words(udpExchange(udpPort(), c.message)), c.expectedReply) << c.name;
    }
}

TEST_F(RpcRuntimeTest, DropsDatagramsThatAreNoCallsAndGoesOnServing) {
    // Each message is too short, not a call, or a call whose credential cannot fit; all must be
    // dropped without a reply or a dispatch, and a valid call afterwards is still served.
    const std::vector<std::vector<uint8_t>> garbage = {
        {},
        {1, 2, 3},
        std::vector<uint8_t>(40, 0xff),
        // A reply, not a call.
        [] {
            std::vector<uint8_t> m;
            for (uint32_t w : {1u, 1u, 0u, 0u, 0u, 0u}) appendWord(m, w);
            return m;
        }(),
        // A credential length near 2^32.
        [] {
            std::vector<uint8_t> m;
            // The words are xid 9, call, RPC version 2, program, version 3, procedure 0, then an
            // AUTH_UNIX credential claiming 0xfffffff0 bytes.
            for (uint32_t w : {9u, 0u, 2u, kTestProgram, 3u, 0u, 1u, 0xfffffff0u}) appendWord(m, w);
            return m;
        }(),
    };
    for (const auto& message : garbage) EXPECT_TRUE(udpExchange(udpPort(), message).empty());
    EXPECT_EQ(seen.calls, 0);
    // Six words is an accepted reply with a void result.
    EXPECT_EQ(words(udpExchange(udpPort(), callMessage(kTestProgram, 3, 0, {}))).size(), 6u);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(RpcRuntimeTest, DecodesAuthUnixCredentialsWithinTheirBounds) {
    CallOptions unix;
    unix.credentialFlavor = AUTH_UNIX;
    unix.credentialBody = authUnixBody("lab1", 500, 100, {4, 5, 6});
    udpExchange(udpPort(), callMessage(kTestProgram, 3, 0, {}, unix));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.hadCredential);
    EXPECT_STREQ(seen.credential.machineName, "lab1");
    EXPECT_EQ(seen.credential.uid, 500u);
    EXPECT_EQ(seen.credential.gid, 100u);
    ASSERT_EQ(seen.credential.gidCount, 3u);
    EXPECT_EQ(seen.credential.gids[2], 6u);
    // The dispatcher sees the loopback sender as the caller.
    EXPECT_EQ(seen.caller.address[0], 127);

    // Seventeen groups, or a 256-byte machine name: AUTH_ERROR (bad credential), no dispatch.
    CallOptions tooManyGroups = unix;
    tooManyGroups.credentialBody = authUnixBody("lab1", 1, 1, std::vector<uint32_t>(17, 1));
    CallOptions longName = unix;
    longName.credentialBody = authUnixBody(std::string(256, 'm'), 1, 1, {});
    for (const CallOptions& bad : {tooManyGroups, longName}) {
        // Five words: denied (1), authentication error (1), bad credential (1); the unchanged call
        // count shows the dispatcher never ran.
        EXPECT_EQ(words(udpExchange(udpPort(), callMessage(kTestProgram, 3, 0, {}, bad))),
                  (std::vector<uint32_t>{0x1234, 1, 1, 1, 1}));
    }
    EXPECT_EQ(seen.calls, 1);

    // A 255-byte name is accepted; any other flavour is no credential.
    CallOptions longest = unix;
    // 255 bytes is accepted, one less than the rejected 256.
    longest.credentialBody = authUnixBody(std::string(255, 'm'), 1, 1, {});
    udpExchange(udpPort(), callMessage(kTestProgram, 3, 0, {}, longest));
    EXPECT_EQ(std::strlen(seen.credential.machineName), 255u);
    CallOptions other;
    // An unknown flavour is dispatched without a credential, so hadCredential is false and the
    // call count reaches 3.
    other.credentialFlavor = 6;
    other.credentialBody = {1, 2, 3, 4};
    udpExchange(udpPort(), callMessage(kTestProgram, 3, 0, {}, other));
    EXPECT_EQ(seen.calls, 3);
    EXPECT_FALSE(seen.hadCredential);
}

// The fuzz targets' entry serves a datagram as a received one is served: same reply bytes,
// the caller's address seen by the dispatcher, retransmissions answered from the reply cache.
TEST_F(RpcRuntimeTest, TestEntryServesDatagramsLikeTheSocketPath) {
    std::vector<uint8_t> one;
    appendWord(one, 41);
    const auto message = callMessage(kTestProgram, 3, 1, one);
    const auto received = udpExchange(udpPort(), message);
    ASSERT_FALSE(received.empty());
    ASSERT_EQ(seen.calls, 1);

    // This sender differs from the socket path's loopback sender, so its first call runs again
    // (calls becomes 2); the cache keys on sender, and the second call from the same sender is
    // answered from it.
    const platform::SocketAddress caller{{127, 9, 8, 7}, 1234};
    uint8_t reply[kMaxDatagram];
    uint32_t length = svc_process_datagram_for_test(
        udp, caller, message.data(), static_cast<uint32_t>(message.size()), reply, sizeof reply);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + length), received);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.caller.address[1], 9);
    EXPECT_EQ(seen.caller.port, 1234);

    length = svc_process_datagram_for_test(
        udp, caller, message.data(), static_cast<uint32_t>(message.size()), reply, sizeof reply);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + length), received);
    EXPECT_EQ(seen.calls, 2);  // a retransmission does not run again

    // Garbage gets no reply; a datagram longer than a receive keeps is dropped.
    const std::vector<uint8_t> garbage(40, 0xff);
    EXPECT_EQ(svc_process_datagram_for_test(udp, caller, garbage.data(), 40, reply, sizeof reply),
              0u);
    // One byte over kMaxDatagram gives length 0 and no dispatch, even though the bytes start with
    // a valid call.
    std::vector<uint8_t> huge = callMessage(kTestProgram, 3, 0, {});
    huge.resize(kMaxDatagram + 1);
    EXPECT_EQ(
        svc_process_datagram_for_test(udp, caller, huge.data(), static_cast<uint32_t>(huge.size()),
                                      reply, sizeof reply),
        0u);
    EXPECT_EQ(seen.calls, 2);
}

TEST_F(RpcRuntimeTest, ServesLargeDatagrams) {
    std::vector<uint8_t> arguments;
    appendWord(arguments, 1);
    // The argument 1 still yields the result 2, from a datagram of 9000 bytes.
    arguments.resize(9000, 0xaa);  // trailing bytes are ignored by the codec
    auto reply = words(udpExchange(udpPort(), callMessage(kTestProgram, 3, 1, arguments)));
    EXPECT_EQ(reply, (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 0, 2}));
}

TEST_F(RpcRuntimeTest, TcpReassemblesFragmentsAndServesSeveralRecordsInOneRead) {
    platform::Socket client = tcpConnect(tcpPort());
    std::vector<uint8_t> one;
    appendWord(one, 9);
    auto call = callMessage(kTestProgram, 5, 1, one);
    // One record in three fragments, followed by a second record in the same write.
    std::vector<uint8_t> stream;
    auto part = [&](size_t from, size_t to, bool last) {
        auto f = withRecordMark(std::vector<uint8_t>(call.begin() + static_cast<long>(from),
                                                     call.begin() + static_cast<long>(to)),
                                last);
        stream.insert(stream.end(), f.begin(), f.end());
    };
    // Boundaries at bytes 5 and 30 fall inside words, so bytes must be joined across fragments
    // before decoding; only the third fragment has the last-fragment bit.
    part(0, 5, false);
    part(5, 30, false);
    part(30, call.size(), true);
    // The second record, with xid 77, shares the same write, so both records arrive together and
    // must be answered in order.
    auto second = withRecordMark(
        callMessage(kTestProgram, 5, 0, {}, CallOptions{.xid = 77, .credentialBody = {}}));
    stream.insert(stream.end(), second.begin(), second.end());
    tcpSend(client, stream);
    EXPECT_EQ(words(tcpReadRecord(client)), (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 0, 10}));
    EXPECT_EQ(words(tcpReadRecord(client)), (std::vector<uint32_t>{77, 1, 0, 0, 0, 0}));
    platform::closeSocket(client);
}

TEST_F(RpcRuntimeTest, StalledTcpClientDoesNotHoldUpOthers) {
    // A client that sent half a record and one that sent nothing.
    platform::Socket stalled = tcpConnect(tcpPort());
    platform::Socket silent = tcpConnect(tcpPort());
    auto record = withRecordMark(callMessage(kTestProgram, 5, 0, {}));
    // Ten bytes are the four-byte mark plus six bytes of the call, leaving the record incomplete
    // while the server runs.
    tcpSend(stalled, std::vector<uint8_t>(record.begin(), record.begin() + 10));
    serveFor(3);
    // UDP and another TCP client are served meanwhile.
    EXPECT_EQ(words(udpExchange(udpPort(), callMessage(kTestProgram, 3, 0, {}))).size(), 6u);
    platform::Socket good = tcpConnect(tcpPort());
    tcpSend(good, record);
    EXPECT_EQ(words(tcpReadRecord(good)).size(), 6u);
    // The stalled client completes its record later and is answered.
    tcpSend(stalled, std::vector<uint8_t>(record.begin() + 10, record.end()));
    EXPECT_EQ(words(tcpReadRecord(stalled)).size(), 6u);
    for (auto s : {stalled, silent, good}) platform::closeSocket(s);
}

TEST_F(RpcRuntimeTest, OversizedOrBrokenRecordsCloseOnlyTheirConnection) {
    platform::Socket oversized = tcpConnect(tcpPort());
    std::vector<uint8_t> header;
    // The declared length exceeds kMaxTcpRecord by one; the connection is closed without a reply,
    // and receiveSome returning 0 shows the server closed it.
    appendWord(header, 0x80000000u | (kMaxTcpRecord + 1));
    tcpSend(oversized, header);
    EXPECT_TRUE(tcpReadRecord(oversized).empty());  // closed without a reply
    uint8_t byte;
    EXPECT_EQ(platform::receiveSome(oversized, &byte, 1), 0);

    platform::Socket notACall = tcpConnect(tcpPort());
    // Twelve bytes of 0xee form a complete record that is not a call; this connection is closed
    // too, while a new one is served normally.
    tcpSend(notACall, withRecordMark(std::vector<uint8_t>(12, 0xee)));
    EXPECT_TRUE(tcpReadRecord(notACall).empty());

    platform::Socket good = tcpConnect(tcpPort());
    tcpSend(good, withRecordMark(callMessage(kTestProgram, 5, 0, {})));
    EXPECT_EQ(words(tcpReadRecord(good)).size(), 6u);
    for (auto s : {oversized, notACall, good}) platform::closeSocket(s);
}

TEST_F(RpcRuntimeTest, ConnectionTableIsBoundedAndQuietestConnectionMakesRoom) {
    std::vector<platform::Socket> idle;
    // Opens four more connections than the table holds, serving once after each so each is
    // accepted; the earliest idle ones are closed to make room.
    for (uint32_t i = 0; i < kMaxTcpConnections + 4; ++i) {
        idle.push_back(tcpConnect(tcpPort()));
        serveFor(1);
    }
    serveFor(5);
    // The first connections were closed to make room for the later ones.
    uint8_t byte;
    // receiveSome returning 0 means the server closed the first connection.
    EXPECT_EQ(platform::receiveSome(idle[0], &byte, 1), 0);
    platform::Socket good = tcpConnect(tcpPort());
    tcpSend(good, withRecordMark(callMessage(kTestProgram, 5, 0, {})));
    EXPECT_EQ(words(tcpReadRecord(good)).size(), 6u);
    for (auto s : idle) platform::closeSocket(s);
    platform::closeSocket(good);
}

int idleCalls = 0;
void countIdle() {
    ++idleCalls;
}

TEST_F(RpcRuntimeTest, IdleHookRunsWhenNoRequestArrivesWithinThePeriod) {
    idleCalls = 0;
    svc_timeout(countIdle, 0);  // a period of zero makes the loop idle at once
    svc_run_once(1000);
    EXPECT_EQ(idleCalls, 1);
    // With a period of 3600 the hook stays quiet while a request is served, so the count stays at
    // 1.
    svc_timeout(countIdle, 3600);
    udpExchange(udpPort(), callMessage(kTestProgram, 3, 0, {}));
    EXPECT_EQ(idleCalls, 1);
}

}  // namespace
