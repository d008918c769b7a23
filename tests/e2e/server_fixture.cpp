/*
 * Manages a throwaway program directory and the nfs.exe process for end-to-end tests. The
 * constructor creates a uniquely named temporary directory and copies the executable into it, and
 * path() anchors every file helper there. startProgram builds the argument list, going through the
 * runner when ZARVO_SERVER_RUNNER is set, and sends standard error to a file in the directory;
 * messagesIn reads that file back and, under the runner, keeps only the Wine debugstr strings.
 * start launches the server and then polls with an NFS NULL call until it answers or the process
 * exits. stop and the destructor end the process through endProcess before the directory is
 * removed.
 */
#include "server_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "nfs_client.h"

namespace fs = std::filesystem;

namespace {

// Converts through the platform layer into a fixed 4096-byte buffer, and the buffer is read back
// as a NUL-terminated string.
std::string windowsForm(const std::string& hostPath) {
    char out[4096];
    platform::hostPathToWindows(hostPath.c_str(), out, sizeof out);
    return out;
}

// An unset variable and an empty one both give the empty string, so callers only test for
// emptiness.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The runner as a full path: a bare name is looked up along PATH.
std::string runnerPath() {
    // A runner containing any slash, or no runner at all, is returned unchanged, and only a bare
    // name is searched. Each PATH entry is tried in order, empty entries are skipped, and the
    // first directory holding that name wins. For example, runner "wine" with PATH
    // "/opt/bin::/usr/bin" gives "/usr/bin/wine" when only that one exists. If nothing matches,
    // the bare name comes back as it was.
    std::string runner = environment("ZARVO_SERVER_RUNNER");
    if (runner.empty() || runner.find('/') != std::string::npos) return runner;
    std::stringstream directories(environment("PATH"));
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        fs::path candidate = fs::path(directory) / runner;
        if (!directory.empty() && fs::exists(candidate)) return candidate.string();
    }
    return runner;
}

// The strings of Wine's debugstr trace lines, e.g.
//   0024:warn:debugstr:OutputDebugStringA "NFS Server Message: Missing file:Z:\\tmp...\n"
// unescaped and joined in order.
std::string debugStrings(const std::string& trace) {
    std::string joined;
    std::stringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines without the debugstr channel marker are other trace output and are dropped.
        size_t channel = line.find(":debugstr:");
        if (channel == std::string::npos) continue;
        // The text runs from the first quote after the channel marker to the next unescaped quote.
        // An escaped quote is consumed by the backslash branch, so it does not end the string.
        size_t quote = line.find('"', channel);
        if (quote == std::string::npos) continue;
        for (size_t i = quote + 1; i < line.size() && line[i] != '"'; ++i) {
            // A plain character, or a backslash that is the last character of the line, is copied
            // as is.
            if (line[i] != '\\' || i + 1 >= line.size()) {
                joined += line[i];
                continue;
            }
            char escaped = line[++i];
            switch (escaped) {
                case 'n':
                    joined += '\n';
                    break;
                case 'r':
                    joined += '\r';
                    break;
                case 't':
                    joined += '\t';
                    break;
                // \x takes exactly the next two characters as hex, so \x41 appends 'A'. If fewer
                // than two characters follow the x, nothing is appended.
                case 'x':
                    if (i + 2 < line.size()) {
                        joined += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                    }
                    break;
                default:
                    joined += escaped;  // backslash and quote
            }
        }
    }
    return joined;
}

}  // namespace

// Wine is inferred only from a runner being configured, not from which runner it is.
bool ServerInstance::underWine() {
    return !environment("ZARVO_SERVER_RUNNER").empty();
}

// Random names are drawn until create_directory reports that it made a new directory, so each
// instance gets a directory it created itself; an existing name returns false and the loop draws
// again.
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
    // When ZARVO_SERVER_EXE is set, it replaces the build's NFS_EXE_PATH. The copy is always named
    // nfs.exe, which launch and endProcess rely on.
    std::string executable = environment("ZARVO_SERVER_EXE");
    fs::copy_file(executable.empty() ? NFS_EXE_PATH : executable, path("nfs.exe"));
}

ServerInstance::~ServerInstance() {
    // stop runs first so the server process has ended before its directory is deleted.
    stop();
    // The error_code overloads keep the destructor from throwing when a permission change or the
    // removal fails.
    std::error_code ignored;
    // Restore write permission everywhere so that read-only files can be deleted.
    for (auto& entry : fs::recursive_directory_iterator(directory_, ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(directory_, ignored);
}

// An empty relative path names the directory itself; otherwise the two parts are joined with a
// forward slash.
std::string ServerInstance::path(const std::string& relative) const {
    return relative.empty() ? directory_ : directory_ + "/" + relative;
}

std::string ServerInstance::makeDir(const std::string& relative) const {
    fs::create_directories(path(relative));
    return path(relative);
}

void ServerInstance::writeFile(const std::string& relative, const std::string& content) const {
    // Missing parents are created first, so writeFile("a/b/c", ...) works in a fresh directory;
    // trunc replaces any earlier content.
    fs::create_directories(fs::path(path(relative)).parent_path());
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ServerInstance::readFile(const std::string& relative) const {
    // A missing file reads as an empty string, because nothing is inserted from a stream that
    // never opened. The service tests rely on this for an absent NFS.LOG.
    std::ifstream in(path(relative), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string ServerInstance::driveFormPath(const std::string& relative) const {
    // Wine's drive Z: is the host's root; the POSIX build takes every drive letter for it.
    return (underWine() ? "Z:" : "C:") + windowsForm(path(relative));
}

std::string ServerInstance::messages() const {
    return messagesIn("stderr.txt");
}

// Starts a program of the program directory, through the runner when one is set, with its
// standard error going to a file of the program directory.
platform::ProcessId ServerInstance::startProgram(const std::string& program,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& errorFile) const {
    std::vector<const char*> argv;
    const std::string executable = path(program);
    const std::string runner = runnerPath();
    if (!runner.empty()) argv.push_back(executable.c_str());  // the runner's first argument
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const std::string started = runner.empty() ? executable : runner;
    return platform::startProcess(windowsForm(started).c_str(), argv.data(),
                                  windowsForm(path(errorFile)).c_str(), false);
}

std::string ServerInstance::messagesIn(const std::string& errorFile) const {
    // Under Wine the file is raw trace output, so only the unescaped debugstr strings are kept.
    std::string output = readFile(errorFile);
    return underWine() ? debugStrings(output) : output;
}

void ServerInstance::launch(const std::vector<std::string>& arguments) {
    process_ = startProgram("nfs.exe", arguments, "stderr.txt");
}

int ServerInstance::run(const std::vector<std::string>& arguments, std::string* errors,
                        const std::string& program, int timeoutMillis) {
    // The counter is shared by all instances and gives each run its own error file (run-1.txt,
    // then run-2.txt), so output from earlier runs is not mixed in.
    static int runNumber = 0;
    std::string errorFile = "run-" + std::to_string(++runNumber) + ".txt";
    platform::ProcessId process = startProgram(program, arguments, errorFile);
    int status = -1;
    // A failed start (negative id) skips the wait and leaves status at -1. A timeout ends the
    // process by its image name and also reports -1.
    if (process >= 0 && !platform::waitProcess(process, timeoutMillis, &status)) {
        endProcess(process, fs::path(program).filename().string());
        status = -1;
    }
    // The errors are read whether the run succeeded, failed to start or timed out.
    if (errors != nullptr) *errors = messagesIn(errorFile);
    return status;
}

bool ServerInstance::start(const std::vector<std::string>& arguments) {
    launch(arguments);
    if (process_ < 0) return false;
    // Readiness is polled for at most 15 s. Each round first checks, with a zero wait, whether the
    // process has already exited, then tries an NFS NULL call with a 200 ms reply wait.
    uint64_t deadline = platform::monotonicMillis() + 15000;
    while (platform::monotonicMillis() < deadline) {
        int status = 0;
        if (platform::waitProcess(process_, 0, &status)) {
            // An exited process is forgotten so that stop and waitExit do not act on it again.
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
    // With no process, the result is -1, the same as for one still running.
    if (process_ < 0) return -1;
    int status = 0;
    if (!platform::waitProcess(process_, timeoutMillis, &status)) return -1;
    process_ = -1;
    return status;
}

void ServerInstance::stop() {
    // A second stop does nothing, because the first one sets process_ to -1.
    if (process_ < 0) return;
    endProcess(process_, "nfs.exe");
    process_ = -1;
}

void ServerInstance::endProcess(platform::ProcessId process, const std::string& imageName) {
    // Under Wine the program is ended by Windows' own TerminateProcess (taskkill): a host
    // signal that kills it while one of its socket polls completes in the Wine server leaves
    // that socket, and its port, held by the Wine server until the server ends. One program of
    // that name runs at a time.
    if (underWine()) {
        // The runner path and image name are single-quoted for the shell, WINEDEBUG=-all keeps
        // trace output away, and all output is discarded.
        const std::string command = "WINEDEBUG=-all '" + runnerPath() + "' taskkill /f /im '" +
                                    imageName + "' >/dev/null 2>&1";
        // The host kill is skipped only when taskkill succeeds and the process then ends within 5
        // s; in every other case it falls through to killProcess.
        if (std::system(command.c_str()) == 0 && platform::waitProcess(process, 5000, nullptr))
            return;
    }
    platform::killProcess(process);
    platform::waitProcess(process, 5000, nullptr);
}

// The service test treats a returned port of 0 as a failed lookup.
uint16_t ServerInstance::mountPort(uint32_t protocol) const {
    return portmapGetPort(100005, 1, protocol);
}
