/*
 * Cuts a single PNG out of a stream and decodes PNG blocks into images through libspng. The stream
 * reader only walks the chunk structure and copies bytes; pixels are decoded separately from a
 * block in memory. Both decoding paths share openPng, which applies the size limits before any
 * pixel is decoded, and then differ in the destination: an owning image is resized to fit, a view
 * must fit already.
 */
#include "qbase/Png.h"

#include "qbase/Limits.h"

#include <spng.h>

#include <cstring>
#include <memory>

// Returns 0 on success, -1 when the signature is missing, -2 when the stream fails or ends early,
// and -3 when the size is out of range. On any failure out is empty. The stream must be seekable,
// as the PNG is measured first and then read again from its start; on success it is left just
// behind the PNG.
int readPngFromStream(std::istream& in, std::string& out) {
    const std::streampos start = in.tellg();
    out.clear();
    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    char head[8];
    in.read(head, 8);
    if (in.gcount() != 8 || std::memcmp(head, sig, 8) != 0) return -1;
    if (!in.good()) return -2;
    for (;;) {
        // Seeking beyond the end of a file can succeed, so a chunk cut short may only show up
        // here, on the next round.
        if (in.peek() == std::char_traits<char>::eof()) return -2;
        unsigned char lt[8];
        in.read(reinterpret_cast<char*>(lt), 8);
        if (in.gcount() != 8) return -2;
        // PNG lengths are big-endian: bytes 0 0 1 2 give 258.
        const std::uint32_t len = (std::uint32_t(lt[0]) << 24) | (std::uint32_t(lt[1]) << 16) |
                                  (std::uint32_t(lt[2]) << 8) | std::uint32_t(lt[3]);
        if (std::memcmp(lt + 4, "IEND", 4) == 0) break;
        // The length covers only the data, so 4 is added for the CRC: a 13-byte IHDR is passed by
        // moving 17 bytes. The CRC itself is not compared.
        in.seekg(static_cast<std::streamoff>(len) + 4, std::ios_base::cur);
        if (!in.good()) return -2;
    }
    // The IEND CRC must be there in full: a stream that ends inside it is a stream error.
    char crc[4];
    in.read(crc, 4);
    if (in.gcount() != 4) return -2;
    const std::streampos end = in.tellg();
    // A stream that cannot tell its position gives -1, which would make the size below
    // meaningless.
    if (start < 0 || end < 0) return -2;
    const std::streamoff size = end - start;
    if (size <= 0 || size > static_cast<std::streamoff>(kMaxPngBytes)) return -3;
    in.clear();
    in.seekg(start);
    out.resize(static_cast<std::size_t>(size));
    in.read(&out[0], size);
    if (in.gcount() != size) {
        out.clear();
        return -2;
    }
    return 0;
}

namespace {

struct CtxFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// Opens a decoder over the block and reads the header and decoded size in format fmt.
std::unique_ptr<spng_ctx, CtxFree> openPng(const void* data, std::size_t length, int fmt, spng_ihdr& ihdr,
                                           std::size_t& decodedSize, std::int64_t maxPixels) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
    if (!ctx) return nullptr;
    spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide);
    spng_set_chunk_limits(ctx.get(), kMaxPngBytes, kMaxPngBytes);
    // The decoder reads from the caller's block and keeps no copy, so data must stay valid until
    // decoding has finished.
    if (spng_set_png_buffer(ctx.get(), data, length) != 0) return nullptr;
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return nullptr;
    if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > kMaxPngSide || ihdr.height > kMaxPngSide) return nullptr;
    // Widened first, so that the product of two 32-bit sides cannot wrap and slip under the limit.
    if (std::int64_t(ihdr.width) * ihdr.height > maxPixels) return nullptr;
    // The file's own layout is accepted only where it is one 16-bit grey sample per pixel.
    if (fmt == SPNG_FMT_PNG && (ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE || ihdr.bit_depth != 16)) return nullptr;
    if (spng_decoded_image_size(ctx.get(), fmt, &decodedSize) != 0) return nullptr;
    return ctx;
}

template <class T>
bool decodeOwning(const void* data, std::size_t length, CVD::Image<T>& out, int fmt,
                  std::int64_t maxPixels = qbase::kMaxImagePixels) {
    if (!data || length == 0) return false;
    spng_ihdr ihdr;
    std::size_t decodedSize = 0;
    auto ctx = openPng(data, length, fmt, ihdr, decodedSize, maxPixels);
    if (!ctx) return false;
    const CVD::ImageRef size(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height));
    // The decoded layout must be exactly one T per pixel (a 16-bit destination
    // accepts only 16-bit grey files).
    if (decodedSize != static_cast<std::size_t>(size.x) * size.y * sizeof(T)) return false;
    // An image that already has the right size and gapless rows keeps its memory. Up to here a
    // failure leaves out untouched; after this a failed decode leaves it with the new size and
    // partial content.
    if (out.size() != size || out.row_stride() != size.x) out.resize(size);
    // Pixels that a failing decode does not reach are zero, never stale memory.
    std::memset(static_cast<void*>(out.data()), 0, decodedSize);
    return spng_decode_image(ctx.get(), out.data(), decodedSize, fmt, 0) == 0;
}

// Unlike decodeOwning this neither resizes nor clears: a different size or a row gap is refused,
// and after a failed decode the pixels not reached keep their old values.
template <class T>
bool decodeView(const void* data, std::size_t length, CVD::BasicImage<T>& view, int fmt,
                std::int64_t maxPixels = qbase::kMaxImagePixels) {
    if (!data || length == 0 || !view.data()) return false;
    spng_ihdr ihdr;
    std::size_t decodedSize = 0;
    auto ctx = openPng(data, length, fmt, ihdr, decodedSize, maxPixels);
    if (!ctx) return false;
    if (static_cast<int>(ihdr.width) != view.size().x || static_cast<int>(ihdr.height) != view.size().y ||
        view.row_stride() != view.size().x)
        return false;
    // For instance, a 100 x 50 view of 3-byte pixels needs exactly 15000 decoded bytes.
    if (decodedSize != static_cast<std::size_t>(view.size().x) * view.size().y * sizeof(T)) return false;
    return spng_decode_image(ctx.get(), view.data(), decodedSize, fmt, 0) == 0;
}

} // namespace

bool decodePngImage(const void* d, std::size_t n, CVD::Image<unsigned char>& out) {
    return decodeOwning(d, n, out, SPNG_FMT_G8);
}
bool decodePngImage(const void* d, std::size_t n, CVD::Image<unsigned short>& out) {
    // SPNG_FMT_PNG keeps the file's 16-bit samples, in host byte order; openPng turns away other
    // layouts for this format.
    return decodeOwning(d, n, out, SPNG_FMT_PNG);
}
bool decodePngImage(const void* d, std::size_t n, CVD::Image<CVD::Rgb<unsigned char>>& out, std::int64_t maxPixels) {
    return decodeOwning(d, n, out, SPNG_FMT_RGB8, maxPixels);
}
bool decodePngImage(const void* d, std::size_t n, CVD::Image<CVD::Rgba<unsigned char>>& out) {
    return decodeOwning(d, n, out, SPNG_FMT_RGBA8);
}
bool decodePngImageInto(const void* d, std::size_t n, CVD::BasicImage<unsigned char>& v) {
    return decodeView(d, n, v, SPNG_FMT_G8);
}
bool decodePngImageInto(const void* d, std::size_t n, CVD::BasicImage<unsigned short>& v) {
    return decodeView(d, n, v, SPNG_FMT_PNG);
}
bool decodePngImageInto(const void* d, std::size_t n, CVD::BasicImage<CVD::Rgb<unsigned char>>& v,
                        std::int64_t maxPixels) {
    return decodeView(d, n, v, SPNG_FMT_RGB8, maxPixels);
}
