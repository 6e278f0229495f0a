// JPEG and TIFF image files in keyframe records: located from their own structure, size
// checked before decoding, exactly their bytes consumed, malformed files ReadException 3.
#include "ReaderTestUtil.h"

#include "velm/ImageFiles.h"
#include "velm/KeyframeData.h"

#include "qbase/Assert.h"

#include "scene_writer/ContentWriter.h"

#include <cvd/image_io.h>

#include <sstream>

using namespace velm_interface;
using namespace scene_writer;

namespace {

template <class T>
std::string encoded(const CVD::BasicImage<T>& img, CVD::ImageType::ImageType kind) {
    std::ostringstream out;
    CVD::img_save(img, out, kind);
    return out.str();
}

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
    k.colour = encoded(patternColour(64, 48, 1), kind);
    k.depth = encoded(patternDepth(64, 48, 1), CVD::ImageType::TIFF);
    k.grey = encoded(patternGrey(64, 48, 1), kind);
    k.alternateSetValue = 1;
    k.alternateColour = encoded(patternColour(64, 48, 2), kind);
    k.alternateDepth = encoded(patternDepth(64, 48, 2), CVD::ImageType::TIFF);
    k.alternateGrey = encoded(patternGrey(64, 48, 2), kind);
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
    std::string manyFill = tinyJpeg(64, 48);
    manyFill.insert(2, std::string(5000, '\xFF'));
    const struct {
        const char* what;
        std::string colour;
    } cases[] = {
        {"JPEG announcing 30000 x 30000", bigJpeg},
        {"JPEG without its end marker", noEnd},
        {"JPEG with thousands of fill bytes", manyFill},
        {"TIFF whose strip reaches past the record", handTiff(1, 4096)},
        {"TIFF compressed as JPEG", handTiff(7, 192)},
        {"TIFF with an undecodable LZW strip", handTiff(5, 192)},
        {"BigTIFF", handTiff(1, 192, true)},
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
    const std::string tiff = encoded(img, CVD::ImageType::TIFF);
    const auto* t = reinterpret_cast<const unsigned char*>(tiff.data());
    EXPECT_EQ(imageFileKind(t, tiff.size()), ImageFileKind::Tiff);
    ASSERT_TRUE(locateTiffFile(memoryByteSource(t, tiff.size()), tiff.size(), layout));
    EXPECT_EQ(layout.bytes, tiff.size());
    EXPECT_EQ(layout.width, 20);
    EXPECT_EQ(layout.height, 10);
    EXPECT_TRUE(layout.supported);
    EXPECT_FALSE(locateTiffFile(memoryByteSource(t, tiff.size()), tiff.size() - 1, layout));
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
