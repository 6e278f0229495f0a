// Whether two paths name one file, for the outputs the facade writes beside the scene it reads.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace quillon_api {

// True when both paths name one existing file: the same device and inode, however either is
// spelt (relative, with "." or "..", through a symbolic link) and across hard links. A path
// that names nothing yet, or that cannot be looked at, counts as another file.
inline bool namesSameFile(const char* a, const char* b) {
    if (!a || !b || !*a || !*b) return false;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// A file's device and inode, taken from an open descriptor: they stay the file's own while it
// is renamed, linked, or reached through another working folder.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

inline FileIdentity identityOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

// True when the path (symbolic links followed) names the file of that identity now.
inline bool namesFile(const char* path, const FileIdentity& id) {
    struct stat st {};
    return id.known && path && *path && ::stat(path, &st) == 0 && st.st_dev == id.device && st.st_ino == id.inode;
}

} // namespace quillon_api
