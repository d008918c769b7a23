// Start-up and the command words of nfs.exe.
//
// The program is at once the installer ("add", "remove"), the remote control ("start",
// "stop"), the foreground server ("noexit") and the body of the service "ZarvoNFS Server" (no
// command word, or one it does not know). Every run first reads nfs.cfg beside the program.
// The four service commands always end with exit status 1, success included; each failure of
// the service manager is reported with the message of its table (managerOpenMessage,
// serviceOpenMessage, serviceOperationMessage).
//
// The command line is the text after the program name and the blanks that follow it; on a POSIX
// host the program's arguments joined with single spaces. It is held in a fixed field of 256
// characters, and so are the command word, the account word, the password word and the account
// made from it: longer input is cut to 255 characters, never written past a field.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kFieldSize = 256;
constexpr size_t kProgramPathSize = 1024;
constexpr char kServiceName[] = "ZarvoNFS Server";
constexpr char kPortMapperServiceName[] = "ZarvoNFS Portmapper";
constexpr char kServiceProgramName[] = "nfs.exe";
constexpr char kNullPasswordWord[] = "NULLPASSWORD";

// Access rights, types and controls the command words ask for.
constexpr uint32_t kCreateServiceAccess = 0xF5;  // config, status, start, stop, pause, interrogate

struct ProgramPaths {
    char directory[kProgramPathSize];            // up to and including the last backslash
    char serviceProgram[kProgramPathSize + 16];  // directory + "nfs.exe"
    char configuration[kProgramPathSize + 16];   // the service program with "cfg" for "exe"
};

// The paths of a program file (Windows form). A path without a backslash gives an empty
// directory.
void programPathsOf(const char* programPath, ProgramPaths* paths);

struct CommandLine {
    char text[kFieldSize];
    char commandWord[kFieldSize];
    char accountWord[kFieldSize];
    char password[kFieldSize];  // may hold spaces
};

// The POSIX command line: arguments 1 to argc-1 joined with single spaces, cut to outSize - 1.
void joinArguments(int argc, const char* const* argv, char* out, size_t outSize);

// Skips leading blanks, then splits at the first space into the command word and a rest, and
// the rest at its first space into the account word and the password. Missing pieces are empty.
void splitCommandLine(const char* text, CommandLine* line);

enum class CommandWord { kAdd, kRemove, kStop, kStart, kNoExit, kServiceProcess };
// Exact, case-sensitive; anything else (the empty word included) is the service process.
CommandWord commandWordOf(const char* word);

struct ServiceAccount {
    bool localSystem;          // no account word: no account and no password
    char account[kFieldSize];  // "domain\user" or ".\user"
    bool hasPassword;          // false for the word "NULLPASSWORD"
    char password[kFieldSize];
};

// The account rules of "add": the first "@" of the account word becomes a backslash; a word
// without "@" gets ".\" in front. The password is none for "NULLPASSWORD", otherwise the word
// as typed (possibly empty).
void serviceAccountOf(const CommandLine& line, ServiceAccount* account);

// Overwrites a buffer that held a password, in a way the compiler keeps.
void wipeSecret(char* buffer, size_t size);

// The error messages of the service manager's failures, formatted with the error code.
void managerOpenMessage(uint32_t error, char* out, size_t outSize);  // OpenSCManager
void serviceOpenMessage(uint32_t error, char* out, size_t outSize);  // OpenService
enum class ServiceOperation { kCreate, kDelete, kControl, kStart };
void serviceOperationMessage(ServiceOperation operation, uint32_t error, char* out, size_t outSize);

// The command words that talk to the service manager; each returns the exit status (always 1).
// "add" refuses with a message box when the configuration result code is not 0.
int runAddCommand(const CommandLine& line, int configurationResult, const char* serviceProgramPath);
int runRemoveCommand();
int runStopCommand();
int runStartCommand();

// Service mode: registers the event source "NFS" and hands the process to the service
// dispatcher. Returns the exit status: nonzero when the dispatcher ran; when it fails,
// "StartServiceCtrlDispatcher Failed\n" is reported and the status is 1 if the event source
// had been registered, else 0.
int runServiceProcess();

// Runs at process exit: deregisters the event source and signals the service's stop event.
void exitHandler();

// The worker thread of the service: registers the exit handler, turns off critical-error
// boxes and runs the server body (which does not return).
uint32_t workerThreadBody(void* argument);

// The whole start-up: paths, configuration, platform test, command word. Returns the exit
// status. For "add", the password words of argv are overwritten once copied.
int runProgram(int argc, char** argv);
