#include "server_fixture.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "nfs_client.h"

namespace fs = std::filesystem;

namespace {
std::string windowsForm(const std::string& hostPath) {
    char out[4096];
    platform::hostPathToWindows(hostPath.c_str(), out, sizeof out);
    return out;
}
}  // namespace

ServerInstance::ServerInstance() {
    std::random_device random;
    for (;;) {
        fs::path candidate = fs::temp_directory_path() /
                             ("zarvo-e2e-" + std::to_string(random()) + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            directory_ = candidate.string();
            break;
        }
    }
    fs::copy_file(NFS_EXE_PATH, path("nfs.exe"));
}

ServerInstance::~ServerInstance() {
    stop();
    std::error_code ignored;
    // Restore write permission everywhere so that read-only files can be deleted.
    for (auto& entry : fs::recursive_directory_iterator(directory_, ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(directory_, ignored);
}

std::string ServerInstance::path(const std::string& relative) const {
    return relative.empty() ? directory_ : directory_ + "/" + relative;
}

std::string ServerInstance::makeDir(const std::string& relative) const {
    fs::create_directories(path(relative));
    return path(relative);
}

void ServerInstance::writeFile(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(path(relative)).parent_path());
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ServerInstance::readFile(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void ServerInstance::launch(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    process_ = platform::startProcess(windowsForm(path("nfs.exe")).c_str(), argv.data(),
                                      windowsForm(path("stderr.txt")).c_str(), false);
}

int ServerInstance::run(const std::vector<std::string>& arguments, std::string* errors,
                        const std::string& program, int timeoutMillis) {
    static int runNumber = 0;
    std::string errorFile = "run-" + std::to_string(++runNumber) + ".txt";
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    platform::ProcessId process =
        platform::startProcess(windowsForm(path(program)).c_str(), argv.data(),
                               windowsForm(path(errorFile)).c_str(), false);
    int status = -1;
    if (process >= 0 && !platform::waitProcess(process, timeoutMillis, &status)) {
        platform::killProcess(process);
        platform::waitProcess(process, 5000, nullptr);
        status = -1;
    }
    if (errors != nullptr) *errors = readFile(errorFile);
    return status;
}

bool ServerInstance::start(const std::vector<std::string>& arguments) {
    launch(arguments);
    if (process_ < 0) return false;
    uint64_t deadline = platform::monotonicMillis() + 15000;
    while (platform::monotonicMillis() < deadline) {
        int status = 0;
        if (platform::waitProcess(process_, 0, &status)) {
            process_ = -1;
            return false;
        }
        RpcClient client(2049);
        client.setReplyWait(200);
        if (client.nfsNull().rpcOk) return true;
    }
    return false;
}

int ServerInstance::waitExit(int timeoutMillis) {
    if (process_ < 0) return -1;
    int status = 0;
    if (!platform::waitProcess(process_, timeoutMillis, &status)) return -1;
    process_ = -1;
    return status;
}

void ServerInstance::stop() {
    if (process_ < 0) return;
    platform::killProcess(process_);
    platform::waitProcess(process_, 5000, nullptr);
    process_ = -1;
}

uint16_t ServerInstance::mountPort(uint32_t protocol) const {
    return portmapGetPort(100005, 1, protocol);
}
