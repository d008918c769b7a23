// Shared set-up of the namespace tests: an empty node store, an empty export table, a fixed
// server start time and clock, and a real temporary directory with its Windows-form path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mount/export_table.h"
#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "namespace/server_time.h"
#include "namespace/sync.h"
#include "namespace/validation.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

constexpr uint32_t kTestStartTime = 0x5F000000;
constexpr uint32_t kTestNow = 0x60000000;

inline uint32_t testClock() {
    return kTestNow;
}

inline std::string windowsPathOf(const fs::path& host) {
    char out[1024];
    platform::hostPathToWindows(host.string().c_str(), out, sizeof(out));
    return out;
}

class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetNamespace();
        exportTable = ExportTable{};
        serverStartTime = kTestStartTime;
        platform::setClockSource(testClock);
        std::random_device random;
        root_ = fs::temp_directory_path() /
                ("zarvo-ns-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_);
    }

    void TearDown() override {
        platform::setClockSource(nullptr);
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
        resetNamespace();
        exportTable = ExportTable{};
    }

    // Enters a Windows path as an export (as the exports loader does) and returns its root
    // word; the export table learns the root so that root handles validate.
    uint32_t exportPath(const std::string& windowsPath) {
        const uint32_t word = exportRootWord(windowsPath.c_str());
        if (word != 0) {
            ExportRecord& record = exportTable.records[exportTable.count++];
            record.rootWord = word;
            record.rootNode = objectOfWord(word).node;
        }
        return word;
    }

    // Exports a host directory below the temporary root and returns the MNT handle.
    FileHandle exportHostDir(const fs::path& host) {
        fs::create_directories(host);
        FileHandle handle{};
        handle.words[0] = exportPath(windowsPathOf(host));
        handle.words[7] = kRootStamp;
        EXPECT_NE(handle.words[0], 0u);
        return handle;
    }

    // A handle completed as LOOKUP completes it: start-time stamp, or the MNT form of a root.
    static FileHandle completed(FileHandle result) {
        if (result.words[7] == 0) {
            result.words[7] = serverStartTime;
        } else {
            result.words[1] = 0;
        }
        return result;
    }

    // validateHandle on a copy, then lookupName; expects success.
    static FileHandle lookupOk(const FileHandle& dir, const char* name) {
        FileHandle validated = dir;
        EXPECT_EQ(validateHandle(&validated), 1) << name;
        FileHandle result{};
        EXPECT_EQ(lookupName(validated, name, &result), kLookupOk) << name;
        return completed(result);
    }

    static int32_t lookupStatus(const FileHandle& dir, const char* name) {
        FileHandle validated = dir;
        if (validateHandle(&validated) != 1) return -1;
        FileHandle result{};
        return lookupName(validated, name, &result);
    }

    static bool valid(FileHandle handle) { return validateHandle(&handle) == 1; }

    static void touch(const fs::path& file, const std::string& text = "") {
        std::ofstream(file) << text;
    }

    fs::path root_;
};
