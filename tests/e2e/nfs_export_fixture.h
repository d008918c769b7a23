// Shared set-up of the NFS procedure tests: a real server with an exports file of the test's
// choosing, root handles from MNT, and host-side helpers for the exported files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nfs_client.h"
#include "platform/platform.h"
#include "server_fixture.h"

namespace fs = std::filesystem;

constexpr uint32_t NFS_OK_STATUS = 0;
constexpr uint32_t kUnchangedField = 0xffffffff;
constexpr uint32_t kLastCookie = 0x7fffffff;

class NfsExportTest : public ::testing::Test {
protected:
    // Writes the exports file (one line per entry: a directory below the program directory,
    // created here, and its option text without the minus sign), starts the server and makes
    // the NFS client.
    void serve(const std::vector<std::pair<std::string, std::string>>& exports) {
        std::string text;
        for (const auto& [directory, options] : exports) {
            server_.makeDir(directory);
            text += server_.path(directory);
            if (!options.empty()) text += " -" + options;
            text += "\n";
        }
        server_.writeExports(text);
        ASSERT_TRUE(server_.start()) << server_.errors();
        nfs_ = std::make_unique<RpcClient>(2049);
    }

    // The MNT handle of an exported directory, asked from the given source address.
    Handle mount(const std::string& directory, const char* source = "127.0.0.1") {
        RpcClient client(server_.mountPort(17), source);
        Reply reply = client.mnt(server_.path(directory));
        EXPECT_TRUE(reply.rpcOk) << reply.rpcError;
        EXPECT_EQ(reply.status, NFS_OK_STATUS) << directory;
        return reply.handle;
    }

    // LOOKUP that must succeed.
    Handle lookupOk(const Handle& dir, const std::string& name) {
        Reply reply = nfs_->lookup(dir, name);
        EXPECT_TRUE(reply.rpcOk) << name;
        EXPECT_EQ(reply.status, NFS_OK_STATUS) << name;
        return reply.handle;
    }

    std::string hostPath(const std::string& relative) const { return server_.path(relative); }

    void writeHostFile(const std::string& relative, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(hostPath(relative), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<uint8_t> readHostFile(const std::string& relative) const {
        std::ifstream in(hostPath(relative), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // The platform's view of a host file (times in seconds).
    platform::StatRecord hostStatus(const std::string& relative) const {
        char windows[4096];
        platform::hostPathToWindows(hostPath(relative).c_str(), windows, sizeof windows);
        platform::StatRecord status{};
        EXPECT_EQ(platform::statFile(windows, &status), 0) << relative;
        return status;
    }

    void setHostTimes(const std::string& relative, uint32_t accessTime, uint32_t modifyTime) {
        char windows[4096];
        platform::hostPathToWindows(hostPath(relative).c_str(), windows, sizeof windows);
        ASSERT_EQ(platform::setFileTimes(windows, accessTime, modifyTime), 0) << relative;
    }

    static std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
        std::mt19937 random(seed);
        std::vector<uint8_t> bytes(size);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        return bytes;
    }

    // FNV-1a over the bytes, to name a content in messages.
    static uint64_t checksum(const std::vector<uint8_t>& bytes) {
        uint64_t hash = 1469598103934665603ull;
        for (uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
        return hash;
    }

    // A handle whose stamp no longer matches the server's start time.
    static Handle staleCopy(Handle handle) {
        setHandleWord(handle, 7, handleWord(handle, 7) ^ 0x10);
        return handle;
    }

    ServerInstance server_;
    std::unique_ptr<RpcClient> nfs_;
};
