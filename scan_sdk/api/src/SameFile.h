// File identities, and the opening of the outputs the facade writes beside the scene it reads.
#pragma once

#include "velm/PathKind.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Opens the output a caller names, emptied, unless it is the file `kept`: a blocking descriptor
// (close-on-exec) on a regular file, or -1 with nothing truncated. The path is opened once, and
// which file it reached is read from that descriptor before anything is cut: a path checked
// first and opened again could name the kept file by the second open (a folder on the way
// swapped for a symbolic link, the file renamed), however it is spelt.
inline int openOutputOtherThan(const char* path, const FileIdentity& kept) {
    if (!path || !*path) return -1;
    const int fd = velm_interface::openRegularFileForWritingUntruncated(path);
    if (fd < 0) return -1;
    const FileIdentity reached = identityOf(fd);
    if (!reached.known || reached.sameFileAs(kept) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace quillon_api
