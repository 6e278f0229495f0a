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

// Opens a regular file for writing without changing it, or creates one where the path names
// nothing: a blocking descriptor (close-on-exec), or -1. Nothing is truncated here: the caller
// checks on the descriptor which file it got (it may be a file that must be kept) and only then
// empties it with ftruncate. Tested as openRegularFileForReading does; the descriptor is opened
// without blocking, so a FIFO that took the path's place is neither waited for nor kept. A new
// file is created only where nothing stands at the moment of the open (exclusive create: never
// onto a FIFO that appeared meanwhile, nor through a symbolic link that names nothing).
inline int openRegularFileForWritingUntruncated(const std::string& path) {
    if (path.empty()) return -1;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
    // An existing file is opened as it stands; where nothing stands, a new one is created. A
    // file appearing between the two (or removed, or a dangling link) is tried again, a few
    // times only.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) return path_kind_detail::keepRegular(fd);
        if (errno != EEXIST) return -1;
    }
    return -1;
}

} // namespace velm_interface
