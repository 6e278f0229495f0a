// Whether two paths name one file, for the outputs the facade writes beside the scene it reads.
#pragma once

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

} // namespace quillon_api
