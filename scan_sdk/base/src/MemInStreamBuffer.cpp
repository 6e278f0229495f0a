/*
 * Presents a caller's memory block as a readable, seekable stream buffer without copying it, so
 * the block must outlive the buffer.
 */
#include "qbase/MemInStreamBuffer.h"

// The cast is needed because setg() takes non-const pointers.
MemInStreamBuffer::MemInStreamBuffer(const char* data, std::uint64_t length)
    : begin_(const_cast<char*>(data)), length_(length) {
    setg(begin_, begin_, begin_ + length_);
}

// Any position from 0 to the length itself is valid. With length 100, -10 from the end gives 90,
// while +1 from the end returns -1 and leaves the position unchanged. A request without the `in`
// flag moves nothing and reports the current position.
MemInStreamBuffer::pos_type MemInStreamBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode which) {
    const std::int64_t current = gptr() - eback();
    if (!(which & std::ios_base::in)) return pos_type(current);
    std::int64_t base;
    if (dir == std::ios_base::beg)
        base = 0;
    else if (dir == std::ios_base::cur)
        base = current;
    else if (dir == std::ios_base::end)
        base = static_cast<std::int64_t>(length_);
    else
        return pos_type(current);
    // Offsets are bounded by the block, so the sum cannot overflow for sane offsets;
    // reject anything that would not land inside [0, length].
    if ((off > 0 && off > static_cast<std::int64_t>(length_) - base) || (off < 0 && off < -base))
        return pos_type(off_type(-1));
    const std::int64_t target = base + off;
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

MemInStreamBuffer::pos_type MemInStreamBuffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

// Switches to another block and restarts reading at its beginning; a negative length counts as
// empty.
std::basic_streambuf<char>* MemInStreamBuffer::setbuf(char* data, std::streamsize length) {
    begin_ = data;
    length_ = length < 0 ? 0 : static_cast<std::uint64_t>(length);
    setg(begin_, begin_, begin_ + length_);
    return this;
}
