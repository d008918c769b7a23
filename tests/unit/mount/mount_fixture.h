// Shared set-up of the exports and MOUNT tests: an empty namespace, export table and mount
// list; an exports file in a real temporary directory; and a name lookup answered from a
// table of the test's own (no test reaches the host's resolver through the loader).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mount/export_table.h"
#include "mount/exports_file.h"
#include "mount/host_lists.h"
#include "mount/mount_procedures.h"
#include "namespace/node_store.h"
#include "platform/platform.h"
#include "shell/config.h"

namespace mount_test {

namespace fs = std::filesystem;

using Address = std::vector<uint8_t>;

// Answers of the test resolver, and every name it was asked for.
inline std::map<std::string, std::vector<Address>> knownNames;
inline std::vector<std::string> askedNames;

inline uint32_t tableResolver(const char* name, uint8_t (*addresses)[4], uint32_t max) {
    askedNames.emplace_back(name);
    auto found = knownNames.find(name);
    if (found == knownNames.end()) return 0;
    uint32_t count = 0;
    for (const Address& address : found->second) {
        if (count == max) break;
        std::memcpy(addresses[count++], address.data(), 4);
    }
    return count;
}

inline std::vector<std::string> hostsOf(const HostList& list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.hosts[i]);
    return out;
}

class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetNamespace();
        exportTable = ExportTable{};
        mountList = MountList{};
        ignoreCaseSetting = 0;
        knownNames.clear();
        askedNames.clear();
        hostResolver = tableResolver;
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("zarvo-mount-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
    }

    void TearDown() override {
        readExports(nullptr);
        resetNamespace();
        mountList = MountList{};
        ignoreCaseSetting = 0;
        hostResolver = platform::resolveHostIPv4;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string exportsPath() const {
        char out[1024];
        platform::hostPathToWindows((dir_ / "exports").string().c_str(), out, sizeof out);
        return out;
    }

    // Writes the text as the exports file (bytes as given) and loads it.
    ExportsLoadResult load(const std::string& text) {
        std::ofstream(dir_ / "exports", std::ios::binary | std::ios::trunc) << text;
        return readExports(exportsPath().c_str());
    }

    // Loads text that must be accepted.
    void loadOk(const std::string& text) {
        const ExportsLoadResult result = load(text);
        ASSERT_EQ(result.outcome, ExportsOutcome::kLoaded) << result.message;
    }

    fs::path dir_;
};

}  // namespace mount_test
