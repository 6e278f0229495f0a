// What a path names, tested before the library opens it. Only regular files are opened:
// opening a FIFO waits for its other end, possibly for ever, and a device may read without end
// or not seek back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velm_interface {

// True when the path (UTF-8, symbolic links followed) names an existing regular file.
inline bool isRegularFilePath(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the path names a regular file or nothing yet: a file the library may create or
// truncate. A missing folder on the way also counts as nothing yet (the open then fails).
inline bool isRegularFileOrAbsent(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

namespace path_kind_detail {

// Keeps a descriptor opened without blocking only when it is a regular file, switched back to
// blocking reads and writes; otherwise closes it. -1 for a refused or failed descriptor.
inline int keepRegular(int fd) {
    if (fd < 0) return -1;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace path_kind_detail

// Opens an existing regular file for reading: a blocking descriptor (close-on-exec), or -1.
// The path is tested first, so that a path naming anything else is not opened at all; the
// descriptor is opened without blocking and tested again, so that a FIFO put in the path's
// place between the two is neither waited for nor read.
inline int openRegularFileForReading(const std::string& path) {
    if (!isRegularFilePath(path)) return -1;
    return path_kind_detail::keepRegular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Opens a regular file for writing, emptied, or creates one where the path names nothing yet:
// a blocking descriptor (close-on-exec), or -1. Tested as openRegularFileForReading does; a
// new file is created only where nothing stands at the moment of the open (exclusive create:
// never onto a FIFO that appeared meanwhile, nor through a symbolic link that names nothing).
inline int openRegularFileForWriting(const std::string& path) {
    if (path.empty()) return -1;
    struct stat st {};
    int fd = -1;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return -1;
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } else if (errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    }
    fd = path_kind_detail::keepRegular(fd);
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace velm_interface
