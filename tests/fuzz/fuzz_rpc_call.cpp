// libFuzzer target: whole datagrams through the RPC runtime's call processing, the path of a
// received UDP datagram without the socket. It covers the call header, the credential and
// verifier, the AUTH_UNIX decoding, the program and version lookup, and argument decoding by a
// test program whose procedures take a number, a string and a counted byte string.
//
// Checks on every reply: it answers the call's xid, it is a REPLY message, and it fits a
// datagram. Checks on every dispatched call: an AUTH_UNIX credential arrives NUL-terminated
// with at most 16 groups.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "platform/reply_cache.h"
#include "platform/rpc_runtime.h"

namespace {

constexpr uint32_t kProgram = 0x20005a01;
RpcTransport* transport = nullptr;

void require(bool condition) {
    if (!condition) std::abort();
}

struct TextArgument {
    char* text;
};
bool xdrText(XDR* xdrs, TextArgument* argument) {
    return xdr_string(xdrs, &argument->text, 1024);
}

struct ByteArgument {
    uint8_t* bytes;
    uint32_t length;
};
bool xdrByteArgument(XDR* xdrs, ByteArgument* argument) {
    return xdr_bytes(xdrs, &argument->bytes, &argument->length, 8192);
}

// proc 0 void; 1 a number, answered plus one; 2 a string, answered back; 3 counted bytes,
// answered with their count; 4 no reply at all; others PROC_UNAVAIL.
void testDispatch(RpcRequest* request, RpcTransport* served) {
    if (request->credential != nullptr) {
        require(request->credentialFlavor == AUTH_UNIX);
        require(std::memchr(request->credential->machineName, '\0', 256) != nullptr);
        require(request->credential->gidCount <= 16);
    }
    switch (request->procedure) {
        case 0:
            svc_sendreply(served, xdr_void, nullptr);
            return;
        case 1: {
            uint32_t value = 0;
            if (!svc_getargs(served, xdrProcOf<uint32_t, xdr_u_int>, &value)) {
                svcerr_decode(served);
            } else {
                value += 1;
                svc_sendreply(served, xdrProcOf<uint32_t, xdr_u_int>, &value);
            }
            svc_freeargs(served, xdrProcOf<uint32_t, xdr_u_int>, &value);
            return;
        }
        case 2: {
            TextArgument argument{};
            if (!svc_getargs(served, xdrProcOf<TextArgument, xdrText>, &argument))
                svcerr_decode(served);
            else
                svc_sendreply(served, xdrProcOf<TextArgument, xdrText>, &argument);
            svc_freeargs(served, xdrProcOf<TextArgument, xdrText>, &argument);
            return;
        }
        case 3: {
            ByteArgument argument{};
            if (!svc_getargs(served, xdrProcOf<ByteArgument, xdrByteArgument>, &argument)) {
                svcerr_decode(served);
            } else {
                uint32_t count = argument.length;
                svc_sendreply(served, xdrProcOf<uint32_t, xdr_u_int>, &count);
            }
            svc_freeargs(served, xdrProcOf<ByteArgument, xdrByteArgument>, &argument);
            return;
        }
        case 4:
            return;
        default:
            svcerr_noproc(served);
    }
}

void writeSeeds() {
    using fuzz::Bytes;
    const Bytes none;
    const Bytes unix = fuzz::authUnixBody("client.example", 1000, 100, {100, 4, 24});
    Bytes number, text, counted;
    fuzz::putWord(number, 41);
    fuzz::putString(text, "hello");
    fuzz::putWord(counted, 5);
    fuzz::putOpaque(counted, "bytes", 5);
    fuzz::writeSeed("null-auth-null", fuzz::callMessage(1, kProgram, 2, 0, AUTH_NULL, none, none));
    fuzz::writeSeed("null-auth-unix", fuzz::callMessage(2, kProgram, 2, 0, AUTH_UNIX, unix, none));
    fuzz::writeSeed("number", fuzz::callMessage(3, kProgram, 2, 1, AUTH_UNIX, unix, number));
    fuzz::writeSeed("string", fuzz::callMessage(4, kProgram, 2, 2, AUTH_NULL, none, text));
    fuzz::writeSeed("bytes", fuzz::callMessage(5, kProgram, 4, 3, AUTH_UNIX, unix, counted));
    fuzz::writeSeed("no-reply", fuzz::callMessage(6, kProgram, 2, 4, AUTH_NULL, none, none));
    fuzz::writeSeed("version-mismatch",
                    fuzz::callMessage(7, kProgram, 3, 0, AUTH_NULL, none, none));
    fuzz::writeSeed("unknown-program", fuzz::callMessage(8, 100099, 1, 0, AUTH_NULL, none, none));
    Bytes rpcVersion = fuzz::callMessage(9, kProgram, 2, 0, AUTH_NULL, none, none);
    rpcVersion[11] = 3;
    fuzz::writeSeed("rpc-version-3", rpcVersion);
    Bytes shortCredential = fuzz::authUnixBody("m", 0, 0, {});
    shortCredential.resize(shortCredential.size() - 4);
    fuzz::writeSeed("short-credential",
                    fuzz::callMessage(10, kProgram, 2, 0, AUTH_UNIX, shortCredential, none));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!fuzz::seedDirectory().empty()) {
        writeSeeds();
        std::exit(0);
    }
    transport = svcudp_create(platform::kNoSocket);
    require(transport != nullptr);
    require(svc_register(transport, kProgram, 2, testDispatch, 0));
    require(svc_register(transport, kProgram, 4, testDispatch, 0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxDatagram) return 0;
    clearReplyCache();
    static uint8_t reply[kMaxDatagram];
    const platform::SocketAddress caller{{127, 0, 0, 1}, 700};
    const uint32_t length = svc_process_datagram_for_test(
        transport, caller, data, static_cast<uint32_t>(size), reply, sizeof reply);
    if (length > 0) {
        require(length >= 12 && length <= kMaxDatagram);
        require(size >= 4 && std::memcmp(reply, data, 4) == 0);  // the call's xid
        require(fuzz::wordAt(reply, 4) == 1);                    // REPLY
    }
    return 0;
}
