// Nibble run-length code for sparse 8/16-bit images, and the chunk images of the
// chunked container.
#pragma once

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <cstddef>
#include <cstdint>

// Decoders bounded by their source: a stream that ends early stops decoding (the
// rest of the destination is left as it was); runs past n values are cut at n.
bool decodeNibbleRunLength8(const unsigned char* source, std::size_t sourceLength, unsigned char* destination,
                            std::uint32_t n, bool delta, std::uint32_t base);
bool decodeNibbleRunLength16(const unsigned char* source, std::size_t sourceLength, unsigned short* destination,
                             std::uint32_t n, bool delta, std::uint32_t base);
// Running-sum form used by the frame decoders.
void decodeNibbleRunLength16(const unsigned char* source, std::size_t sourceLength, unsigned short* destination,
                             std::uint32_t n);

struct ChunkImageHeader {
    std::int32_t headerLength = 0;
    std::uint32_t codec = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t result = 0;
    std::int32_t numbering = -1;
    std::uint32_t word28 = 0;
    std::uint32_t base = 0;
    std::uint32_t delta = 1;
};

// Parses the header words present in `length` bytes; false when fewer than 24 bytes.
bool readChunkImageHeader(const unsigned char* chunk, std::size_t length, ChunkImageHeader& h);

// Decode the chunk into the destination, which must have exactly the chunk's size
// with contiguous rows. Returns 0 for a rejected header, else the result word.
std::uint32_t decodeChunkImage(const unsigned char* chunk, std::size_t length, CVD::BasicImage<unsigned char>& out);
std::uint32_t decodeChunkImage(const unsigned char* chunk, std::size_t length, CVD::BasicImage<unsigned short>& out);
std::uint32_t decodeChunkImage(const unsigned char* chunk, std::size_t length,
                               CVD::BasicImage<CVD::Rgb<unsigned char>>& out);
