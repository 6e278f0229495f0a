// File identities, and the opening of the outputs the facade writes beside the scene it reads.
#pragma once

#include "velm/PathKind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillon_api {

// A file's device and inode: they stay the file's own while it is renamed, linked, or reached
// through another working folder.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool sameFileAs(const FileIdentity& other) const {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

// The identity of an open descriptor.
inline FileIdentity identityOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

// The identity of what the path (symbolic links followed) names now; unknown when it names
// nothing.
inline FileIdentity identityOfPath(const char* path) {
    struct stat st {};
    if (!path || !*path || ::stat(path, &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

// Closes a descriptor that is given up, keeping the errno that says why it is.
inline void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Opens the output a caller names, unchanged, unless it is the file `kept`: a blocking descriptor
// (close-on-exec) on a regular file, a new one created where nothing stands. The path is opened
// once, and which file it reached is read from that descriptor: a path checked first and opened
// again could name the kept file by the second open (a folder on the way swapped for a symbolic
// link, the file renamed), however it is spelt. -1 with errno set otherwise: the system's error
// where the path cannot be opened or its descriptor examined (a missing folder, a name too long,
// no permission, an append-only file), 0 where the path reaches the kept file, something other
// than a regular file, or a symbolic link to nothing (no file is created through one).
inline int openOutputUnchangedOtherThan(const char* path, const FileIdentity& kept) {
    errno = 0;
    if (!path || !*path) return -1;
    const int fd = velm_interface::openRegularFileForWritingUntruncated(path);
    if (fd < 0) {
        // What stands at the name kept changing (a link to nothing reads as a file that is there
        // and is not): nothing the system refused.
        if (errno == EEXIST) errno = 0;
        return -1;
    }
    errno = 0;
    const FileIdentity reached = identityOf(fd);
    if (!reached.known || reached.sameFileAs(kept)) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

// openOutputUnchangedOtherThan, and the file it reached emptied: the descriptor, or -1 with
// nothing truncated.
inline int openOutputOtherThan(const char* path, const FileIdentity& kept) {
    const int fd = openOutputUnchangedOtherThan(path, kept);
    if (fd < 0) return -1;
    if (::ftruncate(fd, 0) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

} // namespace quillon_api
