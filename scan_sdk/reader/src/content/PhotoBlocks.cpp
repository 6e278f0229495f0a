/*
 * Stores compressed photos in memory and reads the photo and preview blocks of a scene stream.
 * SceneHiResImage keeps a photo and a thumbnail as JPEGBlob copies, whose sides are taken from the
 * image header when the bytes are stored. Pixels are decoded only when decodeRgb is called, into a
 * DecodedPhoto that holds the decoder's buffer. readHiResPhotoBlock counts down the bytes its
 * block has left, while readPreviewImageBlock compares stream positions with the block end and
 * decodes the picture at once.
 */
#include "velm/PhotoBlocks.h"

#include "ContentEncoding.h"
#include "velm/ImageFiles.h"
#include "velm/ReadException.h"
#include "velm/SceneBlocks.h"

#include "qbase/Assert.h"
#include "qbase/Limits.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/PnmHeader.h"
#include "qbase/Png.h"

#include <cvd/image_io.h>
#include <stb/stb_image.h>

#include <cstdlib>
#include <cstring>

namespace velm_interface {

// ---- JPEGBlob ----

JPEGBlob::JPEGBlob(const JPEGBlob& other) { *this = other; }

// The copy constructor runs this on a new blob, so data_ must start out null for clear() to free
// nothing. Copying an empty blob leaves this one empty.
JPEGBlob& JPEGBlob::operator=(const JPEGBlob& other) {
    // Without this test clear() would free the very bytes about to be copied.
    if (this == &other)
        return *this;
    clear();
    if (other.data_) {
        // aligned_alloc wants a size that is a multiple of the alignment, so 17 bytes become (17 +
        // 15) & ~15 = 32. size_ keeps the unpadded count.
        const std::size_t padded = (static_cast<std::size_t>(other.size_) + 15) & ~std::size_t(15);
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(16, padded));
        if (!data_)
            throw std::bad_alloc();
        std::memcpy(data_, other.data_, other.size_);
        size_ = other.size_;
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

JPEGBlob::~JPEGBlob() { clear(); }

// May be repeated: free accepts null, and the pointer is nulled after it. The buffers come from
// aligned_alloc, so free is their proper release.
void JPEGBlob::clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    width_ = height_ = 0;
}

// The old buffer is freed first, so `bytes` must not point into this blob. Null or empty input
// just leaves the blob empty, while bytes without a readable header are refused before anything is
// allocated.
void JPEGBlob::assign(const std::uint8_t* bytes, std::uint32_t count) {
    clear();
    if (count == 0 || !bytes)
        return;
    int w = 0, h = 0, comp = 0;
    // stb_image takes an int length; longer images cannot be described to it.
    const bool known = count <= 0x7FFFFFFFu && stbi_info_from_memory(bytes, static_cast<int>(count), &w, &h, &comp) != 0;
    HV_CHECK_INPUT(known, "photo bytes carry no readable image header");
    const std::size_t padded = (static_cast<std::size_t>(count) + 15) & ~std::size_t(15);
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(16, padded));
    if (!data_)
        throw std::bad_alloc();
    std::memcpy(data_, bytes, count);
    size_ = count;
    width_ = w;
    height_ = h;
}

void JPEGBlob::readFrom(std::istream& in, std::uint32_t count) {
    clear();
    if (count == 0)
        return;
    // A length the stream cannot hold is reported as a short read, before a buffer of that size is
    // requested.
    if (count > bytesLeft(in)) {
        in.setstate(std::ios_base::failbit | std::ios_base::eofbit);
        return;
    }
    const std::size_t padded = (static_cast<std::size_t>(count) + 15) & ~std::size_t(15);
    auto* buffer = static_cast<std::uint8_t*>(std::aligned_alloc(16, padded));
    if (!buffer)
        throw std::bad_alloc();
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
    int w = 0, h = 0, comp = 0;
    const bool complete = in.gcount() == static_cast<std::streamsize>(count);
    const bool known = complete && count <= 0x7FFFFFFFu &&
                       stbi_info_from_memory(buffer, static_cast<int>(count), &w, &h, &comp) != 0;
    // The buffer is a bare pointer until data_ takes it, so it is freed here, ahead of both exits
    // below.
    if (!known)
        std::free(buffer);
    // A short read is left to the stream state, which read() has already set to failed; only
    // complete bytes are judged by their header.
    if (!complete)
        return;
    HV_CHECK_INPUT(known, "photo bytes carry no readable image header");
    data_ = buffer;
    size_ = count;
    width_ = w;
    height_ = h;
}

// On failure the caller's image is left as it was, since decoding goes to a temporary first.
bool JPEGBlob::decodeRgb(CVD::Image<CVD::Rgb<unsigned char>>& image) const {
    DecodedPhoto decoded;
    if (!decodeRgb(decoded))
        return false;
    const CVD::BasicImage<CVD::Rgb<unsigned char>> pixels = decoded.view();
    if (image.size() != pixels.size())
        image.resize(pixels.size());
    // Copying by rows, three bytes a pixel, does not assume that the target's rows lie end to end.
    for (int y = 0; y < pixels.size().y; ++y)
        std::memcpy(static_cast<void*>(image[y]), pixels[y], static_cast<std::size_t>(pixels.size().x) * 3);
    return true;
}

bool JPEGBlob::decodeRgb(DecodedPhoto& out) const { return decodeJpegPhoto(data_, size_, kAnyPhotoSide, out); }

// ---- DecodedPhoto ----

void DecodedPhoto::reset() {
    // The pixels come from stb_image, so they go back through its own release function.
    stbi_image_free(pixels_);
    pixels_ = nullptr;
    width_ = height_ = 0;
}

// The view borrows the pixels and is valid only until reset(), which decodeJpegPhoto also calls on
// its output. The cast relies on Rgb<unsigned char> being three packed bytes.
CVD::BasicImage<CVD::Rgb<unsigned char>> DecodedPhoto::view() const {
    return CVD::BasicImage<CVD::Rgb<unsigned char>>(reinterpret_cast<CVD::Rgb<unsigned char>*>(pixels_),
                                                    CVD::ImageRef(width_, height_));
}

bool decodeJpegPhoto(const std::uint8_t* bytes, std::size_t count, std::int64_t maxSide, DecodedPhoto& out) {
    // Resetting first means that every failure below leaves `out` empty, not holding an earlier
    // picture.
    out.reset();
    // Bytes of another kind (a Radiance picture, say) and JPEGs past the locator's rules are
    // refused with the other malformed files; the decoder reads only the located bytes.
    const int located = decodableJpegBytes(bytes, count);
    if (located == 0) return false;
    // The header is read before the pixels, so a picture with a side over maxSide is refused
    // without being decoded.
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes, located, &w, &h, &comp) || w <= 0 || h <= 0 || w > maxSide || h > maxSide)
        return false;
    // Beyond the sides, the bound is the decoder's: it refuses pixel counts whose bytes
    // overflow its sizes and returns no pixels when their allocation fails.
    unsigned char* pixels = stbi_load_from_memory(bytes, located, &w, &h, &comp, 3);
    if (!pixels)
        return false;
    // From here `out` owns the buffer. The final 3 in the load call asks for three channels
    // whatever the file holds, which view() depends on.
    out.pixels_ = pixels;
    out.width_ = w;
    out.height_ = h;
    return true;
}

// ---- SceneHiResImage ----

SceneHiResImage::SceneHiResImage() = default;

SceneHiResImage::~SceneHiResImage() {
    photo.clear();
    thumbnail.clear();
}

// photoSize repeats the blob's sides and must be refreshed after each change of the photo; null or
// empty bytes make it 0 by 0.
void SceneHiResImage::setPhoto(const std::uint8_t* bytes, std::uint32_t count) {
    photo.assign(bytes, count);
    photoSize[0] = photo.width();
    photoSize[1] = photo.height();
}

void SceneHiResImage::setThumbnail(const std::uint8_t* bytes, std::uint32_t count) {
    thumbnail.assign(bytes, count);
    thumbnailSize[0] = thumbnail.width();
    thumbnailSize[1] = thumbnail.height();
}

// After a short read the blob is empty, so photoSize becomes 0 by 0 and the caller learns of the
// failure from the stream.
void SceneHiResImage::readPhoto(std::istream& in, std::uint32_t count) {
    photo.readFrom(in, count);
    photoSize[0] = photo.width();
    photoSize[1] = photo.height();
}

void SceneHiResImage::readThumbnail(std::istream& in, std::uint32_t count) {
    thumbnail.readFrom(in, count);
    thumbnailSize[0] = thumbnail.width();
    thumbnailSize[1] = thumbnail.height();
}

namespace {

constexpr const char kPhotoOverrun[] = "photo block field runs past the block";

// A u64 length, checked against what the block has left before anything is allocated.
bool readPhotoLength(std::istream& in, std::int64_t& remaining, std::uint32_t& length) {
    const std::uint64_t n = readU64(in);
    if (!in.good())
        return false;
    // Testing for 8 bytes first keeps remaining - 8 from going negative and turning huge in the
    // cast. With 100 bytes remaining, a length of 92 is the largest accepted and leaves 0.
    HV_CHECK_INPUT(remaining >= 8 && n <= static_cast<std::uint64_t>(remaining - 8) && n <= 0xFFFFFFFFu,
                   kPhotoOverrun);
    remaining -= static_cast<std::int64_t>(n) + 8;
    length = static_cast<std::uint32_t>(n);
    return true;
}

} // namespace

void readHiResPhotoBlock(std::istream& in, SceneHiResImage& p, std::int32_t size) {
    // Signed and wider than the size, so that reading too much shows up as a negative count.
    std::int64_t remaining = size;
    if (size <= 0)
        return;
    // First group: stops as soon as nothing remains.
    do {
        std::uint32_t length = 0;
        if (!readPhotoLength(in, remaining, length))
            return;
        p.readPhoto(in, length);
        if (!in.good())
            return;
        if (remaining <= 0)
            break;
        if (!readPhotoLength(in, remaining, length))
            return;
        p.readThumbnail(in, length);
        if (!in.good())
            return;
        if (remaining <= 0)
            break;
        readSevenDoublePose(in, p.photoPose);
        // Seven doubles of eight bytes each. Fixed fields are read first and charged afterwards.
        remaining -= 56;
        if (remaining <= 0)
            break;
        p.photoFloatA = readF32(in);
        p.photoFloatB = readF32(in);
        remaining -= 8;
        if (remaining <= 0)
            break;
        p.photoFloatC = readF32(in);
        std::memset(p.derived, 0, sizeof p.derived);
        remaining -= 4;
        if (remaining <= 0)
            break;
        p.photoWord = readU64(in);
        remaining -= 8;
    } while (false);
    // Catches a block that ended inside a fixed field: with 30 bytes left before the pose, 30 - 56
    // = -26 leaves the loop and is refused here.
    HV_CHECK_INPUT(remaining >= 0, kPhotoOverrun);

    // Charges a field of the second group after it was read, refusing one that the block held only
    // in part.
    auto step = [&](std::int64_t bytes) {
        remaining -= bytes;
        HV_CHECK_INPUT(remaining >= 0, kPhotoOverrun);
    };
    auto readBlockText = [&](std::string& out) {
        const std::uint32_t length = readU32(in);
        if (!in.good())
            return;
        // Checked before the text is read, so a false length cannot make it take bytes of the next
        // block.
        HV_CHECK_INPUT(static_cast<std::int64_t>(length) + 4 <= remaining, kPhotoOverrun);
        readBoundedBytes(in, out, length);
        step(4 + static_cast<std::int64_t>(length));
    };
    // From here on each field is optional but the order is fixed: a block may stop after any of
    // them, and the fields not reached keep their earlier values.
    if (remaining > 0 && in.good()) {
        p.photoTag = readI32(in);
        step(4);
    }
    if (remaining > 0 && in.good()) {
        readSevenDoublePose(in, p.secondPose);
        step(56);
    }
    if (remaining > 0 && in.good()) {
        for (float& v : p.photoMatrix)
            v = readF32(in);
        p.photoWords[0] = readU32(in);
        p.photoWords[1] = readU32(in);
        // The two words take 8 of the 44 bytes, leaving 36 for the floats of photoMatrix.
        step(44);
    }
    if (remaining > 0 && in.good())
        readBlockText(p.textA);
    if (remaining > 0 && in.good())
        readBlockText(p.textB);
    if (remaining > 0 && in.good()) {
        p.photoIndex = readI32(in);
        step(4);
    }
    // Whatever the known fields did not use is kept as raw bytes, which also brings the stream to
    // the block end.
    if (remaining > 0 && in.good())
        readBoundedBytes(in, p.photoExtra, static_cast<std::uint64_t>(remaining));
}

void readPreviewImageBlock(std::istream& in, CVD::Image<CVD::Rgba<unsigned char>>& preview, std::int32_t size) {
    const std::uint64_t start = position(in);
    // A negative size counts as zero, so the end never lies before the start.
    const std::uint64_t end = start + static_cast<std::uint64_t>(size > 0 ? size : 0);
    const std::uint32_t w = readU32(in);
    const std::uint32_t h = readU32(in);
    if (!in.good())
        return;
    // The loaded file sets the final size; sizes beyond the image limits are not allocated.
    if (qbase::imageSizeAcceptable(w, h))
        preview.resize(CVD::ImageRef(static_cast<int>(w), static_cast<int>(h)));

    const std::uint64_t fileStart = position(in);
    // Peeking picks the format by its first byte and leaves that byte for the reader; 137 opens
    // the PNG signature.
    const int first = in.peek();
    if (first == 137) {
        std::string png;
        if (readPngFromStream(in, png) != 0)
            throwRead(3);
        HV_CHECK_INPUT(position(in) <= end, "preview image runs past its block");
        CVD::Image<CVD::Rgba<unsigned char>> img;
        if (!decodePngImage(png.data(), png.size(), img))
            throwRead(3);
        preview = img;
    } else if (first == 'P') {
        const std::uint64_t avail = bytesLeft(in);
        std::string head;
        // Only the front of the file is needed for the header. The stream then returns to
        // fileStart, with clear() first because seekg does nothing on a failed stream.
        readBoundedBytes(in, head, std::min<std::uint64_t>(avail, 4096));
        in.clear();
        in.seekg(static_cast<std::streamoff>(fileStart));
        qbase::PnmHeader hdr;
        if (!qbase::parsePnmHeader(reinterpret_cast<const unsigned char*>(head.data()), head.size(), hdr) ||
            !qbase::pnmMaximumReadable(hdr, true))
            throwRead(3);
        std::uint64_t total;
        // Kinds from 5 up hold raw samples, so the header alone fixes the file's length.
        if (hdr.kind >= 5) {
            total = qbase::pnmLeastBytes(hdr);
            if (total > avail)
                throwRead(3);
            HV_CHECK_INPUT(fileStart + total <= end, "preview image runs past its block");
        } else {
            // Text samples: the file's length is not fixed, it may take the rest of the block,
            // which must hold at least the bytes its samples take.
            total = std::min<std::uint64_t>(avail, end > fileStart ? end - fileStart : 0);
            if (qbase::pnmLeastBytes(hdr) > total)
                throwRead(3);
        }
        std::string file;
        readBoundedBytes(in, file, total);
        if (!qbase::pnmSamplesInFile(hdr, reinterpret_cast<const unsigned char*>(file.data()), file.size()))
            throwRead(3);
        // The decoder gets a stream over this copy alone, so it cannot read on into the next
        // block.
        MemInStreamBuffer buf(file.data(), file.size());
        std::istream fin(&buf);
        CVD::Image<CVD::Rgba<unsigned char>> img;
        try {
            CVD::img_load<CVD::Rgba<unsigned char>, CVD::PNM::Reader>(img, fin);
        } catch (const CVD::Exceptions::All&) {
            throwRead(3);
        }
        if (!qbase::pnmSamplesRead(hdr, fin))
            throwRead(3);
        // tellg gives -1 on a failed stream, and reading text samples up to the end may have left
        // it in that state. Should it still be negative, the whole copy counts as used.
        fin.clear();
        const std::streampos used = fin.tellg();
        const std::uint64_t consumed = used < 0 ? file.size() : static_cast<std::uint64_t>(static_cast<std::streamoff>(used));
        in.clear();
        // Moves the outer stream by what the decoder used, not by what was copied, so that the
        // position check below sees the picture's real end.
        in.seekg(static_cast<std::streamoff>(fileStart + consumed));
        preview = img;
    } else if (first == 0xFF || first == 'I' || first == 'M') {
        // JPEG or TIFF: located from its own structure before anything is allocated.
        const std::uint64_t avail = bytesLeft(in);
        ImageFileKind kind;
        ImageFileLayout layout;
        if (!locateImageFileInStream(in, fileStart, avail, kind, layout))
            throwRead(3);
        HV_CHECK_INPUT(fileStart + layout.bytes <= end, "preview image runs past its block");
        std::string file;
        readBoundedBytes(in, file, layout.bytes);
        if (!in.good() || file.size() != layout.bytes)
            throwRead(3);
        CVD::Image<CVD::Rgba<unsigned char>> img;
        if (!decodeImageFile(kind, file.data(), file.size(), img))
            throwRead(3);
        preview = img;
    } else {
        throwRead(3);
    }
    const std::uint64_t here = position(in);
    // Must come before the skip: the positions are unsigned, and end - here would wrap if the
    // picture had run over.
    HV_CHECK_INPUT(here <= end, "preview image runs past its block");
    if (here < end)
        skipBytes(in, end - here);
}

} // namespace velm_interface
