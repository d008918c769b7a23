// Shared pieces of the libFuzzer targets: a private temporary directory per process, whole
// files, RPC call messages built by hand, and the seed writer.
//
// Seeds: a target run with ZARVO_FUZZ_SEEDS=<directory> writes its seed inputs there from
// LLVMFuzzerInitialize and exits, so that the corpus in the repository comes from the real
// code (handles returned by real MNT and LOOKUP calls) rather than from bytes typed by hand.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fuzz {

namespace fs = std::filesystem;

// Directories made by privateDirectory, removed when the process exits normally.
inline std::vector<fs::path>& madeDirectories() {
    static std::vector<fs::path> made;
    return made;
}

inline void removeMadeDirectories() {
    for (const fs::path& directory : madeDirectories()) {
        std::error_code ignored;
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(directory, ignored);
    }
}

// Where the targets keep their files: a memory file system when the host has one (every input
// rewrites a file, which on a disk file system can wait for the disk), else the temporary
// directory.
inline fs::path scratchRoot() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error)) return "/dev/shm";
    return fs::temp_directory_path();
}

// A fresh directory directly below the scratch root.
inline fs::path privateDirectory(const std::string& prefix) {
    std::random_device random;
    fs::path directory =
        scratchRoot() / (prefix + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(directory);
    if (madeDirectories().empty()) std::atexit(removeMadeDirectories);
    madeDirectories().push_back(directory);
    return directory;
}

inline void writeBytes(const fs::path& file, const uint8_t* data, size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void writeText(const fs::path& file, const std::string& text) {
    writeBytes(file, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The Windows form of a host path, as the server's file calls take it.
inline std::string windowsPath(const fs::path& host) {
    char out[1024];
    platform::hostPathToWindows(host.string().c_str(), out, sizeof out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// XDR by hand

using Bytes = std::vector<uint8_t>;

inline void putWord(Bytes& out, uint32_t word) {
    out.push_back(static_cast<uint8_t>(word >> 24));
    out.push_back(static_cast<uint8_t>(word >> 16));
    out.push_back(static_cast<uint8_t>(word >> 8));
    out.push_back(static_cast<uint8_t>(word));
}

inline void putOpaque(Bytes& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    while (out.size() % 4 != 0) out.push_back(0);
}

inline void putString(Bytes& out, const std::string& text) {
    putWord(out, static_cast<uint32_t>(text.size()));
    putOpaque(out, text.data(), text.size());
}

inline uint32_t wordAt(const uint8_t* data, size_t offset) {
    return (uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) |
           (uint32_t{data[offset + 2]} << 8) | data[offset + 3];
}

inline Bytes authUnixBody(const std::string& machine, uint32_t uid, uint32_t gid,
                          const std::vector<uint32_t>& gids) {
    Bytes body;
    putWord(body, 0x5eed);
    putString(body, machine);
    putWord(body, uid);
    putWord(body, gid);
    putWord(body, static_cast<uint32_t>(gids.size()));
    for (uint32_t g : gids) putWord(body, g);
    return body;
}

// A call message: header, credential (flavour and body), an AUTH_NULL verifier, arguments.
inline Bytes callMessage(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                         uint32_t flavor, const Bytes& credential, const Bytes& arguments) {
    Bytes out;
    for (uint32_t word : {xid, 0u, 2u, program, version, procedure, flavor}) putWord(out, word);
    putWord(out, static_cast<uint32_t>(credential.size()));
    out.insert(out.end(), credential.begin(), credential.end());
    putWord(out, 0);
    putWord(out, 0);
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Seeds

// The seed directory named by ZARVO_FUZZ_SEEDS, or empty when seeds are not wanted.
inline std::string seedDirectory() {
    const char* directory = std::getenv("ZARVO_FUZZ_SEEDS");
    return directory != nullptr ? directory : "";
}

inline void writeSeed(const std::string& name, const Bytes& bytes) {
    fs::create_directories(seedDirectory());
    writeBytes(fs::path(seedDirectory()) / name, bytes.data(), bytes.size());
}

}  // namespace fuzz
