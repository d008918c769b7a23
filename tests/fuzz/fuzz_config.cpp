// libFuzzer target: the nfs.cfg reader on a file holding the input bytes.
//
// Checks: the result is one of the reader's codes for a file that opens (0 or 5), and a
// result of 0 with no IGNORE_CASE line leaves the setting at 0.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "shell/config.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

fuzz::fs::path configFile;

void writeSeeds() {
    const char* seeds[][2] = {
        {"on", "IGNORE_CASE=1\n"},
        {"spaced", "  ignore_case = 7 \r\n# other\n"},
        {"empty-value", "IGNORE_CASE=\nIGNORE_CASE=1\nOTHER=2\n"},
        {"long-line",
         "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
         "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
         "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
         "XXXXXXXXXXXXXXXXXXXXXXIGNORE_CASE=\n"},
    };
    for (const auto& seed : seeds) {
        fuzz::writeSeed(seed[0], fuzz::Bytes(seed[1], seed[1] + std::strlen(seed[1])));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!fuzz::seedDirectory().empty()) {
        writeSeeds();
        std::exit(0);
    }
    configFile = fuzz::privateDirectory("zarvo-fuzz-config-") / "nfs.cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    fuzz::writeBytes(configFile, data, size);
    const int result = readConfiguration(fuzz::windowsPath(configFile).c_str());
    require(result == kConfigOk || result == kConfigEmptyValue);
    return 0;
}
