// libFuzzer target: the whole server in one process. A temporary directory holds an export
// tree, a sibling directory that no export reaches, and an exports file with nested exports,
// two exports sharing one root and host lists by address; the exports are loaded and NFS and
// MOUNT are registered once. Each input is a short conversation: records of
//     caller selector (1 byte), datagram length (2 bytes, big-endian), datagram
// and every datagram goes through the runtime's call processing from the selected caller
// address to the two dispatchers, as a received one would.
//
// After an input that ran a procedure which may change the disk, the target checks that
// nothing outside the export tree changed, then rebuilds the tree, the namespace and the
// mount list, so that the next input starts from the same state.
#include <cstdlib>
#include <cstring>
#include <set>

#include "fuzz_support.h"
#include "mount/export_table.h"
#include "mount/exports_file.h"
#include "mount/host_lists.h"
#include "mount/mount_procedures.h"
#include "namespace/node_store.h"
#include "namespace/server_time.h"
#include "nfs/call_context.h"
#include "nfs/open_files.h"
#include "platform/reply_cache.h"
#include "platform/rpc_runtime.h"
#include "rpc/dispatch.h"
#include "rpc/server_state.h"

namespace {

namespace fs = fuzz::fs;
using fuzz::Bytes;

void require(bool condition) {
    if (!condition) std::abort();
}

constexpr uint32_t kStartTime = 0x5F000000;
constexpr uint32_t kNow = 0x60000000;
uint32_t fixedClock() {
    return kNow;
}

// Callers by selector: a plain client, the root= client, the rw= client of the read-only
// export, and one outside the access= list.
const platform::SocketAddress kCallers[] = {
    {{127, 0, 0, 1}, 801},
    {{127, 0, 0, 2}, 802},
    {{127, 0, 0, 3}, 803},
    {{10, 0, 0, 9}, 804},
};
constexpr uint32_t kCallerCount = sizeof kCallers / sizeof kCallers[0];

fs::path base;
fs::path exportDir;
fs::path outsideDir;
std::string exportsPath;
RpcTransport* nfsTransport = nullptr;
RpcTransport* mountTransport = nullptr;
bool diskMayHaveChanged = false;

const char kSentinelText[] = "outside every export\n";

void buildTree() {
    std::error_code ignored;
    fs::permissions(exportDir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(exportDir, ignored);
    fs::create_directories(exportDir / "sub" / "deep");
    fs::create_directories(exportDir / "ro");
    fuzz::writeText(exportDir / "file.txt", "hello, world\n");
    fuzz::writeText(exportDir / "empty.dat", "");
    fuzz::writeText(exportDir / "sub" / "inner.txt", "inner\n");
    fuzz::writeText(exportDir / "ro" / "readme.txt", "read me\n");
}

void loadServerState() {
    resetOpenFileTable();
    resetNamespace();
    initOpenFileTable();
    require(readExports(exportsPath.c_str()).outcome == ExportsOutcome::kLoaded);
    mountList = MountList{};
}

bool modifies(uint32_t procedure) {
    switch (procedure) {
        case 2:   // SETATTR
        case 8:   // WRITE
        case 9:   // CREATE
        case 10:  // REMOVE
        case 11:  // RENAME
        case 12:  // LINK
        case 13:  // SYMLINK
        case 14:  // MKDIR
        case 15:  // RMDIR
            return true;
        default:
            return false;
    }
}

void watchedNfsDispatch(RpcRequest* request, RpcTransport* transport) {
    if (modifies(request->procedure)) diskMayHaveChanged = true;
    nfsDispatch(request, transport);
}

std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(directory)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// Nothing beside the export tree may change: the base directory's names, the sibling
// directory's names and the sentinel's text.
void checkOutside() {
    require(namesIn(base) == std::set<std::string>({"export", "outside", "exports"}));
    require(namesIn(outsideDir) == std::set<std::string>({"sentinel.txt"}));
    std::ifstream in(outsideDir / "sentinel.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    require(text == kSentinelText);
}

uint32_t serve(uint8_t selector, const uint8_t* datagram, uint32_t length, uint8_t* reply,
               uint32_t capacity) {
    const platform::SocketAddress& caller = kCallers[selector % kCallerCount];
    // MOUNT and NFS calls both arrive here; the program in the header picks the dispatcher,
    // the transport only decides where the reply would go.
    RpcTransport* transport = (selector & 0x80) != 0 ? mountTransport : nfsTransport;
    return svc_process_datagram_for_test(transport, caller, datagram, length, reply, capacity);
}

// ---------------------------------------------------------------------------------------------
// Seeds

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;

Bytes record(uint8_t selector, const Bytes& datagram) {
    Bytes out{selector, static_cast<uint8_t>(datagram.size() >> 8),
              static_cast<uint8_t>(datagram.size())};
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

Bytes unixCredential(uint32_t uid) {
    return fuzz::authUnixBody("fuzz-client", uid, 100, {100, 200});
}

Bytes mountCall(uint32_t xid, uint32_t procedure, const std::string* path) {
    Bytes arguments;
    if (path != nullptr) fuzz::putString(arguments, *path);
    return fuzz::callMessage(xid, kMountProgram, 1, procedure, AUTH_UNIX, unixCredential(1000),
                             arguments);
}

Bytes nfsCall(uint32_t xid, uint32_t procedure, const Bytes& arguments, uint32_t uid = 1000) {
    return fuzz::callMessage(xid, kNfsProgram, 2, procedure, AUTH_UNIX, unixCredential(uid),
                             arguments);
}

// The handle of a successful MNT reply, or an empty vector.
Bytes mountedHandle(uint8_t selector, const std::string& name) {
    static uint8_t reply[kMaxDatagram];
    const Bytes call = mountCall(0x1000, 1, &name);
    const uint32_t length =
        serve(selector, call.data(), static_cast<uint32_t>(call.size()), reply, sizeof reply);
    if (length < 60 || fuzz::wordAt(reply, 24) != 0) return {};
    return Bytes(reply + 28, reply + 60);
}

// The handle of a successful LOOKUP reply, or an empty vector.
Bytes lookedUp(uint8_t selector, const Bytes& directory, const std::string& name) {
    static uint8_t reply[kMaxDatagram];
    Bytes arguments = directory;
    fuzz::putString(arguments, name);
    const Bytes call = nfsCall(0x2000, 4, arguments);
    const uint32_t length =
        serve(selector, call.data(), static_cast<uint32_t>(call.size()), reply, sizeof reply);
    if (length < 60 || fuzz::wordAt(reply, 24) != 0) return {};
    return Bytes(reply + 28, reply + 60);
}

void writeSeeds() {
    const std::string exportName = exportDir.string();
    const std::string roName = (exportDir / "ro").string();
    const std::string names[] = {exportName, roName, "alias", "sub", "missing"};
    uint32_t xid = 1;
    for (uint8_t caller = 0; caller < kCallerCount; ++caller) {
        for (size_t n = 0; n < sizeof names / sizeof names[0]; ++n) {
            fuzz::writeSeed(
                "mnt-" + std::to_string(caller) + "-" + std::to_string(n),
                record(static_cast<uint8_t>(0x80 | caller), mountCall(xid++, 1, &names[n])));
        }
    }
    Bytes conversation;
    for (uint32_t procedure : {2u, 5u, 6u, 4u, 2u}) {
        const std::string* path = procedure == 4 ? nullptr : &names[0];
        const Bytes call = mountCall(xid++, procedure, procedure == 2 ? nullptr : path);
        const Bytes piece = record(0x80, call);
        conversation.insert(conversation.end(), piece.begin(), piece.end());
    }
    fuzz::writeSeed("mount-dump-export-umnt", conversation);
    fuzz::writeSeed("umnt", record(0x81, mountCall(xid++, 3, &names[1])));
    fuzz::writeSeed("nfs-null", record(0, nfsCall(xid++, 0, {})));
    fuzz::writeSeed("nfs-unknown-procedure", record(0, nfsCall(xid++, 18, {})));

    // Calls on the export roots as MNT hands them out.
    for (uint8_t caller = 0; caller < kCallerCount; ++caller) {
        for (size_t n = 0; n < 4; ++n) {
            const Bytes handle = mountedHandle(caller, names[n]);
            if (handle.empty()) continue;
            const std::string tag = std::to_string(caller) + "-" + std::to_string(n);
            fuzz::writeSeed("getattr-" + tag, record(caller, nfsCall(xid++, 1, handle)));
            // The other procedures on the plain client's export and the rw= client's
            // read-only export only.
            if (!(caller == 0 && n == 0) && !(caller == 2 && n == 1)) continue;
            Bytes lookup = handle;
            fuzz::putString(lookup, n == 1 ? "readme.txt" : "file.txt");
            fuzz::writeSeed("lookup-" + tag, record(caller, nfsCall(xid++, 4, lookup)));
            Bytes readdir = handle;
            fuzz::putWord(readdir, 0);
            fuzz::putWord(readdir, 4096);
            fuzz::writeSeed("readdir-" + tag, record(caller, nfsCall(xid++, 16, readdir)));
            fuzz::writeSeed("statfs-" + tag, record(caller, nfsCall(xid++, 17, handle)));
            Bytes create = handle;
            fuzz::putString(create, "new.txt");
            for (uint32_t word : {0644u, ~0u, ~0u, 0u, ~0u, ~0u, ~0u, ~0u})
                fuzz::putWord(create, word);
            fuzz::writeSeed("create-" + tag, record(caller, nfsCall(xid++, 9, create, 0)));
            Bytes mkdir = handle;
            fuzz::putString(mkdir, "newdir");
            for (uint32_t word : {0755u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})
                fuzz::putWord(mkdir, word);
            fuzz::writeSeed("mkdir-" + tag, record(caller, nfsCall(xid++, 14, mkdir)));
            Bytes setattr = handle;
            for (uint32_t word : {0700u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u})
                fuzz::putWord(setattr, word);
            fuzz::writeSeed("setattr-" + tag, record(caller, nfsCall(xid++, 2, setattr)));

            // Calls on the file and directory handles that LOOKUP returns.
            const Bytes file = lookedUp(caller, handle, n == 1 ? "readme.txt" : "file.txt");
            if (file.empty()) continue;
            Bytes readArguments = file;
            for (uint32_t word : {0u, 8192u, 0u}) fuzz::putWord(readArguments, word);
            fuzz::writeSeed("read-" + tag, record(caller, nfsCall(xid++, 6, readArguments)));
            Bytes writeArguments = file;
            for (uint32_t word : {0u, 6u, 0u}) fuzz::putWord(writeArguments, word);
            fuzz::putWord(writeArguments, 5);
            fuzz::putOpaque(writeArguments, "fuzz!", 5);
            fuzz::writeSeed("write-" + tag, record(caller, nfsCall(xid++, 8, writeArguments)));
            Bytes remove = handle;
            fuzz::putString(remove, "file.txt");
            fuzz::writeSeed("remove-" + tag, record(caller, nfsCall(xid++, 10, remove)));
            Bytes rename = handle;
            fuzz::putString(rename, "file.txt");
            rename.insert(rename.end(), handle.begin(), handle.end());
            fuzz::putString(rename, "moved.txt");
            fuzz::writeSeed("rename-" + tag, record(caller, nfsCall(xid++, 11, rename)));
            if (n != 0) continue;
            const Bytes sub = lookedUp(caller, handle, "sub");
            Bytes rmdir = handle;
            fuzz::putString(rmdir, "sub");
            fuzz::writeSeed("rmdir-" + tag, record(caller, nfsCall(xid++, 15, rmdir)));
            // A listing in small pieces: cookie 0, then the continuation of its last entry.
            Bytes conversation;
            Bytes list = sub;
            fuzz::putWord(list, 0);
            fuzz::putWord(list, 40);
            const Bytes first = record(caller, nfsCall(xid++, 16, list));
            conversation.insert(conversation.end(), first.begin(), first.end());
            Bytes next = sub;
            fuzz::putWord(next, 2);
            fuzz::putWord(next, 40);
            const Bytes second = record(caller, nfsCall(xid++, 16, next));
            conversation.insert(conversation.end(), second.begin(), second.end());
            fuzz::writeSeed("readdir-pieces-" + tag, conversation);
            Bytes parent = sub;
            fuzz::putString(parent, "..");
            fuzz::writeSeed("lookup-dotdot-" + tag, record(caller, nfsCall(xid++, 4, parent)));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setClockSource(fixedClock);
    serverStartTime = kStartTime;
    hostResolver = [](const char*, uint8_t(*)[4], uint32_t) -> uint32_t { return 0; };

    base = fuzz::privateDirectory("zarvo-fuzz-server-");
    exportDir = base / "export";
    outsideDir = base / "outside";
    fs::create_directories(outsideDir);
    fuzz::writeText(outsideDir / "sentinel.txt", kSentinelText);
    buildTree();
    const std::string exportHost = exportDir.string();
    fuzz::writeText(base / "exports",
                    exportHost + " -anon=65534,root=127.0.0.2,uid=500,gid=100,umask=022\n" +
                        exportHost + "/ro -ro,rw=127.0.0.3,access=127.0.0.*\n" +
                        "alias -path=" + exportHost + ",ro,uc,dmask=077\n" +
                        "sub -path=" + exportHost + "/sub,lc,root=127.0.0.*\n");
    exportsPath = fuzz::windowsPath(base / "exports");
    loadServerState();
    // The loaded exports are released before the process's own tables go, so that the leak
    // check at exit does not count them.
    std::atexit([] { readExports(nullptr); });

    nfsTransport = svcudp_create(platform::kNoSocket);
    mountTransport = svcudp_create(platform::kNoSocket);
    require(nfsTransport != nullptr && mountTransport != nullptr);
    require(svc_register(mountTransport, MOUNTPROG, MOUNTVERS, mountDispatch, 0));
    require(svc_register(nfsTransport, NFS_PROGRAM, NFS_VERSION, watchedNfsDispatch, 0));
    setUser(0);
    setGroup(0);
    identitySwitching = 1;

    if (!fuzz::seedDirectory().empty()) {
        writeSeeds();
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    clearReplyCache();
    diskMayHaveChanged = false;
    static uint8_t reply[kMaxDatagram];
    size_t at = 0;
    for (int records = 0; records < 8 && at + 3 <= size; ++records) {
        const uint8_t selector = data[at];
        size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        // Each datagram in a buffer of its own size, so that reading past it is caught.
        Bytes datagram(data + at, data + at + length);
        at += length;
        const uint32_t replyLength =
            serve(selector, datagram.data(), static_cast<uint32_t>(length), reply, sizeof reply);
        if (replyLength > 0) require(length >= 4 && std::memcmp(reply, datagram.data(), 4) == 0);
    }
    if (diskMayHaveChanged) {
        checkOutside();
        buildTree();
        loadServerState();
    }
    return 0;
}
