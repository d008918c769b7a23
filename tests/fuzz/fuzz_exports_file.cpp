// libFuzzer target: the exports-file loader (readExports) on a file holding the input bytes.
// Host names are answered by a resolver of the target's own, so no input ever reaches the
// host's name service; the namespace is emptied before every load.
//
// Checks: a loaded table holds at most 32 records, each with a name, a root node that carries
// the export-root flag and whose node word is the record's root word, and masks of nine bits;
// any other outcome leaves the table empty, and a refusal names its reason.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "mount/export_table.h"
#include "mount/exports_file.h"
#include "mount/host_lists.h"
#include "namespace/node_store.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

fuzz::fs::path exportsFile;  // host form, for writing
std::string exportsPath;     // Windows form, for the loader

// Every machine name has one address of its own, derived from its length.
uint32_t fakeResolver(const char* name, uint8_t (*addresses)[4], uint32_t max) {
    if (max == 0) return 0;
    const uint8_t address[4] = {127, 0, 1, static_cast<uint8_t>(std::strlen(name))};
    std::memcpy(addresses[0], address, 4);
    return 1;
}

void writeSeeds() {
    const char* seeds[][2] = {
        {"plain", "/srv/data\n"},
        {"options",
         "# comment\n/srv/data -anon=0,access=10.0.0.*:client,root=10.0.0.1,ro,uid=500,"
         "gid=100,umask=022,dmask=077,lc\n"},
        {"path-and-hosts",
         "public -path=/srv/public files,rw=10.0.*.*:-1.2.3.4,ro=host.example,uc\r\n"
         "C:\\data -rw\r\n\\\\server\\share\\dir\r\n"},
        {"errors", "/srv/a -bogus\n/srv/b - ro\n/srv/c -ro extra\n"},
        {"shared-roots", "/srv/x\n/srv/x/y -ro\nalias -path=/srv/x,anon=12\n"},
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
    hostResolver = fakeResolver;
    exportsFile = fuzz::privateDirectory("zarvo-fuzz-exports-") / "exports";
    exportsPath = fuzz::windowsPath(exportsFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    fuzz::writeBytes(exportsFile, data, size);

    resetNamespace();
    const ExportsLoadResult result = readExports(exportsPath.c_str());
    require(result.outcome != ExportsOutcome::kMissing);
    if (result.outcome == ExportsOutcome::kLoaded) {
        require(exportTable.count <= kMaxExports);
        for (uint32_t i = 0; i < exportTable.count; ++i) {
            const ExportRecord& record = exportTable.records[i];
            require(record.name != nullptr);
            require(record.rootNode != nullptr && record.rootNode->exportRoot == 1);
            require(nodeWordOf(record.rootNode, nullptr) == record.rootWord);
            require(record.fileMask <= 0777 && record.dirMask <= 0777);
        }
    } else {
        require(exportTable.count == 0);
        if (result.outcome == ExportsOutcome::kRefused) require(result.message[0] != '\0');
    }
    // Release the load as the next one would, so that nothing of it outlives the input (the
    // loader's bookkeeping goes with the process, and the leak check would count what it held).
    readExports(nullptr);
    return 0;
}
