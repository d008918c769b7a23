// A small RPC client for unit tests: builds call messages by hand and exchanges them with the
// runtime over loopback sockets, driving the runtime's loop in between (one thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/rpc_runtime.h"

struct CallOptions {
    uint32_t xid = 0x1234;
    uint32_t rpcVersion = 2;
    uint32_t credentialFlavor = AUTH_NULL;
    std::vector<uint8_t> credentialBody;
};

std::vector<uint8_t> authUnixBody(const std::string& machine, uint32_t uid, uint32_t gid,
                                  const std::vector<uint32_t>& gids);
std::vector<uint8_t> callMessage(uint32_t program, uint32_t version, uint32_t procedure,
                                 const std::vector<uint8_t>& arguments,
                                 const CallOptions& options = {});
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes);
void appendWord(std::vector<uint8_t>& bytes, uint32_t word);

// Sends a datagram from a fresh socket, serves it, and returns the reply (empty when none).
std::vector<uint8_t> udpExchange(uint16_t port, const std::vector<uint8_t>& message);

// Reads a whole reply record from a TCP socket while running the server loop.
std::vector<uint8_t> tcpReadRecord(platform::Socket socket);
platform::Socket tcpConnect(uint16_t port);
void tcpSend(platform::Socket socket, const std::vector<uint8_t>& bytes);
// Runs the server loop a few rounds so that pending input is served.
void serveFor(int rounds);
