// Test helper: a new file that takes the inode number of a file just removed, as file systems do
// (ext4 gives a new file the lowest free number of its folder's group).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ravel::test {

namespace detail {
// Writes `bytes` to a file made at `path`, which must not exist; its inode number in `inode`.
inline bool writeNewFile(const std::string& path, const std::string& bytes, ino_t& inode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fstat(fd, &st) == 0;
    inode = st.st_ino;
    return ::close(fd) == 0 && written;
}
}  // namespace detail

// Removes the file `removed` and writes `bytes` as the new file `made` (in the same folder), which
// takes the inode number `removed` had: files are made beside it until the file system gives one
// that number (the free numbers below it go first), that one is renamed to `made` and the others
// are removed. False when none took it in `attempts` files (a file system that does not give a
// number again soon, or another process took it first): `made` is then written all the same, under
// another number.
inline bool replaceReusingInode(const std::string& removed, const std::string& made, const std::string& bytes,
                                int attempts = 4096) {
    struct stat st {};
    if (::stat(removed.c_str(), &st) != 0 || ::unlink(removed.c_str()) != 0) return false;
    const std::string folder = made.substr(0, made.rfind('/') + 1);
    std::vector<std::string> fillers;
    bool taken = false;
    for (int i = 0; i < attempts && !taken; ++i) {
        const std::string candidate = folder + ".reuse-" + std::to_string(i);
        ino_t inode = 0;
        if (!detail::writeNewFile(candidate, bytes, inode)) break;
        taken = inode == st.st_ino && ::rename(candidate.c_str(), made.c_str()) == 0;
        if (!taken) fillers.push_back(candidate);
    }
    for (const std::string& filler : fillers) ::unlink(filler.c_str());
    ino_t inode = 0;
    if (!taken) detail::writeNewFile(made, bytes, inode);
    return taken;
}

}  // namespace ravel::test
