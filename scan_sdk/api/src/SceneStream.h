// The facade's stream on the open scene file.
#pragma once

#include "SameFile.h"

#include "velm/PathKind.h"

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <istream>
#include <memory>
#include <string>

namespace quillon_api {

// A binary read stream over the descriptor the facade opened, with the identity of that file
// taken from the descriptor when it is opened: the export compares its output with the file
// the frames are actually read from, not with whatever the scene's path names later.
class SceneStream : public std::istream {
public:
    SceneStream() : std::istream(nullptr) {}
    SceneStream(const SceneStream&) = delete;
    SceneStream& operator=(const SceneStream&) = delete;

    // Opens an existing regular file; false, with nothing open, for anything else (a FIFO put
    // in the path's place is neither waited for nor read) or a failed open.
    bool open(const std::string& path) {
        close();
        const int fd = velm_interface::openRegularFileForReading(path);
        if (fd < 0) return false;
        auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios_base::in | std::ios_base::binary);
        if (!buffer->is_open()) {
            ::close(fd);
            return false;
        }
        identity_ = identityOf(fd);
        buffer_ = std::move(buffer);
        rdbuf(buffer_.get());
        return true;
    }
    bool is_open() const { return buffer_ != nullptr; }
    // Closes the file (the buffer owns the descriptor); reads fail until the next open.
    void close() {
        if (!buffer_) return;
        rdbuf(nullptr);
        buffer_.reset();
        identity_ = FileIdentity();
    }
    const FileIdentity& identity() const { return identity_; }

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
    FileIdentity identity_;
};

} // namespace quillon_api
