// A synchronous NFS version 2 and MOUNT version 1 client for end-to-end tests, over libnfs's
// raw calls. Each call waits for its reply (at most a few seconds) and copies out what the
// tests look at, so results stay valid after libnfs frees its reply buffers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct rpc_context;

using Handle = std::array<uint8_t, 32>;

// The words of a handle as the server stores them (little-endian).
uint32_t handleWord(const Handle& handle, int index);
void setHandleWord(Handle& handle, int index, uint32_t value);

struct Attributes {
    uint32_t type = 0, mode = 0, nlink = 0, uid = 0, gid = 0, size = 0, blocksize = 0, rdev = 0,
             blocks = 0, fsid = 0, fileid = 0;
    uint32_t atime = 0, mtime = 0, ctime = 0;
};

struct DirEntry {
    uint32_t fileid;
    std::string name;
    uint32_t cookie;
};

// Outcome of a call: rpcOk is false when no reply came or the reply was an RPC error
// (PROC_UNAVAIL, GARBAGE_ARGS, ...); status is the protocol status otherwise.
struct Reply {
    bool rpcOk = false;
    std::string rpcError;
    uint32_t status = 0xffffffff;
    Handle handle{};
    Attributes attributes;
    std::vector<uint8_t> data;
    std::vector<DirEntry> entries;
    bool eof = false;
    std::string text;
    uint32_t statfs[5] = {0, 0, 0, 0, 0};                     // tsize, bsize, blocks, bfree, bavail
    std::vector<std::pair<std::string, std::string>> mounts;  // DUMP: host, directory
    std::vector<std::pair<std::string, std::vector<std::string>>> exports;  // EXPORT
};

struct SetAttributes {
    uint32_t mode = 0xffffffff, uid = 0xffffffff, gid = 0xffffffff, size = 0xffffffff;
    uint32_t atime = 0xffffffff, mtime = 0xffffffff;
};

class RpcClient {
public:
    // A UDP client bound to the source address, calling the server's port on 127.0.0.1; or a
    // TCP client when tcp is set.
    RpcClient(uint16_t serverPort, const char* sourceAddress = "127.0.0.1", bool tcp = false);
    ~RpcClient();
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    bool connected() const { return connected_; }
    // How long a call waits for its reply.
    void setReplyWait(int millis) { replyWaitMillis_ = millis; }
    // AUTH_UNIX with the given identity (the default is "testhost", uid 0, gid 0), or AUTH_NULL.
    void useAuthUnix(const char* machine, uint32_t uid, uint32_t gid,
                     std::vector<uint32_t> gids = {});
    void useAuthNull();

    // MOUNT version 1.
    Reply mountNull();
    Reply mnt(const std::string& path);
    Reply dump();
    Reply umnt(const std::string& path);
    Reply umntAll();
    Reply exportList();

    // NFS version 2.
    Reply nfsNull();
    Reply getattr(const Handle& handle);
    Reply setattr(const Handle& handle, const SetAttributes& attributes);
    Reply lookup(const Handle& dir, const std::string& name);
    Reply readlink(const Handle& handle);
    Reply read(const Handle& handle, uint32_t offset, uint32_t count);
    Reply write(const Handle& handle, uint32_t offset, const std::vector<uint8_t>& data);
    Reply create(const Handle& dir, const std::string& name, const SetAttributes& attributes = {});
    Reply remove(const Handle& dir, const std::string& name);
    Reply rename(const Handle& fromDir, const std::string& fromName, const Handle& toDir,
                 const std::string& toName);
    Reply link(const Handle& from, const Handle& toDir, const std::string& toName);
    Reply symlink(const Handle& dir, const std::string& name, const std::string& target);
    Reply mkdir(const Handle& dir, const std::string& name, const SetAttributes& attributes = {});
    Reply rmdir(const Handle& dir, const std::string& name);
    Reply readdir(const Handle& dir, uint32_t cookie, uint32_t count);
    Reply statfs(const Handle& handle);

    // Lists a whole directory in pieces of `count` bytes; stops on an error (status in *status).
    std::vector<DirEntry> readdirAll(const Handle& dir, uint32_t count, uint32_t* status = nullptr);

    rpc_context* context() { return rpc_; }

private:
    template <typename Issue, typename Copy>
    Reply call(Issue issue, Copy copy);

    rpc_context* rpc_ = nullptr;
    bool connected_ = false;
    int replyWaitMillis_ = 4000;
};

// The port the port mapper gives for (program, version, protocol 17/6); 0 when none.
uint16_t portmapGetPort(uint32_t program, uint32_t version, uint32_t protocol);

// Sends raw bytes as one datagram to 127.0.0.1:port from the given source address and returns
// the reply datagram (empty when none comes within the wait).
std::vector<uint8_t> rawUdpExchange(uint16_t port, const std::vector<uint8_t>& message,
                                    const char* sourceAddress = "127.0.0.1", int waitMillis = 1000);

// ---------------------------------------------------------------------------------------------
// Hand-made calls, for what a well-behaved client library cannot send.

// XDR by hand: a big-endian word; counted bytes with their zero padding.
void xdrWord(std::vector<uint8_t>& out, uint32_t word);
void xdrString(std::vector<uint8_t>& out, const std::string& text);
void xdrHandle(std::vector<uint8_t>& out, const Handle& handle);
// AUTH_UNIX credential body (stamp, machine name, uid, gid, gids).
std::vector<uint8_t> authUnixCredential(const std::string& machine, uint32_t uid, uint32_t gid,
                                        const std::vector<uint32_t>& gids = {});
// A call message: header, credential of the flavour with its body as given, an AUTH_NULL
// verifier, arguments.
std::vector<uint8_t> rpcCallMessage(uint32_t xid, uint32_t program, uint32_t version,
                                    uint32_t procedure, uint32_t credentialFlavor,
                                    const std::vector<uint8_t>& credentialBody,
                                    const std::vector<uint8_t>& arguments);
// The words of a reply datagram (whole words only).
std::vector<uint32_t> rpcReplyWords(const std::vector<uint8_t>& reply);
