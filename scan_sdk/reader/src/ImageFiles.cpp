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

// A source read forward through one block of memory: a byte is taken from the block, and the
// source is read again only where a position leaves it, one block at a time. Walking a file
// byte by byte, or skipping its segments, thus costs about one read of each of its bytes and
// one read call per block, whatever the bytes hold.
class BlockReader {
public:
    BlockReader(const ImageByteSource& src, std::uint64_t limit) : src_(src), limit_(limit), block_(kBlock) {}

    // The byte at `at`; false past the limit or where the source cannot give it.
    bool byte(std::uint64_t at, unsigned char& b) {
        if (!hold(at, 1)) return false;
        b = block_[static_cast<std::size_t>(at - first_)];
        return true;
    }
    // n bytes from `at`, n at most a block (a segment's payload).
    bool bytes(std::uint64_t at, unsigned char* to, std::size_t n) {
        if (!hold(at, n)) return false;
        std::memcpy(to, block_.data() + (at - first_), n);
        return true;
    }
    // Moves `pos` past the 0xFF bytes from it, at most `most` of them, to the byte after the
    // first other byte, which it gives. False where more follow or the limit comes first.
    bool skipFillBytes(std::uint64_t& pos, std::size_t most, unsigned char& next) {
        std::size_t fill = 0;
        for (;;) {
            if (!hold(pos, 1)) return false;
            const unsigned char* b = block_.data() + (pos - first_);
            const std::size_t n = static_cast<std::size_t>(have_ - (pos - first_));
            std::size_t i = 0;
            while (i < n && b[i] == 0xFF) ++i;
            fill += i;
            if (fill > most) return false;
            pos += i;
            if (i < n) {
                next = b[i];
                ++pos;
                return true;
            }
        }
    }
    // Finds the next marker in entropy-coded data from `pos`: a 0xFF followed by neither a
    // stuffed zero, a fill byte nor a restart marker. False where the data reach the limit.
    bool skipEntropyData(std::uint64_t& pos) {
        for (;;) {
            if (!hold(pos, 2)) return false;
            const unsigned char* b = block_.data() + (pos - first_);
            const std::size_t n = static_cast<std::size_t>(have_ - (pos - first_));
            for (std::size_t i = 0; i + 1 < n; ++i) {
                if (b[i] != 0xFF) continue;
                const unsigned char m = b[i + 1];
                if (m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7)) continue;
                pos += i;
                return true;
            }
            // The last byte is looked at again with its successor.
            pos += n - 1;
        }
    }

private:
    static constexpr std::size_t kBlock = 65536;

    // Makes bytes at .. at + n - 1 (n at most a block) held in the block.
    bool hold(std::uint64_t at, std::size_t n) {
        if (at > limit_ || n > limit_ - at) return false;
        if (at >= first_ && at + n <= first_ + have_) return true;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit_ - at));
        if (!src_(at, block_.data(), want)) {
            have_ = 0;
            return false;
        }
        first_ = at;
        have_ = want;
        return true;
    }

    const ImageByteSource& src_;
    std::uint64_t limit_;
    std::vector<unsigned char> block_;
    std::uint64_t first_ = 0;
    std::size_t have_ = 0;
};

// The tables of a DQT (quantisation) or DHT (Huffman) segment's payload, each marked in
// `defined`; false unless the payload is exactly whole tables of ids 0-3.
bool defineTables(const unsigned char* p, std::size_t n, bool quantisation, unsigned& defined) {
    std::size_t at = 0;
    while (at < n) {
        const unsigned kind = p[at] >> 4, id = p[at] & 15;
        if (id > 3 || kind > 1) return false;
        std::size_t size = 1;
        if (quantisation) {
            size += kind == 0 ? 64 : 128;
        } else {
            if (n - at < 17) return false;
            size += 16;
            for (int i = 1; i <= 16; ++i) size += p[at + i];
        }
        if (size > n - at) return false;
        defined |= 1u << (quantisation ? id : id + 4 * kind);
        at += size;
    }
    return true;
}

// The frame's components (their ids and quantisation tables) and what the scans so far have
// done: the decoder leaves a component's samples as its memory held them unless a scan codes
// them (in a progressive frame: a first DC scan, which clears every coefficient).
struct JpegFrameState {
    int components = 0;
    unsigned char id[256] = {}, quantTable[256] = {};
    bool coded[256] = {};
    bool progressive = false;
    bool sequential = false;  // baseline or extended Huffman frame
    int scans = 0;
    unsigned quantDefined = 0, huffmanDefined = 0;  // bit i: table i; Huffman AC tables from bit 4
    // Progressive frames: each component's charge, and the bit position (Al) that each of its
    // coefficients has been coded down to, kNotCoded before its first scan.
    static constexpr signed char kNotCoded = -1;
    int charge[256] = {};
    signed char coefficientBit[256][64];
    JpegFrameState() { std::memset(coefficientBit, kNotCoded, sizeof coefficientBit); }
};

// A progressive scan of component k over coefficients ss .. se with approximation ah, al: the
// progression rules (one first scan per coefficient, then one bit finer per refinement; DC
// before AC) and the component's charge. Without them a file could repeat first scans, each of
// which the decoder may decode coefficient by coefficient over the whole image.
bool chargeProgressiveScan(JpegFrameState& f, int k, unsigned ss, unsigned se, unsigned ah, unsigned al) {
    if (ss > 0 && f.coefficientBit[k][0] == JpegFrameState::kNotCoded) return false;
    for (unsigned i = ss; i <= se; ++i) {
        signed char& bit = f.coefficientBit[k][i];
        if (ah == 0 ? bit != JpegFrameState::kNotCoded : (bit != static_cast<signed char>(ah) || al + 1 != ah))
            return false;
        bit = static_cast<signed char>(al);
    }
    f.charge[k] += static_cast<int>(se - ss + 1) + kJpegScanOverhead;
    return f.charge[k] <= kMaxJpegScanCharge;
}

// A scan header: its components must be the frame's, coded with Huffman tables defined
// before it (the DC table where the scan codes DC values for the first time, the AC table
// where it codes AC values), each component's quantisation table defined too. The decoder
// would otherwise decode with tables of whatever its memory held. In a sequential frame each
// component is coded in exactly one scan: the decoder would decode every further scan of it
// over the whole image again. A progressive scan codes DC alone or a band of AC coefficients
// of one component, with approximation bits the decoder reads (at most 13).
bool readScanHeader(const unsigned char* p, std::size_t n, JpegFrameState& f) {
    if (n < 1 || ++f.scans > kMaxJpegScans) return false;
    const std::size_t components = p[0];
    if (components == 0 || n < 1 + 2 * components + 3) return false;
    const unsigned spectralStart = p[1 + 2 * components], spectralEnd = p[2 + 2 * components];
    const unsigned approximation = p[3 + 2 * components], high = approximation >> 4, low = approximation & 15;
    if (f.progressive && (spectralStart > spectralEnd || spectralEnd > 63 || (spectralStart == 0 && spectralEnd != 0) ||
                          (spectralStart > 0 && components != 1) || high > 13 || low > 13))
        return false;
    const bool firstDc = spectralStart == 0 && high == 0;
    const bool dc = !f.progressive || firstDc;
    const bool ac = !f.progressive || spectralStart > 0;
    for (std::size_t c = 0; c < components; ++c) {
        int k = 0;
        while (k < f.components && f.id[k] != p[1 + 2 * c]) ++k;
        if (k == f.components || !(f.quantDefined & (1u << f.quantTable[k]))) return false;
        const unsigned tables = p[2 + 2 * c], dcTable = tables >> 4, acTable = tables & 15;
        if (dc && (dcTable > 3 || !(f.huffmanDefined & (1u << dcTable)))) return false;
        if (ac && (acTable > 3 || !(f.huffmanDefined & (1u << (acTable + 4))))) return false;
        if (f.sequential && f.coded[k]) return false;
        if (f.progressive && !chargeProgressiveScan(f, k, spectralStart, spectralEnd, high, low)) return false;
        if (!f.progressive || firstDc) f.coded[k] = true;
    }
    return true;
}

// Encoders write a few fill bytes before a marker at most; more than this many before one
// marker is not a file an encoder wrote.
constexpr std::size_t kMaxFillBytes = 4096;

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

// The furthest byte of the blocks (strips, tiles or a thumbnail) given by two parallel lists,
// read in runs so that a long list costs few reads. `accept(i, length)` may refuse a block.
template <class Accept>
bool tiffBlocksEnd(const TiffReader& r, const TiffEntry& offsets, const TiffEntry& counts, std::uint64_t& end,
                   Accept accept) {
    if (!offsets.present || !counts.present || offsets.count == 0 || offsets.count != counts.count) return false;
    constexpr std::uint32_t kRun = 4096;
    std::vector<std::uint32_t> off, len;
    for (std::uint32_t first = 0; first < offsets.count; first += kRun) {
        const std::uint32_t n = std::min(kRun, offsets.count - first);
        if (!tiffValues(r, offsets, first, n, off) || !tiffValues(r, counts, first, n, len)) return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (len[i] == 0 || std::uint64_t(off[i]) + len[i] > r.limit || !accept(first + i, len[i])) return false;
            end = std::max(end, std::uint64_t(off[i]) + len[i]);
        }
    }
    return true;
}

bool anyBlock(std::uint32_t, std::uint32_t) { return true; }

// The fields of one directory that the locator reads, and the directories it links.
struct TiffDirectory {
    TiffEntry width, height, bits, compression, photometric, samples, rowsPerStrip, planar, sampleFormat,
        stripOffsets, stripCounts, tileWidth, tileLength, tileOffsets, tileCounts, thumbnailOffset, thumbnailLength,
        exif, gps, interoperability;
    std::uint32_t next = 0;  // the following directory of the chain, 0 for none
};

// Reads the directory at `at`: every entry's values must lie inside the file (their furthest
// byte raises `end`), and a directory that names a tag twice is malformed, since readers
// differ on which of the two entries counts.
bool readTiffDirectory(const TiffReader& r, std::uint32_t at, TiffDirectory& dir, std::uint64_t& end) {
    std::uint32_t entries = 0;
    if (at < 8 || !r.u16(at, entries) || entries == 0) return false;
    const std::uint64_t dirEnd = std::uint64_t(at) + 2 + 12ull * entries + 4;
    if (dirEnd > r.limit) return false;
    std::vector<unsigned char> raw(12ull * entries + 4);
    if (!r.src(at + 2, raw.data(), raw.size())) return false;
    end = std::max(end, dirEnd);
    std::vector<std::uint32_t> tags(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const unsigned char* b = raw.data() + 12 * i;
        const std::uint32_t tag = word16(b, r.little);
        TiffEntry e;
        e.type = word16(b + 2, r.little);
        e.count = word32(b + 4, r.little);
        const std::uint32_t size = tiffTypeSize(e.type);
        if (size == 0) return false;
        const std::uint64_t bytes = std::uint64_t(e.count) * size;
        if (bytes > r.limit) return false;
        e.valueAt = at + 2 + 12ull * i + 8;
        if (bytes > 4) {
            const std::uint32_t offset = word32(b + 8, r.little);
            if (offset + bytes > r.limit) return false;
            e.valueAt = offset;
            end = std::max(end, offset + bytes);
        }
        e.present = true;
        tags[i] = tag;
        switch (tag) {
        case 256: dir.width = e; break;
        case 257: dir.height = e; break;
        case 258: dir.bits = e; break;
        case 259: dir.compression = e; break;
        case 262: dir.photometric = e; break;
        case 273: dir.stripOffsets = e; break;
        case 277: dir.samples = e; break;
        case 278: dir.rowsPerStrip = e; break;
        case 279: dir.stripCounts = e; break;
        case 284: dir.planar = e; break;
        case 322: dir.tileWidth = e; break;
        case 323: dir.tileLength = e; break;
        case 324: dir.tileOffsets = e; break;
        case 325: dir.tileCounts = e; break;
        case 339: dir.sampleFormat = e; break;
        case 513: dir.thumbnailOffset = e; break;
        case 514: dir.thumbnailLength = e; break;
        case 34665: dir.exif = e; break;
        case 34853: dir.gps = e; break;
        case 40965: dir.interoperability = e; break;
        default: break;
        }
    }
    std::sort(tags.begin(), tags.end());
    if (std::adjacent_find(tags.begin(), tags.end()) != tags.end()) return false;
    dir.next = word32(raw.data() + 12ull * entries, r.little);
    return true;
}

// A link to a sub-directory: one LONG or IFD value.
bool tiffLink(const TiffReader& r, const TiffEntry& e, std::uint32_t& at) {
    if (!e.present) return true;
    if ((e.type != 4 && e.type != 13) || e.count != 1 || !r.u32(e.valueAt, at)) return false;
    return true;
}

// Directories a file may link (its chain, EXIF, GPS and interoperability directories) before
// it is taken as malformed: real files have a handful.
constexpr std::size_t kMaxTiffDirectories = 16;

// The layout of the first directory's image: its size, channels and whether the decoder reads
// its samples; false where its strips cannot hold the image.
bool tiffImageLayout(const TiffReader& r, const TiffDirectory& d, ImageFileLayout& out, std::uint64_t& end) {
    std::uint32_t w = 0, h = 0;
    if (!tiffValue(r, d.width, 0, w) || !tiffValue(r, d.height, 0, h) || w == 0 || h == 0) return false;
    out.width = w;
    out.height = h;

    // Defaults of absent fields: one sample of one bit, no compression, interleaved, one strip.
    std::uint32_t spp = 1, comp = 1, photo = 0, plan = 1, rowsPerStrip = h;
    if (d.samples.present && !tiffValue(r, d.samples, 0, spp)) return false;
    if (d.compression.present && !tiffValue(r, d.compression, 0, comp)) return false;
    if (d.planar.present && !tiffValue(r, d.planar, 0, plan)) return false;
    if (d.rowsPerStrip.present && (!tiffValue(r, d.rowsPerStrip, 0, rowsPerStrip) || rowsPerStrip == 0)) return false;
    if (!d.photometric.present || !tiffValue(r, d.photometric, 0, photo)) return false;
    std::uint32_t bitDepth = 1;
    if (d.bits.present && !tiffValue(r, d.bits, 0, bitDepth)) return false;
    bool sameSamples = true;
    for (std::uint32_t i = 1; d.bits.present && i < d.bits.count && i < spp; ++i) {
        std::uint32_t other = 0;
        if (!tiffValue(r, d.bits, i, other)) return false;
        sameSamples = sameSamples && other == bitDepth;
    }
    // Samples of another format than unsigned integers are read by the decoder only as a
    // converted colour image, not as they are.
    for (std::uint32_t i = 0; d.sampleFormat.present && i < d.sampleFormat.count && i < spp; ++i) {
        std::uint32_t format = 0;
        if (!tiffValue(r, d.sampleFormat, i, format)) return false;
        sameSamples = sameSamples && format == 1;
    }
    const bool tiled = d.tileWidth.present || d.tileLength.present || d.tileOffsets.present || d.tileCounts.present;
    const bool layout = (bitDepth == 8 || bitDepth == 16) && plan == 1 &&
                        ((spp == 1 && photo <= 1) || ((spp == 3 || spp == 4) && photo == 2));
    const bool lossless = comp == 1 || comp == 5 || comp == 8 || comp == 32773 || comp == 32946;
    // The decoder reads rows of strips: a tiled image is not read.
    out.supported = sameSamples && layout && lossless && !tiled;
    out.channels = static_cast<int>(std::min<std::uint32_t>(spp, 4));
    if (tiled) return tiffBlocksEnd(r, d.tileOffsets, d.tileCounts, end, anyBlock);
    if (!out.supported) return tiffBlocksEnd(r, d.stripOffsets, d.stripCounts, end, anyBlock);

    // Every strip of the image must be listed, and an uncompressed strip must hold its rows:
    // the decoder would otherwise guess a strip's length and read past the file's own bytes.
    rowsPerStrip = std::min(rowsPerStrip, h);
    const std::uint32_t strips = (h - 1) / rowsPerStrip + 1;
    if (!d.stripOffsets.present || d.stripOffsets.count < strips) return false;
    const std::uint64_t rowBytes = std::uint64_t(w) * spp * (bitDepth / 8);
    return tiffBlocksEnd(r, d.stripOffsets, d.stripCounts, end, [&](std::uint32_t i, std::uint32_t length) {
        if (comp != 1 || i >= strips) return true;
        const std::uint64_t rows = std::min<std::uint64_t>(rowsPerStrip, h - std::uint64_t(i) * rowsPerStrip);
        return length >= rows * rowBytes;
    });
}

// ---- decoding ----

struct StbFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

template <class T>
bool decodeJpeg(const void* file, std::size_t n, CVD::Image<T>& out, int channels, bool wide) {
    const auto* bytes = static_cast<const unsigned char*>(file);
    const int located = decodableJpegBytes(bytes, n);
    if (located == 0) return false;
    int w = 0, h = 0, comp = 0;
    std::unique_ptr<unsigned char, StbFree> pixels(
        wide ? reinterpret_cast<unsigned char*>(stbi_load_16_from_memory(bytes, located, &w, &h, &comp, channels))
             : stbi_load_from_memory(bytes, located, &w, &h, &comp, channels));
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

int decodableJpegBytes(const unsigned char* file, std::size_t n) {
    if (!file || n == 0 || n > 0x7FFFFFFFu || imageFileKind(file, n) != ImageFileKind::Jpeg) return 0;
    ImageFileLayout layout;
    if (!locateJpegFile(memoryByteSource(file, n), n, layout)) return 0;
    return static_cast<int>(layout.bytes);
}

bool locateJpegFile(const ImageByteSource& src, std::uint64_t limit, ImageFileLayout& out) {
    out = ImageFileLayout();
    BlockReader r(src, limit);
    unsigned char b[2];
    std::vector<unsigned char> segmentBytes(65535);
    unsigned char* segment = segmentBytes.data();
    if (!r.bytes(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return false;
    std::uint64_t pos = 2;
    bool frame = false;
    JpegFrameState state;
    for (;;) {
        unsigned char m = 0;
        if (!r.byte(pos, b[0]) || b[0] != 0xFF || !r.skipFillBytes(++pos, kMaxFillBytes - 1, m)) return false;
        if (m == 0xD9) break;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (m == 0x00 || m == 0xD8) return false;
        if (!r.bytes(pos, b, 2)) return false;
        const std::uint32_t length = word16(b, false);
        if (length < 2) return false;
        const std::uint64_t segmentEnd = pos + length;
        if (segmentEnd > limit) return false;
        if (isFrameMarker(m) || m == 0xDA || m == 0xDB || m == 0xC4) {
            if (!r.bytes(pos + 2, segment, length - 2)) return false;
        }
        if (isFrameMarker(m)) {
            if (frame || length < 8) return false;
            out.height = word16(segment + 1, false);
            out.width = word16(segment + 3, false);
            out.channels = segment[5];
            // A height given later in the scan (a DNL segment) is not read here.
            if (out.width == 0 || out.height == 0 || length < 8 + 3u * out.channels) return false;
            state.components = out.channels;
            for (int c = 0; c < out.channels; ++c) {
                state.id[c] = segment[6 + 3 * c];
                state.quantTable[c] = segment[6 + 3 * c + 2];
                if (state.quantTable[c] > 3) return false;
            }
            // Huffman-coded 8-bit frames of grey, colour or CMYK components are what the
            // decoder reads; it delivers CMYK as colour.
            out.supported = (m == 0xC0 || m == 0xC1 || m == 0xC2) && segment[0] == 8 &&
                            (out.channels == 1 || out.channels == 3 || out.channels == 4);
            state.progressive = m == 0xC2;
            state.sequential = m == 0xC0 || m == 0xC1;
            frame = true;
        } else if (m == 0xDB && !defineTables(segment, length - 2, true, state.quantDefined)) {
            return false;
        } else if (m == 0xC4 && !defineTables(segment, length - 2, false, state.huffmanDefined)) {
            return false;
        } else if (m == 0xDA && (!frame || !readScanHeader(segment, length - 2, state))) {
            return false;
        }
        pos = segmentEnd;
        if (m == 0xDA) {
            if (!r.skipEntropyData(pos)) return false;
        }
    }
    if (!frame) return false;
    for (int c = 0; c < state.components; ++c)
        if (!state.coded[c]) return false;
    if (out.channels == 4) out.channels = 3;
    out.scans = state.scans;
    out.scanCharge = *std::max_element(state.charge, state.charge + 256);
    out.bytes = pos;
    return true;
}

bool locateTiffFile(const ImageByteSource& src, std::uint64_t limit, ImageFileLayout& out) {
    out = ImageFileLayout();
    unsigned char head[4];
    if (!src(0, head, 4) || imageFileKind(head, 4) != ImageFileKind::Tiff) return false;
    const TiffReader r{src, limit, head[0] == 'I'};
    std::uint32_t first = 0;
    if (!r.u32(4, first)) return false;
    // Every directory the file links, each once; its extent is the furthest byte that any of
    // them, their values and their strips, tiles or thumbnail occupy.
    std::vector<std::uint32_t> pending{first}, seen;
    std::uint64_t end = 8;
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), at) != seen.end() || seen.size() == kMaxTiffDirectories) return false;
        seen.push_back(at);
        TiffDirectory d;
        if (!readTiffDirectory(r, at, d, end)) return false;
        if (seen.size() == 1) {
            if (!tiffImageLayout(r, d, out, end)) return false;
        } else {
            if (d.stripOffsets.present && !tiffBlocksEnd(r, d.stripOffsets, d.stripCounts, end, anyBlock)) return false;
            if (d.tileOffsets.present && !tiffBlocksEnd(r, d.tileOffsets, d.tileCounts, end, anyBlock)) return false;
        }
        if (d.thumbnailOffset.present && !tiffBlocksEnd(r, d.thumbnailOffset, d.thumbnailLength, end, anyBlock))
            return false;
        for (const TiffEntry* link : {&d.exif, &d.gps, &d.interoperability}) {
            std::uint32_t sub = 0;
            if (!tiffLink(r, *link, sub)) return false;
            if (link->present) pending.push_back(sub);
        }
        if (d.next != 0) pending.push_back(d.next);
    }
    out.bytes = end;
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
