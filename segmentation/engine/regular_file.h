// Opening and reading files that must be regular files: model files, their sidecar manifests
// and the external data beside them. Any of these paths may name a FIFO, whose open waits for
// a writer for ever, or a device, which reads without end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace ravel {

// Opens `path` for reading only when it names a regular file. The open never blocks and the
// kind is told from the opened descriptor, so whatever is put in the path's place after an
// earlier look is never waited for nor read. Returns the descriptor (close-on-exec) or -1;
// `notRegular`, when given, tells a path that opened but names a directory, FIFO or device
// from one that could not be opened at all.
inline int openRegularFile(const std::string& path, bool* notRegular = nullptr) {
    if (notRegular) *notRegular = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (notRegular) *notRegular = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the regular file open on `fd` whole into `bytes` (a std::vector<char> or QByteArray)
// and closes the descriptor. False when a read fails or the file ends before the size it had
// when the read began; also when it holds more than `limit` bytes, with *tooLarge set and
// nothing allocated.
template <class Bytes>
bool readWholeFile(int fd, Bytes& bytes, uint64_t limit, bool* tooLarge = nullptr) {
    if (tooLarge) *tooLarge = false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0;
    if (ok && static_cast<uint64_t>(st.st_size) > limit) {
        if (tooLarge) *tooLarge = true;
        ok = false;
    }
    if (ok) {
        const size_t size = static_cast<size_t>(st.st_size);
        bytes.resize(static_cast<decltype(bytes.size())>(size));
        size_t done = 0;
        while (ok && done < size) {
            const ssize_t got = ::read(fd, bytes.data() + done, size - done);
            if (got > 0)
                done += static_cast<size_t>(got);
            else if (got < 0 && errno == EINTR)
                continue;
            else
                ok = false;  // an error, or the end before `size` bytes
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace ravel
