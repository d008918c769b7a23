// Processes on Windows: CreateProcessA with the arguments quoted the way the C run-time of
// the started program splits them again, and a process-wide table from process ids to the
// process handles that waiting and killing need.
#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win32/windows_headers.h"

namespace platform {

namespace {

std::mutex processTableLock;
std::map<ProcessId, HANDLE> processTable;  // started and not yet waited for

// Appends one argument in the form CommandLineToArgvW and the C run-time read back: quoted
// when it holds a blank or a quote (or is empty), with quotes and the backslashes before
// them escaped.
void appendArgument(std::string& commandLine, const char* argument) {
    if (!commandLine.empty()) commandLine += ' ';
    const std::string text = argument;
    if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string::npos) {
        commandLine += text;
        return;
    }
    commandLine += '"';
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            commandLine.append(backslashes * 2 + 1, '\\');
        } else {
            commandLine.append(backslashes, '\\');
        }
        backslashes = 0;
        commandLine += c;
    }
    commandLine.append(backslashes * 2, '\\');  // before the closing quote
    commandLine += '"';
}

HANDLE inheritableFile(const char* path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE handleOf(ProcessId process) {
    std::lock_guard<std::mutex> hold(processTableLock);
    auto found = processTable.find(process);
    return found == processTable.end() ? nullptr : found->second;
}

}  // namespace

ProcessId startProcess(const char* program, const char* const* arguments, const char* errorPath,
                       bool detached) {
    std::string commandLine;
    appendArgument(commandLine, program);
    for (const char* const* argument = arguments; argument != nullptr && *argument != nullptr;
         ++argument)
        appendArgument(commandLine, *argument);

    // Standard input and output go nowhere; standard error to the file when one is given.
    HANDLE nothing = inheritableFile("NUL", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    HANDLE error = errorPath != nullptr
                       ? inheritableFile(errorPath, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS)
                       : nothing;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = nothing;
    startup.hStdError = error;
    PROCESS_INFORMATION started{};
    const DWORD flags = detached ? (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP) : 0;
    BOOL created = CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, flags,
                                  nullptr, nullptr, &startup, &started);
    if (error != nothing && error != INVALID_HANDLE_VALUE) CloseHandle(error);
    if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
    if (!created) return -1;
    CloseHandle(started.hThread);
    const ProcessId id = static_cast<ProcessId>(started.dwProcessId);
    if (detached) {
        CloseHandle(started.hProcess);  // not waited for
        return id;
    }
    std::lock_guard<std::mutex> hold(processTableLock);
    processTable[id] = started.hProcess;
    return id;
}

bool waitProcess(ProcessId process, int timeoutMillis, int* exitStatus) {
    HANDLE handle = handleOf(process);
    if (handle == nullptr) return false;
    DWORD waited = WaitForSingleObject(
        handle, timeoutMillis < 0 ? INFINITE : static_cast<DWORD>(timeoutMillis));
    if (waited != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    if (exitStatus != nullptr) *exitStatus = static_cast<int>(code);
    std::lock_guard<std::mutex> hold(processTableLock);
    processTable.erase(process);
    CloseHandle(handle);
    return true;
}

void killProcess(ProcessId process) {
    HANDLE handle = handleOf(process);
    if (handle != nullptr) TerminateProcess(handle, 1);
}

}  // namespace platform
