// Hostile input against the real server, each run bounded in count: floods of garbage and
// truncated datagrams, absurd lengths, silent TCP connections, extreme READDIR counts, random
// and forged handles, names that try to leave their directory. A well-behaved client is served
// throughout, and afterwards nothing outside the export has changed, nor anything inside it
// except what well-formed requests did.
#include <map>
#include <random>
#include <set>

#include "nfs_export_fixture.h"

namespace {

// NFS version 2 status codes that the tests below compare reply statuses against, singly or in
// sets, so a server that refuses with a different code fails even when nothing was changed.
constexpr uint32_t NFSERR_PERM = 1;
constexpr uint32_t NFSERR_NOENT = 2;
constexpr uint32_t NFSERR_IO = 5;
constexpr uint32_t NFSERR_ACCES = 13;
constexpr uint32_t NFSERR_FBIG = 27;
constexpr uint32_t NFSERR_ROFS = 30;
constexpr uint32_t NFSERR_STALE = 70;

// The well-known RPC program numbers of NFS and MOUNT and the AUTH_UNIX credential flavour, used
// where calls are built by hand rather than through the fixture's client.
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kAuthUnix = 1;

// What a client can see of one file or directory.
struct FileState {
    bool directory = false;
    uintmax_t size = 0;
    fs::perms permissions = fs::perms::none;
    fs::file_time_type modified;
    std::string content;
    // Defaulted equality compares every field, so a change of permissions or modification time
    // alone makes two states differ, not only changed content.
    bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, FileState>;

// Every object below root (relative names), except the top-level names in `skipped`.
Snapshot snapshotOf(const fs::path& root, const std::set<std::string>& skipped = {}) {
    // The iterator yields only objects below root, so root itself never appears as an entry and
    // its own modification time is never compared.
    Snapshot snapshot;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        // Only names at depth 0 are matched against skipped, and cancelling the pending descent
        // keeps a skipped directory's whole subtree out as well.
        if (it.depth() == 0 && skipped.count(it->path().filename().string()) != 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        FileState state;
        state.directory = it->is_directory();
        // symlink_status takes the permissions of a link itself rather than of its target.
        state.permissions = it->symlink_status().permissions();
        state.modified = fs::last_write_time(it->path());
        // Directories keep size 0 and empty content, so for them only permissions and modification
        // time are compared.
        if (!state.directory) {
            state.size = it->file_size();
            std::ifstream in(it->path(), std::ios::binary);
            state.content.assign(std::istreambuf_iterator<char>(in), {});
        }
        snapshot[relative] = state;
    }
    return snapshot;
}

// Names of the entries that differ between two snapshots, for messages.
std::string differences(const Snapshot& before, const Snapshot& after) {
    std::string out;
    // Entries of before that are missing from after are reported as gone, and those that compare
    // unequal as changed; a second pass over after reports the names before lacks. Example: before
    // {a, b} and after {b altered, c} give " gone:a changed:b new:c".
    for (const auto& [name, state] : before) {
        auto found = after.find(name);
        if (found == after.end())
            out += " gone:" + name;
        else if (!(found->second == state))
            out += " changed:" + name;
    }
    for (const auto& [name, state] : after)
        if (before.count(name) == 0) out += " new:" + name;
    return out;
}

const std::string kFileText = "the well-behaved client reads this\n";
const std::string kSecretText = "read-only export data\n";

// The reply words after the accepted-reply header: [0] accept status, then the results.
// Empty when there is no reply or it was not accepted.
std::vector<uint32_t> acceptedResults(const std::vector<uint8_t>& reply) {
    // The code reads the words in this order: xid, message type 1 (reply), reply status 0
    // (accepted), the verifier's flavour and body length, then the accept status at index 5. The
    // slice therefore assumes the verifier body is empty.
    const std::vector<uint32_t> words = rpcReplyWords(reply);
    // Fewer than six words, a message type other than 1, or a reply status other than 0 all yield
    // the empty vector, and the empty vector never equals an expected result such as {4}.
    if (words.size() < 6 || words[1] != 1 || words[2] != 0) return {};
    return std::vector<uint32_t>(words.begin() + 5, words.end());
}

class HostileTest : public NfsExportTest {
protected:
    void SetUp() override {
        // The tree every test starts from has an export with a subdirectory, a nested export ro,
        // and a listing directory. Next to the export sits an outside directory whose files no
        // request may reach.
        server_.makeDir("export/sub");
        server_.makeDir("export/ro");
        server_.makeDir("export/listing");
        server_.makeDir("outside/inner");
        server_.writeFile("export/file.txt", kFileText);
        server_.writeFile("export/sub/inner.txt", "inner\n");
        server_.writeFile("export/ro/secret.txt", kSecretText);
        server_.writeFile("outside/keep.txt", "outside every export\n");
        server_.writeFile("outside/inner/deep.txt", "deeper outside\n");
        // Long names: a listing of them does not fit one datagram.
        for (int i = 0; i < 150; ++i) {
            char name[128];
            std::snprintf(name, sizeof name, "%03d-%s", i, std::string(96, 'n').c_str());
            server_.writeFile(std::string("export/listing/") + name, "");
        }
        serve({{"export", "root=127.0.0.2,gid=100,umask=002"},
               {"export/ro", "ro,rw=127.0.0.3,access=127.0.0.*"}});
        // The fixture's client calls with uid 1000, gid 100 and group list {100}, the same
        // identity that nfsCall builds by hand.
        nfs_->useAuthUnix("client", 1000, 100, {100});
        root_ = mount("export");
        file_ = lookupOk(root_, "file.txt");
        // The baselines are taken after the mount and the first LOOKUP, so later comparisons
        // measure only what the test itself caused.
        outsideBefore_ = snapshotOf(hostPath(""), {"export", "stderr.txt", "NFS.LOG"});
        exportBefore_ = snapshotOf(hostPath("export"));
    }

    // The well-behaved client: its file reads back whole and its attributes come.
    void expectServed(const std::string& when) {
        // Runs after each burst of hostile input. GETATTR must succeed, and an 8192-byte READ from
        // offset 0 must return the whole text, which is shorter than that.
        Reply attributes = nfs_->getattr(file_);
        ASSERT_TRUE(attributes.rpcOk) << when << ": " << attributes.rpcError;
        ASSERT_EQ(attributes.status, NFS_OK_STATUS) << when;
        Reply data = nfs_->read(file_, 0, 8192);
        ASSERT_TRUE(data.rpcOk) << when;
        ASSERT_EQ(std::string(data.data.begin(), data.data.end()), kFileText) << when;
    }

    void expectOutsideUnchanged() {
        // These skipped top-level names are the same ones SetUp used, so both snapshots cover the
        // same objects.
        const Snapshot now = snapshotOf(hostPath(""), {"export", "stderr.txt", "NFS.LOG"});
        EXPECT_TRUE(now == outsideBefore_) << differences(outsideBefore_, now);
    }

    void expectExportUnchanged() {
        const Snapshot now = snapshotOf(hostPath("export"));
        EXPECT_TRUE(now == exportBefore_) << differences(exportBefore_, now);
    }

    std::vector<uint8_t> nfsCall(uint32_t procedure, const std::vector<uint8_t>& arguments,
                                 uint32_t xid = 0) {
        // A nonzero xid is used as given; otherwise the counter is advanced first, so the first
        // call built in a test carries 0x4001.
        return rpcCallMessage(xid != 0 ? xid : ++xid_, kNfsProgram, 2, procedure, kAuthUnix,
                              authUnixCredential("client", 1000, 100, {100}), arguments);
    }

    std::vector<uint8_t> mountCall(uint32_t procedure, const std::vector<uint8_t>& arguments) {
        return rpcCallMessage(++xid_, kMountProgram, 1, procedure, kAuthUnix,
                              authUnixCredential("client", 1000, 100), arguments);
    }

    Handle root_{}, file_{};
    Snapshot outsideBefore_, exportBefore_;
    uint32_t xid_ = 0x4000;
};

// Sends datagrams without waiting for replies, from one socket.
class Flooder {
public:
    // Binding to port 0 lets the system choose the source port. Every datagram then comes from
    // that one address, and replies to it pile up until drain reads them.
    Flooder() : socket_(platform::openUdpSocket()) {
        platform::SocketAddress source{{127, 0, 0, 1}, 0};
        platform::bindSocket(socket_, source);
    }
    ~Flooder() { platform::closeSocket(socket_); }
    void send(uint16_t port, const std::vector<uint8_t>& datagram) {
        platform::sendTo(socket_, datagram.data(), static_cast<uint32_t>(datagram.size()),
                         platform::SocketAddress{{127, 0, 0, 1}, port});
    }
    // Reads and drops whatever replies came, so that the socket's buffer never fills.
    void drain() {
        // The buffer is larger than any UDP datagram, so no reply is cut; the loop ends at the
        // first negative return from receiveFrom.
        uint8_t buffer[70000];
        while (platform::receiveFrom(socket_, buffer, sizeof buffer, nullptr) >= 0) {
        }
    }

private:
    platform::Socket socket_;
};

TEST_F(HostileTest, FloodOfGarbageAndTruncatedDatagrams) {
    // A fixed seed makes every run send the same sequence of datagrams, so a failure can be
    // replayed exactly.
    std::mt19937 random(20240601);
    const uint16_t mountPort = server_.mountPort(17);
    std::vector<uint8_t> handleArgs;
    xdrHandle(handleArgs, file_);
    std::vector<uint8_t> lookupArgs;
    xdrHandle(lookupArgs, root_);
    xdrString(lookupArgs, "file.txt");
    std::vector<uint8_t> readArgs = handleArgs;
    // READ arguments: offset 0, count 8192 and total count 0.
    for (uint32_t word : {0u, 8192u, 0u}) xdrWord(readArgs, word);
    std::vector<uint8_t> readdirArgs;
    xdrHandle(readdirArgs, root_);
    xdrWord(readdirArgs, 0);
    // READDIR arguments: cookie 0 and a reply size of 4096 bytes.
    xdrWord(readdirArgs, 4096);
    std::vector<uint8_t> writeArgs = handleArgs;
    // WRITE arguments: three zero words (begin offset, offset, total count) before the data
    // string.
    for (uint32_t word : {0u, 0u, 0u}) xdrWord(writeArgs, word);
    xdrString(writeArgs, "overwritten by a truncated call?");
    std::vector<uint8_t> setattrArgs = handleArgs;
    // SETATTR's eight attribute words are mode, uid, gid, size, then two times of two words each.
    // 0xffffffff leaves a field unchanged, so only the size is set, to 0.
    for (int i = 0; i < 8; ++i) xdrWord(setattrArgs, i == 3 ? 0 : 0xffffffff);  // size 0
    std::vector<uint8_t> mntArgs;
    xdrString(mntArgs, hostPath("export"));

    struct Valid {
        bool mount;
        std::vector<uint8_t> message;
        bool modifies;  // only ever sent truncated
    };
    // Nine valid calls for the flood to cut, flip or re-header. The two marked modifies, WRITE and
    // SETATTR, only ever go out cut short or replaced, so no flooded datagram can complete a
    // change to the file.
    const std::vector<Valid> valid = {
        {false, nfsCall(1, handleArgs), false}, {false, nfsCall(4, lookupArgs), false},
        {false, nfsCall(6, readArgs), false},   {false, nfsCall(16, readdirArgs), false},
        {false, nfsCall(8, writeArgs), true},   {false, nfsCall(2, setattrArgs), true},
        {true, mountCall(1, mntArgs), false},   {true, mountCall(5, {}), false},
        {true, mountCall(2, {}), false},
    };

    Flooder flooder;
    // 40 rounds of 50 datagrams, 2000 in all, with the well-behaved client checked after every
    // round.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 50; ++i) {
            // The base call also decides the destination port: MOUNT bases go to the MOUNT
            // service's UDP port, and NFS bases go to 2049.
            const Valid& base = valid[random() % valid.size()];
            std::vector<uint8_t> datagram;
            switch (random() % 4) {
                case 0:  // random bytes
                    datagram.resize(random() % 1400);
                    for (uint8_t& byte : datagram) byte = static_cast<uint8_t>(random());
                    break;
                case 1:  // a valid call cut short
                    // random() % size is at most size - 1, so at least one byte is always cut; a
                    // 60-byte call, for example, is sent with 0 to 59 of its bytes.
                    datagram.assign(
                        base.message.begin(),
                        base.message.begin() + static_cast<long>(random() % base.message.size()));
                    break;
                case 2:  // a reading call with bits flipped after its header words
                    // The first 24 bytes (xid, call type, RPC version, program, version,
                    // procedure) stay intact, so the damaged call still reaches the same
                    // procedure. A modifying base is swapped for the GETATTR call so that no flip
                    // lands in WRITE or SETATTR arguments.
                    datagram = base.modifies ? valid[0].message : base.message;
                    for (uint32_t flips = 1 + random() % 3; flips > 0; --flips) {
                        const size_t at = 24 + random() % (datagram.size() - 24);
                        datagram[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                    }
                    break;
                default: {  // a valid header for any procedure, random arguments
                    // Procedure numbers run from 0 to 18 for NFS and 0 to 7 for MOUNT, past the
                    // highest procedure of each program, followed by up to 599 random bytes as
                    // arguments.
                    datagram =
                        base.mount ? mountCall(random() % 8, {}) : nfsCall(random() % 19, {});
                    const size_t length = random() % 600;
                    for (size_t b = 0; b < length; ++b)
                        datagram.push_back(static_cast<uint8_t>(random()));
                    break;
                }
            }
            flooder.send(base.mount ? mountPort : 2049, datagram);
        }
        flooder.drain();
        // A round that stopped or hung the server fails here, with the round's number in the
        // message.
        expectServed("after round " + std::to_string(round));
    }
    // The MOUNT service answers too.
    RpcClient mountClient(mountPort);
    // A fresh MNT over UDP shows that the MOUNT side survived too, while expectServed covers only
    // the NFS side.
    Reply mounted = mountClient.mnt(hostPath("export"));
    ASSERT_TRUE(mounted.rpcOk);
    EXPECT_EQ(mounted.status, NFS_OK_STATUS);
    expectExportUnchanged();
    expectOutsideUnchanged();
}

TEST_F(HostileTest, AbsurdLengthsAreAnsweredAndChangeNothing) {
    // kGarbageArgs expects an accepted reply with accept status 4, kBadCredential a denied reply,
    // kNoReply silence, and kStatus a successful call whose first result is the expected NFS
    // status.
    enum class Outcome { kGarbageArgs, kBadCredential, kNoReply, kStatus };
    struct Case {
        const char* what;
        bool mount;
        std::vector<uint8_t> message;
        Outcome expected;
        uint32_t status = 0;  // for kStatus
    };
    // Arguments that announce `length` bytes but carry only `present` of them.
    auto counted = [](std::vector<uint8_t> head, uint32_t length, size_t present) {
        // The announced length is written as given. Then present bytes of 'x' follow, rounded up
        // to a multiple of four as XDR pads them; for example, present 8193 appends 8196 bytes.
        xdrWord(head, length);
        head.insert(head.end(), (present + 3) / 4 * 4, 'x');
        return head;
    };
    // Heads for the counted arguments: a directory handle before a LOOKUP name, and a file handle
    // with three zero words before WRITE data.
    std::vector<uint8_t> dirHead;
    xdrHandle(dirHead, root_);
    std::vector<uint8_t> writeHead;
    xdrHandle(writeHead, file_);
    for (uint32_t word : {0u, 0u, 0u}) xdrWord(writeHead, word);
    std::vector<uint8_t> readHuge;
    xdrHandle(readHuge, file_);
    // READ from offset 0 with count and total count both 2^32-1.
    for (uint32_t word : {0u, 0xffffffffu, 0xffffffffu}) xdrWord(readHuge, word);
    std::vector<uint8_t> readFar;
    xdrHandle(readFar, file_);
    // READ of 8192 bytes from offset 0xfffffff0, with total count 0.
    for (uint32_t word : {0xfffffff0u, 8192u, 0u}) xdrWord(readFar, word);

    // A GETATTR of the file that carries a hand-built AUTH_UNIX credential body in place of a
    // well-formed one.
    auto withCredential = [&](const std::vector<uint8_t>& credential) {
        std::vector<uint8_t> arguments;
        xdrHandle(arguments, file_);
        return rpcCallMessage(++xid_, kNfsProgram, 2, 1, kAuthUnix, credential, arguments);
    };
    std::vector<uint8_t> hugeName;
    // Stamp 1, then a machine name announced as 2^32-1 bytes with only 16 of them present.
    xdrWord(hugeName, 1);
    xdrWord(hugeName, 0xffffffff);
    hugeName.insert(hugeName.end(), 16, 'm');
    std::vector<uint8_t> hugeGroups;
    xdrWord(hugeGroups, 1);
    xdrString(hugeGroups, "m");
    // Stamp 1, name "m", uid 1000 and gid 100, then a group count of 2^32-1 followed by just two
    // groups.
    for (uint32_t word : {1000u, 100u, 0xffffffffu, 1u, 2u}) xdrWord(hugeGroups, word);
    std::vector<uint8_t> seventeenGroups;
    xdrWord(seventeenGroups, 1);
    xdrString(seventeenGroups, "m");
    // A group count of 17 with all 17 groups present: complete, yet one more than the 16 groups an
    // AUTH_UNIX credential may carry.
    for (uint32_t word : {1000u, 100u, 17u}) xdrWord(seventeenGroups, word);
    for (int i = 0; i < 17; ++i) xdrWord(seventeenGroups, 100);
    // Credential and verifier bodies announced near 2^32.
    std::vector<uint8_t> hugeCredential;
    // Header words: xid, call, RPC version 2, the NFS program, version 2 and procedure 0. Then the
    // AUTH_UNIX flavour and a credential length of 2^32-16, with only 64 zero bytes behind it.
    for (uint32_t word : {++xid_, 0u, 2u, kNfsProgram, 2u, 0u, kAuthUnix, 0xfffffff0u})
        xdrWord(hugeCredential, word);
    hugeCredential.insert(hugeCredential.end(), 64, 0);
    std::vector<uint8_t> hugeVerifier;
    // The same header with an empty credential (flavour 0, length 0), followed by a verifier of
    // flavour 0 whose length is announced as 2^32-1.
    for (uint32_t word : {++xid_, 0u, 2u, kNfsProgram, 2u, 0u, 0u, 0u, 0u, 0xffffffffu})
        xdrWord(hugeVerifier, word);
    hugeVerifier.insert(hugeVerifier.end(), 64, 0);

    // The lengths probe each decoder near overflow (2^32-1, 2^32-4, 2^31) and one past each limit
    // with every byte present: names of 256 bytes, WRITE data of 8193 bytes and MNT paths of 1025
    // bytes must be refused as garbage arguments, neither read nor cut to fit.
    const std::vector<Case> cases = {
        {"LOOKUP name 2^32-1", false, nfsCall(4, counted(dirHead, 0xffffffff, 64)),
         Outcome::kGarbageArgs},
        {"LOOKUP name 2^32-4", false, nfsCall(4, counted(dirHead, 0xfffffffc, 64)),
         Outcome::kGarbageArgs},
        {"LOOKUP name 2^31", false, nfsCall(4, counted(dirHead, 0x80000000, 64)),
         Outcome::kGarbageArgs},
        {"LOOKUP name 256, all present", false, nfsCall(4, counted(dirHead, 256, 256)),
         Outcome::kGarbageArgs},
        {"WRITE data 2^32-1", false, nfsCall(8, counted(writeHead, 0xffffffff, 64)),
         Outcome::kGarbageArgs},
        {"WRITE data 2^32-4", false, nfsCall(8, counted(writeHead, 0xfffffffc, 64)),
         Outcome::kGarbageArgs},
        {"WRITE data 8193, all present", false, nfsCall(8, counted(writeHead, 8193, 8193)),
         Outcome::kGarbageArgs},
        {"WRITE data longer than the datagram", false, nfsCall(8, counted(writeHead, 4096, 64)),
         Outcome::kGarbageArgs},
        {"MNT path 2^32-1", true, mountCall(1, counted({}, 0xffffffff, 64)), Outcome::kGarbageArgs},
        {"MNT path 1025, all present", true, mountCall(1, counted({}, 1025, 1025)),
         Outcome::kGarbageArgs},
        {"UMNT path 2^31", true, mountCall(3, counted({}, 0x80000000, 64)), Outcome::kGarbageArgs},
        {"machine name 2^32-1", false, withCredential(hugeName), Outcome::kBadCredential},
        {"group list 2^32-1", false, withCredential(hugeGroups), Outcome::kBadCredential},
        {"group list 17", false, withCredential(seventeenGroups), Outcome::kBadCredential},
        {"credential body 2^32-16", false, hugeCredential, Outcome::kNoReply},
        {"verifier body 2^32-1", false, hugeVerifier, Outcome::kNoReply},
        {"READ count 2^32-1", false, nfsCall(6, readHuge), Outcome::kStatus, NFS_OK_STATUS},
        // The file layer's offsets are 31 bits wide: refused, never read elsewhere.
        {"READ offset 2^32-16", false, nfsCall(6, readFar), Outcome::kStatus, NFSERR_IO},
    };
    const uint16_t mountPort = server_.mountPort(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> reply =
            rawUdpExchange(c.mount ? mountPort : 2049, c.message, "127.0.0.1",
                           c.expected == Outcome::kNoReply ? 300 : 2000);
        const std::vector<uint32_t> words = rpcReplyWords(reply);
        switch (c.expected) {
            case Outcome::kGarbageArgs:
                // Only the accept status word may be left, so {4} means GARBAGE_ARGS with no
                // results after it.
                EXPECT_EQ(acceptedResults(reply), std::vector<uint32_t>{4});
                break;
            case Outcome::kBadCredential:  // MSG_DENIED, AUTH_ERROR, AUTH_BADCRED
                ASSERT_EQ(words.size(), 5u);
                EXPECT_EQ(std::vector<uint32_t>(words.begin() + 1, words.end()),
                          (std::vector<uint32_t>{1, 1, 1, 1}));
                break;
            case Outcome::kNoReply:
                EXPECT_TRUE(reply.empty());
                break;
            case Outcome::kStatus: {
                // results[0] is the accept status and results[1] the NFS status returned by the
                // procedure.
                const std::vector<uint32_t> results = acceptedResults(reply);
                ASSERT_GE(results.size(), 2u);
                EXPECT_EQ(results[0], 0u);  // SUCCESS
                EXPECT_EQ(results[1], c.status);
                break;
            }
        }
        // Service is checked after every case, so a case that hangs or stops the server is named
        // by the trace.
        expectServed(c.what);
    }

    // A WRITE at an offset the file layer cannot reach, or one that would end beyond it, is
    // refused without writing anywhere.
    Reply far = nfs_->write(file_, 0xfffffff0u, std::vector<uint8_t>(32, 'F'));
    ASSERT_TRUE(far.rpcOk);
    EXPECT_EQ(far.status, NFSERR_IO);
    // 0x7ffffff0 + 32 = 0x80000010, which ends past the 31-bit range, so this WRITE gets
    // NFSERR_FBIG. The one at 0xfffffff0 already starts outside that range and gets NFSERR_IO.
    Reply across = nfs_->write(file_, 0x7ffffff0u, std::vector<uint8_t>(32, 'F'));
    ASSERT_TRUE(across.rpcOk);
    EXPECT_EQ(across.status, NFSERR_FBIG);
    // 0x7ffffff8 + 8192 would also cross the limit, yet this READ succeeds with no data, because
    // the file ends long before that offset.
    Reply atLimit = nfs_->read(file_, 0x7ffffff8u, 8192);
    ASSERT_TRUE(atLimit.rpcOk);
    EXPECT_EQ(atLimit.status, NFS_OK_STATUS);
    EXPECT_TRUE(atLimit.data.empty());

    // Over TCP, a record mark announcing 2^31-1 bytes closes that connection only.
    platform::Socket stream = platform::openTcpSocket();
    ASSERT_EQ(platform::connectSocket(stream, {{127, 0, 0, 1}, server_.mountPort(6)}), 0);
    std::vector<uint8_t> mark;
    // All 32 bits are set: the last-fragment flag plus a length of 2^31-1.
    xdrWord(mark, 0xffffffff);
    platform::sendSome(stream, mark.data(), 4);
    platform::PollEntry entry{stream, true, false, false, false};
    // Waits up to 5 seconds for the socket to become readable, which the server's close or reset
    // causes.
    ASSERT_EQ(platform::pollSockets(&entry, 1, 5000), 1);
    uint8_t byte;
    const int received = platform::receiveSome(stream, &byte, 1);
    EXPECT_TRUE(received == 0 || received == -1) << received;  // closed or reset
    platform::closeSocket(stream);
    // A new TCP connection is still accepted and served, showing that only the offending
    // connection was dropped.
    RpcClient tcpClient(server_.mountPort(6), "127.0.0.1", true);
    EXPECT_EQ(tcpClient.mnt(hostPath("export")).status, NFS_OK_STATUS);

    expectServed("at the end");
    expectExportUnchanged();
    expectOutsideUnchanged();
}

TEST_F(HostileTest, SilentHalfRecordsOnManyTcpConnections) {
    const uint16_t tcpPort = server_.mountPort(6);
    std::vector<uint8_t> call = mountCall(1, [&] {
        std::vector<uint8_t> arguments;
        xdrString(arguments, hostPath("export"));
        return arguments;
    }());
    std::vector<uint8_t> half;
    // The mark sets the last-fragment bit and announces the full call, but only its first half
    // follows, so each connection leaves the server waiting for the rest.
    xdrWord(half, 0x80000000u | static_cast<uint32_t>(call.size()));
    half.insert(half.end(), call.begin(), call.begin() + static_cast<long>(call.size() / 2));

    constexpr int kConnections = 100;  // more than the server keeps at once
    std::vector<platform::Socket> silent;
    for (int i = 0; i < kConnections; ++i) {
        platform::Socket socket = platform::openTcpSocket();
        ASSERT_EQ(platform::connectSocket(socket, {{127, 0, 0, 1}, tcpPort}), 0) << i;
        ASSERT_EQ(platform::sendSome(socket, half.data(), static_cast<uint32_t>(half.size())),
                  static_cast<int>(half.size()));
        silent.push_back(socket);
        // The well-behaved client is checked at 25, 50, 75 and 100 open connections.
        if (i % 25 == 24) expectServed("with " + std::to_string(i + 1) + " silent connections");
    }
    // A MOUNT client on TCP and one on UDP are served while all of them wait.
    RpcClient tcpClient(tcpPort, "127.0.0.1", true);
    ASSERT_TRUE(tcpClient.connected());
    Reply overTcp = tcpClient.mnt(hostPath("export"));
    ASSERT_TRUE(overTcp.rpcOk) << overTcp.rpcError;
    EXPECT_EQ(overTcp.status, NFS_OK_STATUS);
    // The MNT over TCP must return the same root handle that SetUp got over UDP.
    EXPECT_EQ(overTcp.handle, root_);
    RpcClient udpClient(server_.mountPort(17));
    EXPECT_EQ(udpClient.mnt(hostPath("export")).status, NFS_OK_STATUS);
    expectServed("with all silent connections open");
    // Closing all the silent connections at once must not disturb service either.
    for (platform::Socket socket : silent) platform::closeSocket(socket);
    expectServed("after they closed");
    expectOutsideUnchanged();
}

TEST_F(HostileTest, ReaddirWithCountZeroAndTwoToTheThirtyTwoMinusOne) {
    const Handle listing = lookupOk(root_, "listing");
    // The expected names are read from the host directory and include . and .., and the listing
    // below must contain each exactly once.
    std::set<std::string> expected = {".", ".."};
    for (const auto& item : fs::directory_iterator(hostPath("export/listing")))
        expected.insert(item.path().filename().string());

    for (uint32_t count : {0u, 0xffffffffu}) {
        SCOPED_TRACE(count);
        // One piece: whatever the count, the reply fits a datagram and makes progress.
        Reply first = nfs_->readdir(listing, 0, count);
        ASSERT_TRUE(first.rpcOk) << first.rpcError;
        ASSERT_EQ(first.status, NFS_OK_STATUS);
        ASSERT_FALSE(first.entries.empty());
        if (count == 0) {
            EXPECT_EQ(first.entries.size(), 1u);
        }

        uint32_t status = 0;
        const std::vector<DirEntry> all = nfs_->readdirAll(listing, count, &status);
        EXPECT_EQ(status, NFS_OK_STATUS);
        std::set<std::string> listed;
        // A repeated name would show a cookie that went back, and a missing name a cookie that
        // skipped ahead.
        for (const DirEntry& entry : all)
            EXPECT_TRUE(listed.insert(entry.name).second) << "twice: " << entry.name;
        EXPECT_EQ(listed, expected);
    }
    // An empty directory with the largest count.
    Reply empty = nfs_->readdir(lookupOk(root_, "sub"), 0, 0xffffffff);
    ASSERT_TRUE(empty.rpcOk);
    EXPECT_TRUE(empty.eof);
    expectServed("after the listings");
    expectExportUnchanged();
}

TEST_F(HostileTest, HandlesOfRandomBytesAreRefused) {
    std::mt19937 random(77);
    const Handle listing = lookupOk(root_, "listing");
    // Four kinds of handle, chosen in turn by i % 4: all random bytes; random bytes whose first
    // word is taken from the file's handle; the file's handle with bytes 12 to 23 randomised; and
    // the listing directory's handle with bytes 4 to 11 and 28 to 31 randomised. The 200
    // iterations give 50 of each kind.
    auto randomHandle = [&](int kind) {
        Handle handle{};
        for (uint8_t& byte : handle) byte = static_cast<uint8_t>(random());
        if (kind == 1) setHandleWord(handle, 0, handleWord(file_, 0));  // a real node word
        if (kind == 2) {  // a real object, random option bytes
            handle = file_;
            for (int i = 12; i < 24; ++i) handle[i] = static_cast<uint8_t>(random());
        }
        if (kind == 3) {  // a real directory, random references and stamp
            handle = listing;
            for (int i : {4, 5, 6, 7, 8, 9, 10, 11, 28, 29, 30, 31})
                handle[i] = static_cast<uint8_t>(random());
        }
        return handle;
    };
    // Each procedure may refuse with any code in its set, since which check fails first depends on
    // which bytes were altered. GETATTR and READLINK must answer NFSERR_STALE, and LOOKUP and
    // STATFS NFSERR_NOENT.
    const std::set<uint32_t> refusedSetattr = {NFSERR_ROFS, NFSERR_ACCES, NFSERR_STALE};
    const std::set<uint32_t> refusedWrite = {NFSERR_PERM, NFSERR_ROFS, NFSERR_STALE};
    const std::set<uint32_t> refusedRead = {NFSERR_PERM, NFSERR_STALE};
    const std::set<uint32_t> refusedNameChange = {NFSERR_PERM, NFSERR_ROFS, NFSERR_NOENT};
    for (int i = 0; i < 200; ++i) {
        const Handle handle = randomHandle(i % 4);
        SCOPED_TRACE(i);
        EXPECT_EQ(nfs_->getattr(handle).status, NFSERR_STALE);
        EXPECT_EQ(nfs_->lookup(handle, "file.txt").status, NFSERR_NOENT);
        EXPECT_EQ(nfs_->statfs(handle).status, NFSERR_NOENT);
        EXPECT_EQ(nfs_->readlink(handle).status, NFSERR_STALE);
        EXPECT_EQ(refusedRead.count(nfs_->read(handle, 0, 100).status), 1u);
        EXPECT_EQ(refusedRead.count(nfs_->readdir(handle, 0, 4096).status), 1u);
        EXPECT_EQ(refusedWrite.count(nfs_->write(handle, 0, {'x', 'y'}).status), 1u);
        SetAttributes truncate;
        truncate.size = 0;
        EXPECT_EQ(refusedSetattr.count(nfs_->setattr(handle, truncate).status), 1u);
        // The procedures that change names: refused before anything is looked up.
        EXPECT_EQ(refusedNameChange.count(nfs_->create(handle, "planted.txt").status), 1u);
        EXPECT_EQ(refusedNameChange.count(nfs_->mkdir(handle, "planted").status), 1u);
        EXPECT_EQ(refusedNameChange.count(nfs_->remove(handle, "file.txt").status), 1u);
        EXPECT_EQ(refusedNameChange.count(nfs_->rmdir(handle, "sub").status), 1u);
        EXPECT_EQ(refusedNameChange.count(nfs_->rename(handle, "file.txt", root_, "moved").status),
                  1u);
        EXPECT_EQ(refusedNameChange.count(nfs_->rename(root_, "file.txt", handle, "moved").status),
                  1u);
        // Service is checked after every 50 handles, at i = 49, 99, 149 and 199.
        if (i % 50 == 49) expectServed("after " + std::to_string(i + 1) + " handles");
    }
    expectServed("at the end");
    expectExportUnchanged();
    expectOutsideUnchanged();
}

TEST_F(HostileTest, NamesThatTryToLeaveTheirDirectory) {
    const Handle sub = lookupOk(root_, "sub");
    // kGarbage and kNotTried are markers, not statuses: the first expects a failed RPC, and the
    // second skips CREATE and MKDIR for that name.
    constexpr uint32_t kGarbage = 0xffffffff;  // GARBAGE_ARGS: the name does not decode
    constexpr uint32_t kTooLong = 63;          // NFSERR_NAMETOOLONG
    constexpr uint32_t kNotTried = 0xfffffffe;
    struct Case {
        std::string name;
        uint32_t lookup;
        uint32_t create;  // CREATE and MKDIR alike
    };
    // Each case is tried both in the export's root and in sub. Names that hold a separator, and
    // the empty name, are refused for every procedure with NFSERR_ACCES. LOOKUP of . and ..
    // succeeds, while CREATE and MKDIR of them are refused.
    const std::vector<Case> cases = {
        {"sub/inner.txt", NFSERR_ACCES, NFSERR_ACCES},
        {"../outside", NFSERR_ACCES, NFSERR_ACCES},
        {"..\\outside", NFSERR_ACCES, NFSERR_ACCES},
        {"\\", NFSERR_ACCES, NFSERR_ACCES},
        {"/", NFSERR_ACCES, NFSERR_ACCES},
        {"..\\..\\outside\\keep.txt", NFSERR_ACCES, NFSERR_ACCES},
        {"../../outside/new.txt", NFSERR_ACCES, NFSERR_ACCES},
        {"", NFSERR_ACCES, NFSERR_ACCES},
        {"..", NFS_OK_STATUS, NFSERR_ACCES},
        {".", NFS_OK_STATUS, NFSERR_ACCES},
        {"outside", NFSERR_NOENT, kNotTried},
        // The export's path plus a name of 255 bytes exceeds the 259 characters of a path.
        {std::string(255, 'a'), NFSERR_NOENT, kTooLong},
        {std::string(255, '.'), NFSERR_NOENT, kTooLong},
        {std::string(256, 'a'), kGarbage, kGarbage},
    };
    // For kGarbage the call must fail at the RPC level; otherwise the reply must arrive and carry
    // the expected status.
    auto expectStatus = [](const Reply& reply, uint32_t expected) {
        if (expected == kGarbage) {
            EXPECT_FALSE(reply.rpcOk);
        } else {
            ASSERT_TRUE(reply.rpcOk) << reply.rpcError;
            EXPECT_EQ(reply.status, expected);
        }
    };
    for (const Handle& dir : {root_, sub}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + ")");
            expectStatus(nfs_->lookup(dir, c.name), c.lookup);
            if (c.create == kNotTried) continue;
            expectStatus(nfs_->create(dir, c.name), c.create);
            expectStatus(nfs_->mkdir(dir, c.name), c.create);
        }
    }
    // ".." goes up inside the export and stops at its root.
    Reply up = nfs_->lookup(sub, "..");
    ASSERT_EQ(up.status, NFS_OK_STATUS);
    // Only the first word of each handle is compared, the word the random-handle test copies as
    // the real node word.
    EXPECT_EQ(handleWord(up.handle, 0), handleWord(root_, 0));
    Reply top = nfs_->lookup(root_, "..");
    ASSERT_EQ(top.status, NFS_OK_STATUS);
    EXPECT_EQ(handleWord(top.handle, 0), handleWord(root_, 0));
    // Even starting from the handle that LOOKUP of .. returned at the root, .. still stays at the
    // root.
    Reply aboveTop = nfs_->lookup(top.handle, "..");
    EXPECT_EQ(handleWord(aboveTop.handle, 0), handleWord(root_, 0));
    expectServed("after the names");
    expectExportUnchanged();

    // Well-formed names still work, and they are the only change.
    EXPECT_EQ(nfs_->create(root_, "fresh.txt").status, NFS_OK_STATUS);
    // A 200-byte name is accepted, while the 255-byte names above are too long once joined to the
    // export's path.
    EXPECT_EQ(nfs_->mkdir(root_, "fresh dir").status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->create(root_, std::string(200, 'b')).status, NFS_OK_STATUS);
    // After the three new names are removed, the snapshot must equal the baseline; erase returning
    // 1 proves that each name exists exactly once.
    Snapshot now = snapshotOf(hostPath("export"));
    EXPECT_TRUE(fs::is_regular_file(hostPath("export/fresh.txt")));
    EXPECT_TRUE(fs::is_directory(hostPath("export/fresh dir")));
    for (const std::string& name :
         {std::string("fresh.txt"), std::string("fresh dir"), std::string(200, 'b')})
        EXPECT_EQ(now.erase(name), 1u) << name;
    EXPECT_TRUE(now == exportBefore_) << differences(exportBefore_, now);
    expectOutsideUnchanged();
}

// Rights are checked against the caller's source address: a handle with altered option bytes,
// another client's handle, or a read-only handle with its flag cleared is refused as a stale
// handle is refused; every genuine handle keeps working.
TEST_F(HostileTest, ForgedHandlesAreRefusedAndGenuineOnesAccepted) {
    // Four clients with different source addresses: plain, the root= address, the rw= address of
    // ro, and one outside ro's access= pattern. All four carry the same credential, so only the
    // address tells them apart.
    RpcClient plain(2049, "127.0.0.1");
    RpcClient rootClient(2049, "127.0.0.2");
    RpcClient rwClient(2049, "127.0.0.3");
    RpcClient outsider(2049, "127.0.1.9");  // outside access= of the read-only export
    for (RpcClient* client : {&plain, &rootClient, &rwClient, &outsider})
        client->useAuthUnix("client", 1000, 100, {100});

    // Each MNT is made from the address that later uses the handle.
    const Handle plainRoot = mount("export", "127.0.0.1");
    const Handle rootClientRoot = mount("export", "127.0.0.2");
    const Handle plainRo = mount("export/ro", "127.0.0.1");
    const Handle rwRo = mount("export/ro", "127.0.0.3");
    const Handle outsiderRoot = mount("export", "127.0.1.9");
    // Byte 15 of a handle carries the read-only flag: 0x02 for the plain client on ro and 0 for
    // the rw= client.
    ASSERT_NE(plainRoot, rootClientRoot);  // anonymous uid 0 for the root= client
    ASSERT_EQ(plainRo[15], 0x02);
    ASSERT_EQ(rwRo[15], 0x00);

    // Genuine handles of each kind: MNT, LOOKUP below, LOOKUP of "." and "..", the nested
    // export reached from the outer one.
    struct Genuine {
        const char* what;
        RpcClient* client;
        Handle handle;
    };
    // Looks a name up with the given client and returns the reply's handle, recording a failure
    // but still returning whatever handle came back.
    auto lookupWith = [](RpcClient& client, const Handle& dir, const std::string& name) {
        Reply reply = client.lookup(dir, name);
        EXPECT_EQ(reply.status, NFS_OK_STATUS) << name;
        return reply.handle;
    };
    const Handle plainFile = lookupWith(plain, plainRoot, "file.txt");
    const Handle rwSecret = lookupWith(rwClient, rwRo, "secret.txt");
    const Handle plainSecret = lookupWith(plain, plainRo, "secret.txt");
    // CREATE and MKDIR hand out handles too: the plain client's and the rw= client's.
    Reply created = plain.create(plainRoot, "created.txt");
    ASSERT_EQ(created.status, NFS_OK_STATUS);
    Reply made = plain.mkdir(plainRoot, "made");
    ASSERT_EQ(made.status, NFS_OK_STATUS);
    Reply rwCreated = rwClient.create(rwRo, "rw-created.txt");
    ASSERT_EQ(rwCreated.status, NFS_OK_STATUS);
    // Fifteen handles, each paired with the client that obtained it; every one must pass GETATTR
    // from that client's address.
    const std::vector<Genuine> genuine = {
        {"plain MNT", &plain, plainRoot},
        {"plain LOOKUP file", &plain, plainFile},
        {"plain LOOKUP sub/..", &plain,
         lookupWith(plain, lookupWith(plain, plainRoot, "sub"), "..")},
        {"root= client MNT", &rootClient, rootClientRoot},
        {"root= client LOOKUP", &rootClient, lookupWith(rootClient, rootClientRoot, "file.txt")},
        {"read-only MNT", &plain, plainRo},
        {"read-only LOOKUP", &plain, plainSecret},
        {"rw= client MNT", &rwClient, rwRo},
        {"rw= client LOOKUP", &rwClient, rwSecret},
        {"nested export from the outer one", &plain, lookupWith(plain, plainRoot, "ro")},
        {"outsider, export without access=", &outsider, outsiderRoot},
        {"plain CREATE", &plain, created.handle},
        {"plain MKDIR", &plain, made.handle},
        {"plain LOOKUP in a MKDIR directory", &plain, lookupWith(plain, made.handle, ".")},
        {"rw= client CREATE in the read-only export", &rwClient, rwCreated.handle},
    };
    for (const Genuine& g : genuine) {
        Reply reply = g.client->getattr(g.handle);
        EXPECT_TRUE(reply.rpcOk) << g.what;
        EXPECT_EQ(reply.status, NFS_OK_STATUS) << g.what;
    }

    // Each option byte altered, on a directory and on a file handle.
    for (int byte = 12; byte < 24; ++byte) {
        // Bit 0 of each option byte, 12 to 23 in turn, is flipped on copies of a directory handle
        // and a file handle.
        SCOPED_TRACE("byte " + std::to_string(byte));
        Handle dir = plainRoot;
        dir[byte] ^= 0x01;
        EXPECT_EQ(plain.getattr(dir).status, NFSERR_STALE);
        // LOOKUP through an altered directory handle answers NFSERR_NOENT, the same way random
        // handles are refused above.
        EXPECT_EQ(plain.lookup(dir, "file.txt").status, NFSERR_NOENT);
        EXPECT_EQ(plain.readdir(dir, 0, 4096).status, NFSERR_STALE);
        Handle file = plainFile;
        file[byte] ^= 0x01;
        Reply read = plain.read(file, 0, 100);
        // READ may answer NFSERR_STALE or NFSERR_PERM, but must return no data either way.
        EXPECT_TRUE(read.status == NFSERR_STALE || read.status == NFSERR_PERM) << read.status;
        EXPECT_TRUE(read.data.empty());
    }
    // Another client's handles from this address.
    EXPECT_EQ(plain.getattr(rootClientRoot).status, NFSERR_STALE);
    EXPECT_EQ(plain.getattr(rwRo).status, NFSERR_STALE);
    // A write through the rw= client's handle to secret.txt is refused as stale, not as read-only,
    // because the plain address did not get that handle.
    EXPECT_EQ(plain.write(rwSecret, 0, {'s', 't', 'o', 'l', 'e', 'n'}).status, NFSERR_STALE);
    EXPECT_EQ(outsider.getattr(plainRo).status, NFSERR_STALE);
    EXPECT_EQ(outsider.read(plainSecret, 0, 100).status, NFSERR_STALE);
    // The read-only flag cleared.
    Handle cleared = plainSecret;
    // With its read-only flag cleared, a genuine handle counts as forged. Writes and SETATTR get
    // NFSERR_STALE, and the name-changing procedures below get NFSERR_NOENT.
    cleared[15] = 0;
    EXPECT_EQ(plain.write(cleared, 0, {'o', 'v', 'e', 'r'}).status, NFSERR_STALE);
    SetAttributes truncate;
    truncate.size = 0;
    EXPECT_EQ(plain.setattr(cleared, truncate).status, NFSERR_STALE);
    Handle clearedRoot = plainRo;
    clearedRoot[15] = 0;
    EXPECT_EQ(plain.getattr(clearedRoot).status, NFSERR_STALE);
    EXPECT_EQ(plain.create(clearedRoot, "planted.txt").status, NFSERR_NOENT);
    EXPECT_EQ(plain.mkdir(clearedRoot, "planted").status, NFSERR_NOENT);
    EXPECT_EQ(plain.remove(clearedRoot, "secret.txt").status, NFSERR_NOENT);
    EXPECT_EQ(plain.rename(clearedRoot, "secret.txt", plainRoot, "taken.txt").status, NFSERR_NOENT);
    // A handle the rw= client created, from the plain client: refused, nothing removed.
    EXPECT_EQ(plain.getattr(rwCreated.handle).status, NFSERR_STALE);
    // rwRo is the rw= client's handle, so from the plain address the REMOVE is refused like any
    // forged directory handle, with NFSERR_NOENT, and rw-created.txt stays.
    EXPECT_EQ(plain.remove(rwRo, "rw-created.txt").status, NFSERR_NOENT);
    // The genuine read-only handle is refused for writing with the read-only status.
    EXPECT_EQ(plain.write(plainSecret, 0, {'o', 'v', 'e', 'r'}).status, NFSERR_ROFS);
    // Only a genuine read-only handle yields NFSERR_ROFS. The file's bytes are then compared to
    // show that none of the refused writes landed.
    EXPECT_EQ(readHostFile("export/ro/secret.txt"),
              std::vector<uint8_t>(kSecretText.begin(), kSecretText.end()));

    // The rw= client may write there: the one change inside the export.
    EXPECT_EQ(rwClient.write(rwSecret, 0, {'W'}).status, NFS_OK_STATUS);
    // The rw= client's one-byte WRITE at offset 0 replaces the first character of the text with W.
    std::string expected = kSecretText;
    expected[0] = 'W';
    EXPECT_EQ(readHostFile("export/ro/secret.txt"),
              std::vector<uint8_t>(expected.begin(), expected.end()));
    // The secret file, the three new objects and the ro directory are taken out of both sides;
    // everything else inside the export must match the baseline exactly.
    Snapshot now = snapshotOf(hostPath("export"));
    now.erase("ro/secret.txt");
    for (const char* name : {"created.txt", "made", "ro/rw-created.txt"})
        EXPECT_EQ(now.erase(name), 1u) << name;
    now.erase("ro");  // its modification time moved with the rw= client's CREATE
    Snapshot before = exportBefore_;
    before.erase("ro/secret.txt");
    before.erase("ro");
    EXPECT_TRUE(now == before) << differences(before, now);
    expectOutsideUnchanged();
}

}  // namespace
