/*
 * Turns libnfs's asynchronous raw MOUNT, NFS version 2 and portmapper calls into blocking calls
 * for the end-to-end tests, and builds and sends RPC datagrams by hand. Each RpcClient method
 * fills libnfs argument structures, then passes call() one lambda that issues the request, with
 * onReply as the callback and a stack Pending as private data, and another that copies the decoded
 * result into a Reply. waitFor drives the context's socket until onReply marks the Pending done or
 * the wait runs out. Handles travel as 32 raw bytes, and hand-built messages use big-endian XDR
 * words.
 */
#include "nfs_client.h"

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw-portmap.h>
// clang-format on

extern "C" {
// Present in the library, not declared by its public headers.
struct rpc_context* rpc_init_udp_context(void);
// These declarations let a test bind a UDP context to a chosen source address and aim it at the
// server's port.
int rpc_bind_udp(struct rpc_context* rpc, char* addr, int port);
int rpc_set_udp_destination(struct rpc_context* rpc, char* addr, int port, int is_broadcast);
}

#include <cstring>

#include "platform/platform.h"

namespace {

// The reply wait in milliseconds, added to monotonicMillis by waitFor.
constexpr int kReplyWaitMillis = 4000;

// Lives on the caller's stack for one request. onReply sets done and status, then fills reply
// through copy, which gets copyContext back so that a typed lambda can run behind a plain function
// pointer.
struct Pending {
    bool done = false;
    int status = 0;
    std::string error;
    void* data = nullptr;
    void (*copy)(void* data, Reply* reply, void* context) = nullptr;
    void* copyContext = nullptr;
    Reply* reply = nullptr;
};

// Runs from inside rpc_service. On success the decoded result is copied into the Reply at once. On
// RPC_STATUS_ERROR, data is read as an error message. Any other status only marks the request
// done, leaving rpcOk false.
void onReply(struct rpc_context*, int status, void* data, void* privateData) {
    auto* pending = static_cast<Pending*>(privateData);
    pending->done = true;
    pending->status = status;
    if (status == RPC_STATUS_SUCCESS) {
        pending->reply->rpcOk = true;
        pending->copy(data, pending->reply, pending->copyContext);
    } else if (data != nullptr && status == RPC_STATUS_ERROR) {
        pending->reply->rpcError = static_cast<const char*>(data);
    }
}

// Polls the single socket in 50 ms slices so the deadline is checked often. Event bits 1 and 4 are
// POLLIN and POLLOUT, translated to and from the PollEntry flags. A failing rpc_service ends the
// wait with done still false.
void waitFor(rpc_context* rpc, Pending* pending, int waitMillis = kReplyWaitMillis) {
    uint64_t deadline = platform::monotonicMillis() + static_cast<uint64_t>(waitMillis);
    while (!pending->done && platform::monotonicMillis() < deadline) {
        platform::PollEntry entry{rpc_get_fd(rpc), (rpc_which_events(rpc) & 1) != 0,
                                  (rpc_which_events(rpc) & 4) != 0, false, false};
        int ready = platform::pollSockets(&entry, 1, 50);
        int revents = 0;
        if (ready > 0) revents = (entry.readable ? 1 : 0) | (entry.writable ? 4 : 0);
        if (rpc_service(rpc, revents) < 0) break;
    }
}

Attributes copyAttributes(const fattr2& a) {
    Attributes out;
    out.type = a.type;
    out.mode = a.mode;
    out.nlink = a.nlink;
    out.uid = a.uid;
    out.gid = a.gid;
    out.size = a.size;
    out.blocksize = a.blocksize;
    out.rdev = a.rdev;
    out.blocks = a.blocks;
    out.fsid = a.fsid;
    out.fileid = a.fileid;
    out.atime = a.atime.seconds;
    out.mtime = a.mtime.seconds;
    out.ctime = a.ctime.seconds;
    return out;
}

// NFS version 2 handles are fixed 32-byte opaques, so exactly 32 bytes are copied, with no length.
void copyHandle(Handle& out, const char* in) {
    std::memcpy(out.data(), in, 32);
}

// 0xffffffff is the NFS version 2 "leave unchanged" value. Such a time gets the same value in
// nseconds, so the whole time is left alone, while any other time is sent with 0 there.
sattr2 toSattr(const SetAttributes& s) {
    sattr2 out{};
    out.mode = s.mode;
    out.uid = s.uid;
    out.gid = s.gid;
    out.size = s.size;
    out.atime.seconds = s.atime;
    out.atime.nseconds = s.atime == 0xffffffff ? 0xffffffff : 0;
    out.mtime.seconds = s.mtime;
    out.mtime.nseconds = s.mtime == 0xffffffff ? 0xffffffff : 0;
    return out;
}

// Reads the four cookie bytes most significant first, the same order readdir writes them, so an
// entry's cookie can be sent back unchanged.
uint32_t cookieValue(const nfscookie2 cookie) {
    const auto* b = reinterpret_cast<const uint8_t*>(cookie);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// Reads bytes 4*index to 4*index+3 in host byte order, with no swapping; indexes 0 to 7 cover a
// 32-byte handle.
uint32_t handleWord(const Handle& handle, int index) {
    uint32_t word = 0;
    std::memcpy(&word, handle.data() + 4 * index, 4);
    return word;
}

// Writes in the same host byte order as handleWord, so a word read, changed and written back
// leaves the other 28 bytes untouched.
void setHandleWord(Handle& handle, int index, uint32_t value) {
    std::memcpy(handle.data() + 4 * index, &value, 4);
}

RpcClient::RpcClient(uint16_t serverPort, const char* sourceAddress, bool tcp) {
    if (tcp) {
        rpc_ = rpc_init_context();
        Pending pending;
        Reply ignored;
        pending.reply = &ignored;
        // A connect has no result to copy, so the copy step does nothing and the Reply is
        // discarded.
        pending.copy = [](void*, Reply*, void*) {};
        if (rpc_connect_async(rpc_, "127.0.0.1", serverPort, onReply, &pending) == 0) {
            waitFor(rpc_, &pending);
            connected_ = pending.done && pending.status == RPC_STATUS_SUCCESS;
        }
    } else {
        rpc_ = rpc_init_udp_context();
        connected_ =
            rpc_bind_udp(rpc_, const_cast<char*>(sourceAddress), 0) == 0 &&
            rpc_set_udp_destination(rpc_, const_cast<char*>("127.0.0.1"), serverPort, 0) == 0;
    }
    useAuthUnix("testhost", 0, 0);
}

RpcClient::~RpcClient() {
    if (rpc_ != nullptr) rpc_destroy_context(rpc_);
}

// The credential set here is used for every later call on this context until it is replaced.
void RpcClient::useAuthUnix(const char* machine, uint32_t uid, uint32_t gid,
                            std::vector<uint32_t> gids) {
    rpc_set_auth(rpc_, libnfs_authunix_create(machine, uid, gid, static_cast<uint32_t>(gids.size()),
                                              gids.data()));
}

void RpcClient::useAuthNull() {
    rpc_set_auth(rpc_, libnfs_authnone_create());
}

// Every RPC method goes through here. Pending and the Copy object live in this frame, and the
// captureless lambda converts to Pending's function pointer while reaching the typed copy through
// copyContext. A nonzero return from issue is reported at once; a wait that ends before onReply
// gives "no reply". rpcOk becomes true only in onReply, on success.
template <typename Issue, typename Copy>
Reply RpcClient::call(Issue issue, Copy copy) {
    Reply reply;
    Pending pending;
    pending.reply = &reply;
    pending.copyContext = &copy;
    pending.copy = [](void* data, Reply* out, void* context) {
        (*static_cast<Copy*>(context))(data, out);
    };
    if (issue(rpc_, onReply, &pending) != 0) {
        reply.rpcError = "call could not be issued";
        return reply;
    }
    waitFor(rpc_, &pending, replyWaitMillis_);
    if (!pending.done) reply.rpcError = "no reply";
    return reply;
}

// ---------------------------------------------------------------------------------------------
// MOUNT

Reply RpcClient::mountNull() {
    return call([](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount1_null_async(r, cb, p); },
                [](void*, Reply* out) { out->status = 0; });
}

// The handle is filled only when fhs_status is 0. Otherwise status carries the refusal code, such
// as 2 or 13 in the tests.
Reply RpcClient::mnt(const std::string& path) {
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) {
            return rpc_mount1_mnt_async(r, cb, const_cast<char*>(path.c_str()), p);
        },
        [](void* data, Reply* out) {
            auto* res = static_cast<mountres1*>(data);
            out->status = static_cast<uint32_t>(res->fhs_status);
            if (res->fhs_status == 0) copyHandle(out->handle, res->mountres1_u.mountinfo.fhandle);
        });
}

// A null list gives no mounts. Records keep the server's order, as hostname and directory pairs.
Reply RpcClient::dump() {
    return call([](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount1_dump_async(r, cb, p); },
                [](void* data, Reply* out) {
                    out->status = 0;
                    auto* list = static_cast<mountlist*>(data);
                    for (mountbody* m = list ? *list : nullptr; m != nullptr; m = m->ml_next)
                        out->mounts.emplace_back(m->ml_hostname, m->ml_directory);
                });
}

// UMNT has no result, so status 0 only means a reply arrived; the tests check its effect through
// dump.
Reply RpcClient::umnt(const std::string& path) {
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) {
            return rpc_mount1_umnt_async(r, cb, const_cast<char*>(path.c_str()), p);
        },
        [](void*, Reply* out) { out->status = 0; });
}

Reply RpcClient::umntAll() {
    return call(
        [](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount1_umntall_async(r, cb, p); },
        [](void*, Reply* out) { out->status = 0; });
}

// Each export becomes its directory plus its group names in list order; an export without groups
// gets an empty vector.
Reply RpcClient::exportList() {
    return call(
        [](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount1_export_async(r, cb, p); },
        [](void* data, Reply* out) {
            out->status = 0;
            auto* list = static_cast<exports*>(data);
            for (exportnode* e = list ? *list : nullptr; e != nullptr; e = e->ex_next) {
                std::vector<std::string> groups;
                for (groupnode* g = e->ex_groups; g != nullptr; g = g->gr_next)
                    groups.emplace_back(g->gr_name);
                out->exports.emplace_back(e->ex_dir, groups);
            }
        });
}

// ---------------------------------------------------------------------------------------------
// NFS

Reply RpcClient::nfsNull() {
    return call([](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_null_async(r, cb, p); },
                [](void*, Reply* out) { out->status = 0; });
}

// As in the other NFS methods, args lives in this frame and the issue lambda captures it by
// reference. Attributes and handles are copied only when status is 0.
Reply RpcClient::getattr(const Handle& handle) {
    GETATTR2args args{};
    std::memcpy(args.fhandle, handle.data(), 32);
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_getattr_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<GETATTR2res*>(data);
            out->status = res->status;
            if (res->status == 0)
                out->attributes = copyAttributes(res->GETATTR2res_u.resok.attributes);
        });
}

Reply RpcClient::setattr(const Handle& handle, const SetAttributes& attributes) {
    SETATTR2args args{};
    std::memcpy(args.fhandle, handle.data(), 32);
    args.attributes = toSattr(attributes);
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_setattr_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<SETATTR2res*>(data);
            out->status = res->status;
            if (res->status == 0)
                out->attributes = copyAttributes(res->SETATTR2res_u.resok.attributes);
        });
}

// args.what.name points into the caller's string rather than owning a copy.
Reply RpcClient::lookup(const Handle& dir, const std::string& name) {
    LOOKUP2args args{};
    std::memcpy(args.what.dir, dir.data(), 32);
    args.what.name = const_cast<char*>(name.c_str());
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_lookup_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<LOOKUP2res*>(data);
            out->status = res->status;
            if (res->status == 0) {
                copyHandle(out->handle, res->LOOKUP2res_u.resok.file);
                out->attributes = copyAttributes(res->LOOKUP2res_u.resok.attributes);
            }
        });
}

Reply RpcClient::readlink(const Handle& handle) {
    READLINK2args args{};
    std::memcpy(args.file, handle.data(), 32);
    return call([&](rpc_context* r, rpc_cb cb,
                    void* p) { return rpc_nfs2_readlink_async(r, cb, &args, p); },
                [](void* data, Reply* out) {
                    auto* res = static_cast<READLINK2res*>(data);
                    out->status = res->status;
                    if (res->status == 0 && res->READLINK2res_u.resok.data != nullptr)
                        out->text = res->READLINK2res_u.resok.data;
                });
}

Reply RpcClient::read(const Handle& handle, uint32_t offset, uint32_t count) {
    READ2args args{};
    std::memcpy(args.file, handle.data(), 32);
    args.offset = offset;
    args.count = count;
    args.totalcount = count;
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_read_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<READ2res*>(data);
            out->status = res->status;
            if (res->status == 0) {
                const READ2resok& ok = res->READ2res_u.resok;
                out->attributes = copyAttributes(ok.attributes);
                out->data.assign(ok.data.nfsdata2_val, ok.data.nfsdata2_val + ok.data.nfsdata2_len);
            }
        });
}

Reply RpcClient::write(const Handle& handle, uint32_t offset, const std::vector<uint8_t>& data) {
    WRITE2args args{};
    std::memcpy(args.file, handle.data(), 32);
    // beginoffset and offset are both the given offset, and totalcount equals the data length. The
    // bytes point into the caller's vector rather than being copied.
    args.beginoffset = offset;
    args.offset = offset;
    args.totalcount = static_cast<u_int>(data.size());
    args.data.nfsdata2_len = static_cast<u_int>(data.size());
    args.data.nfsdata2_val = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_write_async(r, cb, &args, p); },
        [](void* replyData, Reply* out) {
            auto* res = static_cast<WRITE2res*>(replyData);
            out->status = res->status;
            if (res->status == 0)
                out->attributes = copyAttributes(res->WRITE2res_u.resok.attributes);
        });
}

Reply RpcClient::create(const Handle& dir, const std::string& name,
                        const SetAttributes& attributes) {
    CREATE2args args{};
    std::memcpy(args.where.dir, dir.data(), 32);
    args.where.name = const_cast<char*>(name.c_str());
    args.attributes = toSattr(attributes);
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_create_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<CREATE2res*>(data);
            out->status = res->status;
            if (res->status == 0) {
                copyHandle(out->handle, res->CREATE2res_u.resok.file);
                out->attributes = copyAttributes(res->CREATE2res_u.resok.attributes);
            }
        });
}

Reply RpcClient::mkdir(const Handle& dir, const std::string& name,
                       const SetAttributes& attributes) {
    MKDIR2args args{};
    std::memcpy(args.where.dir, dir.data(), 32);
    args.where.name = const_cast<char*>(name.c_str());
    args.attributes = toSattr(attributes);
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_mkdir_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<MKDIR2res*>(data);
            out->status = res->status;
            if (res->status == 0) {
                copyHandle(out->handle, res->MKDIR2res_u.resok.file);
                out->attributes = copyAttributes(res->MKDIR2res_u.resok.attributes);
            }
        });
}

namespace {
// Used where the result is only a status: remove, rmdir, rename, link and symlink.
template <typename Res>
void copyStatus(void* data, Reply* out) {
    out->status = static_cast<Res*>(data)->status;
}
}  // namespace

Reply RpcClient::remove(const Handle& dir, const std::string& name) {
    REMOVE2args args{};
    std::memcpy(args.what.dir, dir.data(), 32);
    args.what.name = const_cast<char*>(name.c_str());
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_remove_async(r, cb, &args, p); },
        copyStatus<REMOVE2res>);
}

Reply RpcClient::rmdir(const Handle& dir, const std::string& name) {
    RMDIR2args args{};
    std::memcpy(args.what.dir, dir.data(), 32);
    args.what.name = const_cast<char*>(name.c_str());
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_rmdir_async(r, cb, &args, p); },
        copyStatus<RMDIR2res>);
}

Reply RpcClient::rename(const Handle& fromDir, const std::string& fromName, const Handle& toDir,
                        const std::string& toName) {
    RENAME2args args{};
    std::memcpy(args.from.dir, fromDir.data(), 32);
    args.from.name = const_cast<char*>(fromName.c_str());
    std::memcpy(args.to.dir, toDir.data(), 32);
    args.to.name = const_cast<char*>(toName.c_str());
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_rename_async(r, cb, &args, p); },
        copyStatus<RENAME2res>);
}

Reply RpcClient::link(const Handle& from, const Handle& toDir, const std::string& toName) {
    LINK2args args{};
    std::memcpy(args.from, from.data(), 32);
    std::memcpy(args.to.dir, toDir.data(), 32);
    args.to.name = const_cast<char*>(toName.c_str());
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_link_async(r, cb, &args, p); },
        copyStatus<LINK2res>);
}

Reply RpcClient::symlink(const Handle& dir, const std::string& name, const std::string& target) {
    SYMLINK2args args{};
    std::memcpy(args.from.dir, dir.data(), 32);
    args.from.name = const_cast<char*>(name.c_str());
    args.to = const_cast<char*>(target.c_str());
    args.attributes = toSattr(SetAttributes{});
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_symlink_async(r, cb, &args, p); },
        copyStatus<SYMLINK2res>);
}

// The cookie is written most significant byte first, matching cookieValue. readdirAll starts with
// 0 and then sends back the last entry's cookie.
Reply RpcClient::readdir(const Handle& dir, uint32_t cookie, uint32_t count) {
    READDIR2args args{};
    std::memcpy(args.dir, dir.data(), 32);
    auto* c = reinterpret_cast<uint8_t*>(args.cookie);
    c[0] = static_cast<uint8_t>(cookie >> 24);
    c[1] = static_cast<uint8_t>(cookie >> 16);
    c[2] = static_cast<uint8_t>(cookie >> 8);
    c[3] = static_cast<uint8_t>(cookie);
    args.count = count;
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_readdir_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<READDIR2res*>(data);
            out->status = res->status;
            if (res->status != 0) return;
            for (entry2* e = res->READDIR2res_u.resok.entries; e != nullptr; e = e->nextentry)
                out->entries.push_back(DirEntry{e->fileid, e->name, cookieValue(e->cookie)});
            out->eof = res->READDIR2res_u.resok.eof != 0;
        });
}

Reply RpcClient::statfs(const Handle& handle) {
    STATFS2args args{};
    std::memcpy(args.dir, handle.data(), 32);
    return call(
        [&](rpc_context* r, rpc_cb cb, void* p) { return rpc_nfs2_statfs_async(r, cb, &args, p); },
        [](void* data, Reply* out) {
            auto* res = static_cast<STATFS2res*>(data);
            out->status = res->status;
            if (res->status != 0) return;
            const STATFS2resok& ok = res->STATFS2res_u.resok;
            // statfs receives five words in reply order: tsize, bsize, blocks, bfree, bavail.
            uint32_t values[5] = {ok.tsize, ok.bsize, ok.blocks, ok.bfree, ok.bavail};
            std::memcpy(out->statfs, values, sizeof values);
        });
}

// Pages through a directory. For example, a piece ending with cookie 7 and eof false makes the
// next call use cookie 7. It stops on a transport failure, a nonzero status, an empty piece or
// eof, or after 100000 pieces. *status holds the last piece's status, or 0xffffffff if its RPC
// failed, and entries gathered before a stop are still returned.
std::vector<DirEntry> RpcClient::readdirAll(const Handle& dir, uint32_t count, uint32_t* status) {
    std::vector<DirEntry> all;
    uint32_t cookie = 0;
    for (int piece = 0; piece < 100000; ++piece) {
        Reply reply = readdir(dir, cookie, count);
        if (status != nullptr) *status = reply.rpcOk ? reply.status : 0xffffffff;
        if (!reply.rpcOk || reply.status != 0 || reply.entries.empty()) break;
        all.insert(all.end(), reply.entries.begin(), reply.entries.end());
        if (reply.eof) break;
        cookie = reply.entries.back().cookie;
    }
    return all;
}

// ---------------------------------------------------------------------------------------------

uint16_t portmapGetPort(uint32_t program, uint32_t version, uint32_t protocol) {
    rpc_context* rpc = rpc_init_udp_context();
    uint16_t port = 0;
    if (rpc_bind_udp(rpc, const_cast<char*>("127.0.0.1"), 0) == 0 &&
        rpc_set_udp_destination(rpc, const_cast<char*>("127.0.0.1"), 111, 0) == 0) {
        Reply reply;
        Pending pending;
        pending.reply = &reply;
        pending.copyContext = &port;
        pending.copy = [](void* data, Reply*, void* context) {
            *static_cast<uint16_t*>(context) = static_cast<uint16_t>(*static_cast<uint32_t*>(data));
        };
        if (rpc_pmap2_getport_async(rpc, static_cast<int>(program), static_cast<int>(version),
                                    static_cast<int>(protocol), onReply, &pending) == 0)
            waitFor(rpc, &pending);
    }
    rpc_destroy_context(rpc);
    return port;
}

std::vector<uint8_t> rawUdpExchange(uint16_t port, const std::vector<uint8_t>& message,
                                    const char* sourceAddress, int waitMillis) {
    platform::Socket socket = platform::openUdpSocket();
    platform::SocketAddress source{{127, 0, 0, 1}, 0};
    unsigned a = 127, b = 0, c = 0, d = 1;
    if (std::sscanf(sourceAddress, "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
        source.address[0] = static_cast<uint8_t>(a);
        source.address[1] = static_cast<uint8_t>(b);
        source.address[2] = static_cast<uint8_t>(c);
        source.address[3] = static_cast<uint8_t>(d);
    }
    platform::bindSocket(socket, source);
    platform::SocketAddress server{{127, 0, 0, 1}, port};
    platform::sendTo(socket, message.data(), static_cast<uint32_t>(message.size()), server);
    std::vector<uint8_t> reply(70000);
    platform::PollEntry entry{socket, true, false, false, false};
    int received = -1;
    if (platform::pollSockets(&entry, 1, waitMillis) > 0)
        received = platform::receiveFrom(socket, reply.data(), 70000, nullptr);
    platform::closeSocket(socket);
    reply.resize(received > 0 ? static_cast<size_t>(received) : 0);
    return reply;
}

// ---------------------------------------------------------------------------------------------

void xdrWord(std::vector<uint8_t>& out, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(word >> shift));
}

// Writes the length word, then the bytes, then zeros until the whole buffer is a multiple of 4.
// This pads the string correctly only if out was already 4-aligned, as it is when built from these
// helpers. For example, "abc" adds 3, then a, b, c and one zero: 8 bytes.
void xdrString(std::vector<uint8_t>& out, const std::string& text) {
    xdrWord(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

// Writes 32 raw bytes with no length word, the fixed-size NFS version 2 handle.
void xdrHandle(std::vector<uint8_t>& out, const Handle& handle) {
    out.insert(out.end(), handle.begin(), handle.end());
}

// Encodes a stamp word, the machine name, uid, gid, then the count and values of the extra groups.
// Its size is always a multiple of 4, which matters because rpcCallMessage adds no padding after
// the body.
std::vector<uint8_t> authUnixCredential(const std::string& machine, uint32_t uid, uint32_t gid,
                                        const std::vector<uint32_t>& gids) {
    std::vector<uint8_t> body;
    xdrWord(body, 0x5a4e);
    xdrString(body, machine);
    xdrWord(body, uid);
    xdrWord(body, gid);
    xdrWord(body, static_cast<uint32_t>(gids.size()));
    for (uint32_t g : gids) xdrWord(body, g);
    return body;
}

// Builds the header laid out by hand in mount_test: xid, type 0, RPC version 2, program, version,
// procedure, flavor, body length and body, then an empty verifier and the already-encoded
// arguments.
std::vector<uint8_t> rpcCallMessage(uint32_t xid, uint32_t program, uint32_t version,
                                    uint32_t procedure, uint32_t credentialFlavor,
                                    const std::vector<uint8_t>& credentialBody,
                                    const std::vector<uint8_t>& arguments) {
    std::vector<uint8_t> message;
    for (uint32_t word : {xid, 0u, 2u, program, version, procedure, credentialFlavor})
        xdrWord(message, word);
    xdrWord(message, static_cast<uint32_t>(credentialBody.size()));
    message.insert(message.end(), credentialBody.begin(), credentialBody.end());
    xdrWord(message, 0);
    xdrWord(message, 0);
    message.insert(message.end(), arguments.begin(), arguments.end());
    return message;
}

// Splits a reply into big-endian words. One to three trailing bytes are dropped, and an empty
// reply gives no words.
std::vector<uint32_t> rpcReplyWords(const std::vector<uint8_t>& reply) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= reply.size(); i += 4) {
        out.push_back((uint32_t{reply[i]} << 24) | (uint32_t{reply[i + 1]} << 16) |
                      (uint32_t{reply[i + 2]} << 8) | reply[i + 3]);
    }
    return out;
}
