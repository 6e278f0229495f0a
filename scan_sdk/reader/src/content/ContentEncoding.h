// Encodings shared by the annotation, field, measurement and control blocks, and the block-end
// bookkeeping of their optional parts.
#pragma once

#include "velm/ValueReaders.h"

#include <TooN/TooN.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace velm_interface::content {

// n bytes into out, never more than the stream holds. Short lengths are read directly (their
// buffer is small whatever the file says); longer ones ask the stream how much it holds first.
inline constexpr std::uint64_t kDirectReadLimit = 65536;
template <class Buffer>
void readBytes(std::istream& in, Buffer& out, std::uint64_t n) {
    if (n > kDirectReadLimit) {
        readBoundedBytes(in, out, n);
        return;
    }
    out.resize(static_cast<std::size_t>(n));
    if (n == 0)
        return;
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(in.gcount()));
}

// Text: an i32 byte count and the bytes. A negative count cannot be a length: the stream is
// failed as for a short read. The bytes are bounded by what the stream holds.
inline void readText(std::istream& in, std::string& out) {
    const std::int32_t n = readI32(in);
    if (!in.good())
        return;
    if (n < 0) {
        in.setstate(std::ios_base::failbit);
        return;
    }
    readBytes(in, out, static_cast<std::uint64_t>(n));
}

inline std::string readText(std::istream& in) {
    std::string s;
    readText(in, s);
    return s;
}

// Wide text, returned as UTF-8 (empty for a count of 0 or less).
inline std::string readWideTextUtf8(std::istream& in) {
    std::u16string w;
    readWideText(in, w);
    return utf16ToUtf8(w);
}

inline TooN::Vector<3, float> readPoint(std::istream& in) {
    const float x = readF32(in);
    const float y = readF32(in);
    const float z = readF32(in);
    return TooN::makeVector(x, y, z);
}

inline TooN::Vector<3, double> readVector3d(std::istream& in) {
    const double x = readF64(in);
    const double y = readF64(in);
    const double z = readF64(in);
    return TooN::makeVector(x, y, z);
}

// End of a block body and the questions its readers ask about it.
struct BlockEnd {
    std::uint64_t end;

    BlockEnd(std::istream& in, std::uint32_t size) : end(position(in) + size) {}
    // An optional part is read only from a good stream before the end.
    bool bytesRemain(std::istream& in) const { return in.good() && position(in) < end; }
    // Only a good stream can tell its position; a failed one is not past the end.
    bool beyond(std::istream& in) const { return in.good() && position(in) > end; }
    bool at(std::istream& in) const { return in.good() && position(in) == end; }
    // The bytes from here to the end (none from a failed stream).
    void readRemaining(std::istream& in, std::vector<std::uint8_t>& out) const {
        if (bytesRemain(in))
            readBytes(in, out, end - position(in));
    }
    void seekToEnd(std::istream& in) const {
        if (bytesRemain(in))
            skipBytes(in, end - position(in));
    }
};

} // namespace velm_interface::content
