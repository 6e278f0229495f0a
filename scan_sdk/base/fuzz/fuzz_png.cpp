/*
 * Reads one input as a PNG from a stream, then decodes the same bytes from memory into four pixel
 * types and into a view of fixed size.
 */
#include "FuzzCommon.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/Png.h"

#include <istream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemInStreamBuffer buf(reinterpret_cast<const char*>(data), size);
    std::istream in(&buf);
    std::string png;
    readPngFromStream(in, png);
    CVD::Image<unsigned char> g;
    CVD::Image<unsigned short> d;
    CVD::Image<CVD::Rgb<unsigned char>> c;
    CVD::Image<CVD::Rgba<unsigned char>> a;
    decodePngImage(data, size, g);
    decodePngImage(data, size, d);
    decodePngImage(data, size, c);
    decodePngImage(data, size, a);
    // The view borrows these 16 bytes, so backing must outlive it; here the input does not choose
    // the destination's size.
    CVD::Image<unsigned char> backing(CVD::ImageRef(4, 4));
    CVD::BasicImage<unsigned char> view(backing.data(), CVD::ImageRef(4, 4));
    decodePngImageInto(data, size, view);
    return 0;
}
