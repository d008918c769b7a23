// What checking a handle's rights costs per request, in process: validateHandle of a file
// handle three directories below its export root (which walks the parent chain and matches the
// caller against the export's host lists), the rights check alone, and, as the baseline in
// the same run, the GETATTR procedure on the same handle (validation, status query, attribute
// conversion), the work of one request apart from the network.
//
// Two exports files are measured: one without host lists ("-rw") and one whose export has four
// host lists, the caller matching the second pattern of access= and none of the others.
//
//   ./handle_rights_bench [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mount/export_rights.h"
#include "mount/export_table.h"
#include "mount/exports_file.h"
#include "mount/host_lists.h"
#include "mount/mount_procedures.h"
#include "namespace/node_store.h"
#include "namespace/server_time.h"
#include "namespace/sync.h"
#include "namespace/validation.h"
#include "nfs/nfs_procedures.h"
#include "nfs/open_files.h"
#include "platform/platform.h"
#include "rpc/mount_records.h"
#include "rpc/server_state.h"

namespace fs = std::filesystem;

namespace {

double nanosecondsPer(std::chrono::steady_clock::time_point start, long iterations) {
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(iterations);
}

// The handle LOOKUP returns for the name in the directory of a validated handle.
bool lookedUp(FileHandle dir, const char* name, FileHandle* found) {
    if (validateHandle(&dir) != 1) return false;
    FileHandle result{};
    if (lookupName(dir, name, &result) != kLookupOk) return false;
    std::memcpy(handleBytes(&result) + 12, handleBytes(&dir) + 12, 12);
    result.words[7] = result.words[7] == 0 ? serverStartTime : kRootStamp;
    *found = result;
    return true;
}

bool measure(const fs::path& root, const std::string& options, long iterations) {
    std::ofstream(root / "exports") << (root / "export").string() << " -" << options << "\n";
    char exportsPath[4096];
    platform::hostPathToWindows((root / "exports").string().c_str(), exportsPath,
                                sizeof exportsPath);
    resetNamespace();
    resetOpenFileTable();
    initOpenFileTable();
    if (readExports(exportsPath).outcome != ExportsOutcome::kLoaded) return false;

    RpcTransport transport{};
    transport.caller = platform::SocketAddress{{127, 0, 0, 1}, 900};
    currentMountTransport = &transport;
    currentNfsCaller = transport.caller;
    std::string name = (root / "export").string();
    dirpath argument = name.data();
    const fhstatus mounted = *static_cast<fhstatus*>(mountprocMnt(&argument, nullptr));
    if (mounted.status != 0) return false;
    FileHandle a{}, b{}, c{}, file{};
    if (!lookedUp(mounted.directory, "a", &a) || !lookedUp(a, "b", &b) || !lookedUp(b, "c", &c) ||
        !lookedUp(c, "file.txt", &file))
        return false;

    long accepted = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
        FileHandle copy = file;
        accepted += validateHandle(&copy);
    }
    const double validate = nanosecondsPer(start, iterations);

    FileHandle validated = file;
    if (validateHandle(&validated) != 1) return false;
    const DirNode* directory = nodeOfReference(validated.words[1]);
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i)
        accepted += handleRightsIssued(validated, directory, currentNfsCaller.address) ? 1 : 0;
    const double rights = nanosecondsPer(start, iterations);

    const long getattrIterations = iterations / 10;
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < getattrIterations; ++i) {
        FileHandle copy = file;
        accepted += nfsGetattr(&copy)->status == NFS_OK ? 1 : 0;
    }
    const double getattr = nanosecondsPer(start, getattrIterations);
    if (accepted != 2 * iterations + getattrIterations) return false;

    std::printf("export -%s\n", options.c_str());
    std::printf("  validateHandle, file 4 levels down  %8.1f ns\n", validate);
    std::printf("  of it the rights check               %8.1f ns   %.2f%% of GETATTR\n", rights,
                100.0 * rights / getattr);
    std::printf("  GETATTR in process (baseline)       %8.1f ns\n", getattr);
    readExports(nullptr);
    currentMountTransport = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 2000000;
    hostResolver = [](const char*, uint8_t(*)[4], uint32_t) -> uint32_t { return 0; };
    serverStartTime = platform::currentTime();
    const fs::path root = fs::temp_directory_path() /
                          ("zarvo-rights-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "export" / "a" / "b" / "c");
    std::ofstream(root / "export" / "a" / "b" / "c" / "file.txt") << "data\n";

    bool ok =
        measure(root, "rw", iterations) &&
        measure(root, "rw,access=10.*.*.*:127.0.0.*,root=10.1.1.1:10.1.1.2,ro=10.9.9.9,rw=10.2.2.2",
                iterations);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (!ok) {
        std::fprintf(stderr, "handle_rights_bench: set-up or a check failed\n");
        return 1;
    }
    return 0;
}
