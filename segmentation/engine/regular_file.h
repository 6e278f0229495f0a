// Opening and reading files that must be regular files: model files, their sidecar manifests
// and the external data beside them. Any of these paths may name a FIFO, whose open waits for
// a writer for ever, or a device, which reads without end.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace ravel {

namespace detail {
// How every file here is opened: for reading, close-on-exec, never waiting on a FIFO and never
// becoming the controlling terminal.
inline constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Keeps `fd` when it is open on a regular file; closes it and gives -1 otherwise, with *error
// (when given) 0 for a file of another kind or the errno of a failed fstat. A -1 `fd` is given
// back as it is, *error untouched.
inline int keepRegular(int fd, int* error = nullptr) {
    if (fd < 0) return fd;
    struct stat st {};
    int why = 0;
    if (::fstat(fd, &st) != 0)
        why = errno;
    else if (S_ISREG(st.st_mode))
        return fd;
    ::close(fd);
    if (error) *error = why;
    return -1;
}
}  // namespace detail

// Opens `path` for reading only when it names a regular file. The open never blocks and the
// kind is told from the opened descriptor, so whatever is put in the path's place after an
// earlier look is never waited for nor read. Returns the descriptor (close-on-exec) or -1;
// `notRegular`, when given, tells a path that opened but names a directory, FIFO or device
// from one that could not be opened at all.
// A relative path is looked up in the folder open on `folder` (as openat does: the folder stays
// the one that was opened, whatever its name comes to lead to later), or in the working
// directory when `folder` is AT_FDCWD.
inline int openRegularFileAt(int folder, const std::string& path, bool* notRegular = nullptr) {
    const int fd = ::openat(folder, path.c_str(), detail::kReadFlags);
    const int kept = detail::keepRegular(fd);
    if (notRegular) *notRegular = fd >= 0 && kept < 0;
    return kept;
}

// openRegularFileAt from the working directory.
inline int openRegularFile(const std::string& path, bool* notRegular = nullptr) {
    return openRegularFileAt(AT_FDCWD, path, notRegular);
}

// The folder of a model path and the model's name in it, as the engine reads a model and the
// files beside it: "dir/m.onnx" gives "dir" and "m.onnx", a bare "m.onnx" gives "." (the working
// directory) and "m.onnx". False for a path that names no file in a folder: an empty one, one that
// ends in '/', or one whose last component is "." or "..".
inline bool splitModelPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string::npos)
        folder = ".";
    else if (slash == 0)
        folder = "/";
    else
        folder = path.substr(0, slash);
    return true;
}

// Opens the folder of the model at `path` (splitModelPath) to read the model and the files beside
// it through that one descriptor (close-on-exec, O_PATH): -1 when the path names no file in a
// folder or the folder cannot be opened.
inline int openModelFolder(const std::string& path) {
    std::string folder, name;
    if (!splitModelPath(path, folder, name)) return -1;
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// openRegularFileBeneath where the kernel cannot resolve beneath a folder: the path is walked
// one component at a time from `folder` and no symbolic link is followed, not even one that
// would stay inside. '..' and a path that names the folder itself are refused. On -1, *error
// (when given) is the errno of the call that failed, or 0 when the path names no regular file
// inside the folder for any other reason (its shape, or a file of another kind).
inline int openRegularFileBeneathByComponents(int folder, const std::string& relative, int* error = nullptr) {
    if (relative.empty() || relative.front() == '/' || relative.back() == '/') {
        if (error) *error = 0;
        return -1;
    }
    int why = 0;
    int current = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (current < 0) why = errno;
    for (size_t start = 0; current >= 0;) {
        size_t slash = relative.find('/', start);
        const bool last = slash == std::string::npos;
        if (last) slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part == "..") break;
        if (part.empty() || part == ".") {
            if (last) break;  // "." or "sub/." names a folder
            continue;
        }
        const int flags = last ? detail::kReadFlags | O_NOFOLLOW
                               : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat(current, part.c_str(), flags);
        if (next < 0) why = errno;
        ::close(current);
        if (last) {
            if (next < 0) break;
            return detail::keepRegular(next, error);
        }
        current = next;
    }
    if (current >= 0) ::close(current);
    if (error) *error = why;
    return -1;
}

namespace detail {
// openat2 of `relative` beneath the folder open on `folder`, with the read flags: the descriptor,
// or -1 with errno set. EAGAIN (a rename in the folder raced the lookup) gets a few tries.
inline int openBeneathByKernel(int folder, const char* relative) {
    open_how how{};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder, relative, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) return static_cast<int>(fd);
    }
    return -1;
}

// The errors of a kernel without openat2 (before 5.6) or of a sandbox that forbids it.
inline bool kernelRefusesOpenat2(int error) { return error == ENOSYS || error == EPERM; }
}  // namespace detail

// Opens `relative` for reading when it names a regular file beneath the folder open on
// `folder`. The kernel resolves the path (openat2 with RESOLVE_BENEATH): '..' that would leave
// the folder, absolute paths and symbolic links that lead out of it (absolute ones included) are
// refused before anything outside is touched, so a FIFO or device out there is never opened.
// Links that stay inside are followed. Without openat2 (kernels before 5.6, or a sandbox that
// forbids it) the walk by components serves, and then no link is followed. As openRegularFile,
// the open never blocks and the kind is told from the descriptor; -1 on any refusal, with
// *error (when given) the errno of the open that failed (ENOENT, EXDEV and ELOOP among them for a
// path that leads nowhere or out of the folder; EMFILE, EACCES for a file that is there), or 0 for
// a path that opened on something other than a regular file or that the walk refuses by shape.
inline int openRegularFileBeneath(int folder, const std::string& relative, int* error = nullptr) {
    const int fd = detail::openBeneathByKernel(folder, relative.c_str());
    if (fd >= 0) return detail::keepRegular(fd, error);
    if (detail::kernelRefusesOpenat2(errno)) return openRegularFileBeneathByComponents(folder, relative, error);
    if (error) *error = errno;
    return -1;
}

// Whether openRegularFileBeneath has the kernel resolve paths on this system, and so follows the
// links that stay inside the folder; false where it walks by components and follows none.
inline bool kernelResolvesBeneath() {
    const int fd = detail::openBeneathByKernel(AT_FDCWD, ".");
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return !detail::kernelRefusesOpenat2(errno);
}

// Reads up to `size` bytes from `fd` into `data`, from where the descriptor stands, however many
// reads that takes: the count read, short when the file ends first (*error 0) or a read fails
// (*error its errno).
inline size_t readUpTo(int fd, char* data, size_t size, int* error) {
    *error = 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            *error = errno;
            break;
        }
    }
    return done;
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
        int error = 0;
        ok = readUpTo(fd, bytes.data(), size, &error) == size;  // not on an error or an early end
    }
    ::close(fd);
    return ok;
}

}  // namespace ravel
