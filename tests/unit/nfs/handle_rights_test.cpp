// Rights in handles cannot be forged: a handle is accepted only with the option bytes that MNT
// gives the calling address for an export at or above its object. Calls go through the real
// dispatchers from chosen source addresses (the runtime's datagram test entry), over an
// exports file with host lists, nested exports and two exports sharing one root.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mount/exports_file.h"
#include "mount/host_lists.h"
#include "mount/mount_procedures.h"
#include "namespace/namespace_fixture.h"
#include "nfs/open_files.h"
#include "rpc/dispatch.h"
#include "rpc/server_state.h"
#include "rpc_test_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNfsStale = 70;
constexpr uint32_t kNfsNoEnt = 2;

const platform::SocketAddress kPlain{{127, 0, 0, 1}, 901};       // no list names it
const platform::SocketAddress kRootClient{{127, 0, 0, 2}, 902};  // root= of "export"
const platform::SocketAddress kRwClient{{127, 0, 0, 3}, 903};    // rw= of the read-only "ro"
const platform::SocketAddress kOutsider{{10, 9, 9, 9}, 904};     // outside access= of "ro"

Bytes handleArgument(const FileHandle& handle) {
    return Bytes(handleBytes(&handle), handleBytes(&handle) + kFileHandleSize);
}

FileHandle handleAt(const Bytes& reply, size_t offset) {
    FileHandle handle{};
    if (reply.size() >= offset + kFileHandleSize)
        std::memcpy(handleBytes(&handle), reply.data() + offset, kFileHandleSize);
    return handle;
}

void appendString(Bytes& out, const std::string& text) {
    appendWord(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

class HandleRightsTest : public NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        hostResolver = [](const char*, uint8_t(*)[4], uint32_t) -> uint32_t { return 0; };
        resetOpenFileTable();
        initOpenFileTable();
        fs::create_directories(root_ / "export" / "ro");
        fs::create_directories(root_ / "export" / "sub");
        touch(root_ / "export" / "file.txt", "plain file\n");
        touch(root_ / "export" / "ro" / "secret.txt", "read-only data\n");
        const std::string exportDir = (root_ / "export").string();
        std::ofstream(root_ / "exports")
            << exportDir << " -root=127.0.0.2,anon=65534,uid=500,gid=100,umask=002\n"
            << exportDir << "/ro -ro,rw=127.0.0.3,access=127.0.0.*\n"
            << "alias -path=" << exportDir << ",ro,uc,dmask=077\n";
        loadExports();
        mount_ = svcudp_create(platform::kNoSocket);
        nfs_ = svcudp_create(platform::kNoSocket);
        ASSERT_TRUE(svc_register(mount_, MOUNTPROG, MOUNTVERS, mountDispatch, 0));
        ASSERT_TRUE(svc_register(nfs_, NFS_PROGRAM, NFS_VERSION, nfsDispatch, 0));
    }

    void TearDown() override {
        svc_shutdown_all();
        readExports(nullptr);
        mountList = MountList{};
        resetOpenFileTable();
        idleFileCheck = nullptr;
        currentNfsCredential = nullptr;
        currentMountCredential = nullptr;
        currentMountTransport = nullptr;
        hostResolver = platform::resolveHostIPv4;
        NamespaceTest::TearDown();
    }

    void loadExports() {
        const ExportsLoadResult result = readExports(windowsPathOf(root_ / "exports").c_str());
        ASSERT_EQ(result.outcome, ExportsOutcome::kLoaded) << result.message;
    }

    // One call from the address; the reply's words after the accepted-reply header (empty when
    // there is no successful reply).
    Bytes call(RpcTransport* transport, const platform::SocketAddress& from, uint32_t program,
               uint32_t version, uint32_t procedure, const Bytes& arguments) {
        CallOptions options;
        options.xid = ++xid_;
        options.credentialFlavor = AUTH_UNIX;
        options.credentialBody = authUnixBody("client", 1000, 100, {100});
        const Bytes message = callMessage(program, version, procedure, arguments, options);
        uint8_t reply[kMaxDatagram];
        const uint32_t length = svc_process_datagram_for_test(transport, from, message.data(),
                                                              static_cast<uint32_t>(message.size()),
                                                              reply, sizeof reply);
        if (length < 24) return {};
        return Bytes(reply + 24, reply + length);
    }

    FileHandle mnt(const platform::SocketAddress& from, const std::string& name) {
        Bytes arguments;
        appendString(arguments, name);
        const Bytes result = call(mount_, from, MOUNTPROG, MOUNTVERS, 1, arguments);
        EXPECT_GE(result.size(), 36u) << name;
        EXPECT_EQ(words(result).at(0), 0u) << name;
        return handleAt(result, 4);
    }

    uint32_t mntStatus(const platform::SocketAddress& from, const std::string& name) {
        Bytes arguments;
        appendString(arguments, name);
        return words(call(mount_, from, MOUNTPROG, MOUNTVERS, 1, arguments)).at(0);
    }

    uint32_t getattr(const platform::SocketAddress& from, const FileHandle& handle) {
        return words(call(nfs_, from, NFS_PROGRAM, NFS_VERSION, 1, handleArgument(handle))).at(0);
    }

    // LOOKUP's status, and its handle through *found.
    uint32_t lookup(const platform::SocketAddress& from, const FileHandle& dir,
                    const std::string& name, FileHandle* found = nullptr) {
        Bytes arguments = handleArgument(dir);
        appendString(arguments, name);
        const Bytes result = call(nfs_, from, NFS_PROGRAM, NFS_VERSION, 4, arguments);
        if (found != nullptr) *found = handleAt(result, 4);
        return words(result).at(0);
    }

    FileHandle lookupOk(const platform::SocketAddress& from, const FileHandle& dir,
                        const std::string& name) {
        FileHandle found{};
        EXPECT_EQ(lookup(from, dir, name, &found), 0u) << name;
        return found;
    }

    // READ's status, and the data through *data.
    uint32_t read(const platform::SocketAddress& from, const FileHandle& file,
                  std::string* data = nullptr) {
        Bytes arguments = handleArgument(file);
        for (uint32_t word : {0u, 8192u, 0u}) appendWord(arguments, word);
        const Bytes result = call(nfs_, from, NFS_PROGRAM, NFS_VERSION, 6, arguments);
        const std::vector<uint32_t> w = words(result);
        if (data != nullptr && w.at(0) == 0) {
            const size_t count = w.at(18);
            data->assign(result.begin() + 76, result.begin() + 76 + static_cast<long>(count));
        }
        return w.at(0);
    }

    uint32_t write(const platform::SocketAddress& from, const FileHandle& file,
                   const std::string& data) {
        Bytes arguments = handleArgument(file);
        for (uint32_t word : {0u, 0u, 0u}) appendWord(arguments, word);
        appendString(arguments, data);
        return words(call(nfs_, from, NFS_PROGRAM, NFS_VERSION, 8, arguments)).at(0);
    }

    // CREATE (9) or MKDIR (14) of a name: the new object's handle, or a handle of zeros.
    FileHandle made(uint32_t procedure, const platform::SocketAddress& from, const FileHandle& dir,
                    const std::string& name) {
        Bytes arguments = handleArgument(dir);
        appendString(arguments, name);
        for (int i = 0; i < 8; ++i) appendWord(arguments, 0xFFFFFFFF);
        const Bytes result = call(nfs_, from, NFS_PROGRAM, NFS_VERSION, procedure, arguments);
        EXPECT_EQ(words(result).at(0), 0u) << name;
        return handleAt(result, 4);
    }

    uint32_t setattrMode(const platform::SocketAddress& from, const FileHandle& file,
                         uint32_t mode) {
        Bytes arguments = handleArgument(file);
        appendWord(arguments, mode);
        for (int i = 0; i < 7; ++i) appendWord(arguments, 0xFFFFFFFF);
        return words(call(nfs_, from, NFS_PROGRAM, NFS_VERSION, 2, arguments)).at(0);
    }

    std::string hostText(const fs::path& file) const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string exportName() const { return (root_ / "export").string(); }
    std::string roName() const { return (root_ / "export" / "ro").string(); }

    RpcTransport* mount_ = nullptr;
    RpcTransport* nfs_ = nullptr;
    uint32_t xid_ = 0;
};

TEST_F(HandleRightsTest, HandlesIssuedToTheCallerAreAccepted) {
    struct Issued {
        const char* what;
        platform::SocketAddress caller;
        std::string exportName;
    };
    const std::vector<Issued> issued = {
        {"plain client, export", kPlain, exportName()},
        {"root= client, export", kRootClient, exportName()},
        {"plain client, read-only export", kPlain, roName()},
        {"rw= client, read-only export", kRwClient, roName()},
        {"plain client, export sharing the root", kPlain, "alias"},
        {"outsider, export without access=", kOutsider, exportName()},
    };
    for (const Issued& c : issued) {
        SCOPED_TRACE(c.what);
        const FileHandle root = mnt(c.caller, c.exportName);
        EXPECT_EQ(getattr(c.caller, root), 0u);
        // LOOKUP hands the options on; "." keeps the root, "sub" or "secret.txt" goes below.
        const bool ro = c.exportName == roName();
        const FileHandle below = lookupOk(c.caller, root, ro ? "secret.txt" : "sub");
        EXPECT_EQ(getattr(c.caller, below), 0u);
        EXPECT_EQ(std::memcmp(handleBytes(&below) + 12, handleBytes(&root) + 12, 12), 0);
        EXPECT_EQ(getattr(c.caller, lookupOk(c.caller, root, ".")), 0u);
    }

    // CREATE and MKDIR hand the options on as LOOKUP does.
    int madeCount = 0;
    for (const Issued& c : issued) {
        SCOPED_TRACE(c.what);
        if (c.exportName == roName() && std::memcmp(c.caller.address, kRwClient.address, 4) != 0)
            continue;                           // read-only for this caller
        if (c.exportName == "alias") continue;  // read-only for everyone
        const FileHandle root = mnt(c.caller, c.exportName);
        const std::string tag = std::to_string(++madeCount);
        const FileHandle file = made(9, c.caller, root, "created-" + tag);
        const FileHandle dir = made(14, c.caller, root, "made-" + tag);
        EXPECT_EQ(getattr(c.caller, file), 0u);
        EXPECT_EQ(getattr(c.caller, dir), 0u);
        EXPECT_EQ(getattr(c.caller, lookupOk(c.caller, dir, "..")), 0u);
        EXPECT_EQ(std::memcmp(handleBytes(&file) + 12, handleBytes(&root) + 12, 12), 0);
    }

    // The nested read-only export reached through the outer export carries the outer export's
    // rights, and that is what the outer export gives: accepted, and writable.
    const FileHandle outer = mnt(kPlain, exportName());
    const FileHandle nested = lookupOk(kPlain, outer, "ro");
    const FileHandle secret = lookupOk(kPlain, nested, "secret.txt");
    EXPECT_EQ(getattr(kPlain, nested), 0u);
    EXPECT_EQ(write(kPlain, secret, "written"), 0u);
    EXPECT_EQ(hostText(root_ / "export" / "ro" / "secret.txt").substr(0, 7), "written");
}

TEST_F(HandleRightsTest, ForgedOptionBytesAreRefusedAsStaleHandles) {
    const FileHandle root = mnt(kPlain, exportName());
    const FileHandle file = lookupOk(kPlain, root, "file.txt");
    const std::string before = hostText(root_ / "export" / "file.txt");
    for (int byte = 12; byte < 24; ++byte) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x80}}) {
            SCOPED_TRACE(::testing::Message() << "byte " << byte << " ^ " << int(flip));
            FileHandle forgedRoot = root;
            handleBytes(&forgedRoot)[byte] ^= flip;
            EXPECT_EQ(getattr(kPlain, forgedRoot), kNfsStale);
            EXPECT_EQ(lookup(kPlain, forgedRoot, "file.txt"), kNfsNoEnt);
            FileHandle forgedFile = file;
            handleBytes(&forgedFile)[byte] ^= flip;
            EXPECT_EQ(getattr(kPlain, forgedFile), kNfsStale);
            std::string data;
            EXPECT_EQ(read(kPlain, forgedFile, &data), kNfsStale);
            EXPECT_TRUE(data.empty());
        }
    }
    EXPECT_EQ(hostText(root_ / "export" / "file.txt"), before);
    // The genuine handles still work afterwards.
    EXPECT_EQ(getattr(kPlain, root), 0u);
    EXPECT_EQ(getattr(kPlain, file), 0u);
}

TEST_F(HandleRightsTest, RightsOfOneClientDoNotTravelToAnother) {
    struct Case {
        const char* what;
        platform::SocketAddress owner;  // the client MNT issued the handle to
        std::string exportName;
        platform::SocketAddress presenter;
    };
    const std::vector<Case> cases = {
        {"root= client's handle (uid 0 kept) from a plain client", kRootClient, exportName(),
         kPlain},
        {"rw= client's read-only export handle from a plain client", kRwClient, roName(), kPlain},
        {"plain client's read-only export handle from outside access=", kPlain, roName(),
         kOutsider},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileHandle root = mnt(c.owner, c.exportName);
        EXPECT_EQ(getattr(c.owner, root), 0u);
        EXPECT_EQ(getattr(c.presenter, root), kNfsStale);
        EXPECT_EQ(lookup(c.presenter, root, "."), kNfsNoEnt);
    }
    EXPECT_EQ(mntStatus(kOutsider, roName()), 13u);

    // A handle of the rw= client, derived by LOOKUP: refused to the plain client for writing.
    const FileHandle rwRoot = mnt(kRwClient, roName());
    const FileHandle secret = lookupOk(kRwClient, rwRoot, "secret.txt");
    EXPECT_EQ(write(kPlain, secret, "stolen"), kNfsStale);
    EXPECT_EQ(hostText(root_ / "export" / "ro" / "secret.txt"), "read-only data\n");
    EXPECT_EQ(write(kRwClient, secret, "granted"), 0u);
}

TEST_F(HandleRightsTest, ReadOnlyFlagClearedByTheClientIsRefused) {
    const FileHandle root = mnt(kPlain, roName());
    ASSERT_EQ(handleBytes(&root)[15], kExportReadOnlyFlag);
    const FileHandle secret = lookupOk(kPlain, root, "secret.txt");
    EXPECT_EQ(write(kPlain, secret, "x"), 30u);  // NFSERR_ROFS with the genuine handle

    FileHandle cleared = secret;
    handleBytes(&cleared)[15] = 0;
    EXPECT_EQ(write(kPlain, cleared, "overwritten"), kNfsStale);
    EXPECT_EQ(setattrMode(kPlain, cleared, 0), kNfsStale);
    FileHandle clearedRoot = root;
    handleBytes(&clearedRoot)[15] = 0;
    EXPECT_EQ(getattr(kPlain, clearedRoot), kNfsStale);
    EXPECT_EQ(hostText(root_ / "export" / "ro" / "secret.txt"), "read-only data\n");
}

TEST_F(HandleRightsTest, ExportRootHandlesSurviveARestart) {
    const FileHandle root = mnt(kPlain, exportName());
    const FileHandle alias = mnt(kPlain, "alias");
    const FileHandle rootClient = mnt(kRootClient, exportName());

    // A new server run: a new tree, the same exports file, a later start time.
    readExports(nullptr);
    resetNamespace();
    resetOpenFileTable();
    initOpenFileTable();
    serverStartTime = kTestStartTime + 100;
    loadExports();

    EXPECT_EQ(getattr(kPlain, root), 0u);
    EXPECT_EQ(getattr(kPlain, alias), 0u);
    EXPECT_EQ(getattr(kRootClient, rootClient), 0u);
    EXPECT_EQ(getattr(kPlain, rootClient), kNfsStale);
}

// A READ repeated right after another client's READ of the same file was answered from the
// previous result before the handle was looked at: any address could read what the last
// reader read, with a handle that carried only the node word.
TEST_F(HandleRightsTest, RepeatedReadOrWriteIsNeverAnsweredToAnotherClient) {
    const FileHandle root = mnt(kPlain, roName());
    const FileHandle secret = lookupOk(kPlain, root, "secret.txt");
    std::string data;
    ASSERT_EQ(read(kPlain, secret, &data), 0u);
    EXPECT_EQ(data, "read-only data\n");

    std::string leaked;
    EXPECT_EQ(read(kOutsider, secret, &leaked), kNfsStale);
    EXPECT_TRUE(leaked.empty());
    FileHandle bare{};
    bare.words[0] = secret.words[0];
    ASSERT_EQ(read(kPlain, secret, &data), 0u);
    EXPECT_EQ(read(kPlain, bare, &leaked), kNfsStale);
    EXPECT_TRUE(leaked.empty());

    // The same client retransmitting gets its answer again.
    ASSERT_EQ(read(kPlain, secret, &data), 0u);
    EXPECT_EQ(read(kPlain, secret, &data), 0u);
    EXPECT_EQ(data, "read-only data\n");

    // WRITE: the rw= client's result is not handed to a client that may not write there.
    const FileHandle writable = lookupOk(kRwClient, mnt(kRwClient, roName()), "secret.txt");
    ASSERT_EQ(write(kRwClient, writable, "first"), 0u);
    EXPECT_EQ(write(kPlain, writable, "first"), kNfsStale);
}

}  // namespace
