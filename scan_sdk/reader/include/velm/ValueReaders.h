// Little-endian value readers over std::istream and the bounds every length or count
// from a file is checked against before anything is allocated or looped over.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <type_traits>
#include <vector>

namespace velm_interface {

static_assert(std::endian::native == std::endian::little, "scene files are read on little-endian hosts");

// Bytes from the current position to the end of the stream; 0 when the stream is not
// good. The position is kept.
std::uint64_t bytesLeft(std::istream& in);
// True when n more bytes can be read from a good stream.
bool fitsInStream(std::istream& in, std::uint64_t n);
// Current position as an unsigned number; 0 when it cannot be told.
std::uint64_t position(std::istream& in);

// Reads one trivially copyable value. A short read leaves the bytes that were there in
// the (zero-initialised) value and the stream failed.
template <class T>
T readValue(std::istream& in) {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    unsigned char buf[sizeof(T)] = {};
    in.read(reinterpret_cast<char*>(buf), sizeof(T));
    std::memcpy(&v, buf, sizeof(T));
    return v;
}
inline std::uint32_t readU32(std::istream& in) { return readValue<std::uint32_t>(in); }
inline std::int32_t readI32(std::istream& in) { return readValue<std::int32_t>(in); }
inline std::uint64_t readU64(std::istream& in) { return readValue<std::uint64_t>(in); }
inline float readF32(std::istream& in) { return readValue<float>(in); }
inline double readF64(std::istream& in) { return readValue<double>(in); }

// Reads n bytes into out (replacing it). When fewer than n bytes are left, only those are
// read and the stream is failed: the allocation never exceeds the stream.
void readBoundedBytes(std::istream& in, std::string& out, std::uint64_t n);
void readBoundedBytes(std::istream& in, std::vector<std::uint8_t>& out, std::uint64_t n);
// Relative forward seek; past the end of the stream the stream is failed.
void skipBytes(std::istream& in, std::uint64_t n);

// The whole block body as text, zero bytes included.
void readSceneTextBlock(std::istream& in, std::string& out, std::int32_t size);
// A u64 length (or, when that exceeds 100,000,000, the older u32 length) and the bytes.
// Both forms above 100,000,000: HVInternalException, destination unchanged.
void readSizedBytes(std::istream& in, std::vector<std::uint8_t>& out);
// An i32 byte count n and n bytes as n / 2 UTF-16 code units (an odd last byte dropped).
void readWideText(std::istream& in, std::u16string& out);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(const std::u16string& text);
// Sixteen f32, row by row.
void readMatrix4x4Block(std::istream& in, std::array<float, 16>& m);
bool allFinite3(float a, float b, float c);

} // namespace velm_interface
