// Retransmitted UDP calls against the real server: a repeated REMOVE, RMDIR, RENAME or MKDIR
// datagram is answered with the first reply and acts on the disk once; a call that differs in
// its bytes or its sender is a new call.
#include <cstring>

#include "nfs_export_fixture.h"

namespace {

constexpr uint32_t kRemove = 10, kRename = 11, kMkdir = 14, kRmdir = 15;

void putWord(std::vector<uint8_t>& out, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(word >> shift));
}

void putName(std::vector<uint8_t>& out, const std::string& name) {
    putWord(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

void putHandle(std::vector<uint8_t>& out, const Handle& handle) {
    out.insert(out.end(), handle.begin(), handle.end());
}

// An NFS call with an AUTH_UNIX credential (uid 0).
std::vector<uint8_t> nfsCall(uint32_t xid, uint32_t procedure, const std::vector<uint8_t>& args) {
    std::vector<uint8_t> message;
    for (uint32_t word : {xid, 0u, 2u, 100003u, 2u, procedure, 1u, 24u, 0u, 4u})
        putWord(message, word);
    message.insert(message.end(), {'t', 'e', 's', 't'});
    for (uint32_t word : {0u, 0u, 0u, 0u, 0u}) putWord(message, word);
    message.insert(message.end(), args.begin(), args.end());
    return message;
}

std::vector<uint8_t> dirOp(const Handle& dir, const std::string& name) {
    std::vector<uint8_t> args;
    putHandle(args, dir);
    putName(args, name);
    return args;
}

std::vector<uint8_t> mkdirArgs(const Handle& dir, const std::string& name) {
    std::vector<uint8_t> args = dirOp(dir, name);
    for (int i = 0; i < 8; ++i) putWord(args, 0xffffffff);  // sattr: nothing given
    return args;
}

std::vector<uint8_t> renameArgs(const Handle& dir, const std::string& from, const std::string& to) {
    std::vector<uint8_t> args = dirOp(dir, from);
    std::vector<uint8_t> target = dirOp(dir, to);
    args.insert(args.end(), target.begin(), target.end());
    return args;
}

// One client socket, so that a second send is a retransmission from the same port.
class Sender {
public:
    explicit Sender(uint8_t lastAddressByte = 1) : socket_(platform::openUdpSocket()) {
        platform::SocketAddress local{{127, 0, 0, lastAddressByte}, 0};
        platform::bindSocket(socket_, local);
    }
    ~Sender() { platform::closeSocket(socket_); }

    // The reply's NFS status word (after the 6-word accepted-reply header), or -1.
    int64_t send(const std::vector<uint8_t>& message) {
        platform::SocketAddress server{{127, 0, 0, 1}, 2049};
        platform::sendTo(socket_, message.data(), static_cast<uint32_t>(message.size()), server);
        std::vector<uint8_t> reply(9000);
        platform::PollEntry entry{socket_, true, false, false, false};
        if (platform::pollSockets(&entry, 1, 4000) <= 0) return -1;
        int n = platform::receiveFrom(socket_, reply.data(), 9000, nullptr);
        if (n < 28) return -1;
        return (int64_t{reply[24]} << 24) | (reply[25] << 16) | (reply[26] << 8) | reply[27];
    }

private:
    platform::Socket socket_;
};

class RetransmissionTest : public NfsExportTest {};

TEST_F(RetransmissionTest, RepeatedModifyingCallsSucceedTwiceAndActOnce) {
    serve({{"data", ""}});
    server_.writeFile("data/doomed", "x");
    server_.writeFile("data/moving", "m");
    server_.makeDir("data/empty");
    const Handle root = mount("data");
    Sender sender;

    struct Case {
        const char* name;
        std::vector<uint8_t> call;
    };
    const Case cases[] = {
        {"REMOVE", nfsCall(101, kRemove, dirOp(root, "doomed"))},
        {"RMDIR", nfsCall(102, kRmdir, dirOp(root, "empty"))},
        {"RENAME", nfsCall(103, kRename, renameArgs(root, "moving", "moved"))},
        {"MKDIR", nfsCall(104, kMkdir, mkdirArgs(root, "fresh"))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sender.send(c.call), 0) << c.name;
        EXPECT_EQ(sender.send(c.call), 0) << c.name << " retransmitted";
    }
    EXPECT_FALSE(fs::exists(hostPath("data/doomed")));
    EXPECT_FALSE(fs::exists(hostPath("data/empty")));
    EXPECT_FALSE(fs::exists(hostPath("data/moving")));
    EXPECT_EQ(server_.readFile("data/moved"), "m");
    EXPECT_TRUE(fs::is_directory(hostPath("data/fresh")));
}

TEST_F(RetransmissionTest, SameXidWithOtherBytesOrFromAnotherSenderRunsAgain) {
    serve({{"data", ""}});
    const Handle root = mount("data");
    Sender sender;
    EXPECT_EQ(sender.send(nfsCall(7, kMkdir, mkdirArgs(root, "a"))), 0);
    // Same xid, other arguments: a new call.
    EXPECT_EQ(sender.send(nfsCall(7, kMkdir, mkdirArgs(root, "b"))), 0);
    EXPECT_TRUE(fs::is_directory(hostPath("data/b")));
    // The same bytes from another port and from another address run again: "a" exists now.
    Sender otherPort;
    EXPECT_EQ(otherPort.send(nfsCall(7, kMkdir, mkdirArgs(root, "a"))), 17);
    Sender otherAddress(9);
    EXPECT_EQ(otherAddress.send(nfsCall(7, kMkdir, mkdirArgs(root, "a"))), 17);
}

}  // namespace
