// JPEG and TIFF image files in keyframe records: located from their own structure, size
// checked before decoding, exactly their bytes consumed, malformed files ReadException 3.
#include "ReaderTestUtil.h"
#include "ScanJpegs.h"

#include "velm/ImageFiles.h"
#include "velm/KeyframeData.h"

#include "qbase/Assert.h"

#include "scene_writer/ContentWriter.h"
#include "scene_writer/ImageFileWriter.h"

#include <cvd/image_io.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <streambuf>

using namespace velm_interface;
using namespace scene_writer;

namespace {

template <class A, class B>
bool samePixels(const A& a, const B& b) {
    if (a.size() != b.size() || !a.data()) return false;
    for (int y = 0; y < a.size().y; ++y)
        for (int x = 0; x < a.size().x; ++x)
            if (!(a[y][x] == b[y][x])) return false;
    return true;
}

// A keyframe in the image-file layout whose colour, grey and alternate files are of `kind`
// (depth files are 16-bit TIFF in every case).
KeyframeSpec keyframeOf(CVD::ImageType::ImageType kind) {
    KeyframeSpec k = sampleKeyframe(1, false);
    k.colour = encodedImage(patternColour(64, 48, 1), kind);
    k.depth = encodedImage(patternDepth(64, 48, 1), CVD::ImageType::TIFF);
    k.grey = encodedImage(patternGrey(64, 48, 1), kind);
    k.alternateSetValue = 1;
    k.alternateColour = encodedImage(patternColour(64, 48, 2), kind);
    k.alternateDepth = encodedImage(patternDepth(64, 48, 2), CVD::ImageType::TIFF);
    k.alternateGrey = encodedImage(patternGrey(64, 48, 2), kind);
    return k;
}

// A little-endian TIFF of one 8 x 8 RGB strip with the given compression; the strip's
// declared length may reach past the file.
std::string handTiff(std::uint16_t compression, std::uint32_t declaredStrip, bool big = false) {
    Bytes b;
    b.u8('I').u8('I').put(std::uint16_t(big ? 43 : 42)).u32(8);
    const std::uint16_t entries = 8;
    const std::uint32_t bitsAt = 8 + 2 + 12 * entries + 4, stripAt = bitsAt + 6;
    b.put(entries);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        b.put(tag).put(type).u32(count).u32(value);
    };
    entry(256, 4, 1, 8);
    entry(257, 4, 1, 8);
    entry(258, 3, 3, bitsAt);
    entry(259, 3, 1, compression);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, stripAt);
    entry(277, 3, 1, 3);
    entry(279, 4, 1, declaredStrip);
    b.u32(0);
    b.put(std::uint16_t(8)).put(std::uint16_t(8)).put(std::uint16_t(8));
    b.raw(std::string(192, '\x40'));
    return b.str();
}

// An 8 x 6 RGB TIFF in one uncompressed strip, with extra fields and linked directories.
std::string smallTiff(const std::vector<TiffField>& extra = {}, const std::vector<TiffLink>& linked = {}) {
    return rgbStripTiff(8, 6, 1, rgbRows(patternColour(8, 6, 0)), extra, linked);
}

// A chain of n directories after the image's.
std::vector<TiffLink> chainOf(int n) {
    std::vector<TiffLink> chain;
    for (int i = 0; i < n; ++i) chain.push_back({i - 1, 0, {tiffShorts(700, {1})}});
    return chain;
}

// A stream over bytes that counts the reads reaching it: no bytes are held ahead, so every
// read and peek is a call here.
class CountingBuffer : public std::streambuf {
public:
    explicit CountingBuffer(const std::string& bytes) : bytes_(bytes) {}
    std::size_t reads = 0, bytesRead = 0;

protected:
    int_type underflow() override {
        ++reads;
        return pos_ < bytes_.size() ? traits_type::to_int_type(bytes_[pos_]) : traits_type::eof();
    }
    int_type uflow() override {
        const int_type c = underflow();
        if (c != traits_type::eof()) ++pos_, ++bytesRead;
        return c;
    }
    std::streamsize xsgetn(char* to, std::streamsize n) override {
        ++reads;
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), bytes_.size() - pos_);
        std::memcpy(to, bytes_.data() + pos_, k);
        pos_ += k;
        bytesRead += k;
        return static_cast<std::streamsize>(k);
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? off_type(pos_) : off_type(bytes_.size());
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type p, std::ios_base::openmode) override {
        if (off_type(p) < 0 || off_type(p) > off_type(bytes_.size())) return pos_type(off_type(-1));
        pos_ = static_cast<std::size_t>(off_type(p));
        return p;
    }

private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

} // namespace

TEST(KeyframeImageFiles, JpegAndTiffReadWithExactlyTheirBytes) {
    const struct {
        const char* name;
        CVD::ImageType::ImageType kind;
    } kinds[] = {{"tiff", CVD::ImageType::TIFF}, {"jpeg", CVD::ImageType::JPEG}};
    for (const auto& k : kinds) {
        const std::string rec = keyframeRecord(keyframeOf(k.kind));
        for (bool skip : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (skip ? " skipped" : " decoded"));
            VelmKeyframeData kf;
            auto in = rt::streamOf(rec + "TRAILER");
            unpackKeyframe(kf, in, rec.size(), false, false, skip, false);
            ASSERT_TRUE(kf.valid);
            EXPECT_EQ(static_cast<std::uint64_t>(static_cast<std::streamoff>(in.tellg())), rec.size());
            if (skip) {
                EXPECT_FALSE(kf.colourImage.data());
                continue;
            }
            EXPECT_TRUE(samePixels(kf.depthImage, patternDepth(64, 48, 1)));
            EXPECT_TRUE(samePixels(kf.alternateDepthImage, patternDepth(64, 48, 2)));
            ASSERT_EQ(kf.colourImage.size(), CVD::ImageRef(64, 48));
            ASSERT_EQ(kf.greyImage.size(), CVD::ImageRef(64, 48));
            ASSERT_EQ(kf.alternateColourImage.size(), CVD::ImageRef(64, 48));
            ASSERT_EQ(kf.alternateGreyImage.size(), CVD::ImageRef(64, 48));
            if (k.kind == CVD::ImageType::TIFF) {
                EXPECT_TRUE(samePixels(kf.colourImage, patternColour(64, 48, 1)));
                EXPECT_TRUE(samePixels(kf.greyImage, patternGrey(64, 48, 1)));
                EXPECT_TRUE(samePixels(kf.alternateColourImage, patternColour(64, 48, 2)));
                EXPECT_TRUE(samePixels(kf.alternateGreyImage, patternGrey(64, 48, 2)));
            }
        }
    }
}

TEST(KeyframeImageFiles, MalformedJpegAndTiffAreReadErrors) {
    std::string bigJpeg = tinyJpeg(16, 16);
    const std::size_t sof = bigJpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    bigJpeg[sof + 5] = bigJpeg[sof + 7] = char(30000 >> 8);
    bigJpeg[sof + 6] = bigJpeg[sof + 8] = char(30000 & 0xFF);
    std::string noEnd = tinyJpeg(64, 48);
    noEnd.resize(noEnd.size() - 2);
    // Scans using a quantisation or Huffman table that no segment defines.
    std::string noQuant = tinyJpeg(64, 48), noHuffman = noQuant;
    noQuant[noQuant.find("\xFF\xDB") + 4] = 2;
    noHuffman[noHuffman.find("\xFF\xC4") + 4] = 2;
    // No scan at all: the decoder would hand out its memory as pixels.
    std::string noScan = tinyJpeg(64, 48);
    noScan = noScan.substr(0, noScan.find("\xFF\xDA")) + "\xFF\xD9";
    std::string manyFill = tinyJpeg(64, 48);
    manyFill.insert(2, std::string(5000, '\xFF'));
    const struct {
        const char* what;
        std::string colour;
    } cases[] = {
        {"JPEG announcing 30000 x 30000", bigJpeg},
        {"JPEG without its end marker", noEnd},
        {"JPEG with thousands of fill bytes", manyFill},
        {"JPEG without its quantisation table", noQuant},
        {"JPEG without its DC Huffman table", noHuffman},
        {"JPEG without a scan", noScan},
        {"TIFF whose strip reaches past the record", handTiff(1, 4096)},
        {"TIFF compressed as JPEG", handTiff(7, 192)},
        {"TIFF with an undecodable LZW strip", handTiff(5, 192)},
        {"BigTIFF", handTiff(1, 192, true)},
        {"TIFF naming its size twice", smallTiff({tiffLongs(256, {64}), tiffLongs(257, {48})})},
        {"TIFF naming its compression twice", smallTiff({tiffShorts(259, {1})})},
        {"TIFF whose EXIF directory lies past the record", smallTiff({tiffLongs(34665, {1u << 20})})},
        {"tiled TIFF", [] {
             TiffWriter t;
             const std::uint32_t tile = t.append(std::string(64 * 48 * 3, '\x40'));
             t.setFirst(t.directory({tiffLongs(256, {64}), tiffLongs(257, {48}), tiffShorts(258, {8, 8, 8}),
                                     tiffShorts(262, {2}), tiffShorts(277, {3}), tiffLongs(322, {64}),
                                     tiffLongs(323, {48}), tiffLongs(324, {tile}), tiffLongs(325, {64 * 48 * 3})}));
             return t.str();
         }()},
        {"Radiance picture", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 64\n"},
    };
    for (const auto& c : cases) {
        KeyframeSpec k = sampleKeyframe(0, false);
        k.colourSize = {64, 48};
        k.colour = c.colour;
        const std::string rec = keyframeRecord(k);
        for (bool skip : {false, true}) {
            const int code = [&] {
                try {
                    VelmKeyframeData kf;
                    auto in = rt::streamOf(rec);
                    unpackKeyframe(kf, in, rec.size(), false, false, skip, false);
                    return kf.valid ? -1 : -2;
                } catch (const ReadException& e) {
                    return e.code;
                }
            }();
            // An LZW strip is decoded only when the image is kept.
            const bool decodedOnly = std::string(c.what).find("LZW") != std::string::npos;
            EXPECT_EQ(code, skip && decodedOnly ? -1 : 3) << c.what << (skip ? " (skipped)" : "");
        }
    }
}

TEST(ImageFileLayouts, ExtentAndSizeFromTheFilesOwnStructure) {
    // Restart markers and fill bytes inside a JPEG, bytes after its end marker.
    std::string jpeg = tinyJpeg(24, 16);
    jpeg.insert(2, std::string("\xFF\xFF\xFF", 3));
    const std::string withTail = jpeg + "\xFF\xD9 more bytes";
    ImageFileLayout layout;
    const auto* p = reinterpret_cast<const unsigned char*>(withTail.data());
    ASSERT_TRUE(locateJpegFile(memoryByteSource(p, withTail.size()), withTail.size(), layout));
    EXPECT_EQ(layout.bytes, jpeg.size());
    EXPECT_EQ(layout.width, 24);
    EXPECT_EQ(layout.height, 16);
    EXPECT_FALSE(locateJpegFile(memoryByteSource(p, jpeg.size() - 1), jpeg.size() - 1, layout));

    // A TIFF written by the image library: its extent is its length.
    CVD::Image<CVD::Rgb<unsigned char>> img = patternColour(20, 10, 3);
    const std::string tiff = encodedImage(img, CVD::ImageType::TIFF);
    const auto* t = reinterpret_cast<const unsigned char*>(tiff.data());
    EXPECT_EQ(imageFileKind(t, tiff.size()), ImageFileKind::Tiff);
    ASSERT_TRUE(locateTiffFile(memoryByteSource(t, tiff.size()), tiff.size(), layout));
    EXPECT_EQ(layout.bytes, tiff.size());
    EXPECT_EQ(layout.width, 20);
    EXPECT_EQ(layout.height, 10);
    EXPECT_TRUE(layout.supported);
    EXPECT_FALSE(locateTiffFile(memoryByteSource(t, tiff.size()), tiff.size() - 1, layout));
}

// A progressive frame's scans: each coefficient of a component has one first scan, then
// refinements one bit finer each, its DC before its AC, and the scans charge each component
// within the budget. Real progressions (libjpeg's for colour, grey and CMYK, a heavier script)
// are charged as their figures say; hand-made ones break one rule each.
TEST(ImageFileLayouts, ProgressiveScansFollowTheProgressionRulesWithinTheBudget) {
    using scan_jpegs::ProgressiveScan;
    const ProgressiveScan dc{0, 0, 0, 0, 0};
    const struct {
        const char* name;
        std::vector<ProgressiveScan> scans;
        int charge;  // 0: refused
    } cases[] = {
        {"DC alone", {dc}, 1 + kJpegScanOverhead},
        {"DC refined", {{0, 0, 0, 0, 1}, {0, 0, 0, 1, 0}}, 2 * (1 + kJpegScanOverhead)},
        {"at the budget", scan_jpegs::costliestProgression(kMaxJpegScanCharge), kMaxJpegScanCharge},
        {"past the budget", scan_jpegs::costliestProgression(kMaxJpegScanCharge + 1), 0},
        {"DC first scan again", {dc, dc}, 0},
        {"AC bands overlapping", {dc, {1, 1, 10, 0, 0}, {1, 10, 63, 0, 0}}, 0},
        {"refinement skipping a bit", {dc, {1, 1, 63, 0, 2}, {1, 1, 63, 2, 0}}, 0},
        {"refinement of another bit", {dc, {1, 1, 63, 0, 2}, {1, 1, 63, 1, 0}}, 0},
        {"refinement before a first scan", {dc, {1, 1, 63, 1, 0}}, 0},
        {"AC before DC", {{1, 1, 63, 0, 0}, dc}, 0},
        {"band reversed", {dc, {1, 5, 4, 0, 0}}, 0},
        {"band past 63", {dc, {1, 1, 64, 0, 0}}, 0},
        {"DC scan with AC", {{0, 0, 5, 0, 0}}, 0},
        {"AC scan of three components", {dc, {0, 1, 63, 0, 0}}, 0},
        {"approximation past 13 bits", {dc, {1, 1, 63, 0, 14}}, 0},
    };
    for (const auto& c : cases) {
        const std::string jpeg = scan_jpegs::progressionJpeg(64, 32, c.scans);
        ImageFileLayout layout;
        const bool located = locateJpegFile(
            memoryByteSource(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()), jpeg.size(), layout);
        EXPECT_EQ(located, c.charge != 0) << c.name;
        if (located) {
            EXPECT_EQ(layout.scanCharge, c.charge) << c.name;
        }
    }

    const auto pic = patternColour(64, 48, 2);
    const struct {
        const char* name;
        std::string jpeg;
        int charge;
    } real[] = {
        {"libjpeg colour", scan_jpegs::libjpegFile(pic, 3, true), 239},
        {"libjpeg grey", scan_jpegs::libjpegFile(pic, 1, true), 239},
        {"libjpeg CMYK", scan_jpegs::libjpegFile(pic, 4, true), 239},
        {"heavier script", scan_jpegs::libjpegFile(pic, 3, true, scan_jpegs::heavyColourScript()), 310},
    };
    for (const auto& r : real) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(r.jpeg.data());
        ImageFileLayout layout;
        ASSERT_TRUE(locateJpegFile(memoryByteSource(bytes, r.jpeg.size()), r.jpeg.size(), layout)) << r.name;
        EXPECT_EQ(layout.scanCharge, r.charge) << r.name;
    }
}

// Damaged JPEG and TIFF colour files end the record with a read error or an internal check
// (the files after them no longer line up), never with a crash or an unbounded allocation.
TEST(KeyframeImageFiles, DamagedFilesNeverCrash) {
    for (CVD::ImageType::ImageType kind : {CVD::ImageType::JPEG, CVD::ImageType::TIFF}) {
        const KeyframeSpec base = keyframeOf(kind);
        std::uint32_t state = 12345;
        auto next = [&state] { return state = state * 1664525u + 1013904223u; };
        for (int round = 0; round < 200; ++round) {
            KeyframeSpec k = base;
            for (int flips = 1 + next() % 4; flips > 0; --flips)
                k.colour[next() % k.colour.size()] = static_cast<char>(next() >> 24);
            const std::string rec = keyframeRecord(k);
            try {
                VelmKeyframeData kf;
                auto in = rt::streamOf(rec);
                unpackKeyframe(kf, in, rec.size(), false, false, false, false);
            } catch (const ReadException& e) {
                EXPECT_EQ(e.code, 3);
            } catch (const HVInternalException&) {
            }
        }
    }
}

// The extent covers every directory the file links, wherever it lies; a link outside the file,
// a directory met twice, a long chain, a repeated tag or a strip shorter than its rows are a
// malformed file; tiles a file the decoder does not read.
TEST(ImageFileLayouts, TiffExtentCoversEveryLinkedDirectory) {
    const std::vector<TiffField> gps{tiffShorts(0, {2, 2})};
    const struct {
        const char* what;
        std::string file;
        bool located;
    } cases[] = {
        {"EXIF with an interoperability directory, GPS",
         smallTiff({}, {{-1, 34665, {tiffShorts(36864, {1, 2})}}, {0, 40965, {tiffShorts(2, {1})}}, {-1, 34853, gps}}),
         true},
        {"a second image of the chain", smallTiff({}, {{-1, 0, rgbStripFields(2, 2, 1, 8, 12)}}), true},
        {"a chain of directories", smallTiff({}, chainOf(8)), true},
        {"a chain longer than real files have", smallTiff({}, chainOf(40)), false},
        {"an EXIF link outside the file", smallTiff({tiffLongs(34665, {1u << 20})}), false},
        {"a GPS link into the header", smallTiff({tiffLongs(34853, {2})}), false},
        {"an EXIF link back to the image's directory", smallTiff({tiffLongs(34665, {8 + 6 * 8 * 3})}), false},
        {"the size named twice", smallTiff({tiffLongs(256, {20000}), tiffLongs(257, {20000})}), false},
        {"an uncompressed strip shorter than its rows",
         rgbStripTiff(8, 6, 1, rgbRows(patternColour(8, 3, 0))), false},
    };
    for (const auto& c : cases) {
        std::string file = c.file;
        const auto* p = reinterpret_cast<const unsigned char*>(file.data());
        ImageFileLayout layout;
        EXPECT_EQ(locateTiffFile(memoryByteSource(p, file.size()), file.size(), layout), c.located) << c.what;
        if (!c.located) continue;
        // The linked directories are the file's last bytes.
        EXPECT_EQ(layout.bytes, file.size()) << c.what;
        EXPECT_EQ(layout.width, 8) << c.what;
        EXPECT_EQ(layout.height, 6) << c.what;
        EXPECT_EQ(layout.channels, 3) << c.what;
        EXPECT_TRUE(layout.supported) << c.what;
        EXPECT_FALSE(locateTiffFile(memoryByteSource(p, file.size()), file.size() - 1, layout)) << c.what;
    }
}

// A JPEG is located through a buffer: however its bytes are made (fill bytes before markers,
// long segments), the locator reads each byte at most about once, in a few large reads.
TEST(ImageFileLayouts, JpegLocatedWithFewLargeReads) {
    const std::string jpeg = tinyJpeg(24, 16);
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"fill bytes before a thousand markers", fillPaddedJpeg(jpeg, 1000, 4000)},
        {"a long comment", jpeg.substr(0, 2) + "\xFF\xFE\xFF\xFF" + std::string(65533, 'c') + jpeg.substr(2)},
    };
    for (const auto& c : cases) {
        const std::string record = "rec" + c.file + "next file";
        CountingBuffer buf(record);
        std::istream in(&buf);
        in.seekg(3);
        ImageFileKind kind;
        ImageFileLayout layout;
        ASSERT_TRUE(locateImageFileInStream(in, 3, record.size() - 3, kind, layout)) << c.what;
        EXPECT_EQ(kind, ImageFileKind::Jpeg);
        EXPECT_EQ(layout.bytes, c.file.size()) << c.what;
        EXPECT_EQ(layout.width, 24);
        EXPECT_EQ(layout.channels, 3);  // the writer stores grey as colour
        const std::size_t blocks = c.file.size() / 65536 + 1;
        EXPECT_LE(buf.reads, 2 * blocks + 4) << c.what;
        EXPECT_LE(buf.bytesRead, c.file.size() + 2 * 65536) << c.what;
    }
}
