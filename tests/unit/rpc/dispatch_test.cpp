// The two dispatchers: idle-check rules, credentials, the repeated-procedure flag, table
// refusals and argument decoding failures, driven through the runtime over loopback.
#include <gtest/gtest.h>

#include "platform/rpc_runtime.h"
#include "rpc/dispatch.h"
#include "rpc/server_state.h"
#include "rpc_test_client.h"

namespace {

// Counts calls to countIdleCheck, which SetUp installs in place of idleFileCheck.
int idleChecks = 0;
void countIdleCheck() {
    ++idleChecks;
}

// What recordingHandler saw on its last call; SetUp resets it, so each test starts with calls 0
// and repeated -1.
struct HandlerSeen {
    int calls = 0;
    int repeated = -1;
    bool hadCredential = false;
    uint32_t argument = 0;
} handlerSeen;

// Serves READ, GETATTR and MNT alike: it copies the dispatcher's repeat flag and credential state,
// reads the decoded argument as one word and returns twice its value. The result is static so the
// returned pointer stays valid after return while the reply is encoded; argument 21 replies 42.
void* recordingHandler(void* arguments, RpcRequest*) {
    ++handlerSeen.calls;
    handlerSeen.repeated = repeatedProcedure;
    handlerSeen.hadCredential = currentNfsCredential != nullptr;
    handlerSeen.argument = *static_cast<uint32_t*>(arguments);
    static uint32_t result;
    result = handlerSeen.argument * 2;
    return &result;
}

// Replaces table rows for one test and puts them back afterwards.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saves the rows about to be overwritten so TearDown can restore the real tables for later
        // tests.
        savedNfs = nfsProcedures[6];
        savedNfs1 = nfsProcedures[1];
        savedMount = mountProcedures[1];
        // Each replaced row gets one-word argument and result codecs and the recording handler.
        nfsProcedures[6] = {"READ", xdrProcOf<uint32_t, xdr_u_int>, xdrProcOf<uint32_t, xdr_u_int>,
                            recordingHandler};
        nfsProcedures[1] = {"GETATTR", xdrProcOf<uint32_t, xdr_u_int>,
                            xdrProcOf<uint32_t, xdr_u_int>, recordingHandler};
        mountProcedures[1] = {"MNT", xdrProcOf<uint32_t, xdr_u_int>, xdrProcOf<uint32_t, xdr_u_int>,
                              recordingHandler};
        savedIdleCheck = idleFileCheck;
        idleFileCheck = countIdleCheck;
        idleChecks = 0;
        handlerSeen = HandlerSeen{};
        // Resetting to 0 gives the first call of each test a known previous number.
        rememberedNfsProcedure = 0;
        transport = svcudp_create(platform::kNoSocket);
        ASSERT_NE(transport, nullptr);
        // Both programs are registered on one transport, so both dispatchers answer on the port
        // call() sends to.
        ASSERT_TRUE(svc_register(transport, NFS_PROGRAM, NFS_VERSION, nfsDispatch, 0));
        ASSERT_TRUE(svc_register(transport, MOUNTPROG, MOUNTVERS, mountDispatch, 0));
    }
    void TearDown() override {
        // Removes this test's registrations before the next SetUp registers on a new transport.
        svc_shutdown_all();
        nfsProcedures[6] = savedNfs;
        nfsProcedures[1] = savedNfs1;
        mountProcedures[1] = savedMount;
        idleFileCheck = savedIdleCheck;
    }

    // Sends one call over loopback UDP to the transport's port and returns the reply split into
    // words.
    std::vector<uint32_t> call(uint32_t program, uint32_t version, uint32_t procedure,
                               std::vector<uint8_t> arguments = {}, CallOptions options = {}) {
        return words(udpExchange(transport->localAddress.port,
                                 callMessage(program, version, procedure, arguments, options)));
    }
    // One argument word, most significant byte first as XDR requires.
    static std::vector<uint8_t> word(uint32_t value) {
        std::vector<uint8_t> bytes;
        appendWord(bytes, value);
        return bytes;
    }

    RpcTransport* transport = nullptr;
    ProcedureEntry savedNfs{}, savedNfs1{}, savedMount{};
    void (*savedIdleCheck)() = nullptr;
};

TEST_F(DispatchTest, NfsNullSkipsTheIdleCheckMountNullRunsIt) {
    // Reply words follow the RPC standard: transaction id, reply, accepted, an empty verifier
    // (flavor, length), then the accept status, where 0 is success, 3 an unavailable procedure and
    // 4 garbage arguments.
    EXPECT_EQ(call(NFS_PROGRAM, NFS_VERSION, 0), (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 0}));
    EXPECT_EQ(idleChecks, 0);
    EXPECT_EQ(call(MOUNTPROG, MOUNTVERS, 0), (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 0}));
    EXPECT_EQ(idleChecks, 1);
    // Refused numbers run the check too (before the table look-up).
    EXPECT_EQ(call(MOUNTPROG, MOUNTVERS, 7), (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 3}));
    EXPECT_EQ(call(NFS_PROGRAM, NFS_VERSION, 18), (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 3}));
    // Mount 7 and NFS 18 lie outside their tables, yet each adds an idle check: 1 + 2 = 3.
    EXPECT_EQ(idleChecks, 3);
}

TEST_F(DispatchTest, RepeatedProcedureFlagFollowsTheImmediatelyPreviousNumber) {
    // SetUp left the remembered number at 0, so the first READ is not a repeat and the second is.
    call(NFS_PROGRAM, NFS_VERSION, 6, word(1));
    EXPECT_EQ(handlerSeen.repeated, 0);
    call(NFS_PROGRAM, NFS_VERSION, 6, word(1));
    EXPECT_EQ(handlerSeen.repeated, 1);
    call(NFS_PROGRAM, NFS_VERSION, 1, word(1));  // GETATTR in between
    call(NFS_PROGRAM, NFS_VERSION, 6, word(1));
    EXPECT_EQ(handlerSeen.repeated, 0);
    // A refused number is still remembered.
    call(NFS_PROGRAM, NFS_VERSION, 18);
    // 18 was refused but is still remembered, so the READ after it counts as new.
    EXPECT_EQ(rememberedNfsProcedure, 18u);
    call(NFS_PROGRAM, NFS_VERSION, 6, word(1));
    EXPECT_EQ(handlerSeen.repeated, 0);
}

TEST_F(DispatchTest, UndecodableArgumentsGetGarbageArgsAndTheHandlerDoesNotRun) {
    // Two bytes cannot hold a word, and MNT sent with no bytes lacks its argument; both get status
    // 4 and the handler never runs.
    EXPECT_EQ(call(NFS_PROGRAM, NFS_VERSION, 6, {1, 2}),
              (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 4}));
    EXPECT_EQ(call(MOUNTPROG, MOUNTVERS, 1, {}), (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 4}));
    EXPECT_EQ(handlerSeen.calls, 0);
    EXPECT_EQ(call(NFS_PROGRAM, NFS_VERSION, 6, word(21)),
              (std::vector<uint32_t>{0x1234, 1, 0, 0, 0, 0, 42}));
    EXPECT_EQ(handlerSeen.calls, 1);
}

TEST_F(DispatchTest, CredentialIsKeptOnlyForAuthUnix) {
    CallOptions unix;
    unix.credentialFlavor = AUTH_UNIX;
    unix.credentialBody = authUnixBody("m", 1, 2, {});
    call(NFS_PROGRAM, NFS_VERSION, 6, word(1), unix);
    EXPECT_TRUE(handlerSeen.hadCredential);
    // A call without credentials clears it, so the state does not carry over from the previous
    // call.
    call(NFS_PROGRAM, NFS_VERSION, 6, word(2));
    EXPECT_FALSE(handlerSeen.hadCredential);
    CallOptions mountUnix = unix;
    // The mount dispatcher records the transport it serves, even for its null procedure.
    call(MOUNTPROG, MOUNTVERS, 0, {}, mountUnix);
    EXPECT_EQ(currentMountTransport, transport);
}

}  // namespace
