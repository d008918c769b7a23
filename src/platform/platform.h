// Every operating-system facility the server uses, in the system's own types.
//
// Only the files under src/platform/ include operating-system headers; the rest of the
// system reaches the host through these declarations. Paths handed to the file calls are
// Windows-form paths (backslash separators, drive prefix "C:", share prefix "\\server\share"
// or a rooted "\dir"); an implementation converts them to its host's form at this boundary.
// Failures are reported the C run-time way: -1 (or null) with the error number in `errno`,
// using the <cerrno> names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Time

// Seconds since the Unix epoch (the C run-time `time`). Tests may replace the clock.
uint32_t currentTime();
using ClockSource = uint32_t (*)();
void setClockSource(ClockSource source);  // null restores the real clock

// Monotonic milliseconds, for timeouts inside the RPC runtime.
uint64_t monotonicMillis();

// ---------------------------------------------------------------------------------------------
// File status (the C run-time `stat` record)

constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeFifo = 0x1000;
constexpr uint16_t kModeCharDevice = 0x2000;
constexpr uint16_t kModeDirectory = 0x4000;
constexpr uint16_t kModeBlockDevice = 0x6000;
constexpr uint16_t kModeRegular = 0x8000;

struct StatRecord {
    uint32_t device;
    uint32_t inode;
    uint16_t mode;  // type bits 12-15, permission bits below
    int16_t linkCount;
    int16_t uid;
    int16_t gid;
    uint32_t rawDevice;
    uint32_t size;  // 32-bit: larger files report 0xFFFFFFFF
    uint32_t accessTime;
    uint32_t modifyTime;
    uint32_t changeTime;
};

// stat: symbolic links are never followed; a link reads as "no such file" (ENOENT), and so does
// a path holding '*' or '?'.
int statFile(const char* path, StatRecord* status);
int statDescriptor(int descriptor, StatRecord* status);

// ---------------------------------------------------------------------------------------------
// File calls (binary mode always)

enum OpenFlags : int {
    kOpenRead = 0,
    kOpenWrite = 1,
    kOpenReadWrite = 2,
    kOpenAccessMask = 3,
    kOpenCreate = 0x10,
    kOpenTruncate = 0x20,
    kOpenExclusive = 0x40,
};

// Opening for writing fails with EACCES when the file is read-only (owner-write bit clear), as
// the Windows read-only attribute refuses every writer.
int openFile(const char* path, int flags, int permissions);
int readFile(int descriptor, void* buffer, uint32_t count);
int writeFile(int descriptor, const void* data, uint32_t count);
enum SeekOrigin : int { kSeekSet = 0, kSeekCurrent = 1, kSeekEnd = 2 };
int32_t seekFile(int descriptor, int32_t offset, int origin);
int closeFile(int descriptor);
int resizeFile(int descriptor, uint32_t size);  // chsize

// chmod sets or clears only the read-only attribute: with the owner-write bit (0200) the file
// becomes writable, without it every write permission is taken away.
int changeMode(const char* path, int mode);
// utime; a read-only file fails with EACCES (Windows needs write access to set its times).
int setFileTimes(const char* path, uint32_t accessTime, uint32_t modifyTime);
int setCreationMask(int mask);  // umask
// Files only: a directory, or a read-only file (as on Windows), fails with EACCES.
int removeFile(const char* path);
// Fails with EACCES when the target name exists (the Windows rename never replaces).
int renameFile(const char* from, const char* to);
int makeDirectory(const char* path);
int removeDirectory(const char* path);
int changeDirectory(const char* path);

// Link operations: this file system offers no links; both fail with EACCES.
int makeLink(const char* existing, const char* created);
int makeSymlink(const char* target, const char* created);
int readLink(const char* path, char* buffer, uint32_t size);  // always -1

// ---------------------------------------------------------------------------------------------
// Directory enumeration (FindFirstFileA / FindNextFileA / FindClose)

constexpr uint32_t kAttributeDirectory = 0x10;

struct FindData {
    char name[260];
    uint32_t attributes;
};

using FindHandle = void*;  // null is the invalid handle value

// The pattern is a directory path followed by "\*". Symbolic links and names that cannot be
// written as Windows names (holding a backslash, '*' or '?') are not reported.
FindHandle findFirstFile(const char* pattern, FindData* data);
bool findNextFile(FindHandle handle, FindData* data);
void findClose(FindHandle handle);

// Free and total bytes of the volume holding the path (GetDiskFreeSpaceA on a volume root).
bool diskFreeSpace(const char* volumeRoot, uint64_t* freeBytes, uint64_t* totalBytes);

// ---------------------------------------------------------------------------------------------
// Host paths

// A local directory written the host's own way ("/srv/data") in the rooted Windows form
// ("\srv\data"). Windows-form text passes through unchanged.
void hostPathToWindows(const char* hostPath, char* out, size_t outSize);

// The running program's full path in Windows form (GetModuleFileNameA), cut to fit.
void moduleFileName(char* out, size_t outSize);

// The C run-time fopen on a Windows-form path, in text mode ("r", "a", ...).
std::FILE* openTextFile(const char* path, const char* mode);

// ---------------------------------------------------------------------------------------------
// Sockets (IPv4 only)

using Socket = int;  // -1 = none
constexpr Socket kNoSocket = -1;

struct SocketAddress {
    uint8_t address[4];  // network order: address[0] is the first number of the dotted form
    uint16_t port;       // host order
};

bool initSockets();  // WSAStartup on Windows
Socket openUdpSocket();
Socket openTcpSocket();
int bindSocket(Socket socket, const SocketAddress& address);  // negative on failure
int boundAddress(Socket socket, SocketAddress* address);      // getsockname
void closeSocket(Socket socket);
bool setNonBlocking(Socket socket);
int listenSocket(Socket socket, int backlog);
// Returns kNoSocket when nothing is pending (or on failure).
Socket acceptConnection(Socket listener, SocketAddress* peer);
int connectSocket(Socket socket, const SocketAddress& address);

// The distinct IPv4 addresses of a machine name through the host's name service (on POSIX
// getaddrinfo for AF_INET: the hosts file, then whatever else the host is set up to ask), at
// most `max` of them, written to addresses[0 ..]. Returns how many were written; 0 when the
// name does not resolve (or for a null or empty name, which is never looked up).
uint32_t resolveHostIPv4(const char* name, uint8_t (*addresses)[4], uint32_t max);

// Datagrams. Results: bytes, or -1 (kWouldBlock when nothing is pending on a non-blocking socket).
constexpr int kWouldBlock = -2;
int receiveFrom(Socket socket, void* buffer, uint32_t size, SocketAddress* from);
int sendTo(Socket socket, const void* data, uint32_t size, const SocketAddress& to);
// Streams. receive: 0 = the peer closed; kWouldBlock; -1 on error.
int receiveSome(Socket socket, void* buffer, uint32_t size);
int sendSome(Socket socket, const void* data, uint32_t size);

struct PollEntry {
    Socket socket;
    bool wantRead;
    bool wantWrite;
    bool readable;  // set by pollSockets (also on hang-up or error)
    bool writable;
};
// Waits up to timeoutMillis (-1 = no limit); returns the number of ready entries, 0 on timeout,
// -1 on failure.
int pollSockets(PollEntry* entries, size_t count, int timeoutMillis);

// ---------------------------------------------------------------------------------------------
// Messages for the user

constexpr uint32_t kBoxOk = 0x0;
constexpr uint32_t kBoxIconError = 0x10;
constexpr uint32_t kBoxSystemModal = 0x1000;
constexpr uint32_t kBoxTopmost = 0x40000;
constexpr uint32_t kBoxServiceNotification = 0x200000;

// MessageBoxA with no owner window. On hosts without a desktop the text goes to the standard
// error stream as one line "<title>: <text>" and the call never blocks.
void messageBox(const char* text, const char* title, uint32_t style);

// A one-line notice for the operator on the standard error stream, without a box and without
// waiting: for conditions that do not stop the server. A trailing newline of the text ends the
// line.
void writeNotice(const char* text);

using EventSource = void*;
EventSource registerEventSource(const char* name);
void deregisterEventSource(EventSource source);
// An error entry (type 1, category 0, event id 0) with one string.
void reportErrorEvent(EventSource source, const char* text);

// SetErrorMode(1): no critical-error boxes.
void suppressCriticalErrorBoxes();

// GetVersion test for the Windows 95 family (top bit set, major version 4 or more), where the
// program has no service manager and always serves in the foreground. False on other hosts.
bool isWindows95Family();

// Ends the process through the C run-time exit path (exit handlers run).
[[noreturn]] void exitProcess(int status);

// ---------------------------------------------------------------------------------------------
// Processes

using ProcessId = int;  // -1 = none

// Starts a program (Windows-form path) with the given arguments (null-terminated list, not
// counting the program). Its standard error goes to errorPath when given (Windows form). A
// detached process does not end with its starter and is not waited for.
ProcessId startProcess(const char* program, const char* const* arguments, const char* errorPath,
                       bool detached);
// Waits up to timeoutMillis (-1: no limit) for the process to end; false when it has not.
bool waitProcess(ProcessId process, int timeoutMillis, int* exitStatus);
void killProcess(ProcessId process);

}  // namespace platform
