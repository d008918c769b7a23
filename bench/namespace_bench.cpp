// Namespace benchmark: LOOKUP-style resolution of known names in a directory of 10,000 files,
// and syncDirectory of that directory, each against a plain directory walk with a status query
// per name (std::filesystem) over the same directory in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mount/export_table.h"
#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/server_time.h"
#include "namespace/sync.h"
#include "namespace/validation.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10000;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The baseline: what listing the directory costs without the tree (one walk, one lstat each).
size_t walkAndStat(const fs::path& dir) {
    size_t regular = 0;
    for (const fs::directory_entry& item : fs::directory_iterator(dir)) {
        if (item.symlink_status().type() == fs::file_type::regular) ++regular;
    }
    return regular;
}

}  // namespace

int main() {
    std::random_device seed;
    const fs::path root = fs::temp_directory_path() / ("zarvo-bench-" + std::to_string(seed()));
    const fs::path dir = root / "export";
    fs::create_directories(dir);
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("file-" + std::to_string(i * 7919 % 100003) + ".dat");
        std::ofstream(dir / names.back());
    }
    char windowsDir[1024];
    platform::hostPathToWindows(dir.string().c_str(), windowsDir, sizeof(windowsDir));

    resetNamespace();
    serverStartTime = 1000;
    const uint32_t rootWord = exportRootWord(windowsDir);
    exportTable.count = 1;
    exportTable.records[0].rootWord = rootWord;
    exportTable.records[0].rootNode = objectOfWord(rootWord).node;
    FileHandle mount{};
    mount.words[0] = rootWord;
    mount.words[7] = kRootStamp;

    // syncDirectory: the first listing (10,000 insertions), then unchanged re-listings.
    auto start = std::chrono::steady_clock::now();
    if (syncDirectory(rootWord) != 1) return 1;
    const double firstSync = secondsSince(start);
    constexpr int kSyncRounds = 20;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSyncRounds; ++i) {
        if (syncDirectory(rootWord) != 1) return 1;
    }
    const double sync = secondsSince(start) / kSyncRounds;
    start = std::chrono::steady_clock::now();
    size_t seen = 0;
    for (int i = 0; i < kSyncRounds; ++i) seen += walkAndStat(dir);
    const double walk = secondsSince(start) / kSyncRounds;
    if (seen != static_cast<size_t>(kFiles) * kSyncRounds) return 1;

    // LOOKUP: validate the directory handle, resolve a known name, validate the result.
    std::mt19937 random(42);
    std::shuffle(names.begin(), names.end(), random);
    constexpr int kLookupRounds = 5;
    uint64_t found = 0;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < kLookupRounds; ++round) {
        for (const std::string& name : names) {
            FileHandle handle = mount;
            if (validateHandle(&handle) != 1) return 1;
            FileHandle result{};
            if (lookupName(handle, name.c_str(), &result) != kLookupOk) return 1;
            result.words[7] = serverStartTime;
            found += validateHandle(&result);
        }
    }
    const double lookup = secondsSince(start) / (kLookupRounds * kFiles);
    if (found != static_cast<uint64_t>(kLookupRounds) * kFiles) return 1;
    // The worst case: every lookup follows a change of the tree, so the directory's sorted
    // arrays are rebuilt each time.
    constexpr int kColdLookups = 2000;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kColdLookups; ++i) {
        noteTreeChanged();
        FileHandle handle = mount;
        if (validateHandle(&handle) != 1) return 1;
        FileHandle result{};
        if (lookupName(handle, names[i].c_str(), &result) != kLookupOk) return 1;
    }
    const double coldLookup = secondsSince(start) / kColdLookups;
    // Baseline: one status query per name, the least a server without the tree must do.
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < kLookupRounds; ++round) {
        for (const std::string& name : names) {
            if (fs::symlink_status(dir / name).type() != fs::file_type::regular) return 1;
        }
    }
    const double statOne = secondsSince(start) / (kLookupRounds * kFiles);

    std::printf("directory of %d files\n", kFiles);
    std::printf("first syncDirectory            %9.3f ms\n", firstSync * 1e3);
    std::printf("syncDirectory, unchanged       %9.3f ms\n", sync * 1e3);
    std::printf("baseline walk + lstat          %9.3f ms   ratio %.2f\n", walk * 1e3, sync / walk);
    std::printf("LOOKUP of a known name         %9.3f us\n", lookup * 1e6);
    std::printf("baseline lstat of the name     %9.3f us   ratio %.2f\n", statOne * 1e6,
                lookup / statOne);
    std::printf("LOOKUP right after a change    %9.3f us   ratio %.2f\n", coldLookup * 1e6,
                coldLookup / statOne);

    resetNamespace();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
