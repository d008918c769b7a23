// File-system side of the platform layer on POSIX hosts.
//
// Every path arrives in Windows form and is converted here (host_path.h). The calls keep the
// behaviour of the Windows C run-time that the rest of the server relies on:
//  - a symbolic link is "no such file": status queries, opens and changes never follow or touch
//    a link as the last component, and the directory scan does not report links, so a request
//    can never leave an exported directory through a link;
//  - names that Windows cannot hold (a backslash, '*' or '?') are not reported by the scan, and
//    a path holding '*' or '?' is "no such file";
//  - the read-only attribute is the absence of the owner-write bit: writers, removal of the
//    file and changes of its times are refused with EACCES even for the superuser;
//  - remove deletes files only, rename never replaces an existing name;
//  - the status record shows permissions the way the Windows stat does (read for everyone,
//    write for everyone unless read-only, execute for directories and executables), 32-bit
//    sizes (0xFFFFFFFF above 4 GiB) and times in seconds.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/host_path.h"

namespace platform {

namespace {

constexpr size_t kHostPathSize = 4096;

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool holdsWildcard(const char* path) {
    return std::strpbrk(path, "*?") != nullptr;
}

// A Windows path that the file calls accept: present and free of wildcards ('*' and '?' are
// not legal in Windows names, so such a path names nothing). Trailing separators are dropped:
// "dir/" would make the host follow a link named dir.
bool hostPathOf(const char* path, char* out) {
    if (path == nullptr || holdsWildcard(path)) {
        errno = ENOENT;
        return false;
    }
    if (!windowsPathToHost(path, out, kHostPathSize)) return false;
    size_t length = std::strlen(out);
    while (length > 1 && out[length - 1] == '/') out[--length] = '\0';
    return true;
}

// lstat that treats a symbolic link as a missing file.
bool statNoLink(const char* hostPath, struct stat* info) {
    if (lstat(hostPath, info) != 0) return false;
    if (S_ISLNK(info->st_mode)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

bool isReadOnly(const struct stat& info) {
    return (info.st_mode & S_IWUSR) == 0;
}

uint32_t clampTime(time_t value) {
    if (value < 0) return 0;
    if (static_cast<uint64_t>(value) > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

void fillStatus(const struct stat& info, StatRecord* status) {
    std::memset(status, 0, sizeof(*status));
    const bool directory = S_ISDIR(info.st_mode);
    uint16_t permissions = 0444;
    if (!isReadOnly(info)) permissions |= 0222;
    if (directory || (info.st_mode & S_IXUSR) != 0) permissions |= 0111;
    status->device = static_cast<uint32_t>(info.st_dev);
    status->inode = static_cast<uint32_t>(info.st_ino);
    status->mode = static_cast<uint16_t>((info.st_mode & S_IFMT) | permissions);
    status->linkCount = static_cast<int16_t>(info.st_nlink > INT16_MAX ? INT16_MAX : info.st_nlink);
    status->uid = 0;  // the Windows run-time reports no owner; clients see the export's owner
    status->gid = 0;
    status->rawDevice = static_cast<uint32_t>(info.st_rdev);
    status->size = info.st_size > static_cast<off_t>(UINT32_MAX)
                       ? UINT32_MAX
                       : static_cast<uint32_t>(info.st_size < 0 ? 0 : info.st_size);
    status->accessTime = clampTime(info.st_atime);
    status->modifyTime = clampTime(info.st_mtime);
    status->changeTime = clampTime(info.st_ctime);
}

// Names that a Windows directory listing could not show.
bool reportableName(const char* name) {
    if (std::strpbrk(name, "\\*?") != nullptr) return false;
    return std::strlen(name) < sizeof(FindData::name);
}

struct HostScan {
    DIR* directory;
};

// Reads the next entry worth reporting; false at the end of the directory.
bool readReportable(HostScan* scan, FindData* data) {
    for (;;) {
        errno = 0;
        struct dirent* item = readdir(scan->directory);
        if (item == nullptr) {
            if (errno == 0) errno = ENOENT;
            return false;
        }
        if (!reportableName(item->d_name)) continue;
        bool directory = false;
        if (item->d_type == DT_LNK) continue;
        if (item->d_type == DT_UNKNOWN) {
            struct stat info;
            if (fstatat(dirfd(scan->directory), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // gone since it was read
            if (S_ISLNK(info.st_mode)) continue;
            directory = S_ISDIR(info.st_mode);
        } else {
            directory = item->d_type == DT_DIR;
        }
        std::strcpy(data->name, item->d_name);
        data->attributes = directory ? kAttributeDirectory : 0x80;  // 0x80: normal file
        return true;
    }
}

}  // namespace

bool windowsPathToHost(const char* path, char* out, size_t outSize) {
    if (path == nullptr) {
        errno = ENOENT;
        return false;
    }
    if (outSize == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    const char* rest = path;
    size_t used = 0;
    // A drive prefix names the host's root directory: "C:\a" is "/a", "C:" alone is "/".
    if (isDriveLetter(path[0]) && path[1] == ':') {
        rest = path + 2;
        if (*rest != '\\' && *rest != '/') {
            if (outSize < 2) {
                errno = ENAMETOOLONG;
                return false;
            }
            out[used++] = '/';
        }
    }
    for (; *rest != '\0'; ++rest) {
        if (used + 1 >= outSize) {
            errno = ENAMETOOLONG;
            return false;
        }
        out[used++] = *rest == '\\' ? '/' : *rest;
    }
    out[used] = '\0';
    return true;
}

void moduleFileName(char* out, size_t outSize) {
    if (outSize == 0) return;
    char host[kHostPathSize];
    ssize_t length = readlink("/proc/self/exe", host, sizeof(host) - 1);
    if (length < 0) length = 0;
    host[length] = '\0';
    hostPathToWindows(host, out, outSize);
}

int statFile(const char* path, StatRecord* status) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    struct stat info;
    if (!statNoLink(host, &info)) return -1;
    fillStatus(info, status);
    return 0;
}

int statDescriptor(int descriptor, StatRecord* status) {
    struct stat info;
    if (fstat(descriptor, &info) != 0) return -1;
    fillStatus(info, status);
    return 0;
}

int openFile(const char* path, int flags, int permissions) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    const int access = flags & kOpenAccessMask;
    int hostFlags = O_CLOEXEC | O_NOFOLLOW;
    if (access == kOpenWrite) {
        hostFlags |= O_WRONLY;
    } else if (access == kOpenReadWrite) {
        hostFlags |= O_RDWR;
    } else {
        hostFlags |= O_RDONLY;
    }
    if ((flags & kOpenCreate) != 0) hostFlags |= O_CREAT;
    if ((flags & kOpenTruncate) != 0) hostFlags |= O_TRUNC;
    if ((flags & kOpenExclusive) != 0) hostFlags |= O_EXCL;

    struct stat info;
    if (lstat(host, &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            errno = ENOENT;
            return -1;
        }
        // Windows opens no directory as a file, and refuses every writer of a read-only
        // file, whoever asks; checked before the open so that O_TRUNC cannot act first.
        if (S_ISDIR(info.st_mode)) {
            errno = EACCES;
            return -1;
        }
        if (access != kOpenRead && isReadOnly(info)) {
            errno = EACCES;
            return -1;
        }
    }
    // Only the write bit of the permissions means anything to the Windows run-time.
    const mode_t createMode = (permissions & 0200) != 0 ? 0666 : 0444;
    int descriptor;
    do {
        descriptor = open(host, hostFlags, createMode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0 && errno == ELOOP) errno = ENOENT;  // a link put there meanwhile
    return descriptor;
}

int readFile(int descriptor, void* buffer, uint32_t count) {
    ssize_t done;
    do {
        done = read(descriptor, buffer, count);
    } while (done < 0 && errno == EINTR);
    return static_cast<int>(done);
}

int writeFile(int descriptor, const void* data, uint32_t count) {
    ssize_t done;
    do {
        done = write(descriptor, data, count);
    } while (done < 0 && errno == EINTR);
    return static_cast<int>(done);
}

int32_t seekFile(int descriptor, int32_t offset, int origin) {
    int whence = SEEK_SET;
    if (origin == kSeekCurrent) whence = SEEK_CUR;
    if (origin == kSeekEnd) whence = SEEK_END;
    off_t position = lseek(descriptor, offset, whence);
    if (position < 0) return -1;
    if (position > INT32_MAX) {  // the run-time's lseek result is 32 bits wide
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(position);
}

int closeFile(int descriptor) {
    return close(descriptor);
}

int resizeFile(int descriptor, uint32_t size) {
    return ftruncate(descriptor, static_cast<off_t>(size));
}

int changeMode(const char* path, int mode) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    struct stat info;
    if (!statNoLink(host, &info)) return -1;
    mode_t permissions = info.st_mode & 07777;
    if ((mode & 0200) != 0) {
        permissions |= S_IWUSR;
    } else {
        permissions &= static_cast<mode_t>(~0222);
    }
    return chmod(host, permissions);
}

int setFileTimes(const char* path, uint32_t accessTime, uint32_t modifyTime) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    struct stat info;
    if (!statNoLink(host, &info)) return -1;
    if (!S_ISDIR(info.st_mode) && isReadOnly(info)) {
        errno = EACCES;  // Windows needs write access to a file to set its times
        return -1;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(accessTime);
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(modifyTime);
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, host, times, AT_SYMLINK_NOFOLLOW);
}

int setCreationMask(int mask) {
    return static_cast<int>(umask(static_cast<mode_t>(mask & 0777)));
}

int removeFile(const char* path) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    struct stat info;
    if (!statNoLink(host, &info)) return -1;
    if (S_ISDIR(info.st_mode) || isReadOnly(info)) {
        errno = EACCES;  // remove never deletes a directory, nor a read-only file
        return -1;
    }
    return unlink(host);
}

int renameFile(const char* from, const char* to) {
    char hostFrom[kHostPathSize];
    char hostTo[kHostPathSize];
    if (!hostPathOf(from, hostFrom) || !hostPathOf(to, hostTo)) return -1;
    struct stat info;
    if (!statNoLink(hostFrom, &info)) return -1;
    if (renameat2(AT_FDCWD, hostFrom, AT_FDCWD, hostTo, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) {
        errno = EACCES;  // the Windows rename never replaces an existing name
        return -1;
    }
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // The file system lacks the no-replace rename: test, then rename.
    if (lstat(hostTo, &info) == 0) {
        errno = EACCES;
        return -1;
    }
    return rename(hostFrom, hostTo);
}

int makeDirectory(const char* path) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    return mkdir(host, 0777);
}

int removeDirectory(const char* path) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    struct stat info;
    if (!statNoLink(host, &info)) return -1;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (isReadOnly(info)) {
        errno = EACCES;  // a read-only directory cannot be removed on Windows
        return -1;
    }
    return rmdir(host);
}

int changeDirectory(const char* path) {
    char host[kHostPathSize];
    if (!hostPathOf(path, host)) return -1;
    return chdir(host);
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
    // Only the pattern "<directory>\*" (or "*" for the current directory) is offered: the
    // server enumerates whole directories and nothing else.
    if (pattern == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    const size_t length = std::strlen(pattern);
    char directory[kHostPathSize];
    if (length == 1 && pattern[0] == '*') {
        std::strcpy(directory, ".");
    } else {
        if (length < 2 || pattern[length - 1] != '*' || pattern[length - 2] != '\\' ||
            length - 1 >= kHostPathSize) {
            errno = ENOENT;
            return nullptr;
        }
        char windowsDirectory[kHostPathSize];
        std::memcpy(windowsDirectory, pattern, length - 1);
        windowsDirectory[length - 1] = '\0';
        if (!hostPathOf(windowsDirectory, directory)) return nullptr;
    }
    // O_NOFOLLOW: the directory itself must not be a link either.
    int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ELOOP) errno = ENOENT;
        return nullptr;
    }
    DIR* stream = fdopendir(descriptor);
    if (stream == nullptr) {
        int saved = errno;
        close(descriptor);
        errno = saved;
        return nullptr;
    }
    HostScan* scan = new HostScan{stream};
    if (!readReportable(scan, data)) {
        closedir(stream);
        delete scan;
        errno = ENOENT;
        return nullptr;
    }
    return scan;
}

bool findNextFile(FindHandle handle, FindData* data) {
    if (handle == nullptr) return false;
    return readReportable(static_cast<HostScan*>(handle), data);
}

void findClose(FindHandle handle) {
    if (handle == nullptr) return;
    HostScan* scan = static_cast<HostScan*>(handle);
    closedir(scan->directory);
    delete scan;
}

bool diskFreeSpace(const char* volumeRoot, uint64_t* freeBytes, uint64_t* totalBytes) {
    char host[kHostPathSize];
    if (!hostPathOf(volumeRoot, host)) return false;
    struct statvfs info;
    if (statvfs(host, &info) != 0) return false;
    *freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    *totalBytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    return true;
}

}  // namespace platform
