// What a path names, tested before the library opens it. Only regular files are opened:
// opening a FIFO waits for its other end, possibly for ever, and a device may read without end
// or not seek back.
#pragma once

#include <sys/stat.h>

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

} // namespace velm_interface
