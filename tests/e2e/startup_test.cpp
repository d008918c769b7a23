// Start-up of the real server: port-mapper registrations, NULL calls over both transports,
// dispatch refusals, and the start-up failures with their messages and exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nfs_client.h"
#include "server_fixture.h"

namespace {

// Runs the command through the shell with its error output merged into standard output and returns
// everything it printed, or an empty string when popen fails. A line longer than 511 bytes arrives
// over several fgets calls and is appended piece by piece, so the output keeps its order.
std::string runCommand(const std::string& command) {
    std::string output;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

// Scans the output of "rpcinfo -p" one line at a time. A line matches when its first four
// whitespace-separated fields equal program, version, protocol and port. An empty port accepts any
// port text, and lines with fewer than four fields never match.
bool hasRegistration(const std::string& rpcinfo, const std::string& program,
                     const std::string& version, const std::string& protocol,
                     const std::string& port = "") {
    std::string line;
    // The extra newline makes the last line count even when the output does not end in one.
    for (char c : rpcinfo + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        // Each %31s field holds at most 31 characters plus the terminator, so a long field cannot
        // overrun these buffers.
        char p[32] = "", v[32] = "", proto[32] = "", portText[32] = "";
        if (std::sscanf(line.c_str(), "%31s %31s %31s %31s", p, v, proto, portText) == 4 &&
            program == p && version == v && protocol == proto && (port.empty() || port == portText))
            return true;
        line.clear();
    }
    return false;
}

// Builds a bare ONC RPC call of ten words: xid 0xabcd, message type 0 (CALL), RPC version 2, then
// program, version and procedure, then a null credential and a null verifier, each as flavor 0 and
// length 0. For example, rawCall(100003, 2, 18) gives 40 bytes.
std::vector<uint8_t> rawCall(uint32_t program, uint32_t version, uint32_t procedure) {
    std::vector<uint8_t> message;
    for (uint32_t word : {0xabcdu, 0u, 2u, program, version, procedure, 0u, 0u, 0u, 0u}) {
        // Shifts of 24, 16, 8 and 0 put the most significant byte first, which is XDR order.
        for (int shift = 24; shift >= 0; shift -= 8)
            message.push_back(static_cast<uint8_t>(word >> shift));
    }
    return message;
}

// Joins each four bytes into one big-endian word. Trailing bytes that do not fill a word are
// dropped.
std::vector<uint32_t> replyWords(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        out.push_back((uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) |
                      (uint32_t{bytes[i + 2]} << 8) | bytes[i + 3]);
    return out;
}

TEST(Startup, RegistersBothProgramsAndAnswersNullOnEveryTransport) {
    ServerInstance server;
    server.writeExports("");
    ASSERT_TRUE(server.start()) << server.errors();

    std::string rpcinfo = runCommand("rpcinfo -p 127.0.0.1");
    EXPECT_TRUE(hasRegistration(rpcinfo, "100005", "1", "udp")) << rpcinfo;
    EXPECT_TRUE(hasRegistration(rpcinfo, "100005", "1", "tcp")) << rpcinfo;
    EXPECT_TRUE(hasRegistration(rpcinfo, "100003", "2", "udp", "2049")) << rpcinfo;
    // NFS is expected on UDP only, while MOUNT is registered on both transports.
    EXPECT_FALSE(hasRegistration(rpcinfo, "100003", "2", "tcp")) << rpcinfo;

    for (const char* command : {"rpcinfo -u 127.0.0.1 100003 2", "rpcinfo -u 127.0.0.1 100005 1",
                                "rpcinfo -t 127.0.0.1 100005 1"}) {
        std::string output = runCommand(command);
        EXPECT_NE(output.find("ready and waiting"), std::string::npos) << command << ": " << output;
    }

    // The arguments 6 and 17 given to mountPort are the IP protocol numbers of TCP and UDP,
    // matching the TCP client made here and the UDP exchanges elsewhere.
    RpcClient tcp(server.mountPort(6), "127.0.0.1", true);
    ASSERT_TRUE(tcp.connected());
    EXPECT_TRUE(tcp.mountNull().rpcOk);
}

TEST(Startup, DispatchRefusesWhatItDoesNotOfferAndKeepsServing) {
    ServerInstance server;
    server.writeExports("");
    ASSERT_TRUE(server.start()) << server.errors();

    // Procedure 18 is above the NFS table: PROC_UNAVAIL (accept status 3).
    EXPECT_EQ(replyWords(rawUdpExchange(2049, rawCall(100003, 2, 18))),
              (std::vector<uint32_t>{0xabcd, 1, 0, 0, 0, 3}));
    // Version 3 of NFS is not offered: PROG_MISMATCH from 2 to 2.
    EXPECT_EQ(replyWords(rawUdpExchange(2049, rawCall(100003, 3, 0))),
              (std::vector<uint32_t>{0xabcd, 1, 0, 0, 0, 2, 2, 2}));
    // MOUNT procedure 7 is above the MOUNT table.
    EXPECT_EQ(replyWords(rawUdpExchange(server.mountPort(17), rawCall(100005, 1, 7))),
              (std::vector<uint32_t>{0xabcd, 1, 0, 0, 0, 3}));
    // Garbage is dropped without a reply; the server goes on.
    EXPECT_TRUE(rawUdpExchange(2049, std::vector<uint8_t>(100, 0x5a), "127.0.0.1", 300).empty());
    RpcClient client(2049);
    EXPECT_TRUE(client.nfsNull().rpcOk);
}

// No exports file is written, so the launch must stop with status 1. The message must name the
// missing path with a backslash separator.
TEST(Startup, MissingExportsFileIsFatal) {
    ServerInstance server;
    server.launch({"noexit"});
    EXPECT_EQ(server.waitExit(10000), 1);
    EXPECT_NE(server.errors().find("NFS Server Message: Missing file:"), std::string::npos)
        << server.errors();
    EXPECT_NE(server.errors().find("\\exports"), std::string::npos) << server.errors();
}

TEST(Startup, TakenNfsPortEndsSilentlyAfterMountIsRegistered) {
    // Holds UDP port 2049 on every address before the server starts, so its NFS bind cannot
    // succeed.
    platform::Socket holder = platform::openUdpSocket();
    platform::SocketAddress any{{0, 0, 0, 0}, 2049};
    ASSERT_EQ(platform::bindSocket(holder, any), 0);

    ServerInstance server;
    server.writeExports("");
    server.launch({"noexit"});
    // The server is expected to exit with status 0 and print nothing, yet its MOUNT port has
    // already been registered.
    EXPECT_EQ(server.waitExit(10000), 0);
    EXPECT_EQ(server.errors(), "");
    EXPECT_NE(server.mountPort(17), 0);
    platform::closeSocket(holder);
}

}  // namespace
