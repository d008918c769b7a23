// UDP load against the real server, next to the physical limit of this machine's loopback.
//
// Starts the built nfs.exe (argument 1, default ./nfs.exe) in a temporary program directory
// with a one-line exports file, keeps a window of calls outstanding against it, and measures,
// in the same run, a minimal UDP echo server that answers each datagram with one of the same
// size as the server's reply. Prints calls per second for both and their ratio. Needs the port
// mapper running.
//
// Procedures measured: NULL; GETATTR of a small file; LOOKUP of a known name; READ of 8 KiB
// sequentially through a 32 MiB file; WRITE of 8 KiB sequentially through another; READDIR of
// a 1,000-entry directory, as complete listings in 8 KiB pieces (cookie 0, then each piece's
// continuation, round and round). The root handle comes from MNT. READ and WRITE also show
// MB/s of file data, and the echo run the same figure for datagrams of the same sizes.
//
//   ./udp_bench [path/to/nfs.exe] [seconds per measurement]
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWindow = 32;
// 8 KiB datagrams: a window that stays inside the default socket buffers, for both runs.
constexpr uint32_t kDataWindow = 16;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kTransfer = 8192;
constexpr uint32_t kLargeFileSize = 32u << 20;
constexpr uint32_t kListedFiles = 1000;

void putWord(std::vector<uint8_t>& out, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(word >> shift));
}

// A call message with an AUTH_UNIX credential (uid 0), its xid in the first word.
std::vector<uint8_t> callMessage(uint32_t program, uint32_t version, uint32_t procedure,
                                 const std::vector<uint8_t>& arguments) {
    std::vector<uint8_t> message;
    for (uint32_t word : {0u, 0u, 2u, program, version, procedure}) putWord(message, word);
    std::vector<uint8_t> credential;
    for (uint32_t word : {0u, 5u}) putWord(credential, word);
    for (char c : std::string("bench")) credential.push_back(static_cast<uint8_t>(c));
    while (credential.size() % 4 != 0) credential.push_back(0);
    for (uint32_t word : {0u, 0u, 0u}) putWord(credential, word);
    putWord(message, 1);
    putWord(message, static_cast<uint32_t>(credential.size()));
    message.insert(message.end(), credential.begin(), credential.end());
    putWord(message, 0);
    putWord(message, 0);
    message.insert(message.end(), arguments.begin(), arguments.end());
    return message;
}

struct Rate {
    double callsPerSecond;
    double bytesPerSecond;  // payload bytes moved (request plus reply datagrams)
    uint64_t lost;
};

void putBytes(std::vector<uint8_t>& out, const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + length);
    while (out.size() % 4 != 0) out.push_back(0);
}

void putString(std::vector<uint8_t>& out, const std::string& text) {
    putWord(out, static_cast<uint32_t>(text.size()));
    putBytes(out, text.data(), text.size());
}

using Handle = std::array<uint8_t, 32>;

// Keeps `window` calls in flight to 127.0.0.1:port for `seconds`; `makeCall` fills the message
// for the given sequence number (the xid is written here).
template <typename MakeCall>
Rate measure(uint16_t port, double seconds, uint32_t window, MakeCall makeCall) {
    platform::Socket socket = platform::openUdpSocket();
    platform::SocketAddress server{{127, 0, 0, 1}, port};
    std::vector<uint8_t> message;
    uint64_t sent = 0, received = 0, lost = 0, bytes = 0;
    auto send = [&](uint64_t sequence) {
        makeCall(sequence, message);
        uint32_t xid = static_cast<uint32_t>(sequence + 1);
        for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
        platform::sendTo(socket, message.data(), static_cast<uint32_t>(message.size()), server);
        bytes += message.size();
        ++sent;
    };
    for (uint32_t i = 0; i < window; ++i) send(sent);
    std::vector<uint8_t> reply(70000);
    uint64_t start = platform::monotonicMillis();
    uint64_t end = start + static_cast<uint64_t>(seconds * 1000);
    while (platform::monotonicMillis() < end) {
        platform::PollEntry entry{socket, true, false, false, false};
        if (platform::pollSockets(&entry, 1, 200) <= 0) {
            // Replies were lost: refill the window.
            lost += sent - received;
            received = sent;
            for (uint32_t i = 0; i < window; ++i) send(sent);
            continue;
        }
        int n = platform::receiveFrom(socket, reply.data(), static_cast<uint32_t>(reply.size()),
                                      nullptr);
        if (n <= 0) continue;
        ++received;
        bytes += static_cast<uint64_t>(n);
        send(sent);
    }
    double elapsed = static_cast<double>(platform::monotonicMillis() - start) / 1000.0;
    platform::closeSocket(socket);
    return Rate{static_cast<double>(received) / elapsed, static_cast<double>(bytes) / elapsed,
                lost};
}

// Echo server: answers each datagram with one of the given reply size (the size of the
// server's reply for the same call), so both runs move the same bytes.
struct EchoServer {
    platform::Socket socket = platform::kNoSocket;
    uint16_t port = 0;
    std::atomic<uint32_t> replySize{0};
    std::atomic<bool> running{true};
    std::thread thread;

    EchoServer() {
        socket = platform::openUdpSocket();
        platform::SocketAddress local{{127, 0, 0, 1}, 0};
        platform::bindSocket(socket, local);
        platform::SocketAddress bound{};
        platform::boundAddress(socket, &bound);
        port = bound.port;
        thread = std::thread([this] {
            std::vector<uint8_t> buffer(70000);
            while (running) {
                platform::PollEntry entry{socket, true, false, false, false};
                if (platform::pollSockets(&entry, 1, 100) <= 0) continue;
                platform::SocketAddress from{};
                int n = platform::receiveFrom(socket, buffer.data(), 70000, &from);
                if (n <= 0) continue;
                uint32_t size = replySize != 0 ? replySize.load() : static_cast<uint32_t>(n);
                platform::sendTo(socket, buffer.data(), size, from);
            }
        });
    }
    ~EchoServer() {
        running = false;
        thread.join();
        platform::closeSocket(socket);
    }
};

// One call and its reply datagram (empty when none came).
std::vector<uint8_t> exchange(uint16_t port, const std::vector<uint8_t>& call) {
    platform::Socket socket = platform::openUdpSocket();
    platform::SocketAddress server{{127, 0, 0, 1}, port};
    platform::sendTo(socket, call.data(), static_cast<uint32_t>(call.size()), server);
    std::vector<uint8_t> reply(70000);
    platform::PollEntry entry{socket, true, false, false, false};
    int n = 0;
    if (platform::pollSockets(&entry, 1, 2000) > 0)
        n = platform::receiveFrom(socket, reply.data(), 70000, nullptr);
    platform::closeSocket(socket);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
}

// The size of the server's reply to one call, measured once.
uint32_t replySizeOf(uint16_t port, const std::vector<uint8_t>& call) {
    return static_cast<uint32_t>(exchange(port, call).size());
}

// Reads the results of an accepted, successful reply: a cursor past the header and verifier.
struct ReplyReader {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    bool ok = true;

    uint32_t word() {
        if (at + 4 > bytes.size()) {
            ok = false;
            return 0;
        }
        uint32_t value = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                         (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        at += 4;
        return value;
    }
    void skip(size_t length) { at += (length + 3) & ~size_t{3}; }
    // xid, REPLY, MSG_ACCEPTED, verifier, SUCCESS.
    explicit ReplyReader(const std::vector<uint8_t>& reply) : bytes(reply) {
        word();
        if (word() != 1 || word() != 0) ok = false;
        word();
        skip(word());
        if (word() != 0) ok = false;
    }
    Handle handle() {
        Handle out{};
        if (at + 32 > bytes.size()) {
            ok = false;
            return out;
        }
        std::memcpy(out.data(), bytes.data() + at, 32);
        at += 32;
        return out;
    }
};

uint16_t mountPort() {
    std::vector<uint8_t> arguments;
    for (uint32_t word : {kMountProgram, 1u, 17u, 0u}) putWord(arguments, word);
    std::vector<uint8_t> reply = exchange(111, callMessage(100000, 2, 3, arguments));
    ReplyReader reader(reply);
    uint32_t port = reader.word();
    return reader.ok ? static_cast<uint16_t>(port) : 0;
}

bool mountRoot(const std::string& directory, Handle* root) {
    const uint16_t port = mountPort();
    if (port == 0) return false;
    std::vector<uint8_t> arguments;
    putString(arguments, directory);
    std::vector<uint8_t> reply = exchange(port, callMessage(kMountProgram, 1, 1, arguments));
    ReplyReader reader(reply);
    if (reader.word() != 0 || !reader.ok) return false;
    *root = reader.handle();
    return reader.ok;
}

bool lookupHandle(const Handle& dir, const std::string& name, Handle* found) {
    std::vector<uint8_t> arguments;
    putBytes(arguments, dir.data(), 32);
    putString(arguments, name);
    std::vector<uint8_t> reply = exchange(2049, callMessage(kNfsProgram, 2, 4, arguments));
    ReplyReader reader(reply);
    if (reader.word() != 0 || !reader.ok) return false;
    *found = reader.handle();
    return reader.ok;
}

std::vector<uint8_t> readdirArguments(const Handle& dir, uint32_t cookie) {
    std::vector<uint8_t> arguments;
    putBytes(arguments, dir.data(), 32);
    putWord(arguments, cookie);
    putWord(arguments, kTransfer);
    return arguments;
}

// The cookies that start the pieces of a whole listing (0 first) and the mean reply size.
bool listingPieces(const Handle& dir, std::vector<uint32_t>* cookies, uint32_t* meanReply) {
    uint64_t replyBytes = 0;
    uint32_t cookie = 0;
    for (;;) {
        cookies->push_back(cookie);
        std::vector<uint8_t> reply =
            exchange(2049, callMessage(kNfsProgram, 2, 16, readdirArguments(dir, cookie)));
        replyBytes += reply.size();
        ReplyReader reader(reply);
        if (reader.word() != 0) return false;
        uint32_t lastCookie = 0;
        while (reader.ok && reader.word() == 1) {
            reader.word();
            reader.skip(reader.word());
            lastCookie = reader.word();
        }
        const uint32_t eof = reader.word();
        if (!reader.ok) return false;
        if (eof != 0) break;
        cookie = lastCookie;
    }
    *meanReply = static_cast<uint32_t>(replyBytes / cookies->size());
    return true;
}

// Throughput is shown as 8 KiB of file data per call (the datagram payload for the echo).
void report(const char* name, const Rate& server, const Rate& echo, bool throughput) {
    std::printf("%-10s server %10.0f calls/s", name, server.callsPerSecond);
    if (throughput) std::printf(" %7.1f MB/s", server.callsPerSecond * kTransfer / 1e6);
    std::printf(" | echo %10.0f calls/s", echo.callsPerSecond);
    if (throughput) std::printf(" %7.1f MB/s", echo.callsPerSecond * kTransfer / 1e6);
    std::printf(" | ratio %.2f", server.callsPerSecond / echo.callsPerSecond);
    if (server.lost + echo.lost > 0)
        std::printf(" (lost %llu/%llu)", static_cast<unsigned long long>(server.lost),
                    static_cast<unsigned long long>(echo.lost));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1] : "./nfs.exe";
    double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    if (!fs::exists(program)) {
        std::fprintf(stderr, "udp_bench: %s not found (give the path of nfs.exe)\n",
                     program.c_str());
        return 2;
    }

    fs::path directory =
        fs::temp_directory_path() / ("zarvo-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(directory / "data" / "listed");
    fs::copy_file(program, directory / "nfs.exe", fs::copy_options::overwrite_existing);
    std::ofstream(directory / "data" / "small.txt") << "a small file\n";
    {
        std::vector<char> block(1 << 20);
        std::mt19937 random(1);
        for (char& byte : block) byte = static_cast<char>(random());
        std::ofstream large(directory / "data" / "large.bin", std::ios::binary);
        for (uint32_t written = 0; written < kLargeFileSize; written += block.size())
            large.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream(directory / "data" / "written.bin").close();
    for (uint32_t i = 0; i < kListedFiles; ++i)
        std::ofstream(directory / "data" / "listed" / ("entry" + std::to_string(i))).close();
    std::ofstream(directory / "exports") << (directory / "data").string() << " -rw\n";
    char windowsProgram[4096];
    platform::hostPathToWindows((directory / "nfs.exe").c_str(), windowsProgram,
                                sizeof windowsProgram);
    const char* arguments[] = {"noexit", nullptr};
    platform::ProcessId server = platform::startProcess(windowsProgram, arguments, nullptr, false);

    std::vector<uint8_t> nullCall = callMessage(kNfsProgram, 2, 0, {});
    bool ready = false;
    for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
        ready = replySizeOf(2049, nullCall) > 0;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
        std::fprintf(stderr, "udp_bench: the server does not answer on port 2049\n");
        platform::killProcess(server);
        return 2;
    }
    // A server that could not bind port 2049 ends silently: whatever answered is another one.
    if (platform::waitProcess(server, 200, nullptr)) {
        std::fprintf(stderr, "udp_bench: nfs.exe ended at start-up (port 2049 taken?)\n");
        return 2;
    }

    EchoServer echo;
    std::printf("window %u calls (%u for 8 KiB transfers), %.1f s per measurement\n", kWindow,
                kDataWindow, seconds);

    // Runs one procedure against the server and the echo with the same calls and reply size.
    auto compare = [&](const char* name, uint32_t window, bool throughput, uint32_t replySize,
                       auto makeCall) {
        echo.replySize = replySize;
        Rate server = measure(2049, seconds, window, makeCall);
        Rate baseline = measure(echo.port, seconds, window, makeCall);
        report(name, server, baseline, throughput);
    };

    compare("NULL", kWindow, false, replySizeOf(2049, nullCall),
            [&](uint64_t, std::vector<uint8_t>& m) { m = nullCall; });

    Handle root{}, small{}, large{}, written{}, listed{};
    const std::string exportName = (directory / "data").string();
    if (!mountRoot(exportName, &root) || !lookupHandle(root, "small.txt", &small) ||
        !lookupHandle(root, "large.bin", &large) || !lookupHandle(root, "written.bin", &written) ||
        !lookupHandle(root, "listed", &listed)) {
        std::fprintf(stderr, "udp_bench: MNT or LOOKUP of the benchmark files failed\n");
        platform::killProcess(server);
        return 2;
    }

    std::vector<uint8_t> handleArguments;
    putBytes(handleArguments, small.data(), 32);
    const std::vector<uint8_t> getattrCall = callMessage(kNfsProgram, 2, 1, handleArguments);
    compare("GETATTR", kWindow, false, replySizeOf(2049, getattrCall),
            [&](uint64_t, std::vector<uint8_t>& m) { m = getattrCall; });

    std::vector<uint8_t> lookupArguments;
    putBytes(lookupArguments, root.data(), 32);
    putString(lookupArguments, "small.txt");
    const std::vector<uint8_t> lookupCall = callMessage(kNfsProgram, 2, 4, lookupArguments);
    compare("LOOKUP", kWindow, false, replySizeOf(2049, lookupCall),
            [&](uint64_t, std::vector<uint8_t>& m) { m = lookupCall; });

    auto readCall = [&](uint64_t sequence) {
        std::vector<uint8_t> arguments;
        putBytes(arguments, large.data(), 32);
        putWord(arguments, static_cast<uint32_t>((sequence * kTransfer) % kLargeFileSize));
        putWord(arguments, kTransfer);
        putWord(arguments, kTransfer);
        return callMessage(kNfsProgram, 2, 6, arguments);
    };
    compare("READ 8K", kDataWindow, true, replySizeOf(2049, readCall(1)),
            [&](uint64_t sequence, std::vector<uint8_t>& m) { m = readCall(sequence); });

    const std::vector<uint8_t> data(kTransfer, 0x5A);
    auto writeCall = [&](uint64_t sequence) {
        std::vector<uint8_t> arguments;
        putBytes(arguments, written.data(), 32);
        const uint32_t offset = static_cast<uint32_t>((sequence * kTransfer) % kLargeFileSize);
        for (uint32_t word : {offset, offset, kTransfer}) putWord(arguments, word);
        putWord(arguments, kTransfer);
        putBytes(arguments, data.data(), data.size());
        return callMessage(kNfsProgram, 2, 8, arguments);
    };
    compare("WRITE 8K", kDataWindow, true, replySizeOf(2049, writeCall(0)),
            [&](uint64_t sequence, std::vector<uint8_t>& m) { m = writeCall(sequence); });

    std::vector<uint32_t> pieceCookies;
    uint32_t pieceReply = 0;
    if (!listingPieces(listed, &pieceCookies, &pieceReply)) {
        std::fprintf(stderr, "udp_bench: READDIR of the listed directory failed\n");
    } else {
        std::vector<std::vector<uint8_t>> pieceCalls;
        for (uint32_t cookie : pieceCookies)
            pieceCalls.push_back(callMessage(kNfsProgram, 2, 16, readdirArguments(listed, cookie)));
        echo.replySize = pieceReply;
        auto makeCall = [&](uint64_t sequence, std::vector<uint8_t>& m) {
            m = pieceCalls[sequence % pieceCalls.size()];
        };
        Rate server = measure(2049, seconds, kWindow, makeCall);
        Rate baseline = measure(echo.port, seconds, kWindow, makeCall);
        report("READDIR", server, baseline, false);
        std::printf("           %zu pieces of 8 KiB per listing of %u names: %.0f listings/s\n",
                    pieceCalls.size(), kListedFiles,
                    server.callsPerSecond / static_cast<double>(pieceCalls.size()));
    }

    platform::killProcess(server);
    platform::waitProcess(server, 5000, nullptr);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    return 0;
}
