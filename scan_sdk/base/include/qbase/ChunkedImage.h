// Reader of the chunked image container: one image stored as a short pyramid of
// resolution levels, independent or progressive.
#pragma once

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <cstdint>
#include <istream>

// Width and height describe level 0; each further level halves them by a right shift, so 24 by 16
// becomes 12 by 8 at level 1.
struct ChunkedContainerHeader {
    std::uint32_t headerLength = 0; // H
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t topLevel = 0;
    std::uint32_t unused[4] = {0, 0, 0, 0};
    std::uint32_t channels = 0;
    std::uint32_t pixelSize = 0;
    std::uint32_t layout = 0;
};

// H + 4 when the tag matched, else 0.
std::uint32_t readContainerHeader(std::istream& in, ChunkedContainerHeader& h);

// Reading can continue from an image already decoded at a coarser level: resume then holds that
// image and resumeLevel its level, a larger number than level. The defaults, null and -1, read
// without one.
std::uint32_t readChunkedImage(std::istream& in, CVD::Image<unsigned char>& out, std::int32_t level,
                               const CVD::BasicImage<unsigned char>* resume = nullptr, std::int32_t resumeLevel = -1,
                               std::uint32_t resumeValue = 0);
std::uint32_t readChunkedImage(std::istream& in, CVD::Image<unsigned short>& out, std::int32_t level,
                               const CVD::BasicImage<unsigned short>* resume = nullptr, std::int32_t resumeLevel = -1,
                               std::uint32_t resumeValue = 0);
std::uint32_t readChunkedImage(std::istream& in, CVD::Image<CVD::Rgb<unsigned char>>& out, std::int32_t level,
                               const CVD::BasicImage<CVD::Rgb<unsigned char>>* resume = nullptr,
                               std::int32_t resumeLevel = -1, std::uint32_t resumeValue = 0);

// The destination's size, set by the caller, decides how much is written. Clamping to the last
// source row and column covers odd sizes: a source 2 wide fills a destination 5 wide from columns
// 0, 0, 1, 1, 1. The source must not be empty unless the destination is, since the clamp would
// give index -1, and the two must not share pixels, because writes would overtake later reads.
template <class T>
void upsampleNearest2x(const CVD::BasicImage<T>& source, CVD::BasicImage<T>& destination) {
    const int sw = source.size().x, sh = source.size().y;
    for (int y = 0; y < destination.size().y; ++y) {
        const T* src = source[std::min(sh - 1, y / 2)];
        T* dst = destination[y];
        for (int x = 0; x < destination.size().x; ++x) dst[x] = src[std::min(sw - 1, x / 2)];
    }
}
