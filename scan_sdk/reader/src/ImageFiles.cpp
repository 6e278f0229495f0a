#include "velm/ImageFiles.h"

#include "velm/ValueReaders.h"

#include "qbase/Limits.h"
#include "qbase/MemInStreamBuffer.h"

#include <cvd/exceptions.h>
#include <cvd/image_io.h>
#include <cvd/internal/io/tiff.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace velm_interface {

ImageFileKind imageFileKind(const unsigned char* p, std::size_t n) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(p, kPng, 8) == 0) return ImageFileKind::Png;
    if (n >= 2 && p[0] == 'P' && p[1] >= '1' && p[1] <= '7') return ImageFileKind::Pnm;
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return ImageFileKind::Jpeg;
    if (n >= 4 && ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
                   (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42)))
        return ImageFileKind::Tiff;
    return ImageFileKind::Unknown;
}

ImageByteSource streamByteSource(std::istream& in, std::uint64_t start, std::uint64_t limit) {
    return [&in, start, limit](std::uint64_t at, void* to, std::size_t n) {
        if (at > limit || n > limit - at) return false;
        in.clear();
        in.seekg(static_cast<std::streamoff>(start + at));
        in.read(static_cast<char*>(to), static_cast<std::streamsize>(n));
        return in.gcount() == static_cast<std::streamsize>(n);
    };
}

ImageByteSource memoryByteSource(const unsigned char* data, std::size_t size) {
    return [data, size](std::uint64_t at, void* to, std::size_t n) {
        if (at > size || n > size - at) return false;
        if (n) std::memcpy(to, data + at, n);
        return true;
    };
}

namespace {

// 16- and 32-bit words in either byte order: a TIFF's as its header names, a JPEG's big-endian.
std::uint32_t word16(const unsigned char* b, bool little) {
    return little ? (b[0] | (b[1] << 8)) : ((b[0] << 8) | b[1]);
}
std::uint32_t word32(const unsigned char* b, bool little) {
    return little ? (std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                     (std::uint32_t(b[3]) << 24))
                  : ((std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
                     std::uint32_t(b[3]));
}

// ---- JPEG ----

// Finds the next marker after entropy-coded data starting at `pos`: a 0xFF followed by
// neither a stuffed zero nor a restart marker. Reads the data once, in blocks.
bool skipEntropyData(const ImageByteSource& src, std::uint64_t limit, std::uint64_t& pos) {
    constexpr std::size_t kBlock = 65536;
    std::vector<unsigned char> buf(kBlock + 1);
    while (pos < limit) {
        // One byte of overlap, so that a 0xFF at a block's end is seen with its successor.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock + 1, limit - pos));
        if (n < 2 || !src(pos, buf.data(), n)) return false;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (buf[i] != 0xFF) continue;
            const unsigned char m = buf[i + 1];
            if (m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7)) continue;
            pos += i;
            return true;
        }
        pos += n - 1;
    }
    return false;
}

constexpr int kMaxFillBytes = 4096;

bool isFrameMarker(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// ---- TIFF ----

struct TiffReader {
    const ImageByteSource& src;
    std::uint64_t limit;
    bool little;

    bool u16(std::uint64_t at, std::uint32_t& v) const {
        unsigned char b[2];
        if (!src(at, b, 2)) return false;
        v = word16(b, little);
        return true;
    }
    bool u32(std::uint64_t at, std::uint32_t& v) const {
        unsigned char b[4];
        if (!src(at, b, 4)) return false;
        v = word32(b, little);
        return true;
    }
};

std::uint32_t tiffTypeSize(std::uint32_t type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;        // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}

struct TiffEntry {
    std::uint32_t type = 0, count = 0;
    std::uint64_t valueAt = 0;  // where the values lie, inline or not
    bool present = false;
};

// Value i of a SHORT or LONG entry.
bool tiffValue(const TiffReader& r, const TiffEntry& e, std::uint32_t i, std::uint32_t& v) {
    if (!e.present || i >= e.count) return false;
    if (e.type == 3) return r.u16(e.valueAt + 2ull * i, v);
    if (e.type == 4) return r.u32(e.valueAt + 4ull * i, v);
    return false;
}

// Values first .. first + n - 1 of a SHORT or LONG entry, read at once.
bool tiffValues(const TiffReader& r, const TiffEntry& e, std::uint32_t first, std::uint32_t n,
                std::vector<std::uint32_t>& v) {
    if (!e.present || (e.type != 3 && e.type != 4) || first > e.count || n > e.count - first) return false;
    const std::size_t size = e.type == 3 ? 2 : 4;
    std::vector<unsigned char> raw(n * size);
    if (!r.src(e.valueAt + std::uint64_t(first) * size, raw.data(), raw.size())) return false;
    v.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const unsigned char* b = raw.data() + i * size;
        v[i] = size == 2 ? word16(b, r.little) : word32(b, r.little);
    }
    return true;
}

// The furthest byte of the blocks (strips or tiles) given by two parallel lists, read in
// runs so that a long list costs few reads.
bool tiffBlocksEnd(const TiffReader& r, const TiffEntry& offsets, const TiffEntry& counts, std::uint64_t& end) {
    if (!offsets.present || !counts.present || offsets.count == 0 || offsets.count != counts.count) return false;
    constexpr std::uint32_t kRun = 4096;
    std::vector<std::uint32_t> off, len;
    for (std::uint32_t first = 0; first < offsets.count; first += kRun) {
        const std::uint32_t n = std::min(kRun, offsets.count - first);
        if (!tiffValues(r, offsets, first, n, off) || !tiffValues(r, counts, first, n, len)) return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (len[i] == 0 || std::uint64_t(off[i]) + len[i] > r.limit) return false;
            end = std::max(end, std::uint64_t(off[i]) + len[i]);
        }
    }
    return true;
}

// ---- decoding ----

struct StbFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

template <class T>
bool decodeJpeg(const void* file, std::size_t n, CVD::Image<T>& out, int channels, bool wide) {
    const auto* bytes = static_cast<const unsigned char*>(file);
    // Only a JPEG reaches stb_image here: it would take any format it knows otherwise.
    if (n > 0x7FFFFFFFu || imageFileKind(bytes, n) != ImageFileKind::Jpeg) return false;
    int w = 0, h = 0, comp = 0;
    std::unique_ptr<unsigned char, StbFree> pixels(
        wide ? reinterpret_cast<unsigned char*>(stbi_load_16_from_memory(bytes, static_cast<int>(n), &w, &h, &comp, channels))
             : stbi_load_from_memory(bytes, static_cast<int>(n), &w, &h, &comp, channels));
    if (!pixels || w <= 0 || h <= 0) return false;
    static_assert(std::is_trivially_copyable<T>::value, "pixels are copied as bytes");
    CVD::Image<T> img(CVD::ImageRef(w, h));
    const std::size_t row = static_cast<std::size_t>(w) * sizeof(T);
    for (int y = 0; y < h; ++y) std::memcpy(static_cast<void*>(img[y]), pixels.get() + row * y, row);
    out = img;
    return true;
}

template <class T>
bool decodeTiff(const void* file, std::size_t n, CVD::Image<T>& out) {
    MemInStreamBuffer buf(static_cast<const char*>(file), n);
    std::istream in(&buf);
    CVD::Image<T> img;
    try {
        CVD::img_load<T, CVD::TIFF::Reader>(img, in);
    } catch (const CVD::Exceptions::All&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    out = img;
    return true;
}

template <class T>
bool decodeFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<T>& out, int channels, bool wide) {
    if (kind == ImageFileKind::Jpeg) return decodeJpeg(file, n, out, channels, wide);
    if (kind == ImageFileKind::Tiff) return decodeTiff(file, n, out);
    return false;
}

} // namespace

bool locateJpegFile(const ImageByteSource& src, std::uint64_t limit, ImageFileLayout& out) {
    out = ImageFileLayout();
    unsigned char b[5];
    if (!src(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return false;
    std::uint64_t pos = 2;
    bool frame = false;
    for (;;) {
        if (!src(pos, b, 1) || b[0] != 0xFF) return false;
        // Fill bytes before a marker. Encoders write a few at most; the bound keeps a file of
        // nothing but fill bytes from costing one read per byte.
        int fill = 0;
        do {
            ++pos;
            if (++fill > kMaxFillBytes || !src(pos, b, 1)) return false;
        } while (b[0] == 0xFF);
        const unsigned char m = b[0];
        ++pos;
        if (m == 0xD9) break;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (m == 0x00 || m == 0xD8) return false;
        if (!src(pos, b, 2)) return false;
        const std::uint32_t length = word16(b, false);
        if (length < 2) return false;
        const std::uint64_t segmentEnd = pos + length;
        if (segmentEnd > limit) return false;
        if (isFrameMarker(m)) {
            if (frame || length < 8 || !src(pos + 2, b, 5)) return false;
            out.height = word16(b + 1, false);
            out.width = word16(b + 3, false);
            // A height given later in the scan (a DNL segment) is not read here.
            if (out.width == 0 || out.height == 0) return false;
            // Huffman-coded 8-bit frames are what the decoder reads.
            out.supported = (m == 0xC0 || m == 0xC1 || m == 0xC2) && b[0] == 8;
            frame = true;
        }
        pos = segmentEnd;
        if (m == 0xDA) {
            if (!frame || !skipEntropyData(src, limit, pos)) return false;
        }
    }
    if (!frame) return false;
    out.bytes = pos;
    return true;
}

bool locateTiffFile(const ImageByteSource& src, std::uint64_t limit, ImageFileLayout& out) {
    out = ImageFileLayout();
    unsigned char head[4];
    if (!src(0, head, 4) || imageFileKind(head, 4) != ImageFileKind::Tiff) return false;
    const TiffReader r{src, limit, head[0] == 'I'};
    std::uint32_t dir = 0, entries = 0;
    if (!r.u32(4, dir) || dir < 8 || !r.u16(dir, entries) || entries == 0) return false;
    std::uint64_t end = std::uint64_t(dir) + 2 + 12ull * entries + 4;
    if (end > limit) return false;

    TiffEntry width, height, bits, compression, photometric, samples, planar, stripOffsets, stripCounts, tileOffsets,
        tileCounts;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t at = std::uint64_t(dir) + 2 + 12ull * i;
        std::uint32_t tag = 0;
        TiffEntry e;
        if (!r.u16(at, tag) || !r.u16(at + 2, e.type) || !r.u32(at + 4, e.count)) return false;
        const std::uint32_t size = tiffTypeSize(e.type);
        if (size == 0) return false;
        const std::uint64_t bytes = std::uint64_t(e.count) * size;
        if (bytes > limit) return false;
        e.valueAt = at + 8;
        if (bytes > 4) {
            std::uint32_t offset = 0;
            if (!r.u32(at + 8, offset) || offset + bytes > limit) return false;
            e.valueAt = offset;
            end = std::max(end, offset + bytes);
        }
        e.present = true;
        switch (tag) {
        case 256: width = e; break;
        case 257: height = e; break;
        case 258: bits = e; break;
        case 259: compression = e; break;
        case 262: photometric = e; break;
        case 273: stripOffsets = e; break;
        case 277: samples = e; break;
        case 279: stripCounts = e; break;
        case 284: planar = e; break;
        case 324: tileOffsets = e; break;
        case 325: tileCounts = e; break;
        default: break;
        }
    }
    std::uint32_t w = 0, h = 0;
    if (!tiffValue(r, width, 0, w) || !tiffValue(r, height, 0, h) || w == 0 || h == 0) return false;
    out.width = w;
    out.height = h;
    if (!(tileOffsets.present ? tiffBlocksEnd(r, tileOffsets, tileCounts, end)
                              : tiffBlocksEnd(r, stripOffsets, stripCounts, end)))
        return false;
    out.bytes = end;

    // Defaults of absent fields: one sample of one bit, no compression, interleaved.
    std::uint32_t spp = 1, comp = 1, photo = 0, plan = 1;
    if (samples.present && !tiffValue(r, samples, 0, spp)) return false;
    if (compression.present && !tiffValue(r, compression, 0, comp)) return false;
    if (planar.present && !tiffValue(r, planar, 0, plan)) return false;
    if (!photometric.present || !tiffValue(r, photometric, 0, photo)) return false;
    std::uint32_t bitDepth = 1;
    if (bits.present && !tiffValue(r, bits, 0, bitDepth)) return false;
    for (std::uint32_t i = 1; bits.present && i < bits.count && i < spp; ++i) {
        std::uint32_t other = 0;
        if (!tiffValue(r, bits, i, other)) return false;
        if (other != bitDepth) out.supported = false;
    }
    const bool layout = (bitDepth == 8 || bitDepth == 16) && plan == 1 &&
                        ((spp == 1 && photo <= 1) || ((spp == 3 || spp == 4) && photo == 2));
    const bool lossless = comp == 1 || comp == 5 || comp == 8 || comp == 32773 || comp == 32946;
    out.supported = out.supported && layout && lossless;
    return true;
}

bool locateImageFileInStream(std::istream& in, std::uint64_t start, std::uint64_t avail, ImageFileKind& kind,
                             ImageFileLayout& layout) {
    unsigned char head[4] = {};
    const std::size_t headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(avail, 4));
    in.read(reinterpret_cast<char*>(head), static_cast<std::streamsize>(headBytes));
    kind = imageFileKind(head, headBytes);
    const ImageByteSource source = streamByteSource(in, start, avail);
    const bool located = (kind == ImageFileKind::Jpeg && locateJpegFile(source, avail, layout)) ||
                         (kind == ImageFileKind::Tiff && locateTiffFile(source, avail, layout));
    in.clear();
    in.seekg(static_cast<std::streamoff>(start));
    return located && layout.supported && qbase::imageSizeAcceptable(layout.width, layout.height);
}

bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<unsigned char>& out) {
    return decodeFile(kind, file, n, out, 1, false);
}
bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<unsigned short>& out) {
    return decodeFile(kind, file, n, out, 1, true);
}
bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<CVD::Rgb<unsigned char>>& out) {
    return decodeFile(kind, file, n, out, 3, false);
}
bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<CVD::Rgba<unsigned char>>& out) {
    return decodeFile(kind, file, n, out, 4, false);
}

} // namespace velm_interface
