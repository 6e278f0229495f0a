/*
 * Turns an encoded frame image, held as a string of bytes, into a libCVD image of depth, grey or
 * colour pixels. EncodedFrameImage::parse reads a header of five little-endian words, the bytes
 * after the header become a Payload, and a switch on the codec number picks the decoder. A header
 * that does not parse, or a size outside the limits for a codec that depends on it, gives an empty
 * image, while an unsupported codec and several kinds of damaged payload raise an input error. The
 * same codec number can mean different things for depth, grey and colour.
 */
#include "qbase/FrameImages.h"

#include "qbase/Assert.h"
#include "qbase/ByteOrder.h"
#include "qbase/ChunkedImage.h"
#include "qbase/DepthFrameCodec.h"
#include "qbase/ImageFilters.h"
#include "qbase/Limits.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/NibbleCode.h"
#include "qbase/PnmHeader.h"
#include "qbase/Png.h"
#include "qbase/RgbPredictiveCodec.h"

#include <cvd/exceptions.h>
#include <cvd/image_io.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <istream>
#include <type_traits>
#include <vector>

using Rgb = CVD::Rgb<unsigned char>;
using Rgba = CVD::Rgba<unsigned char>;

namespace {
// Makes no bounds check, so the caller must know that the four bytes at off exist; parse tests for
// 20 bytes before its first call.
std::uint32_t word(const std::string& s, std::size_t off) {
    return qbase::loadLe32(reinterpret_cast<const unsigned char*>(s.data()) + off);
}

// Borrows the bytes of the blob it was made from, so that string must stay alive and unchanged
// while a Payload is in use.
struct Payload {
    const unsigned char* data;
    std::size_t size;
    // LZ4 takes sizes as int, so a longer payload is cut at INT_MAX instead of turning negative in
    // the cast.
    int lz4Size() const { return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }
};

// Needs a header that parse accepted: headerLength is then at most blob.size(), and the
// subtraction cannot wrap. Equal values give an empty payload.
Payload payloadOf(const std::string& blob, const EncodedFrameImage& h) {
    return {reinterpret_cast<const unsigned char*>(blob.data()) + h.headerLength,
            blob.size() - static_cast<std::size_t>(h.headerLength)};
}

// The zeros matter to decoders that can stop early: pixels they do not reach read as 0 instead of
// whatever was in memory.
template <class T>
CVD::Image<T> zeroFilled(const EncodedFrameImage& h) {
    CVD::Image<T> img(CVD::ImageRef(h.width, h.height));
    std::memset(static_cast<void*>(img.data()), 0, sizeof(T) * static_cast<std::size_t>(h.width) * h.height);
    return img;
}

bool oneOf(std::int32_t codec, std::initializer_list<std::int32_t> codecs) {
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

std::size_t pixelCount(const EncodedFrameImage& h) { return static_cast<std::size_t>(h.width) * h.height; }

// An image file: a PNG goes through libspng; other files through libCVD's PNM reader once
// their header, their samples against the section's bytes and the maximum have been checked
// (bitmaps are not accepted: libCVD's reader does not unpack their bits into the image it hands
// out). Other kinds are not accepted. Every refusal is this library's own exception, never the
// reader's.
template <class T>
CVD::Image<T> loadImageFile(const Payload& p) {
    CVD::Image<T> img;
    // 137 (0x89) opens the PNG signature, while PNM files begin with the letter P, so one byte
    // tells the two apart. An empty payload goes on to the PNM header check.
    if (p.size > 0 && p.data[0] == 137) {
        MemInStreamBuffer buf(reinterpret_cast<const char*>(p.data), p.size);
        std::istream in(&buf);
        std::string png;
        // A PNG that does not decode leaves the loader's image empty.
        if (readPngFromStream(in, png) != 0 || !decodePngImage(png.data(), png.size(), img)) return CVD::Image<T>();
        return img;
    }
    qbase::PnmHeader h;
    // The order counts, because the second and third test use the header that the first one fills
    // in. The last argument is true for the 8-bit pixel types and false for 16-bit depth.
    HV_CHECK_INPUT(qbase::parsePnmHeader(p.data, p.size, h) && qbase::pnmSamplesInFile(h, p.data, p.size) &&
                       qbase::pnmMaximumReadable(h, !std::is_same<T, unsigned short>::value),
                   "image file kind or size not accepted");
    MemInStreamBuffer buf(reinterpret_cast<const char*>(p.data), p.size);
    std::istream in(&buf);
    try {
        CVD::img_load<T, CVD::PNM::Reader>(img, in);
    } catch (const CVD::Exceptions::All&) {
        HV_CHECK_INPUT(false, "image file malformed");
    }
    HV_CHECK_INPUT(qbase::pnmSamplesRead(h, in), "image file samples missing");
    return img;
}

template <class T>
CVD::Image<T> readContainer(const Payload& p, unsigned level) {
    CVD::Image<T> img;
    MemInStreamBuffer buf(reinterpret_cast<const char*>(p.data), p.size);
    std::istream in(&buf);
    // The level is handed on as a signed number; 0x80000000 and above would become negative in the
    // cast.
    HV_CHECK_INPUT(level <= static_cast<unsigned>(INT32_MAX), "container level out of range");
    readChunkedImage(in, img, static_cast<std::int32_t>(level));
    return img;
}

// Unpacks into a buffer of capacity bytes and shrinks it to what was produced, so the next decoder
// sees no padding. The capacity is a hard bound: a block that unpacks to more gives a negative
// result and is refused like a damaged one.
std::vector<unsigned char> lz4Scratch(const Payload& p, std::size_t capacity) {
    std::vector<unsigned char> scratch(capacity);
    const int cap = capacity > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(p.data), reinterpret_cast<char*>(scratch.data()),
                                      p.lz4Size(), cap);
    HV_CHECK_INPUT(r >= 0, "frame image LZ4 block damaged");
    scratch.resize(static_cast<std::size_t>(r));
    return scratch;
}

// Same contract as lz4Scratch, for zstd. ZSTD_decompress returns the byte count or an error code
// in the same size_t, so the error test must come before the resize.
std::vector<unsigned char> zstdScratch(const Payload& p, std::size_t capacity) {
    std::vector<unsigned char> scratch(capacity, 0);
    const std::size_t r = ZSTD_decompress(scratch.data(), scratch.size(), p.data, p.size);
    HV_CHECK_INPUT(!ZSTD_isError(r), "frame image zstd stream damaged");
    scratch.resize(r);
    return scratch;
}

// The stream carries its own width and height. Their product is compared with the image's pixel
// count before any pixel is written: a 640 x 480 image has room for 307200 pixels, so a stream
// declaring 1000 x 400 is refused.
void rgbpInto(const unsigned char* stream, std::size_t len, CVD::Image<Rgb>& img) {
    RgbPredictiveCodec::Context ctx;
    HV_CHECK_INPUT(RgbPredictiveCodec::readHeader(stream, len, ctx), "colour stream shorter than its header");
    const std::uint64_t capacity = static_cast<std::uint64_t>(img.size().x) * img.size().y;
    HV_CHECK_INPUT(static_cast<std::uint64_t>(ctx.width) * ctx.height <= capacity,
                   "colour stream larger than its frame image");
    RgbPredictiveCodec::decodeInto(stream, len, reinterpret_cast<unsigned char*>(img.data()), capacity);
}

} // namespace

// The fields of h may be overwritten even when the result is false, so they count only after true.
// Accepted sizes are positive, which makes pixelCount at least 1.
bool EncodedFrameImage::parse(const std::string& blob, EncodedFrameImage& h) {
    if (blob.size() < 20) return false;
    h.headerLength = static_cast<std::int32_t>(word(blob, 0));
    h.format = word(blob, 4);
    h.codec = static_cast<std::int32_t>(word(blob, 8));
    h.width = static_cast<std::int32_t>(word(blob, 12));
    h.height = static_cast<std::int32_t>(word(blob, 16));
    // format is unsigned, so a value with the top bit set fails the upper bound too; the other
    // fields are signed and are tested against negative values themselves.
    if (h.headerLength <= 0 || h.width <= 0 || h.height <= 0 || h.format > 5 || h.codec < 0) return false;
    return static_cast<std::size_t>(h.headerLength) <= blob.size();
}

bool EncodedFrameImage::sizeAcceptable() const { return qbase::imageSizeAcceptable(width, height); }

// Codecs 6 and 7 work in two stages: a general unpacker fills a scratch buffer, then the nibble
// decoder writes the pixels. The level matters to codec 9 alone.
CVD::Image<unsigned short> decodeDepthFrameImage(const std::string& blob, unsigned level) {
    EncodedFrameImage h;
    if (!EncodedFrameImage::parse(blob, h)) return {};
    // Image files and the container carry their own size; every other codec decodes
    // into an image of the header's size, which must be within the image limits.
    if (oneOf(h.codec, {0, 3, 4, 5, 6, 7, 8}) && !h.sizeAcceptable()) return {};
    const Payload p = payloadOf(blob, h);
    const std::size_t n = pixelCount(h);
    switch (h.codec) {
    case 0: {
        auto img = zeroFilled<unsigned short>(h);
        // Takes the shorter of payload and image. At 640 x 480 at most 614400 bytes are copied; a
        // longer payload is cut there, and a shorter one leaves zeros at the end.
        std::memcpy(img.data(), p.data, std::min(p.size, 2 * n));
        return img;
    }
    case 2: return loadImageFile<unsigned short>(p);
    case 3: {
        auto img = zeroFilled<unsigned short>(h);
        uLongf cap = static_cast<uLongf>(2 * n);
        // The result code is not looked at, so a stream that breaks off keeps the pixels unpacked
        // so far, followed by zeros. The size is capped because uLong has 32 bits on some
        // platforms.
        uncompress(reinterpret_cast<Bytef*>(img.data()), &cap, p.data, static_cast<uLong>(std::min<std::size_t>(p.size, UINT32_MAX)));
        return img;
    }
    case 4: {
        auto img = zeroFilled<unsigned short>(h);
        decodeNibbleRunLength16(p.data, p.size, img.data(), static_cast<std::uint32_t>(n));
        return img;
    }
    case 5: {
        auto img = zeroFilled<unsigned short>(h);
        // Unpacks straight into the pixels, with 2 * n as the bound on what LZ4 may write. Unlike
        // codec 6, a damaged block raises no error here.
        LZ4_decompress_safe(reinterpret_cast<const char*>(p.data), reinterpret_cast<char*>(img.data()), p.lz4Size(),
                            static_cast<int>(2 * n));
        return img;
    }
    case 6: {
        // 4 * n is twice the size of the finished depth image; nibble data that needs more room is
        // refused by the unpacker.
        const auto scratch = lz4Scratch(p, 4 * n);
        auto img = zeroFilled<unsigned short>(h);
        decodeNibbleRunLength16(scratch.data(), scratch.size(), img.data(), static_cast<std::uint32_t>(n));
        return img;
    }
    case 7: {
        const auto scratch = zstdScratch(p, 4 * n);
        auto img = zeroFilled<unsigned short>(h);
        decodeNibbleRunLength16(scratch.data(), scratch.size(), img.data(), static_cast<std::uint32_t>(n));
        return img;
    }
    case 8: {
        DepthFrameCodec codec;
        int w = 0, hh = 0;
        std::vector<std::uint16_t> px;
        const int r = codec.decode(std::vector<std::uint8_t>(p.data, p.data + p.size), w, hh, px);
        HV_CHECK_INPUT(r == DepthFrameCodec::kSuccess, "depth frame codec failed");
        // Must come before the copy below, which takes its 2 * n bytes from the header's size and
        // not from the size the codec reports.
        HV_CHECK_INPUT(w == h.width && hh == h.height, "depth frame size differs from its frame image");
        auto img = zeroFilled<unsigned short>(h);
        std::memcpy(img.data(), px.data(), 2 * n);
        return img;
    }
    case 9: return readContainer<unsigned short>(p, level);
    default: HV_CHECK_INPUT(false, "depth frame image codec not supported");
    }
    return {};
}

// The numbering departs from depth after 5: here 6 is zstd straight into the pixels, and 7 is LZ4
// over nibble data, which depth has as codec 6.
CVD::Image<unsigned char> decodeGreyFrameImage(const std::string& blob, unsigned level) {
    EncodedFrameImage h;
    if (!EncodedFrameImage::parse(blob, h)) return {};
    HV_CHECK_INPUT(h.codec != 1, "grey frame image codec not supported");
    if (oneOf(h.codec, {0, 3, 4, 5, 6, 7}) && !h.sizeAcceptable()) return {};
    const Payload p = payloadOf(blob, h);
    const std::size_t n = pixelCount(h);
    switch (h.codec) {
    case 0: {
        auto img = zeroFilled<unsigned char>(h);
        std::memcpy(img.data(), p.data, std::min(p.size, n));
        return img;
    }
    case 2: return loadImageFile<unsigned char>(p);
    case 3: {
        auto img = zeroFilled<unsigned char>(h);
        uLongf cap = static_cast<uLongf>(n);
        uncompress(img.data(), &cap, p.data, static_cast<uLong>(std::min<std::size_t>(p.size, UINT32_MAX)));
        return img;
    }
    case 4: {
        auto img = zeroFilled<unsigned char>(h);
        decodeNibbleRunLength8(p.data, p.size, img.data(), static_cast<std::uint32_t>(n), true, 0);
        return img;
    }
    case 5: {
        auto img = zeroFilled<unsigned char>(h);
        LZ4_decompress_safe(reinterpret_cast<const char*>(p.data), reinterpret_cast<char*>(img.data()), p.lz4Size(),
                            static_cast<int>(n));
        return img;
    }
    case 6: {
        auto img = zeroFilled<unsigned char>(h);
        // n is the most that zstd may write. The result is not looked at, so a stream that fails
        // still returns an image and no error.
        ZSTD_decompress(img.data(), n, p.data, p.size);
        return img;
    }
    case 7: {
        const auto scratch = lz4Scratch(p, 2 * n);
        auto img = zeroFilled<unsigned char>(h);
        decodeNibbleRunLength8(scratch.data(), scratch.size(), img.data(), static_cast<std::uint32_t>(n), true, 0);
        return img;
    }
    case 9: return readContainer<unsigned char>(p, level);
    default: HV_CHECK_INPUT(false, "grey frame image codec not supported");
    }
    return {};
}

// Colour has its own numbering: 2 is the predictive stream, 3 an image file and 4 zlib, while 7
// and 8 wrap the predictive stream in LZ4 and zstd. This is why the size check below lists 2 and
// leaves out 3.
CVD::Image<Rgb> decodeColourFrameImage(const std::string& blob, unsigned level) {
    EncodedFrameImage h;
    if (!EncodedFrameImage::parse(blob, h)) return {};
    if (oneOf(h.codec, {0, 2, 4, 7, 8}) && !h.sizeAcceptable()) return {};
    const Payload p = payloadOf(blob, h);
    const std::size_t n = pixelCount(h);
    switch (h.codec) {
    case 0: {
        auto img = zeroFilled<Rgb>(h);
        std::memcpy(static_cast<void*>(img.data()), p.data, std::min(p.size, 3 * n));
        return img;
    }
    case 2: {
        auto img = zeroFilled<Rgb>(h);
        rgbpInto(p.data, p.size, img);
        return img;
    }
    case 3: return loadImageFile<Rgb>(p);
    case 4: {
        auto img = zeroFilled<Rgb>(h);
        uLongf cap = static_cast<uLongf>(3 * n);
        uncompress(reinterpret_cast<Bytef*>(img.data()), &cap, p.data, static_cast<uLong>(std::min<std::size_t>(p.size, UINT32_MAX)));
        return img;
    }
    case 7: {
        // Leaves room for 5 bytes a pixel against 3 in the finished image, so a predictive stream
        // may be larger than the raw pixels before it is refused.
        const auto scratch = lz4Scratch(p, 5 * n);
        auto img = zeroFilled<Rgb>(h);
        rgbpInto(scratch.data(), scratch.size(), img);
        return img;
    }
    case 8: {
        const auto scratch = zstdScratch(p, 5 * n);
        auto img = zeroFilled<Rgb>(h);
        rgbpInto(scratch.data(), scratch.size(), img);
        return img;
    }
    case 9: return readContainer<Rgb>(p, level);
    default: HV_CHECK_INPUT(false, "colour frame image codec not supported");
    }
    return {};
}

// Decodes to Rgb first and then adds alpha: pixels equal to kInvalidColourMarker become
// transparent, the others opaque. One band and no pool keep the conversion on the calling thread.
CVD::Image<Rgba> decodeColourFrameImageRgba(const std::string& blob, unsigned level) {
    CVD::Image<Rgb> rgb = decodeColourFrameImage(blob, level);
    if (!rgb.data() || rgb.size().x <= 0 || rgb.size().y <= 0) return {};
    CVD::Image<Rgba> out(rgb.size());
    convertRgbToRgba(rgb, kInvalidColourMarker, out, 1, nullptr);
    return out;
}
