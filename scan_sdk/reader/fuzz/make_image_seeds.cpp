// Writes the seed files of sdk_fuzz_image_files into <folder>/image_files: JPEG and TIFF files
// as encoders write them, and the files that steer a locator and a decoder apart (a directory
// naming a tag twice, linked directories after the image, links outside the file, tiles,
// strips shorter than their rows, fill bytes, scans beyond the locator's rules).
#include "scene_writer/ContentWriter.h"
#include "scene_writer/ImageFileWriter.h"
#include "scene_writer/SceneWriter.h"
#include "scene_writer/SeedFolder.h"

#include "ScanJpegs.h"

#include <cvd/image_io.h>

using namespace scene_writer;

namespace {

// An RGB image of w x h in one uncompressed strip.
std::string stripTiff(std::uint32_t w, std::uint32_t h, const std::vector<TiffField>& extra = {},
                      const std::vector<TiffLink>& linked = {}) {
    return rgbStripTiff(w, h, 1, rgbRows(patternColour(static_cast<int>(w), static_cast<int>(h), 0)), extra, linked);
}

// The same image as a big-endian TIFF ("MM"): its words, and a SHORT value held in an entry,
// in the other byte order.
std::string bigEndianTiff(std::uint32_t w, std::uint32_t h) {
    std::string b = "MM";
    auto be = [&b](std::uint32_t v, int bytes) {
        for (int k = bytes - 1; k >= 0; --k) b += static_cast<char>(v >> (8 * k));
    };
    const std::string rows = rgbRows(patternColour(static_cast<int>(w), static_cast<int>(h), 0));
    const std::uint32_t stripAt = 8, dirAt = stripAt + static_cast<std::uint32_t>(rows.size());
    const std::uint32_t entries = 9, bitsAt = dirAt + 2 + 12 * entries + 4;
    be(42, 2);
    be(dirAt, 4);
    b += rows;
    be(entries, 2);
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        be(tag, 2);
        be(type, 2);
        be(count, 4);
        if (type == 3 && count == 1) {
            be(value, 2);
            be(0, 2);
        } else {
            be(value, 4);
        }
    };
    entry(256, 4, 1, w);
    entry(257, 4, 1, h);
    entry(258, 3, 3, bitsAt);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, stripAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, h);
    entry(279, 4, 1, static_cast<std::uint32_t>(rows.size()));
    be(0, 4);
    for (int k = 0; k < 3; ++k) be(8, 2);
    return b;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    SeedFolder save(argv[1], "image_files");
    // As encoders write them.
    save(tinyJpeg(24, 16));
    save(encodedImage(patternColour(40, 24, 1), CVD::ImageType::JPEG));
    save(fillPaddedJpeg(tinyJpeg(24, 16), 3, 40));
    // Progressive and sequential files as libjpeg writes them; scans at and past the rules:
    // 32 and 33 progressive scans, the costliest progression at and just past the scan budget,
    // components in one scan each, a component coded again, a sequential scan repeated.
    save(scan_jpegs::libjpegFile(patternColour(40, 24, 3), 3, true));
    save(scan_jpegs::libjpegFile(patternColour(24, 16, 4), 1, true));
    save(scan_jpegs::libjpegFile(patternColour(24, 16, 4), 4, true));
    save(scan_jpegs::libjpegFile(patternColour(24, 16, 4), 3, true, scan_jpegs::heavyColourScript()));
    save(scan_jpegs::libjpegFile(patternColour(24, 16, 5), 3, false));
    save(scan_jpegs::progressionJpeg(64, 32, scan_jpegs::singleCoefficientScans(32)));
    save(scan_jpegs::progressionJpeg(64, 32, scan_jpegs::singleCoefficientScans(33)));
    save(scan_jpegs::progressionJpeg(64, 32, scan_jpegs::costliestProgression(velm_interface::kMaxJpegScanCharge)));
    save(scan_jpegs::progressionJpeg(64, 32, scan_jpegs::costliestProgression(velm_interface::kMaxJpegScanCharge + 1)));
    save(scan_jpegs::componentScansJpeg(32, 16, false));
    save(scan_jpegs::componentScansJpeg(32, 16, true));
    save(scan_jpegs::manyScanJpeg(32, 16, false, 20));
    save(encodedImage(patternColour(20, 10, 2), CVD::ImageType::TIFF));
    save(bigEndianTiff(8, 6));
    save(encodedImage(patternGrey(20, 10, 2), CVD::ImageType::TIFF));
    save(encodedImage(patternDepth(20, 10, 2), CVD::ImageType::TIFF));
    {
        CVD::Image<CVD::Rgba<unsigned char>> rgba(CVD::ImageRef(12, 8), CVD::Rgba<unsigned char>(1, 2, 3, 4));
        save(encodedImage(rgba, CVD::ImageType::TIFF));
    }
    // Linked directories after the image: EXIF with an interoperability directory, GPS, and a
    // second image of the chain; a link outside the file.
    save(stripTiff(8, 6, {},
                   {{-1, 34665, {tiffShorts(36864, {1, 2})}}, {0, 40965, {tiffShorts(2, {1})}},
                    {-1, 34853, {tiffShorts(0, {2, 2})}}}));
    save(stripTiff(8, 6, {}, {{-1, 0, rgbStripFields(2, 2, 1, 8, 12)}}));
    save(stripTiff(8, 6, {tiffLongs(34665, {0x7FFFFF00u})}));
    // A directory naming a tag twice: a size, then a compression.
    save(stripTiff(8, 6, {tiffLongs(256, {20000}), tiffLongs(257, {20000})}));
    save(stripTiff(8, 6, {tiffShorts(259, {50000})}));
    // Tiles; an uncompressed strip shorter than its rows; many strips.
    {
        TiffWriter t;
        const std::uint32_t tile = t.append(std::string(16 * 16 * 3, '\x40'));
        const std::uint32_t d = t.directory({tiffLongs(256, {16}), tiffLongs(257, {16}), tiffShorts(258, {8, 8, 8}),
                                             tiffShorts(259, {1}), tiffShorts(262, {2}), tiffShorts(277, {3}),
                                             tiffLongs(322, {16}), tiffLongs(323, {16}), tiffLongs(324, {tile}),
                                             tiffLongs(325, {16 * 16 * 3})});
        t.setFirst(d);
        save(t.str());
    }
    {
        TiffWriter t;
        const std::uint32_t strip = t.append(std::string(8 * 6 * 3, '\x40'));
        t.setFirst(t.directory(rgbStripFields(8, 6, 1, strip, 8 * 3)));
        save(t.str());
    }
    {
        TiffWriter t;
        std::vector<std::uint32_t> offsets, counts;
        for (int y = 0; y < 6; ++y) {
            offsets.push_back(t.append(std::string(8 * 3, static_cast<char>(y * 40))));
            counts.push_back(8 * 3);
        }
        std::vector<TiffField> f = rgbStripFields(8, 6, 1, 0, 0);
        f[5] = tiffLongs(273, offsets);
        f[7] = tiffLongs(278, {1});
        f[8] = tiffLongs(279, counts);
        t.setFirst(t.directory(f));
        save(t.str());
    }
    return 0;
}
