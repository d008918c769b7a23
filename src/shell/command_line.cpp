/*
 * Turns the program's arguments into one action and carries it out. runProgram derives the
 * program's directory and configuration path, reads the configuration, then either runs the server
 * at once (Windows 95 family, or the word noexit) or splits the joined argument text into command,
 * account and password words and dispatches on the command word. The add, remove, start and stop
 * commands open the service manager, either directly or through openNamedService, and report any
 * failure with the error table for that operation via messageOf; each of them returns 1. Buffers
 * that held the password, and argv for add, are overwritten with wipeSecret once they have been
 * copied.
 */
#include "shell/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/service_control.h"
#include "rpc/server.h"
#include "shell/config.h"
#include "shell/diagnostics.h"
#include "shell/service.h"
#include "shell/service_calls.h"

namespace {

constexpr char kConfigurationErrorText[] = "Configuration file contains errors!";
constexpr char kDispatcherFailedText[] = "StartServiceCtrlDispatcher Failed\n";

// One row of an error table; the last row of each table (error 0) is "any other" and may hold
// one %d for the code.
struct ErrorMessage {
    uint32_t error;
    const char* text;
};

const ErrorMessage managerOpenMessages[] = {
    {5, "Error: Access denied to open Service Controller\n"},
    {1065, "Error: No such database\n"},
    {87, "Error: Invalid parameter to OpenSCManager\n"},
    {0, "Error: Unknown error (%d) in OpenSCManager\n"},
};

const ErrorMessage serviceOpenMessages[] = {
    {5, "Error: Access denied to Open Service\n"},
    {6, "Error: Invalid Service Control handle passed to OpenService\n"},
    {123, "Error: Invalid Service Name passed to OpenService\n"},
    {1060, "Error: Requested Services does not Exist\n"},
    {0, "Error: Unknown error (%d) in OpenService\n"},
};

const ErrorMessage createMessages[] = {
    {5, "Error: Access denied to Create Service\n"},
    {52, "Error: Duplicate Name passed to CreateService\n"},
    {1057, "Error: Invalid Service Account for CreateService\n"},
    {1073, "Error: Service Name already exists\n"},
    {0, "Error: Unknown Error (%d) in CreateService\n"},
};

const ErrorMessage deleteMessages[] = {
    {5, "Error: Access denied for DeleteService\n"},
    {6, "Error: Invalid handle passed to DeleteService\n"},
    {1072, "Error: Service Already scheduled to be deleted\n"},
    {0, "Error: Unknown error (%d) for DeleteService\n"},
};

const ErrorMessage controlMessages[] = {
    {5, "Error: Access denied to Control Service\n"},
    {1051, "Error: Dependent services still running\n"},
    {1052, "Error: Bad service control handle in ControlService\n"},
    {1061, "Error: Service not accepting this control\n"},
    {1062, "Error: Service not active\n"},
    {1053, "Error: Timeout\n"},
    {0, "Error: Unknown error (%d)\n"},
};

const ErrorMessage startMessages[] = {
    {5, "Error: Access denied to Start Service\n"},
    {6, "Error: Invalid handle\n"},
    {3, "Error: Service Program EXE missing\n"},
    {1056, "Error: Service already running\n"},
    {1055, "Error: Service database locked\n"},
    {1075, "Error: Service depends on another which is missing\n"},
    {1068, "Error: Service depends on another which failed startup\n"},
    {1058, "Error: Service is disabled\n"},
    {1069, "Error: Logon failed\n"},
    {1072, "Error: Service marked for deletion\n"},
    {1054, "Error: Failed to create thread\n"},
    {1053, "Error: Timeout\n"},
    {0, "Error: Unknown error (%d) in StartService\n"},
};

// Walks the table to the row whose code matches, or else to the closing 0 row, so an unknown code
// always reaches the catch-all. For example, 1060 in the OpenService table gives its fixed text,
// while 999 gives "Error: Unknown error (999) in OpenService".
void messageOf(const ErrorMessage* table, uint32_t error, char* out, size_t outSize) {
    const ErrorMessage* row = table;
    while (row->error != 0 && row->error != error) ++row;
    // The "any other" rows are the only ones with a conversion; the table is ours.
    std::snprintf(out, outSize, row->text, static_cast<int>(error));
}

// Formats the message into a local buffer of kMessageBufferSize and hands it to
// serviceCalls.reportError, so no shared buffer is involved.
void reportMessage(const ErrorMessage* table, uint32_t error) {
    char text[kMessageBufferSize];
    messageOf(table, error, text, sizeof text);
    serviceCalls.reportError(text);
}

// Copies length bytes and then a NUL, cutting to size - 1 so the field always ends in a
// terminator; size must be at least 1. For example, a 300-character word in a 256-byte field keeps
// 255 characters.
void copyCut(char* field, size_t size, const char* text, size_t length) {
    if (length >= size) length = size - 1;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

// Opens the manager and the service with the given rights, closing the manager on the way. A
// failure is reported by table A or B and gives null.
platform::ServiceHandle openNamedService(uint32_t managerAccess, uint32_t serviceAccess) {
    platform::ServiceHandle manager =
        serviceCalls.openServiceManager(nullptr, nullptr, managerAccess);
    if (manager == nullptr) {
        reportMessage(managerOpenMessages, serviceCalls.lastError());
        return nullptr;
    }
    platform::ServiceHandle service =
        serviceCalls.openService(manager, kServiceName, serviceAccess);
    // The error code is read before the manager is closed, so the report shows the OpenService
    // failure and not whatever the close call leaves behind.
    uint32_t error = serviceCalls.lastError();
    serviceCalls.closeServiceHandle(manager);
    if (service == nullptr) reportMessage(serviceOpenMessages, error);
    return service;
}

}  // namespace

// Keeps the program path up to and including its last backslash and builds the other two paths
// from it. For example, C:\nfs\bin\x.exe gives directory C:\nfs\bin\, service program
// C:\nfs\bin\nfs.exe and configuration C:\nfs\bin\nfs.cfg. The service program name is fixed,
// whatever the running file is called.
void programPathsOf(const char* programPath, ProgramPaths* paths) {
    const char* lastBackslash = std::strrchr(programPath, '\\');
    size_t keep =
        lastBackslash != nullptr ? static_cast<size_t>(lastBackslash - programPath) + 1 : 0;
    copyCut(paths->directory, sizeof paths->directory, programPath, keep);
    std::snprintf(paths->serviceProgram, sizeof paths->serviceProgram, "%s%s", paths->directory,
                  kServiceProgramName);
    configurationPath(paths->serviceProgram, paths->configuration, sizeof paths->configuration);
}

// Starts at argv[1] and stops early at a null entry. The length + 1 < outSize tests keep one byte
// free for the closing NUL, so overlong text is cut rather than overrun. For example, nfs add
// dom@user secret gives "add dom@user secret".
void joinArguments(int argc, const char* const* argv, char* out, size_t outSize) {
    if (outSize == 0) return;
    size_t length = 0;
    out[0] = '\0';
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (i > 1 && length + 1 < outSize) out[length++] = ' ';
        for (const char* c = argv[i]; *c != '\0' && length + 1 < outSize; ++c) out[length++] = *c;
    }
    out[length] = '\0';
}

// Splits only at spaces, so tabs after the leading blanks stay inside words, and the password
// keeps every later space. For example, "add dom@user my pass" gives command "add", account
// "dom@user" and password "my pass". Two spaces after the command word give an empty account word
// and move the next word into the password.
void splitCommandLine(const char* text, CommandLine* line) {
    *line = CommandLine{};
    while (*text == ' ' || *text == '\t') ++text;
    copyCut(line->text, sizeof line->text, text, std::strlen(text));
    const char* firstSpace = std::strchr(line->text, ' ');
    if (firstSpace == nullptr) {
        copyCut(line->commandWord, sizeof line->commandWord, line->text, std::strlen(line->text));
        return;
    }
    copyCut(line->commandWord, sizeof line->commandWord, line->text,
            static_cast<size_t>(firstSpace - line->text));
    const char* rest = firstSpace + 1;
    const char* secondSpace = std::strchr(rest, ' ');
    if (secondSpace == nullptr) {
        copyCut(line->accountWord, sizeof line->accountWord, rest, std::strlen(rest));
        return;
    }
    copyCut(line->accountWord, sizeof line->accountWord, rest,
            static_cast<size_t>(secondSpace - rest));
    copyCut(line->password, sizeof line->password, secondSpace + 1, std::strlen(secondSpace + 1));
}

CommandWord commandWordOf(const char* word) {
    if (std::strcmp(word, "add") == 0) return CommandWord::kAdd;
    if (std::strcmp(word, "remove") == 0) return CommandWord::kRemove;
    if (std::strcmp(word, "stop") == 0) return CommandWord::kStop;
    if (std::strcmp(word, "start") == 0) return CommandWord::kStart;
    if (std::strcmp(word, "noexit") == 0) return CommandWord::kNoExit;
    return CommandWord::kServiceProcess;
}

void serviceAccountOf(const CommandLine& line, ServiceAccount* account) {
    *account = ServiceAccount{};
    if (line.accountWord[0] == '\0') {
        account->localSystem = true;
        return;
    }
    const char* at = std::strchr(line.accountWord, '@');
    if (at != nullptr) {
        copyCut(account->account, sizeof account->account, line.accountWord,
                std::strlen(line.accountWord));
        account->account[at - line.accountWord] = '\\';
    } else {
        // A local account; a word of 254 characters or more is cut to fit the field.
        account->account[0] = '.';
        account->account[1] = '\\';
        copyCut(account->account + 2, sizeof account->account - 2, line.accountWord,
                std::strlen(line.accountWord));
    }
    // Any password word other than NULLPASSWORD counts, the empty word included, so "add user"
    // with no password word registers an empty password rather than none.
    account->hasPassword = std::strcmp(line.password, kNullPasswordWord) != 0;
    if (account->hasPassword)
        copyCut(account->password, sizeof account->password, line.password,
                std::strlen(line.password));
}

void wipeSecret(char* buffer, size_t size) {
    volatile char* bytes = buffer;
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void managerOpenMessage(uint32_t error, char* out, size_t outSize) {
    messageOf(managerOpenMessages, error, out, outSize);
}

void serviceOpenMessage(uint32_t error, char* out, size_t outSize) {
    messageOf(serviceOpenMessages, error, out, outSize);
}

// Picks the table by operation; an operation value outside the four cases leaves out untouched.
void serviceOperationMessage(ServiceOperation operation, uint32_t error, char* out,
                             size_t outSize) {
    switch (operation) {
        case ServiceOperation::kCreate:
            messageOf(createMessages, error, out, outSize);
            break;
        case ServiceOperation::kDelete:
            messageOf(deleteMessages, error, out, outSize);
            break;
        case ServiceOperation::kControl:
            messageOf(controlMessages, error, out, outSize);
            break;
        case ServiceOperation::kStart:
            messageOf(startMessages, error, out, outSize);
            break;
    }
}

// Refuses before touching the service manager when the configuration did not read cleanly. The
// service is created to start automatically in its own process, runs serviceProgramPath and
// depends on the port mapper service. LocalSystem passes null for both account and password, and
// an account without a password passes a null password.
int runAddCommand(const CommandLine& line, int configurationResult,
                  const char* serviceProgramPath) {
    if (configurationResult != kConfigOk) {
        serviceCalls.messageBox(kConfigurationErrorText, kServiceName, platform::kBoxOk);
        return 1;
    }
    platform::ServiceHandle manager =
        serviceCalls.openServiceManager(nullptr, nullptr, platform::kManagerCreateService);
    if (manager == nullptr) {
        reportMessage(managerOpenMessages, serviceCalls.lastError());
        return 1;
    }
    ServiceAccount account;
    serviceAccountOf(line, &account);
    // One name ended by two NULs.
    char dependencies[kFieldSize] = {};
    // Writing through a size one byte short keeps the last byte zero behind the name's own NUL,
    // which gives the second terminator.
    std::snprintf(dependencies, sizeof dependencies - 1, "%s", kPortMapperServiceName);

    platform::ServiceHandle service = serviceCalls.createService(
        manager, kServiceName, kServiceName, kCreateServiceAccess, platform::kServiceOwnProcess,
        platform::kStartAutomatic, platform::kErrorControlNormal, serviceProgramPath, nullptr,
        nullptr, dependencies, account.localSystem ? nullptr : account.account,
        account.localSystem || !account.hasPassword ? nullptr : account.password);
    // The error is taken before the wipe and the close, so neither step can change the code
    // reported. The password copy is wiped whether or not creation succeeded.
    uint32_t error = serviceCalls.lastError();
    wipeSecret(account.password, sizeof account.password);
    serviceCalls.closeServiceHandle(manager);
    if (service != nullptr)
        serviceCalls.closeServiceHandle(service);
    else
        reportMessage(createMessages, error);
    return 1;
}

int runRemoveCommand() {
    platform::ServiceHandle service =
        openNamedService(platform::kManagerCreateService, platform::kStandardRights);
    // A failed open has already been reported by openNamedService, so the command just returns its
    // usual 1.
    if (service == nullptr) return 1;
    if (!serviceCalls.deleteService(service))
        reportMessage(deleteMessages, serviceCalls.lastError());
    serviceCalls.closeServiceHandle(service);
    return 1;
}

int runStopCommand() {
    platform::ServiceHandle service =
        openNamedService(platform::kManagerConnect, platform::kServiceStop);
    if (service == nullptr) return 1;
    // Serves only as the out-parameter the stop control fills in; its contents are not looked at.
    platform::ServiceStatus status{};
    if (!serviceCalls.controlService(service, platform::kControlStop, &status))
        reportMessage(controlMessages, serviceCalls.lastError());
    serviceCalls.closeServiceHandle(service);
    return 1;
}

int runStartCommand() {
    platform::ServiceHandle service =
        openNamedService(platform::kManagerConnect, platform::kServiceStart);
    if (service == nullptr) return 1;
    if (!serviceCalls.startService(service, 0, nullptr))
        reportMessage(startMessages, serviceCalls.lastError());
    serviceCalls.closeServiceHandle(service);
    return 1;
}

int runServiceProcess() {
    // Registered first, so that failures from here on also reach the event log.
    registerNfsEventSource("NFS");
    static char serviceName[] = "ZarvoNFS Server";
    const platform::ServiceTableEntry table[] = {
        {serviceName, serviceMain},
        {nullptr, nullptr},
    };
    if (serviceCalls.startServiceCtrlDispatcher(table)) return 1;
    // Read before stopSignal deregisters the source, because the exit status depends on whether
    // the source was registered before the report.
    bool registered = eventSourceRegistered();
    stopSignal(kDispatcherFailedText);
    return registered ? 1 : 0;
}

// Installed with atexit by the noexit path and by the service worker thread, so an exit that runs
// atexit handlers also deregisters the source and signals the stop event.
void exitHandler() {
    deregisterNfsEventSource();
    signalStopEvent();
}

uint32_t workerThreadBody(void*) {
    // Registered before the server starts, so it is already in place when a start-up failure ends
    // the process.
    std::atexit(exitHandler);
    platform::suppressCriticalErrorBoxes();
    runServer();
}

int runProgram(int argc, char** argv) {
    char programPath[kProgramPathSize];
    platform::moduleFileName(programPath, sizeof programPath);
    ProgramPaths paths;
    programPathsOf(programPath, &paths);
    // Read before anything else, so every path, including the immediate server start, sees
    // ignoreCaseSetting. The result code matters only to add.
    int configurationResult = readConfiguration(paths.configuration);

    // The Windows 95 family has no service manager, so the server runs at once and the command
    // words are never looked at.
    if (platform::isWindows95Family()) {
        platform::suppressCriticalErrorBoxes();
        runServer();
    }

    char text[kFieldSize];
    joinArguments(argc, argv, text, sizeof text);
    CommandLine line;
    splitCommandLine(text, &line);
    // The joined text held the password; line keeps its own copies, so the joined form is cleared
    // straight away.
    wipeSecret(text, sizeof text);
    CommandWord command = commandWordOf(line.commandWord);
    // The account and password words need not stay readable in the process's argument list.
    if (command == CommandWord::kAdd)
        for (int i = 2; i < argc; ++i) wipeSecret(argv[i], std::strlen(argv[i]));

    int status = 0;
    switch (command) {
        case CommandWord::kAdd:
            status = runAddCommand(line, configurationResult, paths.serviceProgram);
            break;
        case CommandWord::kRemove:
            status = runRemoveCommand();
            break;
        case CommandWord::kStop:
            status = runStopCommand();
            break;
        case CommandWord::kStart:
            status = runStartCommand();
            break;
        // runServer does not return, so control never falls through into the service-process case.
        case CommandWord::kNoExit:
            std::atexit(exitHandler);
            platform::suppressCriticalErrorBoxes();
            runServer();
        case CommandWord::kServiceProcess:
            status = runServiceProcess();
            break;
    }
    // Both fields hold the password when add was given one; they are cleared whichever command
    // ran.
    wipeSecret(line.password, sizeof line.password);
    wipeSecret(line.text, sizeof line.text);
    return status;
}
