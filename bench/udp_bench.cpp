// UDP load against the real server, next to the physical limit of this machine's loopback.
//
// Starts the built nfs.exe (argument 1, default ./nfs.exe) in a temporary program directory
// with a one-line exports file, keeps a window of calls outstanding against it, and measures,
// in the same run, a minimal UDP echo server that answers each datagram with one of the same
// size. Prints calls per second for both and their ratio. Needs the port mapper running.
//
//   ./udp_bench [path/to/nfs.exe] [seconds per measurement]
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
constexpr uint32_t kNfsProgram = 100003;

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

// Keeps kWindow calls in flight to 127.0.0.1:port for `seconds`; `makeCall` fills the message
// for the given sequence number (the xid is written here).
template <typename MakeCall>
Rate measure(uint16_t port, double seconds, MakeCall makeCall) {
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
    for (uint32_t i = 0; i < kWindow; ++i) send(sent);
    std::vector<uint8_t> reply(70000);
    uint64_t start = platform::monotonicMillis();
    uint64_t end = start + static_cast<uint64_t>(seconds * 1000);
    while (platform::monotonicMillis() < end) {
        platform::PollEntry entry{socket, true, false, false, false};
        if (platform::pollSockets(&entry, 1, 200) <= 0) {
            // Replies were lost: refill the window.
            lost += sent - received;
            received = sent;
            for (uint32_t i = 0; i < kWindow; ++i) send(sent);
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

// The size of the server's reply to one call, measured once.
uint32_t replySizeOf(uint16_t port, const std::vector<uint8_t>& call) {
    platform::Socket socket = platform::openUdpSocket();
    platform::SocketAddress server{{127, 0, 0, 1}, port};
    platform::sendTo(socket, call.data(), static_cast<uint32_t>(call.size()), server);
    std::vector<uint8_t> reply(70000);
    platform::PollEntry entry{socket, true, false, false, false};
    int n = 0;
    if (platform::pollSockets(&entry, 1, 2000) > 0)
        n = platform::receiveFrom(socket, reply.data(), 70000, nullptr);
    platform::closeSocket(socket);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void report(const char* name, const Rate& server, const Rate& echo, bool throughput) {
    std::printf("%-10s server %10.0f calls/s", name, server.callsPerSecond);
    if (throughput) std::printf(" %7.1f MB/s", server.bytesPerSecond / 1e6);
    std::printf(" | echo %10.0f calls/s", echo.callsPerSecond);
    if (throughput) std::printf(" %7.1f MB/s", echo.bytesPerSecond / 1e6);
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
    fs::create_directories(directory / "data");
    fs::copy_file(program, directory / "nfs.exe", fs::copy_options::overwrite_existing);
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

    EchoServer echo;
    std::printf("window %u calls, %.1f s per measurement\n", kWindow, seconds);

    echo.replySize = replySizeOf(2049, nullCall);
    Rate nullRate =
        measure(2049, seconds, [&](uint64_t, std::vector<uint8_t>& m) { m = nullCall; });
    Rate nullEcho =
        measure(echo.port, seconds, [&](uint64_t, std::vector<uint8_t>& m) { m = nullCall; });
    report("NULL", nullRate, nullEcho, false);

    platform::killProcess(server);
    platform::waitProcess(server, 5000, nullptr);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    return 0;
}
