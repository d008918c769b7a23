// File-system side of the platform layer on Windows.
//
// Paths arrive in Windows form and go to the C run-time file calls unchanged, in binary mode;
// the run-time's own rules apply: remove deletes files only, rename never replaces, chmod sets
// or clears the read-only attribute, and a read-only file refuses every writer (tested here
// too, so that the rule holds on hosts that would let a privileged writer through). Times are
// set with SetFileTime, which reaches directories as well. Two rules are added so that the
// server keeps its promise of never leaving an exported directory:
//  - a symbolic link or junction (a name-surrogate reparse point) is "no such file" for the
//    status queries, opens and changes, and the directory scan does not report it;
//  - a path holding '*' or '?' names nothing (ENOENT), and names that the ANSI find calls can
//    only show with '?' (characters outside the code page) are not reported.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/windows_headers.h"

namespace platform {

int errnoOfWin32Error(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_NO_MORE_FILES:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CURRENT_DIRECTORY:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EINVAL;
    }
}

namespace {

bool holdsWildcard(const char* path) {
    return std::strpbrk(path, "*?") != nullptr;
}

// A path the file calls accept: present and free of wildcards.
bool usablePath(const char* path) {
    if (path == nullptr || holdsWildcard(path)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Whether find data describes a symbolic link or junction: a reparse point whose tag says it
// stands for another name. Other reparse points (deduplicated or cloud files) are plain files.
bool isNameSurrogate(const WIN32_FIND_DATAA& data) {
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(data.dwReserved0);
}

// Whether a reparse point is a symbolic link or junction: its tag is read through the find
// calls. A root directory ("C:\\", "\\", a share) is never a link, though it may show the
// reparse attribute (Wine marks host mount points so): the find calls cannot read a root's own
// entry, and the answer is no.
bool isLinkReparsePoint(const char* path) {
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(path, &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return isNameSurrogate(data);
}

// usablePath, and a symbolic link or junction as the last component reads as a missing file.
// *attributes (when asked) receives the object's attributes, INVALID_FILE_ATTRIBUTES when it
// does not exist. Only a reparse point (rare) costs a second query.
bool reachablePath(const char* path, DWORD* attributes = nullptr) {
    if (!usablePath(path)) return false;
    const DWORD found = GetFileAttributesA(path);
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        isLinkReparsePoint(path)) {
        errno = ENOENT;
        return false;
    }
    if (attributes != nullptr) *attributes = found;
    return true;
}

bool exists(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(DWORD attributes) {
    return exists(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A file (not a directory) with the read-only attribute: it refuses every writer, whoever
// asks. Windows enforces this itself; the explicit test keeps the rule where a host would not
// (Wine run as root opens such a file for writing).
bool isReadOnlyFile(DWORD attributes) {
    return exists(attributes) && !isDirectory(attributes) &&
           (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Seconds since the Unix epoch as a FILETIME (100-nanosecond units since 1601).
FILETIME fileTimeOf(uint32_t seconds) {
    const uint64_t ticks = (uint64_t{seconds} + 11644473600ull) * 10000000ull;
    FILETIME result;
    result.dwLowDateTime = static_cast<DWORD>(ticks);
    result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return result;
}

uint32_t clampTime(int64_t value) {
    if (value < 0) return 0;
    if (static_cast<uint64_t>(value) > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

void fillStatus(const struct _stat64& info, StatRecord* status) {
    std::memset(status, 0, sizeof(*status));
    status->device = static_cast<uint32_t>(info.st_dev);
    status->inode = static_cast<uint32_t>(info.st_ino);
    status->mode = static_cast<uint16_t>(info.st_mode);
    status->linkCount = static_cast<int16_t>(info.st_nlink);
    status->uid = static_cast<int16_t>(info.st_uid);
    status->gid = static_cast<int16_t>(info.st_gid);
    status->rawDevice = static_cast<uint32_t>(info.st_rdev);
    status->size = info.st_size > static_cast<int64_t>(UINT32_MAX)
                       ? UINT32_MAX
                       : static_cast<uint32_t>(info.st_size < 0 ? 0 : info.st_size);
    status->accessTime = clampTime(info.st_atime);
    status->modifyTime = clampTime(info.st_mtime);
    status->changeTime = clampTime(info.st_ctime);
}

// A name the scan reports: not a link, and shown without the '?' that stands for characters
// the ANSI code page cannot hold.
bool reportable(const WIN32_FIND_DATAA& data) {
    return !isNameSurrogate(data) && std::strchr(data.cFileName, '?') == nullptr &&
           std::strlen(data.cFileName) < sizeof(FindData::name);
}

void copyFindData(const WIN32_FIND_DATAA& from, FindData* to) {
    std::strcpy(to->name, from.cFileName);
    to->attributes = from.dwFileAttributes;
}

// Moves on to the next reportable name; false at the end (errno ENOENT) or on failure.
bool nextReportable(HANDLE search, WIN32_FIND_DATAA* data) {
    for (;;) {
        if (!FindNextFileA(search, data)) {
            errno = errnoOfWin32Error(GetLastError());
            return false;
        }
        if (reportable(*data)) return true;
    }
}

}  // namespace

void moduleFileName(char* out, size_t outSize) {
    if (outSize == 0) return;
    DWORD length = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(outSize));
    if (length >= outSize) length = static_cast<DWORD>(outSize - 1);  // cut (older systems
    out[length] = '\0';                                               // leave it unended)
}

std::FILE* openTextFile(const char* path, const char* mode) {
    if (!usablePath(path)) return nullptr;
    return std::fopen(path, mode);
}

int statFile(const char* path, StatRecord* status) {
    if (!reachablePath(path)) return -1;
    struct _stat64 info;
    if (_stat64(path, &info) != 0) return -1;
    fillStatus(info, status);
    return 0;
}

int statDescriptor(int descriptor, StatRecord* status) {
    struct _stat64 info;
    if (_fstat64(descriptor, &info) != 0) return -1;
    fillStatus(info, status);
    return 0;
}

int openFile(const char* path, int flags, int permissions) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (!reachablePath(path, &attributes)) return -1;
    const int access = flags & kOpenAccessMask;
    if (access != kOpenRead && isReadOnlyFile(attributes)) {
        errno = EACCES;
        return -1;
    }
    int hostFlags = _O_BINARY | _O_NOINHERIT;
    if (access == kOpenWrite) {
        hostFlags |= _O_WRONLY;
    } else if (access == kOpenReadWrite) {
        hostFlags |= _O_RDWR;
    } else {
        hostFlags |= _O_RDONLY;
    }
    if ((flags & kOpenCreate) != 0) hostFlags |= _O_CREAT;
    if ((flags & kOpenTruncate) != 0) hostFlags |= _O_TRUNC;
    if ((flags & kOpenExclusive) != 0) hostFlags |= _O_EXCL;
    // Only the write bit means anything here: without it the new file is read-only.
    const int createMode = (permissions & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return _open(path, hostFlags, createMode);
}

int readFile(int descriptor, void* buffer, uint32_t count) {
    return _read(descriptor, buffer, count);
}

int writeFile(int descriptor, const void* data, uint32_t count) {
    return _write(descriptor, data, count);
}

int32_t seekFile(int descriptor, int32_t offset, int origin) {
    int whence = SEEK_SET;
    if (origin == kSeekCurrent) whence = SEEK_CUR;
    if (origin == kSeekEnd) whence = SEEK_END;
    return _lseek(descriptor, offset, whence);
}

int closeFile(int descriptor) {
    return _close(descriptor);
}

int resizeFile(int descriptor, uint32_t size) {
    // _chsize takes a signed 32-bit size; the 64-bit form reaches the whole unsigned range.
    errno_t result = _chsize_s(descriptor, static_cast<__int64>(size));
    if (result == 0) return 0;
    errno = result;
    return -1;
}

int changeMode(const char* path, int mode) {
    if (!reachablePath(path)) return -1;
    return _chmod(path, (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}

int setFileTimes(const char* path, uint32_t accessTime, uint32_t modifyTime) {
    // SetFileTime rather than the run-time's utime, which opens the path as a file and so can
    // never set a directory's times. A read-only file still refuses, as utime would.
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (!reachablePath(path, &attributes)) return -1;
    if (!exists(attributes)) {
        errno = errnoOfWin32Error(GetLastError());
        return -1;
    }
    if (isReadOnlyFile(attributes)) {
        errno = EACCES;
        return -1;
    }
    HANDLE object = CreateFileA(path, FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (object == INVALID_HANDLE_VALUE) {
        errno = errnoOfWin32Error(GetLastError());
        return -1;
    }
    const FILETIME access = fileTimeOf(accessTime);
    const FILETIME modify = fileTimeOf(modifyTime);
    const BOOL set = SetFileTime(object, nullptr, &access, &modify);
    const DWORD error = GetLastError();
    CloseHandle(object);
    if (!set) {
        errno = errnoOfWin32Error(error);
        return -1;
    }
    return 0;
}

int setCreationMask(int mask) {
    return _umask(mask & 0777);
}

int removeFile(const char* path) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (!reachablePath(path, &attributes)) return -1;
    if (isDirectory(attributes) || isReadOnlyFile(attributes)) {
        errno = EACCES;  // remove never deletes a directory, nor a read-only file
        return -1;
    }
    return std::remove(path);
}

int renameFile(const char* from, const char* to) {
    if (!reachablePath(from) || !usablePath(to)) return -1;
    if (std::rename(from, to) == 0) return 0;
    if (errno == EEXIST) errno = EACCES;  // the target name exists: never replaced
    return -1;
}

int makeDirectory(const char* path) {
    if (!usablePath(path)) return -1;
    return _mkdir(path);
}

int removeDirectory(const char* path) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (!reachablePath(path, &attributes)) return -1;
    if (exists(attributes) && !isDirectory(attributes)) {
        errno = ENOTDIR;
        return -1;
    }
    return _rmdir(path);
}

int changeDirectory(const char* path) {
    if (!reachablePath(path)) return -1;
    return _chdir(path);
}

int makeLink(const char*, const char*) {
    errno = EACCES;
    return -1;
}

int makeSymlink(const char*, const char*) {
    errno = EACCES;
    return -1;
}

int readLink(const char*, char*, uint32_t) {
    errno = EINVAL;
    return -1;
}

FindHandle findFirstFile(const char* pattern, FindData* data) {
    if (pattern == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    // The directory being listed must not be a link either ("dir\*" would list its target).
    const size_t length = std::strlen(pattern);
    if (length > 2 && length < MAX_PATH && pattern[length - 1] == '*' &&
        pattern[length - 2] == '\\') {
        char directory[MAX_PATH];
        std::memcpy(directory, pattern, length - 2);
        directory[length - 2] = '\0';
        const DWORD attributes = GetFileAttributesA(directory);
        if (directory[0] != '\0' && exists(attributes) &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkReparsePoint(directory)) {
            errno = ENOENT;
            return nullptr;
        }
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        errno = errnoOfWin32Error(GetLastError());
        return nullptr;
    }
    if (!reportable(found) && !nextReportable(search, &found)) {
        FindClose(search);
        errno = ENOENT;
        return nullptr;
    }
    copyFindData(found, data);
    return search;
}

bool findNextFile(FindHandle handle, FindData* data) {
    if (handle == nullptr) return false;
    WIN32_FIND_DATAA found;
    if (!nextReportable(static_cast<HANDLE>(handle), &found)) return false;
    copyFindData(found, data);
    return true;
}

void findClose(FindHandle handle) {
    if (handle != nullptr) FindClose(static_cast<HANDLE>(handle));
}

bool diskFreeSpace(const char* volumeRoot, uint64_t* freeBytes, uint64_t* totalBytes) {
    if (!usablePath(volumeRoot)) return false;
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD totalClusters = 0;
    if (!GetDiskFreeSpaceA(volumeRoot, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
        errno = errnoOfWin32Error(GetLastError());
        return false;
    }
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * bytesPerSector;
    *freeBytes = uint64_t{freeClusters} * clusterBytes;
    *totalBytes = uint64_t{totalClusters} * clusterBytes;
    return true;
}

}  // namespace platform
