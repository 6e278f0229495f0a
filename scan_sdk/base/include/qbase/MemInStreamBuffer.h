// Read-only stream buffer over a memory block, with random access.
#pragma once

#include <cstdint>
#include <streambuf>

struct MemInStreamBuffer : public std::basic_streambuf<char> {
    MemInStreamBuffer(const char* data, std::uint64_t length);
    ~MemInStreamBuffer() override = default;

protected:
    // Seeks outside [0, length] fail (pos_type(-1)) and leave the position unchanged.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    std::basic_streambuf<char>* setbuf(char* data, std::streamsize length) override;

private:
    char* begin_;
    std::uint64_t length_;
};
