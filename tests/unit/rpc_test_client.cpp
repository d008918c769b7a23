/*
 * Builds RPC call messages word by word in big-endian order and exchanges them with the runtime
 * over loopback sockets. Between steps it runs the runtime's one-pass loop svc_run_once, so client
 * and server share one thread. appendWord is the encoder that authUnixBody and callMessage build
 * on, and words decodes replies back into 32-bit words for assertions. udpExchange opens and
 * closes its own socket on each call. Stream traffic uses tcpConnect, tcpSend and tcpReadRecord on
 * one socket the caller keeps, and tcpReadRecord carries bytes past one record into its next call
 * for that socket.
 */
#include "rpc_test_client.h"

#include <map>

// Writes the word most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04.
void appendWord(std::vector<uint8_t>& bytes, uint32_t word) {
    bytes.push_back(static_cast<uint8_t>(word >> 24));
    bytes.push_back(static_cast<uint8_t>(word >> 16));
    bytes.push_back(static_cast<uint8_t>(word >> 8));
    bytes.push_back(static_cast<uint8_t>(word));
}

// Lays out a fixed stamp word, the length-prefixed machine name zero-padded to a multiple of four,
// uid, gid, and then the count and list of extra groups; a 5-byte name takes 4 + 5 + 3 padding
// bytes.
std::vector<uint8_t> authUnixBody(const std::string& machine, uint32_t uid, uint32_t gid,
                                  const std::vector<uint32_t>& gids) {
    std::vector<uint8_t> body;
    appendWord(body, 77);
    appendWord(body, static_cast<uint32_t>(machine.size()));
    body.insert(body.end(), machine.begin(), machine.end());
    while (body.size() % 4 != 0) body.push_back(0);
    appendWord(body, uid);
    appendWord(body, gid);
    appendWord(body, static_cast<uint32_t>(gids.size()));
    for (uint32_t g : gids) appendWord(body, g);
    return body;
}

// Produces the header as xid, message type 0 (call), RPC version, program, version, procedure and
// the credential from options, then an empty verifier, then the already encoded arguments
// unchanged.
std::vector<uint8_t> callMessage(uint32_t program, uint32_t version, uint32_t procedure,
                                 const std::vector<uint8_t>& arguments,
                                 const CallOptions& options) {
    std::vector<uint8_t> message;
    appendWord(message, options.xid);
    appendWord(message, 0);
    appendWord(message, options.rpcVersion);
    appendWord(message, program);
    appendWord(message, version);
    appendWord(message, procedure);
    appendWord(message, options.credentialFlavor);
    // The length word counts the credential bytes as given, and no padding is added here, so the
    // body must already be a multiple of four long for the later words to stay aligned.
    appendWord(message, static_cast<uint32_t>(options.credentialBody.size()));
    message.insert(message.end(), options.credentialBody.begin(), options.credentialBody.end());
    appendWord(message, 0);
    appendWord(message, 0);
    message.insert(message.end(), arguments.begin(), arguments.end());
    return message;
}

// Decodes only complete words and drops any trailing bytes short of four, so a 7-byte input yields
// one word.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> result;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        result.push_back((uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) |
                         (uint32_t{bytes[i + 2]} << 8) | bytes[i + 3]);
    }
    return result;
}

void serveFor(int rounds) {
    for (int i = 0; i < rounds; ++i) svc_run_once(20);
}

// Sends first and then runs one loop pass with a 1000 wait, so the server can read the datagram
// and reply before the client polls.
std::vector<uint8_t> udpExchange(uint16_t port, const std::vector<uint8_t>& message) {
    platform::Socket client = platform::openUdpSocket();
    platform::SocketAddress server{{127, 0, 0, 1}, port};
    platform::sendTo(client, message.data(), static_cast<uint32_t>(message.size()), server);
    svc_run_once(1000);
    // 70000 bytes exceeds the largest UDP payload, so a reply is never truncated.
    std::vector<uint8_t> reply(70000);
    platform::PollEntry entry{client, true, false, false, false};
    int received = -1;
    // Reads only if the socket becomes readable within 200, so a missing reply leaves received at
    // -1.
    if (platform::pollSockets(&entry, 1, 200) > 0)
        received = platform::receiveFrom(client, reply.data(), 70000, nullptr);
    platform::closeSocket(client);
    // A zero or negative result gives an empty vector, which callers take as no reply.
    reply.resize(received > 0 ? static_cast<size_t>(received) : 0);
    return reply;
}

platform::Socket tcpConnect(uint16_t port) {
    platform::Socket socket = platform::openTcpSocket();
    platform::SocketAddress server{{127, 0, 0, 1}, port};
    platform::connectSocket(socket, server);
    return socket;
}

// Loops until every byte is accepted; when sendSome makes no progress, it runs the server loop so
// the server can drain its side instead of the client spinning.
void tcpSend(platform::Socket socket, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        int n = platform::sendSome(socket, bytes.data() + sent,
                                   static_cast<uint32_t>(bytes.size() - sent));
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            svc_run_once(10);
    }
}

// Each round runs the server loop, appends whatever arrived, and re-parses all buffered input as
// record-marked fragments. It returns the joined fragment bodies once a last fragment is complete.
// It returns an empty vector if the peer closes first, or after 200 rounds without a whole record.
std::vector<uint8_t> tcpReadRecord(platform::Socket socket) {
    // Bytes that arrived after the previous record of the same socket.
    static std::map<platform::Socket, std::vector<uint8_t>> leftovers;
    // Takes the bytes saved by the previous call for this socket and drops the map entry so they
    // are used only once.
    std::vector<uint8_t> raw = std::move(leftovers[socket]);
    leftovers.erase(socket);
    std::vector<uint8_t> record;
    for (int round = 0; round < 200; ++round) {
        svc_run_once(10);
        uint8_t buffer[65536];
        int n = platform::receiveSome(socket, buffer, sizeof buffer);
        if (n == 0) return record;  // closed
        if (n > 0) raw.insert(raw.end(), buffer, buffer + n);
        // Reassemble fragments.
        size_t offset = 0;
        // assembled is rebuilt from offset 0 each round, because raw keeps every byte and a
        // partial fragment just stops the scan until more arrives.
        std::vector<uint8_t> assembled;
        while (offset + 4 <= raw.size()) {
            uint32_t mark =
                words(std::vector<uint8_t>(raw.begin() + static_cast<long>(offset),
                                           raw.begin() + static_cast<long>(offset) + 4))[0];
            // The mark 0x80000010 gives length 16 and flags the last fragment, while 0x00000008 is
            // an 8-byte fragment with more to follow.
            uint32_t length = mark & 0x7fffffffu;
            // The subtraction cannot wrap because the loop condition guarantees four bytes past
            // offset.
            if (raw.size() - offset - 4 < length) break;
            assembled.insert(assembled.end(), raw.begin() + static_cast<long>(offset) + 4,
                             raw.begin() + static_cast<long>(offset + 4 + length));
            offset += 4 + length;
            if (mark & 0x80000000u) {
                // Bytes after the last fragment belong to the next record, so they are kept for
                // the next call on this socket.
                if (offset < raw.size())
                    leftovers[socket].assign(raw.begin() + static_cast<long>(offset), raw.end());
                return assembled;
            }
        }
    }
    return record;
}
